// Building and tearing down the slot pool. Slots are records in one list, so "entry i of
// every list belongs to slot i" holds by construction; a worker claims the first slot that
// has no worker yet, which is slot i for the i-th worker as slots are made in order.
#include "server/engine/core/slot_pool.h"

#include <sys/time.h>

#include <chrono>
#include <cstdio>
#include <ctime>

#include "protocol/errors.h"
#include "server/engine/core/property_file.h"
#include "server/engine/core/request_worker.h"
#include "server/net/listener.h"
#include "server/net/server_socket.h"

namespace telvo::server {
namespace {

constexpr const char* kAliasesFileName = "Aliases.ini";
constexpr const char* kInitialStart = "0000/00/00 00:00:00:000";
constexpr const char* kInitialProcess = "00:00:00:000";

struct LocalNow {
  std::tm tm{};
  int msec = 0;
};

LocalNow Now() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  LocalNow now;
  const std::time_t secs = tv.tv_sec;
  localtime_r(&secs, &now.tm);
  now.msec = static_cast<int>(tv.tv_usec / 1000);
  return now;
}

std::string TimeOfDayText(long long ms) {
  ms %= 86400000LL;
  if (ms < 0) ms += 86400000LL;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld:%03lld", ms / 3600000, ms / 60000 % 60,
                ms / 1000 % 60, ms % 1000);
  return buf;
}

// Hours, minutes, seconds and milliseconds of a start-time column ("yyyy/mm/dd hh:nn:ss:zzz").
long long StartTimeOfDay(const std::string& start) {
  if (start.size() < 23) return 0;
  const std::string t = start.substr(11, 12);
  auto num = [&](std::size_t pos, std::size_t len) {
    long long v = 0;
    for (std::size_t i = pos; i < pos + len && i < t.size(); ++i) {
      if (t[i] < '0' || t[i] > '9') return 0LL;
      v = v * 10 + (t[i] - '0');
    }
    return v;
  };
  return ((num(0, 2) * 60 + num(3, 2)) * 60 + num(6, 2)) * 1000 + num(9, 3);
}

}  // namespace

TSlotPool::TSlotPool(std::filesystem::path dir, TSlotPoolHost& host)
    : dir_(std::move(dir)),
      host_(host),
      log_(dir_),
      settings_(TServerSettings::Load(dir_)),
      socket_(std::make_unique<TTelvoSocket>()) {
  socket_->SetServerType(stThreadBlocking);
  socket_->SetFirstFrameTimeout(settings_.first_frame_timeout_ms);
  socket_->SetOnGetThread([this](TObject*, TTelvoClientWinSocket*,
                                 std::unique_ptr<TTelvoClientThread>& thread) {
    TelvoSocket1GetThread(thread);
  });
  socket_->SetOnThreadEnd([this](TObject*, TTelvoClientThread* thread) {
    TelvoSocket1ThreadEnd(thread);
  });
  socket_->SetOnException([this](const std::string& message) { log_.Plain(message); });
  log_.SetKeep(settings_.log_keep);
  TTelvoWinSocket& listener = *socket_->Socket();
  listener.SetAuthFailureDelay(settings_.auth_failure_delay_ms);
  listener.SetLoginGuard(TLoginGuardSettings{settings_.auth_failure_limit,
                                             std::chrono::seconds(settings_.auth_failure_window_s),
                                             std::chrono::seconds(settings_.auth_lockout_s)});
  listener.SetMaxClients(settings_.max_clients);
  listener.SetQueueTimeout(settings_.queue_timeout_s * 1000);
  listener.OnLoginCheck = [this](const std::string& alias, const std::string& user,
                                 const std::string& password) {
    return CheckLogin(alias, user, password);
  };
}

TLoginVerdict TSlotPool::CheckLogin(const std::string& alias, const std::string& user,
                                    const std::string& password) const {
  std::lock_guard<std::mutex> guard(list_view_lock_);
  bool known = false;
  for (const auto& slot : slots_) {
    if (slot->alias != alias || slot->user_id != user) continue;
    known = true;
    if (!settings_.check_password || slot->password == password) return TLoginVerdict::kAccepted;
  }
  return known ? TLoginVerdict::kWrongPassword : TLoginVerdict::kUnknownDatabase;
}

TSlotPool::~TSlotPool() {
  try {
    if (Connected()) Disconnect1Click();
    socket_->SetActive(false);
  } catch (...) {
    // Errors while closing are swallowed.
  }
  socket_.reset();
}

bool TSlotPool::Connected() const {
  std::lock_guard<std::mutex> guard(list_view_lock_);
  return connected_;
}

int TSlotPool::SlotCount() const {
  std::lock_guard<std::mutex> guard(list_view_lock_);
  return slot_count_;
}

int TSlotPool::Port() const { return socket_->Port(); }
int TSlotPool::BoundPort() const { return socket_->Active() ? socket_->BoundPort() : 0; }

std::vector<TSlotRow> TSlotPool::Rows() const {
  std::lock_guard<std::mutex> guard(list_view_lock_);
  std::vector<TSlotRow> rows;
  rows.reserve(slots_.size());
  for (const auto& s : slots_) rows.push_back(s->row);
  return rows;
}

std::string TSlotPool::SQLText(int row) const {
  std::lock_guard<std::mutex> guard(list_view_lock_);
  if (row < 0 || row >= static_cast<int>(slots_.size())) return {};
  return slots_[static_cast<std::size_t>(row)]->sql_text;
}

std::vector<std::string> TSlotPool::DatabaseNames() const {
  std::lock_guard<std::mutex> guard(list_view_lock_);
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

void TSlotPool::Notify() { host_.RowsChanged(); }

void TSlotPool::SetMenuState(bool connected) {
  {
    std::lock_guard<std::mutex> guard(list_view_lock_);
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

std::unique_ptr<TSlot> TSlotPool::BuildSlot(const std::string& alias, const std::string& user_id,
                                            const std::string& password,
                                            const std::string& db_name, bool ready_caption) {
  auto slot = std::make_unique<TSlot>();
  slot->session_name = "TelvoSession" + std::to_string(++session_counter_);
  slot->alias = alias;
  slot->user_id = user_id;
  slot->password = password;
  slot->database_name = db_name;
  slot->database = db::CreateConnection(aliases_, alias, user_id, password);
  slot->database->SetStatementCacheSize(static_cast<std::size_t>(settings_.statement_cache));
  slot->database->Open();
  slot->query = slot->database->CreateQuery();
  slot->stored_proc = slot->database->CreateStoredProc();
  slot->row.sub_items[0] = alias;
  slot->row.sub_items[1] = user_id;
  slot->row.sub_items[3] = kInitialStart;
  slot->row.sub_items[5] = kInitialProcess;
  slot->row.sub_items[6] = "ready";
  if (ready_caption) slot->row.caption = "   ready";
  return slot;
}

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

void TSlotPool::Connect1Click() {
  try {
    if (Connected()) return;
    socket_->SetPort(0);
    const auto path = dir_ / TPropertyFile::kFileName;
    std::vector<std::string> lines;
    if (!TPropertyFile::Load(path, lines)) {
      host_.ShowMessage(std::filesystem::absolute(path).string() + " is not exist");
      return;
    }
    const TPropertyCount count = TPropertyFile::CountingPass(lines);
    for (const auto& w : count.warnings) host_.ShowMessage(w);
    int port = count.port;
    if (port_override_ >= 0) port = port_override_;
    socket_->SetPort(port);
    host_.PortChanged(port);
    if (count.slots <= 0) return;
    if (port == 0 && port_override_ < 0) {
      if (!host_.AskPort(port)) return;
      socket_->SetPort(port);
      host_.PortChanged(port);
    }
    aliases_ = db::AliasConfig::Load(dir_ / kAliasesFileName);

    // Building pass: a slot that fails is skipped with its message; the others are built.
    std::vector<std::unique_ptr<TSlot>> built;
    int s = 0;
    for (const auto& entry : TPropertyFile::BuildingPass(lines)) {
      const long long n = std::stoll(entry.count_text);
      for (long long k = 0; k < n; ++k) {
        try {
          built.push_back(BuildSlot(entry.alias, entry.user_id, entry.password,
                                    entry.alias + std::to_string(s), false));
          built.back()->configured = true;
          ++s;
        } catch (const std::exception& e) {
          host_.ShowMessage(e.what());
        }
      }
    }
    {
      std::lock_guard<std::mutex> guard(list_view_lock_);
      slots_ = std::move(built);
      slot_count_ = s;
    }
    Notify();
    socket_->SetThreadCount(s);
    socket_->SetActive(true);
    {
      // The accept thread makes the start-up workers; wait (bounded) until each slot has its
      // worker, so that the pool is complete when Connect returns.
      std::unique_lock<std::mutex> guard(list_view_lock_);
      workers_changed_.wait_for(guard, std::chrono::seconds(10), [this] {
        for (const auto& slot : slots_) {
          if (!slot->worker) return false;
        }
        return true;
      });
    }
    SetMenuState(true);
  } catch (const std::exception& e) {
    host_.ShowMessage(e.what());
  }
}

void TSlotPool::Disconnect1Click() {
  int removed = 0;
  {
    std::lock_guard<std::mutex> guard(list_view_lock_);
    disconnecting_ = true;
    removed = static_cast<int>(slots_.size());
    for (auto it = slots_.rbegin(); it != slots_.rend(); ++it) {
      if ((*it)->worker) (*it)->worker->StopThread();
    }
  }
  SetMenuState(false);
  try {
    socket_->SetActive(false);  // waits for every worker; each removes its own slot
  } catch (const std::exception& e) {
    host_.ShowMessage(e.what());
  }
  // Slots whose worker never started (none were asked for) go too.
  std::vector<std::unique_ptr<TSlot>> rest;
  {
    std::lock_guard<std::mutex> guard(list_view_lock_);
    rest = std::move(slots_);
    slots_.clear();
    slot_count_ = 0;
    disconnecting_ = false;
  }
  for (auto& slot : rest) FreeSlot(std::move(slot));
  log_.Plain("Disconnect: " + std::to_string(removed) + " slots removed");
  Notify();
}

bool TSlotPool::AddThread1Click(const std::string& alias, const std::string& user_id,
                                const std::string& password) {
  try {
    if (!Connected()) return false;
    aliases_ = db::AliasConfig::Load(dir_ / kAliasesFileName);
    int number = 0;
    {
      std::lock_guard<std::mutex> guard(list_view_lock_);
      for (auto it = slots_.rbegin(); it != slots_.rend(); ++it) {
        const TSlot& other = **it;
        if (other.alias == alias && other.database_name.size() > alias.size()) {
          number = std::stoi(other.database_name.substr(alias.size())) + 1;
          break;
        }
      }
    }
    auto slot = BuildSlot(alias, user_id, password, alias + std::to_string(number), true);
    {
      std::lock_guard<std::mutex> guard(list_view_lock_);
      slots_.push_back(std::move(slot));
      ++slot_count_;
    }
    Notify();
    socket_->SetThreadCount(SlotCount());
    try {
      socket_->Socket()->CreateWorker();
    } catch (...) {
      // The slot without a worker is taken back out.
      std::unique_ptr<TSlot> orphan;
      {
        std::lock_guard<std::mutex> guard(list_view_lock_);
        for (auto it = slots_.begin(); it != slots_.end(); ++it) {
          if (!(*it)->worker) {
            orphan = std::move(*it);
            slots_.erase(it);
            --slot_count_;
            break;
          }
        }
      }
      FreeSlot(std::move(orphan));
      socket_->SetThreadCount(SlotCount());
      Notify();
      throw;
    }
    return true;
  } catch (const std::exception& e) {
    log_.Plain(std::string("AddThread1Click - ") + e.what());
    host_.ShowMessage(e.what());
    return false;
  }
}

void TSlotPool::RemoveThread1Click(int row) {
  std::lock_guard<std::mutex> guard(list_view_lock_);
  if (row < 0 || row >= static_cast<int>(slots_.size())) return;
  if (RequestWorker* worker = slots_[static_cast<std::size_t>(row)]->worker) {
    worker->StopThread();
  }
}

void TSlotPool::TelvoSocket1GetThread(std::unique_ptr<TTelvoClientThread>& SocketThread) {
  std::lock_guard<std::mutex> guard(list_view_lock_);
  for (auto& slot : slots_) {
    if (!slot->worker) {
      auto worker = std::make_unique<RequestWorker>(*this, *slot);
      worker->SetPinned(slot->configured);
      slot->worker = worker.get();
      SocketThread = std::move(worker);
      workers_changed_.notify_all();
      return;
    }
  }
  // No slot is waiting for a worker: none is made.
}

void TSlotPool::TelvoSocket1ThreadEnd(TTelvoClientThread* Thread) {
  std::unique_ptr<TSlot> gone;
  bool quiet = false;
  {
    std::lock_guard<std::mutex> guard(list_view_lock_);
    quiet = disconnecting_;
    for (auto it = slots_.begin(); it != slots_.end(); ++it) {
      if ((*it)->worker == Thread) {
        gone = std::move(*it);
        slots_.erase(it);
        --slot_count_;
        break;
      }
    }
  }
  if (!gone) return;
  if (!quiet) {
    const char* why = Thread->StopAfterClient() ? "its worker was stopped"
                      : !Thread->KeepInCache()
                          ? "its worker ended after one client (beyond the thread cache)"
                          : "its worker ended";
    log_.Plain("Slot " + gone->database_name + " (alias '" + gone->alias + "', user '" +
               gone->user_id + "') removed: " + why);
  }
  FreeSlot(std::move(gone));
  socket_->SetThreadCount(SlotCount());
  Notify();
}

int TSlotPool::ShowRunning(TSlot& slot, const std::string& client_address) {
  const LocalNow now = Now();
  char start[64];
  std::snprintf(start, sizeof start, "%04d/%02d/%02d %02d:%02d:%02d:%03d", now.tm.tm_year + 1900,
                now.tm.tm_mon + 1, now.tm.tm_mday, now.tm.tm_hour, now.tm.tm_min, now.tm.tm_sec,
                now.msec);
  int row = -1;
  {
    std::lock_guard<std::mutex> guard(list_view_lock_);
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      if (slots_[i].get() == &slot) row = static_cast<int>(i);
    }
    if (row < 0) return -1;
    slot.row.sub_items[2] = client_address;
    slot.row.sub_items[3] = start;
    slot.row.sub_items[4].clear();
    slot.row.sub_items[5].clear();
    slot.row.sub_items[6] = "running";
    slot.row.caption = "   running";
    slot.row.image_index = 1;
  }
  Notify();
  return row;
}

void TSlotPool::ShowReady(TSlot& slot) {
  const LocalNow now = Now();
  const long long now_ms =
      ((now.tm.tm_hour * 60LL + now.tm.tm_min) * 60 + now.tm.tm_sec) * 1000 + now.msec;
  {
    std::lock_guard<std::mutex> guard(list_view_lock_);
    slot.row.sub_items[4] = TimeOfDayText(now_ms);
    slot.row.sub_items[5] = TimeOfDayText(now_ms - StartTimeOfDay(slot.row.sub_items[3]));
    slot.row.sub_items[6] = "ready";
    slot.row.caption = "   ready";
    slot.row.image_index = 0;
  }
  Notify();
}

void TSlotPool::SetSQLText(TSlot& slot, std::string text) {
  {
    std::lock_guard<std::mutex> guard(list_view_lock_);
    slot.sql_text = std::move(text);
  }
  Notify();
}

}  // namespace telvo::server
