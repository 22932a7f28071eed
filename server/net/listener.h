// The server's listener, the face the slot pool uses: where it listens (address, host,
// service, port, or several addresses on one port), its limits (workers, thread cache,
// clients, first request, queue, logins), TLS, activation and deactivation, the port it
// got, and inspection snapshots. The work itself is done by the accept loop, admission and
// the worker registry it owns.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/net/accept_loop.h"
#include "server/net/admission.h"
#include "server/net/listen_socket.h"
#include "server/net/listener_callbacks.h"
#include "server/net/worker_registry.h"

namespace telvo::server {

// Ownership: owns its listening sockets, the accept loop, admission and the worker
// registry (so every worker it started); the destructor deactivates and joins every
// thread. The callbacks are not owned and must outlive the listener.
// Thread-safety: the address properties, SetTls, SetLoginGuard, SetListenAddresses,
// Activate and Deactivate belong to the owner's thread; the limits' setters, CreateWorker
// and the inspection functions are safe from any thread. Lock order: the activation lock
// (held by Activate and Deactivate) -> the registry lock -> a worker's wake lock / a
// connection's socket lock. Deactivation from one of the listener's own threads (a
// callback) is refused with EXSocketError, since it would have to join itself.
class Listener {
 public:
  explicit Listener(ListenerCallbacks& callbacks);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Where to listen. Each setter throws "Can't change value while socket is active" for a
  // different value while active.
  // The low 16 bits are the port listened on; 0 lets the system choose.
  int Port() const { return port_; }
  void SetPort(int port);
  // A TCP service name from the services database (wins over Port); compared without
  // regard to case.
  const std::string& Service() const { return service_; }
  void SetService(const std::string& service);
  // Interface to bind: a numeric IPv4 or IPv6 address, or a host name (which wins). Empty:
  // the listen addresses, else both families on every interface.
  const std::string& Address() const { return address_; }
  void SetAddress(const std::string& address);
  const std::string& Host() const { return host_; }
  void SetHost(const std::string& host);
  // Numeric addresses to listen on (IPv4, or IPv6 with or without brackets), all on the
  // one port; empty: both families on every interface. Used when neither host nor address
  // is set. A bad address fails Activate.
  void SetListenAddresses(std::vector<std::string> addresses) {
    listen_addresses_ = std::move(addresses);
  }
  const std::vector<std::string>& ListenAddresses() const { return listen_addresses_; }

  // Workers: how many the accept thread creates at start-up, and how many stay after
  // their client (the first ones listed; pinned workers always stay).
  int ThreadCount() const { return registry_.ThreadCount(); }
  void SetThreadCount(int count) { registry_.SetThreadCount(count); }
  int ThreadCacheSize() const { return registry_.ThreadCacheSize(); }
  void SetThreadCacheSize(int size) { registry_.SetThreadCacheSize(size); }
  // Bound on the wait for a new connection's first frame, in milliseconds (default 5000).
  int FirstFrameTimeout() const { return accept_loop_.FirstFrameTimeout(); }
  void SetFirstFrameTimeout(int milliseconds) { accept_loop_.SetFirstFrameTimeout(milliseconds); }
  // Open client connections beyond which a new one gets an error frame and is closed.
  int MaxClients() const { return registry_.Router().MaxClients(); }
  void SetMaxClients(int count) { registry_.Router().SetMaxClients(count); }
  // How long a client may wait in the queue for a busy slot (ms); 0: without limit.
  int QueueTimeout() const { return registry_.Router().QueueTimeout(); }
  void SetQueueTimeout(int milliseconds) { registry_.Router().SetQueueTimeout(milliseconds); }
  // Logins (see Admission): the delay of a refusal's answer and the lock-out limits. The
  // login guard is set before activation.
  void SetAuthFailureDelay(int milliseconds) { admission_.SetAuthFailureDelay(milliseconds); }
  void SetLoginGuard(TLoginGuardSettings settings) { admission_.SetLoginGuard(settings); }
  // TLS of client connections; set before activation. With a mode other than off the
  // context must be given. The handshake and the first frame of a TLS client are read on a
  // thread of their own, bounded by FirstFrameTimeout together.
  void SetTls(TTlsMode mode, std::shared_ptr<const TTlsServerContext> context) {
    accept_loop_.SetTls(mode, std::move(context));
  }
  TTlsMode TlsMode() const { return accept_loop_.TlsMode(); }

  bool Active() const { return active_.load(std::memory_order_acquire); }
  // Listens on every address, then starts the accept thread, which first creates the
  // start-up workers. Nothing when active. Failures (bind, listen, the thread) propagate as
  // EXSocketError, with every descriptor closed again and Active false.
  void Activate();
  // Stops the accept thread, closes the listening sockets, closes queued and unrouted
  // clients, stops every worker (busy ones have their client shut down) and joins them.
  // Returns when no thread it started is left. Nothing when inactive. Throws EXSocketError
  // when called from one of its own threads, or when closing a listening socket failed
  // (after the rest was done).
  void Deactivate();
  // The port actually listened on (the system's choice when Port is 0); 0 when inactive.
  int BoundPort() const { return bound_port_.load(); }

  // Obtains one more worker from the callbacks, starts it idle and lists it (see
  // WorkerRegistry::CreateWorker). Returns the worker, owned by the listener.
  WorkerThread* CreateWorker() { return registry_.CreateWorker(); }

  // Snapshots for inspection (see WorkerRegistry).
  std::size_t ConnectionCount() const { return registry_.ConnectionCount(); }
  std::vector<WorkerThread*> ActiveThreads() const { return registry_.ActiveThreads(); }
  std::vector<std::string> WaitingKeys() const { return registry_.WaitingKeys(); }
  std::size_t WaitingCount() const { return registry_.WaitingCount(); }
  using TWaitingSummary = WorkerRegistry::TWaitingSummary;
  TWaitingSummary WaitingSummary() const { return registry_.WaitingSummary(); }
  std::size_t OwnedThreadCount() const { return registry_.OwnedThreadCount(); }

 private:
  void CheckInactive() const;
  bool IsOwnThread() const;

  ListenerCallbacks& callbacks_;
  int port_ = 0;
  std::string service_;
  std::string address_;
  std::string host_;
  std::vector<std::string> listen_addresses_;

  std::mutex activation_lock_;  // the activation lock
  std::atomic<bool> active_{false};
  std::atomic<int> bound_port_{0};
  std::vector<ListenSocket> listen_sockets_;  // open while active; the first is the port's
  WorkerRegistry registry_;
  Admission admission_;
  AcceptLoop accept_loop_;  // declared last: stopped before what it uses goes
};

}  // namespace telvo::server
