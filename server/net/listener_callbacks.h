// The events a listener reports to its owner: the few the server really handles (a worker
// is wanted, a worker started or ended, a failure caught inside the listener's threads, a
// login to check), gathered in one interface instead of loose hooks.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace telvo::server {

class ClientConnection;
class WorkerThread;

// The listener's verdict on a CONNECT before any worker is involved.
enum class TLoginVerdict { kAccepted, kUnknownDatabase, kWrongPassword };

// Implemented by the listener's owner, which must outlive the listener (the listener's
// destructor joins every thread that could call back).
// Thread-safety: each method runs in the thread that raised the event (named below), never
// with the registry lock held; implementations must be thread-safe accordingly. What a
// method throws is caught and reported through ListenerFailure (which itself must not
// throw: its failures are dropped).
class ListenerCallbacks {
 public:
  virtual ~ListenerCallbacks() = default;

  // A new, not yet started worker whose ownership passes to the listener, or nullptr when
  // none is to be had. The accept thread (start-up workers) or the thread calling
  // Listener::CreateWorker.
  virtual std::unique_ptr<WorkerThread> CreateWorker() = 0;
  // The worker's last event, in its own thread, after it left the routing list and closed
  // its client; the object stays valid until the call returns.
  virtual void WorkerEnded(WorkerThread& worker) = 0;
  // A failure caught inside the listener's threads (routing, refused or expired first
  // requests, worker loops, throwing callbacks), as a log line: no exception may leave a
  // thread.
  virtual void ListenerFailure(const std::string& text) = 0;
  // Whether some slot serves alias + user and the password is right. The accept thread;
  // must not block for long nor call into the listener.
  virtual TLoginVerdict CheckLogin(const std::string& alias, const std::string& user,
                                   const std::string& password) = 0;

  // A worker's first event, in its own thread.
  virtual void WorkerStarted(WorkerThread& /*worker*/) {}
  // A client was put in the waiting queue: its key and the queue's new length. The accept
  // thread.
  virtual void ClientQueued(const std::string& /*key*/, std::size_t /*waiting*/) {}
  // A connection was accepted, before its first request is read. The accept thread.
  virtual void ClientAccepted(ClientConnection& /*connection*/) {}
};

// Hands a caught failure's text to callbacks.ListenerFailure; never throws.
inline void ReportFailure(ListenerCallbacks& callbacks, const std::string& text) noexcept {
  try {
    callbacks.ListenerFailure(text);
  } catch (...) {
    // A failing report has nowhere left to go.
  }
}

}  // namespace telvo::server
