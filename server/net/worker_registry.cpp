// Worker registry: starting workers under the registry lock so that neither the router nor
// the reaper reaches one before its thread handle is in place, the thread-cache marks, the
// hand-over of a routed client, the waiting queue's hang-ups and time-outs, and the orderly
// stop of every worker.
#include "server/net/worker_registry.h"

#include <algorithm>
#include <optional>

#include "protocol/errors.h"
#include "protocol/wire.h"
#include "server/net/client_connection.h"
#include "server/net/first_request.h"
#include "server/net/worker_thread.h"

namespace telvo::server {
using namespace telvo::protocol;

WorkerRegistry::WorkerRegistry(ListenerCallbacks& callbacks, std::function<void()> wake_reaper)
    : callbacks_(callbacks), wake_reaper_(std::move(wake_reaper)) {}

WorkerRegistry::~WorkerRegistry() {
  DropWaitingClients();
  StopAllWorkers();
}

void WorkerRegistry::SetThreadCacheSize(int value) {
  std::lock_guard lock(lock_);
  const int old = thread_cache_size_.load();
  if (value == old) return;
  const int start = std::min(value, old);
  thread_cache_size_ = value;
  for (std::size_t i = 0; i < active_threads_.size(); ++i) {
    active_threads_[i]->SetKeepInCache(active_threads_[i]->Pinned() || static_cast<int>(i) < start);
  }
}

void WorkerRegistry::SetThreadCount(int value) {
  std::lock_guard lock(lock_);
  thread_count_ = value;
}

std::size_t WorkerRegistry::ConnectionCount() const {
  std::lock_guard lock(lock_);
  return connections_.size();
}

std::vector<WorkerThread*> WorkerRegistry::ActiveThreads() const {
  std::lock_guard lock(lock_);
  return active_threads_;
}

std::vector<std::string> WorkerRegistry::WaitingKeys() const {
  std::lock_guard lock(lock_);
  return router_.Keys();
}

std::size_t WorkerRegistry::WaitingCount() const {
  std::lock_guard lock(lock_);
  return router_.Count();
}

WorkerRegistry::TWaitingSummary WorkerRegistry::WaitingSummary() const {
  const auto now = Clock::now();
  std::lock_guard lock(lock_);
  TWaitingSummary summary;
  summary.count = router_.Count();
  for (const TWaitingClient& w : router_.Waiting()) {
    summary.longest_wait = std::max(summary.longest_wait, now - w.queued_at);
  }
  return summary;
}

std::size_t WorkerRegistry::OwnedThreadCount() const {
  std::lock_guard lock(lock_);
  return threads_.size();
}

void WorkerRegistry::RegisterConnection(ClientConnection* connection) {
  std::lock_guard lock(lock_);
  if (std::find(connections_.begin(), connections_.end(), connection) != connections_.end()) {
    return;
  }
  try {
    connections_.push_back(connection);
  } catch (const std::bad_alloc&) {
    // An unlisted connection is still served and closed; only the registry misses it.
  }
}

void WorkerRegistry::UnregisterConnection(ClientConnection* connection) {
  std::lock_guard lock(lock_);
  connections_.erase(std::remove(connections_.begin(), connections_.end(), connection),
                     connections_.end());
}

void WorkerRegistry::AddWorkerLocked(WorkerThread* worker) {
  if (std::find(active_threads_.begin(), active_threads_.end(), worker) != active_threads_.end()) {
    return;
  }
  active_threads_.push_back(worker);
  if (worker->Pinned() || static_cast<int>(active_threads_.size()) <= thread_cache_size_.load()) {
    worker->SetKeepInCache(true);
  }
}

void WorkerRegistry::RemoveWorkerLocked(WorkerThread* worker) {
  active_threads_.erase(std::remove(active_threads_.begin(), active_threads_.end(), worker),
                        active_threads_.end());
}

// ---------------------------------------------------------------------------------------
// Starting, reaping and stopping workers

WorkerThread* WorkerRegistry::CreateWorker() {
  ReapEndedWorkers();
  return StartWorker(callbacks_.CreateWorker());
}

WorkerThread* WorkerRegistry::StartWorker(std::unique_ptr<WorkerThread> worker) {
  if (!worker) throw EXSocketError("OnGetThread supplied no worker thread");
  worker->SetRegistry(this);
  WorkerThread* raw = worker.get();
  std::unique_ptr<WorkerThread> failed;
  std::string failure;
  {
    // Started under the registry lock, so neither the router nor the reaper can reach the
    // worker before its thread handle is in place.
    std::lock_guard lock(lock_);
    threads_.push_back(std::move(worker));
    AddWorkerLocked(raw);
    try {
      raw->Resume();
    } catch (const std::exception& e) {
      failure = e.what();
      RemoveWorkerLocked(raw);
      failed = std::move(threads_.back());
      threads_.pop_back();
    }
  }
  if (failed) {
    failed.reset();
    throw EXSocketError("Can't start a worker thread: " + failure);
  }
  return raw;
}

void WorkerRegistry::StartInitialWorkers(const std::function<bool()>& stopping) {
  const int count = ThreadCount();
  for (int i = 0; i < count && !stopping(); ++i) {
    try {
      StartWorker(callbacks_.CreateWorker());
    } catch (...) {
      Report("OnGetThread - " + ExceptionText(std::current_exception()));
    }
  }
}

void WorkerRegistry::ReapEndedWorkers() {
  std::vector<std::unique_ptr<WorkerThread>> ended;
  {
    std::lock_guard lock(lock_);
    for (auto it = threads_.begin(); it != threads_.end();) {
      if ((*it)->Finished()) {
        ended.push_back(std::move(*it));
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& worker : ended) worker->WaitFor();
}

void WorkerRegistry::StopAllWorkers() {
  std::vector<std::unique_ptr<WorkerThread>> workers;
  {
    std::lock_guard lock(lock_);
    for (auto& worker : threads_) {
      worker->Terminate();
      // A worker blocked in a send or receive on its client returns once the connection is
      // shut down; the descriptor stays its own until it closes it.
      if (worker->client_) worker->client_->Shutdown();
    }
    workers.swap(threads_);
  }
  // Never wait while holding the registry lock: an ending worker needs it to leave the lists.
  for (auto& worker : workers) worker->WaitFor();
  workers.clear();
}

void WorkerRegistry::DropWaitingClients() {
  std::deque<TWaitingClient> dropped;
  {
    std::lock_guard lock(lock_);
    dropped = router_.TakeAll();
  }
  dropped.clear();  // outside the lock: each connection leaves the registry under it
}

bool WorkerRegistry::IsWorkerThread(std::thread::id id) const {
  std::lock_guard lock(lock_);
  return std::any_of(threads_.begin(), threads_.end(),
                     [id](const auto& t) { return t->ThreadId() == id; });
}

// ---------------------------------------------------------------------------------------
// Routing and the waiting queue

WorkerThread* WorkerRegistry::Route(std::unique_ptr<ClientConnection> client,
                                    const TFirstRequest& request) {
  TRouteDecision decision;
  WorkerThread* chosen = nullptr;
  std::string key;
  std::size_t waiting = 0;
  {
    std::lock_guard lock(lock_);
    // The router sees the idle workers only; what each serves is asked here, under the
    // lock, so that no worker changes between the look and the hand-over.
    idle_workers_.clear();
    for (std::size_t i = 0; i < active_threads_.size(); ++i) {
      WorkerThread* worker = active_threads_[i];
      if (worker->client_) continue;  // busy
      TIdleWorker& idle = idle_workers_.emplace_back();
      idle.position = i;
      worker->GetDatabaseInfo(idle.alias, idle.user);
      idle.accepts = worker->ValidateDatabase(request.alias, request.user);
    }
    decision = TClientRouter::Decide(request, idle_workers_);
    switch (decision.action) {
      case TRouteAction::kServe:
        chosen = active_threads_[decision.position];
        chosen->HandOverLocked(std::move(client));
        break;
      case TRouteAction::kQueue:
        key = router_.Enqueue(std::move(client), request, Clock::now()).Key();
        waiting = router_.Count();
        break;
      case TRouteAction::kRefuse:
        break;
    }
  }

  switch (decision.action) {
    case TRouteAction::kServe:
      break;
    case TRouteAction::kRefuse:
      if (request.kind == TFirstRequestKind::kRefused) {
        Report("Connection from " + client->PeerName() + " refused: first request " +
               LogQuoted(request.command) + " is neither CONNECT nor FILEINFO");
      }
      client->SendBeforeClose(MakeFrame(decision.reply));
      client.reset();  // a refused connection is closed at once
      break;
    case TRouteAction::kQueue:
      try {
        callbacks_.ClientQueued(key, waiting);
      } catch (...) {
        Report("OnClientQueued - " + ExceptionText(std::current_exception()));
      }
      break;
  }
  return chosen;
}

void WorkerRegistry::SnapshotWaiting(std::vector<ClientConnection*>& connections,
                                     Clock::time_point& earliest_deadline) const {
  std::lock_guard lock(lock_);
  for (const TWaitingClient& w : router_.Waiting()) {
    connections.push_back(w.socket.get());
    earliest_deadline = std::min(earliest_deadline, w.deadline);
  }
}

void WorkerRegistry::DropHungUpWaiting(std::span<ClientConnection* const> hung_up) {
  std::vector<TWaitingClient> gone;
  {
    std::lock_guard lock(lock_);
    gone = router_.TakeHungUp(hung_up);
  }
  for (TWaitingClient& w : gone) {
    const std::string text = "Queued client from " + w.socket->PeerName() +
                             " closed the connection while waiting for " + w.Description();
    w.socket.reset();  // outside the lock: the connection leaves the registry under it
    Report(text);      // after the close, so that whoever reads the report finds it done
  }
}

void WorkerRegistry::ExpireWaitingClients(Clock::time_point now) {
  std::vector<TWaitingClient> expired;
  {
    std::lock_guard lock(lock_);
    expired = router_.TakeExpired(now);
  }
  for (TWaitingClient& w : expired) {
    const std::string text = router_.BusyText(w);
    Report("Queued client from " + w.socket->PeerName() + " refused: " + text);
    w.socket->SendBeforeClose(MakeFrame(ErrorText(text)) + MakeFrame(kCloseReply));
    w.socket.reset();
  }
}

}  // namespace telvo::server
