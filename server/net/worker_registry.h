// The listener's workers and connections: every worker it started (joined once ended), the
// routing list of active workers with the thread cache and pinned workers, the registry of
// open connections, and the waiting queue, all under one lock so that handing a client to
// a worker, queueing it and a worker's look into the queue never interleave.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "server/net/listener_callbacks.h"
#include "server/net/router.h"

namespace telvo::server {

class ClientConnection;
class WorkerThread;
struct TFirstRequest;

inline constexpr int kDefaultThreadCacheSize = 10;
inline constexpr int kDefaultThreadCount = 10;

// Ownership: owns every worker it started until the worker ended and was joined (at the
// latest in StopAllWorkers or the destructor), and the queued clients. Lists the open
// connections without owning them. The callbacks are not owned.
// Thread-safety: everything is safe from any thread. The registry lock guards the
// connections, the routing list, the owned workers, the waiting queue and thread-cache
// changes; it sits below the listener's activation lock and above a worker's wake lock and
// a connection's socket lock. No callback runs under it; the workers' GetDatabaseInfo and
// ValidateDatabase do, and must not call back into the listener.
class WorkerRegistry {
 public:
  using Clock = std::chrono::steady_clock;

  // wake_reaper is called by a worker's last act, so that whoever reaps (the accept loop)
  // wakes; it must not block.
  WorkerRegistry(ListenerCallbacks& callbacks, std::function<void()> wake_reaper);
  // Stops and joins every worker left and closes the queued clients.
  ~WorkerRegistry();
  WorkerRegistry(const WorkerRegistry&) = delete;
  WorkerRegistry& operator=(const WorkerRegistry&) = delete;

  ListenerCallbacks& Callbacks() const { return callbacks_; }
  // Hands a caught failure's text to the callbacks; never throws.
  void Report(const std::string& text) const noexcept { ReportFailure(callbacks_, text); }

  // The number of active workers kept after their client (the first ones listed keep their
  // place; pinned workers always do).
  int ThreadCacheSize() const { return thread_cache_size_.load(); }
  void SetThreadCacheSize(int value);
  // The number of workers the accept thread creates at start-up.
  int ThreadCount() const { return thread_count_.load(); }
  void SetThreadCount(int value);
  // Limits are atomic; the queue itself is touched only through this registry.
  TClientRouter& Router() { return router_; }
  const TClientRouter& Router() const { return router_; }

  // Snapshots for inspection. Worker pointers stay valid until the worker has ended and
  // been reaped; compare them, do not keep them.
  std::size_t ConnectionCount() const;
  std::vector<WorkerThread*> ActiveThreads() const;
  std::vector<std::string> WaitingKeys() const;
  std::size_t WaitingCount() const;
  // The queue's length and how long its oldest client has waited, read at once.
  struct TWaitingSummary {
    std::size_t count = 0;
    Clock::duration longest_wait{};
  };
  TWaitingSummary WaitingSummary() const;
  // Started workers not yet joined (including ended ones awaiting their join).
  std::size_t OwnedThreadCount() const;

  // Reaps ended workers, then obtains one more from the callbacks, starts it idle and lists
  // it. Throws EXSocketError when the callbacks supply none or the thread cannot start, or
  // what CreateWorker throws. Returns the worker (owned here).
  WorkerThread* CreateWorker();
  // The start-up workers (ThreadCount of them), until stopping says so; failures are
  // reported. Accept thread.
  void StartInitialWorkers(const std::function<bool()>& stopping);
  // Joins and destroys the workers that have ended.
  void ReapEndedWorkers();
  // Terminates every worker (a busy one has its client shut down) and joins them. Must not
  // run in one of the workers.
  void StopAllWorkers();
  // Closes every queued client.
  void DropWaitingClients();
  // Whether id is one of the started workers' threads.
  bool IsWorkerThread(std::thread::id id) const;

  // Routes a client whose first request was read and admitted: to the earliest idle worker
  // of the requested alias and user (any idle worker for FILEINFO), or into the waiting
  // queue; refusals get their error frame and are closed. Returns the worker chosen, or
  // nullptr (queued or refused).
  WorkerThread* Route(std::unique_ptr<ClientConnection> client, const TFirstRequest& request);
  // The queued connections and the earliest queue deadline, for the accept loop's poll.
  // Valid while only the caller adds to the queue (workers only take from it).
  void SnapshotWaiting(std::vector<ClientConnection*>& connections,
                       Clock::time_point& earliest_deadline) const;
  // Queued clients that hung up or waited too long leave the queue and are closed.
  void DropHungUpWaiting(std::span<ClientConnection* const> hung_up);
  void ExpireWaitingClients(Clock::time_point now);

  // A connection's life in the registry (ClientConnection's constructor and destructor).
  void RegisterConnection(ClientConnection* connection);
  void UnregisterConnection(ClientConnection* connection);

 private:
  friend class WorkerThread;

  WorkerThread* StartWorker(std::unique_ptr<WorkerThread> worker);
  // Lists a worker (no duplicates); one of the first ThreadCacheSize gets KeepInCache.
  void AddWorkerLocked(WorkerThread* worker);
  void RemoveWorkerLocked(WorkerThread* worker);
  void WorkerEnded() { wake_reaper_(); }

  ListenerCallbacks& callbacks_;
  std::function<void()> wake_reaper_;
  std::atomic<int> thread_cache_size_{kDefaultThreadCacheSize};
  std::atomic<int> thread_count_{kDefaultThreadCount};

  mutable std::mutex lock_;  // the registry lock
  std::vector<ClientConnection*> connections_;
  std::vector<WorkerThread*> active_threads_;
  TClientRouter router_;                   // its queue under the registry lock
  std::vector<TIdleWorker> idle_workers_;  // the router's view of the routing list
  std::vector<std::unique_ptr<WorkerThread>> threads_;  // started, not yet joined
};

}  // namespace telvo::server
