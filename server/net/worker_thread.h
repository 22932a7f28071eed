// The worker thread base: waits idle for a client handed over by the router or found in the
// waiting queue, serves it through the virtual ClientExecute, and then waits again, or ends
// (thread cache, StopThread, deactivation). Also the waits a request loop needs: socket
// readable or stop requested, without polling.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "server/net/client_connection.h"
#include "server/net/socket_errors.h"
#include "server/net/unique_fd.h"

namespace telvo::server {

class WorkerRegistry;

// Ownership: a started worker is owned by its registry, which joins and destroys it after
// it ended. The worker owns its current client connection and closes it when the client is
// done. A worker that was never started may be destroyed by whoever holds it; a started one
// must be stopped and joined first (the registry does that), since the thread runs the
// derived class's virtual functions.
// Thread-safety: ClientExecute, WaitForClientData, ReadExactly and the protected loop steps
// run in the worker's own thread. StopThread, Terminate and the flag getters are safe from
// any thread. GetDatabaseInfo and ValidateDatabase are called by the accept thread under
// the registry lock while the worker runs: overrides must be thread-safe, must not block
// and must not call into the listener.
class WorkerThread {
 public:
  enum class TWaitResult { kReadable, kTimeout, kStopped };
  enum class TReadResult { kComplete, kPeerClosed, kStopped, kTimeout };

  // Created suspended, without a client.
  WorkerThread();
  virtual ~WorkerThread();
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  // The client being served, or nullptr. Read it from the worker's own thread, or from
  // another thread only under the registry lock.
  ClientConnection* ClientSocket() const { return client_.get(); }
  // Atomic: the accept thread sets it while the operator may already stop the worker.
  WorkerRegistry* Registry() const { return registry_.load(std::memory_order_acquire); }
  void SetRegistry(WorkerRegistry* registry) {
    registry_.store(registry, std::memory_order_release);
  }
  bool KeepInCache() const { return keep_in_cache_.load(); }
  void SetKeepInCache(bool value) { keep_in_cache_.store(value); }
  // A pinned worker keeps its place whatever the thread cache says: the slot pool pins the
  // workers of its configured slots, so that serving clients never shrinks the pool.
  bool Pinned() const { return pinned_.load(); }
  void SetPinned(bool value) {
    pinned_.store(value);
    if (value) keep_in_cache_.store(true);
  }
  bool StopAfterClient() const { return stop_after_client_.load(); }
  bool Busy() const { return busy_.load(); }
  bool Terminated() const { return terminated_.load(std::memory_order_acquire); }
  // True once the thread function has done its last step; the owner may then join it.
  bool Finished() const { return finished_.load(std::memory_order_acquire); }
  std::thread::id ThreadId() const { return thread_id_.load(); }

  // Starts the thread (once). Throws std::system_error when the system refuses a thread.
  void Resume();
  // Joins the thread if it was started; call after Terminate/StopThread or once ended.
  void WaitFor();

  // Operator stop: a busy worker finishes its current client and ends; an idle one leaves
  // the routing list at once and ends. Does not wait.
  void StopThread();
  // Requests termination: the idle wait and WaitForClientData return at once.
  void Terminate();

  // Waits until the client socket is readable (data, peer close or error), termination is
  // requested, or timeout_ms passes (-1: no limit). With no connected client it reports
  // kReadable, so that a following ReceiveBuf(nullptr, -1) reads 0 and ends the loop.
  TWaitResult WaitForClientData(int timeout_ms);
  // Reads exactly count bytes from the client. kPeerClosed when the peer closes (or the
  // socket is disconnected) first, kStopped on termination, kTimeout when a wait for more
  // bytes exceeds timeout_ms (-1: none). Throws EXSocketError on a receive failure.
  TReadResult ReadExactly(void* buffer, std::size_t count, int timeout_ms = -1);

  // The database alias and user id this worker serves; empty in the base.
  virtual void GetDatabaseInfo(std::string& alias, std::string& user);
  // Whether this worker accepts the database; true in the base.
  virtual bool ValidateDatabase(const std::string& alias, const std::string& user);

 protected:
  // The worker loop: WorkerStarted, then serve clients until EndConnect says to leave, then
  // leave the routing list, close any client and report WorkerEnded. Exceptions escaping
  // the loop go to HandleException and end the worker.
  virtual void Execute();
  // Serves the current client; the base only marks the worker busy. Overrides call it first.
  virtual void ClientExecute();
  virtual void DoTerminate() {}
  // Reports HandledException() as a listener failure.
  virtual void HandleException();
  std::exception_ptr HandledException() const { return handled_exception_; }

  // Loop steps, worker thread only.
  // Takes the oldest queued client of this worker's alias and user (or a queued FILEINFO
  // client); true when the worker now has a client it took this way.
  bool TakeWaitingClient();
  // Waits idle for the wake event; true unless termination was requested.
  bool StartConnect();
  // Finishes the current client; true when the worker is to end (it has then already left
  // the routing list, so it can never be chosen again).
  bool EndConnect();

 private:
  friend class WorkerRegistry;

  void ThreadBody();
  void HandOverLocked(std::unique_ptr<ClientConnection> client);  // registry lock held
  void Wake();
  void LeaveRegistry();
  void Report(const std::string& text) const noexcept;

  std::unique_ptr<ClientConnection> client_;  // written under the registry lock
  std::atomic<WorkerRegistry*> registry_{nullptr};
  std::exception_ptr handled_exception_;

  std::mutex wake_lock_;  // the wake event: flag + condition variable
  std::condition_variable wake_cv_;
  bool wake_signalled_ = false;
  WakeFd stop_fd_;  // readable once termination is requested

  std::atomic<bool> keep_in_cache_{false};
  std::atomic<bool> pinned_{false};
  std::atomic<bool> stop_after_client_{false};
  std::atomic<bool> busy_{false};
  std::atomic<bool> terminated_{false};
  std::atomic<bool> finished_{false};
  std::atomic<std::thread::id> thread_id_{};
  std::thread thread_;
};

}  // namespace telvo::server
