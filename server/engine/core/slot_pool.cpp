// Building and tearing down the slot pool. Slots are records in one list, so "entry i of
// every list belongs to slot i" holds by construction; a worker claims the first slot that
// has no worker yet, which is slot i for the i-th worker as slots are made in order.
#include "server/engine/core/slot_pool.h"

#include <chrono>

#include "protocol/errors.h"
#include "server/engine/core/descriptor_budget.h"
#include "server/engine/core/property_file.h"
#include "server/engine/core/request_worker.h"
#include "server/engine/db/engine.h"
#include "server/net/listener.h"
#include "server/net/worker_thread.h"

namespace telvo::server {
namespace {

// Read anew at each connect, each added slot and each AliasNames call, so edits take effect
// without a restart.
constexpr const char* kAliasesFileName = "Aliases.ini";

}  // namespace

TSlot::TSlot() = default;
TSlot::~TSlot() = default;

// Server.ini is read before the listener is configured; an EConfigError from Load or from the TLS
// set-up leaves the constructor. The listener gets this pool as its callbacks.
TSlotPool::TSlotPool(std::filesystem::path dir, TSlotPoolHost& host)
    : dir_(std::move(dir)),
      host_(host),
      log_(dir_),
      listener_(std::make_unique<Listener>(static_cast<ListenerCallbacks&>(*this))) {
  // Kept in settings_kept_ for the pool's life, so the pointer published in settings_ stays valid;
  // the release store pairs with the acquire load in Settings().
  settings_kept_.push_back(std::make_unique<const TServerSettings>(TServerSettings::Load(dir_)));
  settings_.store(settings_kept_.back().get(), std::memory_order_release);
  const TServerSettings& settings = Settings();
  Listener& listener = *listener_;
  // The login guard belongs to the accept thread once it runs: set here only.
  listener.SetLoginGuard(TLoginGuardSettings{settings.auth_failure_limit,
                                             std::chrono::seconds(settings.auth_failure_window_s),
                                             std::chrono::seconds(settings.auth_lockout_s),
                                             settings.auth_failure_user_limit});
  // TLS, like the port, is set for the life of the process.
  if (settings.tls.mode != TTlsMode::kOff) {
    try {
      // An EXSocketError from building the context or from SetTls becomes an EConfigError prefixed
      // "Server.ini [TLS]: ", so TLS problems stop construction.
      listener.SetTls(settings.tls.mode, std::make_shared<TTlsServerContext>(settings.tls));
    } catch (const EXSocketError& e) {
      throw EConfigError(std::string(TServerSettings::kFileName) + " [TLS]: " + e.what());
    }
  }
  listener.SetListenAddresses(settings.listen_addresses);  // like the port: for the process
  ApplySettings(settings);
}

// Settings that may change while running are handed over here; QueueTimeout goes from seconds to
// milliseconds (60 becomes 60000, 0 stays 0). Each connect may lower the client limit set here
// through FitClientsToDescriptors.
void TSlotPool::ApplySettings(const TServerSettings& settings) {
  listener_->SetFirstFrameTimeout(settings.first_frame_timeout_ms);
  log_.SetKeep(settings.log_keep);
  Listener& listener = *listener_;
  listener.SetAuthFailureDelay(settings.auth_failure_delay_ms);
  listener.SetMaxClients(settings.max_clients);
  listener.SetQueueTimeout(settings.queue_timeout_s * 1000);
}

// The listener always receives fit; the warning is logged only when fit is below the configured
// client count.
void TSlotPool::FitClientsToDescriptors(const TDescriptorDemand& demand, long long limit) {
  const long long fit = ClientsThatFit(demand, limit);
  if (fit < demand.max_clients) log_.Warning(ClientsLoweredText(demand, limit, fit));
  listener_->SetMaxClients(static_cast<int>(fit));
}

// Every slot with this alias and user is tried, so a matching password on any of them accepts;
// with CheckPassword=0 the first match accepts. Alias and user matching without a password means a
// wrong password; no match means an unknown database.
TLoginVerdict TSlotPool::CheckLogin(const std::string& alias, const std::string& user,
                                    const std::string& password) {
  std::lock_guard<std::mutex> guard(slots_lock_);
  bool known = false;
  for (const auto& slot : slots_) {
    if (slot->alias != alias || slot->user_id != user) continue;
    known = true;
    if (!Settings().check_password || slot->password == password) return TLoginVerdict::kAccepted;
  }
  return known ? TLoginVerdict::kWrongPassword : TLoginVerdict::kUnknownDatabase;
}

// Nothing may escape a destructor, so errors while disconnecting are dropped; the explicit reset
// ends the listener's threads before the other members go.
TSlotPool::~TSlotPool() {
  try {
    if (Connected()) DisconnectAllSlots();
    listener_->Deactivate();
  } catch (...) {
    // Errors while closing are swallowed.
  }
  listener_.reset();
}

bool TSlotPool::Connected() const {
  std::lock_guard<std::mutex> guard(slots_lock_);
  return connected_;
}

int TSlotPool::SlotCount() const {
  std::lock_guard<std::mutex> guard(slots_lock_);
  return slot_count_;
}

int TSlotPool::Port() const { return listener_->Port(); }
int TSlotPool::BoundPort() const { return listener_->Active() ? listener_->BoundPort() : 0; }

TSlotPool::TQueueStatus TSlotPool::QueueStatus() const {
  const Listener::TWaitingSummary summary = listener_->WaitingSummary();
  return TQueueStatus{summary.count, summary.longest_wait};
}

// A copy taken under the lock, in list order: the same rows SQLText and RemoveSlot index, which
// shift when a slot leaves.
std::vector<TSlotStatus> TSlotPool::Status() const {
  std::lock_guard<std::mutex> guard(slots_lock_);
  std::vector<TSlotStatus> status;
  status.reserve(slots_.size());
  for (const auto& s : slots_) {
    status.push_back(TSlotStatus{s->alias, s->user_id, s->database_name, s->configured, s->state,
                                 s->client_address, s->session_start, s->session_end,
                                 s->processing_time, s->last_statement});
  }
  return status;
}

std::string TSlotPool::SQLText(int row) const {
  std::lock_guard<std::mutex> guard(slots_lock_);
  if (row < 0 || row >= static_cast<int>(slots_.size())) return {};
  return slots_[static_cast<std::size_t>(row)]->last_statement;
}

std::vector<std::string> TSlotPool::DatabaseNames() const {
  std::lock_guard<std::mutex> guard(slots_lock_);
  std::vector<std::string> names;
  for (const auto& s : slots_) names.push_back(s->database_name);
  return names;
}

std::vector<std::string> TSlotPool::AliasNames() const {
  try {
    return db::AliasConfig::Load(dir_ / kAliasesFileName).AliasNames();
  } catch (const std::exception& e) {
    host_.ShowMessage(e.what());
    return {};
  }
}

void TSlotPool::NotifyStatusChanged() { host_.StatusChanged(); }

// The host is told after the lock is released, so a StateChanged that calls Connected() or
// Status() does not block on a lock this thread holds.
void TSlotPool::SetConnected(bool connected) {
  {
    std::lock_guard<std::mutex> guard(slots_lock_);
    connected_ = connected;
  }
  host_.StateChanged(connected);
}

bool TSlotPool::AutoConnectWanted() {
  std::vector<std::string> lines;
  const auto path = dir_ / TPropertyFile::kFileName;
  try {
    if (!TPropertyFile::Load(path, lines)) {
      host_.ShowMessage(std::filesystem::absolute(path).string() + " is not exist");
      return false;
    }
  } catch (const std::exception& e) {
    host_.ShowMessage(e.what());
    return false;
  }
  return TPropertyFile::AutoConnect(lines);
}

// Runs without the slots lock; if opening the connection or creating its objects throws, the
// half-built slot is destroyed on the way out. The session counter advances even for a slot that
// fails.
std::unique_ptr<TSlot> TSlotPool::BuildSlot(const std::string& alias, const std::string& user_id,
                                            const std::string& password, const std::string& db_name,
                                            bool configured) {
  auto slot = std::make_unique<TSlot>();
  slot->session_name = "TelvoSession" + std::to_string(++session_counter_);
  slot->alias = alias;
  slot->user_id = user_id;
  slot->password = password;
  slot->database_name = db_name;
  slot->configured = configured;
  slot->database = db::CreateConnection(aliases_, alias, user_id, password);
  slot->database->SetStatementCacheSize(static_cast<std::size_t>(Settings().statement_cache));
  slot->database->Open();
  slot->query = slot->database->CreateQuery();
  slot->stored_proc = slot->database->CreateStoredProc();
  return slot;
}

// Query and stored procedure are closed and destroyed before their connection closes; the slot
// itself goes when the parameter leaves scope.
void TSlotPool::FreeSlot(std::unique_ptr<TSlot> slot) {
  if (!slot) return;
  try {
    if (slot->query) slot->query->Close();
    if (slot->stored_proc) slot->stored_proc->Close();
    slot->query.reset();
    slot->stored_proc.reset();
    if (slot->database) slot->database->Close();
  } catch (...) {
    // A connection that fails to close is dropped all the same.
  }
}

void TSlotPool::ConnectAllSlots() {
  // Cleared first, so a connect that succeeds, or returns at once because already connected,
  // leaves no stale reason.
  connect_failure_.clear();
  // Every way out below that leaves the pool disconnected says why.
  auto fail = [this](const std::string& why, bool show) {
    connect_failure_ = why;
    if (show) host_.ShowMessage(why);
  };
  try {
    if (Connected()) return;
    listener_->SetPort(0);
    const auto path = dir_ / TPropertyFile::kFileName;
    std::vector<std::string> lines;
    if (!TPropertyFile::Load(path, lines)) {
      fail(std::filesystem::absolute(path).string() + " is not exist", true);
      return;
    }
    const TPropertyCount count = TPropertyFile::CountingPass(lines);
    for (const auto& w : count.warnings) host_.ShowMessage(w);
    int port = count.port;
    // A command-line port of 0 wins too, and then no port dialog is shown below.
    if (port_override_ >= 0) port = port_override_;
    listener_->SetPort(port);
    host_.PortChanged(port);
    if (count.slots <= 0) {
      // The console stays quiet here; the reason is kept for a program that cannot go on.
      fail(std::string(TPropertyFile::kFileName) + " has no active database entry with a count above 0",
           false);
      return;
    }
    const TServerSettings& settings = Settings();
    // The status endpoint's connections count toward descriptors only while it is on (status_port
    // 0 or above).
    const TDescriptorDemand demand{count.slots, settings.max_clients,
                                   settings.status_port >= 0 ? settings.status_max_clients : 0};
    const long long limit = DescriptorLimit();
    if (const auto why = CheckDescriptorBudget(demand, limit)) {
      fail(*why, true);
      return;
    }
    FitClientsToDescriptors(demand, limit);
    if (port == 0 && port_override_ < 0) {
      if (!host_.AskPort(port)) {
        fail(count.warnings.empty() ? std::string("no port to listen on") : count.warnings.back(),
             false);
        return;
      }
      listener_->SetPort(port);
      host_.PortChanged(port);
    }
    aliases_ = db::AliasConfig::Load(dir_ / kAliasesFileName);

    // Building pass: a slot that fails is skipped with its message; the others are built.
    std::vector<std::unique_ptr<TSlot>> built;
    // s counts only slots actually built and numbers them across all entries, so a failed build
    // uses no number: entries A with count 2 and B with count 1 give A0, A1 and B2.
    int s = 0;
    for (const auto& entry : TPropertyFile::BuildingPass(lines)) {
      const long long n = std::stoll(entry.count_text);
      for (long long k = 0; k < n; ++k) {
        try {
          built.push_back(BuildSlot(entry.alias, entry.user_id, entry.password,
                                    entry.alias + std::to_string(s), true));
          ++s;
        } catch (const std::exception& e) {
          host_.ShowMessage(e.what());
        }
      }
    }
    {
      std::lock_guard<std::mutex> guard(slots_lock_);
      // Published before Activate, since the accept thread's CreateWorker calls look in this list
      // for slots without a worker.
      slots_ = std::move(built);
      slot_count_ = s;
    }
    NotifyStatusChanged();
    listener_->SetThreadCount(s);
    try {
      // If listening fails, the slots are taken out under the lock, closed outside it, and the
      // error is rethrown to the outer catch, which records and shows it.
      listener_->Activate();
    } catch (...) {
      // Not listening (the port is taken, say): no worker started, the slots go again.
      std::vector<std::unique_ptr<TSlot>> unused;
      {
        std::lock_guard<std::mutex> guard(slots_lock_);
        unused = std::move(slots_);
        slots_.clear();
        slot_count_ = 0;
      }
      for (auto& slot : unused) FreeSlot(std::move(slot));
      NotifyStatusChanged();
      throw;
    }
    {
      // The accept thread makes the start-up workers; wait (bounded) until each slot has its
      // worker, so that the pool is complete when Connect returns.
      std::unique_lock<std::mutex> guard(slots_lock_);
      // Each CreateWorker notifies and the predicate rechecks every slot; after 10 seconds the
      // pool connects anyway, even with slots still lacking a worker.
      workers_changed_.wait_for(guard, std::chrono::seconds(10), [this] {
        for (const auto& slot : slots_) {
          if (!slot->worker) return false;
        }
        return true;
      });
    }
    SetConnected(true);
  } catch (const std::exception& e) {
    fail(e.what(), true);
  }
}

void TSlotPool::DisconnectAllSlots() {
  int removed = 0;
  {
    std::lock_guard<std::mutex> guard(slots_lock_);
    // With this set, WorkerEnded leaves ended workers' slots in the list; all are freed below once
    // the listener is down.
    disconnecting_ = true;
    removed = static_cast<int>(slots_.size());
    // Only the stop is requested under the lock; the wait for the workers happens in Deactivate,
    // after release, because ending workers take this lock in WorkerEnded.
    for (auto it = slots_.rbegin(); it != slots_.rend(); ++it) {
      if ((*it)->worker) (*it)->worker->StopThread();
    }
  }
  SetConnected(false);
  try {
    listener_->Deactivate();  // waits for every worker
  } catch (const std::exception& e) {
    host_.ShowMessage(e.what());
  }
  // Every worker has ended: the slots go, those whose worker never started too.
  std::vector<std::unique_ptr<TSlot>> rest;
  {
    std::lock_guard<std::mutex> guard(slots_lock_);
    rest = std::move(slots_);
    slots_.clear();
    slot_count_ = 0;
    disconnecting_ = false;
  }
  for (auto& slot : rest) FreeSlot(std::move(slot));
  log_.Plain("Disconnect: " + std::to_string(removed) + " slots removed");
  NotifyStatusChanged();
}

// Not connected gives false without a message; any exception below is logged, shown and turned
// into false.
bool TSlotPool::AddSlot(const std::string& alias, const std::string& user_id,
                        const std::string& password, bool configured) {
  try {
    if (!Connected()) return false;
    aliases_ = db::AliasConfig::Load(dir_ / kAliasesFileName);
    int number = 0;
    {
      std::lock_guard<std::mutex> guard(slots_lock_);
      // The new name continues the number of the last slot of this alias in list order: with A0,
      // A1 and B2, a new A slot becomes A2; with none of the alias it is A0.
      for (auto it = slots_.rbegin(); it != slots_.rend(); ++it) {
        const TSlot& other = **it;
        if (other.alias == alias && other.database_name.size() > alias.size()) {
          number = std::stoi(other.database_name.substr(alias.size())) + 1;
          break;
        }
      }
    }
    // Built outside the lock, so workers' status updates are not held up while the connection
    // opens.
    auto slot = BuildSlot(alias, user_id, password, alias + std::to_string(number), configured);
    {
      std::lock_guard<std::mutex> guard(slots_lock_);
      slots_.push_back(std::move(slot));
      ++slot_count_;
    }
    NotifyStatusChanged();
    listener_->SetThreadCount(SlotCount());
    try {
      // The listener's request gives a worker to the first slot without one; Connect's wait for
      // its start-up workers makes that the slot just added.
      listener_->CreateWorker();
    } catch (...) {
      // The slot without a worker is taken back out.
      std::unique_ptr<TSlot> orphan;
      {
        std::lock_guard<std::mutex> guard(slots_lock_);
        for (auto it = slots_.begin(); it != slots_.end(); ++it) {
          // The first slot without a worker is taken as the one just added; removing it keeps
          // slot_count_ and the thread count matching the list.
          if (!(*it)->worker) {
            orphan = std::move(*it);
            slots_.erase(it);
            --slot_count_;
            break;
          }
        }
      }
      FreeSlot(std::move(orphan));
      listener_->SetThreadCount(SlotCount());
      NotifyStatusChanged();
      throw;
    }
    return true;
  } catch (const std::exception& e) {
    // The log line keeps the name operators and their log readers know it by.
    log_.Plain(std::string("AddThread1Click - ") + e.what());
    host_.ShowMessage(e.what());
    return false;
  }
}

// Only the stop is requested; the slot leaves the list in WorkerEnded once its worker ends. A slot
// without a worker stays as it is.
void TSlotPool::RemoveSlot(int row) {
  std::lock_guard<std::mutex> guard(slots_lock_);
  if (row < 0 || row >= static_cast<int>(slots_.size())) return;
  if (RequestWorker* worker = slots_[static_cast<std::size_t>(row)]->worker) {
    worker->StopThread();
  }
}

// The listener keeps the returned worker; the slot holds only a raw pointer, cleared or removed in
// WorkerEnded. Configured slots get a pinned worker, and null means every slot already has one.
std::unique_ptr<WorkerThread> TSlotPool::CreateWorker() {
  std::lock_guard<std::mutex> guard(slots_lock_);
  for (auto& slot : slots_) {
    if (!slot->worker) {
      auto worker = std::make_unique<RequestWorker>(*this, *slot);
      worker->SetPinned(slot->configured);
      slot->worker = worker.get();
      slot->state = TSlotState::kReady;
      // Wakes the bounded wait in ConnectAllSlots, which rechecks that every slot has its worker.
      workers_changed_.notify_all();
      return worker;
    }
  }
  return nullptr;  // no slot is waiting for a worker
}

void TSlotPool::WorkerEnded(WorkerThread& ended) {
  WorkerThread* worker = &ended;
  std::unique_ptr<TSlot> gone;
  {
    std::lock_guard<std::mutex> guard(slots_lock_);
    for (auto it = slots_.begin(); it != slots_.end(); ++it) {
      if ((*it)->worker != worker) continue;
      if (disconnecting_) {
        // Disconnect frees every slot once the listener is down. Until then a login that
        // arrives meanwhile still finds its slot, instead of being refused (and counted
        // as a failed login) because the slots are going.
        (*it)->worker = nullptr;
        return;
      }
      gone = std::move(*it);
      slots_.erase(it);
      --slot_count_;
      break;
    }
  }
  // A worker not found in the list leaves nothing to do; closing and logging happen outside the
  // lock so other workers' updates are not held up.
  if (!gone) return;
  // The reason follows the worker's own flags: a requested stop first, then a worker not kept in
  // the thread cache.
  const char* why = worker->StopAfterClient() ? "its worker was stopped"
                    : !worker->KeepInCache()
                        ? "its worker ended after one client (beyond the thread cache)"
                        : "its worker ended";
  log_.Plain("Slot " + gone->database_name + " (alias '" + gone->alias + "', user '" +
             gone->user_id + "') removed: " + why);
  FreeSlot(std::move(gone));
  listener_->SetThreadCount(SlotCount());
  NotifyStatusChanged();
}

int TSlotPool::MarkSessionStarted(TSlot& slot, const std::string& client_address) {
  // Both clocks are read before the lock is taken; wall time is for display, and steady time
  // measures the session regardless of changes to the system clock.
  const auto wall_now = TSlotStatus::WallClock::now();
  const auto steady_now = std::chrono::steady_clock::now();
  int row = -1;
  {
    std::lock_guard<std::mutex> guard(slots_lock_);
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      // The row is the slot's index in the list; a slot already removed gives -1, and its fields
      // stay untouched.
      if (slots_[i].get() == &slot) row = static_cast<int>(i);
    }
    if (row < 0) return -1;
    slot.state = TSlotState::kRunning;
    slot.client_address = client_address;
    slot.session_start = wall_now;
    slot.session_start_steady = steady_now;
    // A new session clears the previous end and duration, so observers see a running session
    // without an end.
    slot.session_end.reset();
    slot.processing_time = {};
  }
  NotifyStatusChanged();
  return row;
}

void TSlotPool::MarkSessionEnded(TSlot& slot) {
  const auto wall_now = TSlotStatus::WallClock::now();
  const auto steady_now = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> guard(slots_lock_);
    slot.state = TSlotState::kReady;
    slot.session_end = wall_now;
    // Measured from the steady start that MarkSessionStarted recorded.
    slot.processing_time = steady_now - slot.session_start_steady;
  }
  NotifyStatusChanged();
}

void TSlotPool::SetLastStatement(TSlot& slot, std::string text) {
  {
    std::lock_guard<std::mutex> guard(slots_lock_);
    // Written under the lock because Status and SQLText copy it from other threads.
    slot.last_statement = std::move(text);
  }
  NotifyStatusChanged();
}

}  // namespace telvo::server
