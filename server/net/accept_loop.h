// The listener's accept thread: accepts connections on every listening descriptor, waits for
// each one's first request without blocking the others (a TLS client's handshake goes to a
// stage of its own), hands the complete first request to admission and routing, watches
// queued clients for hang-ups and time-outs, and wakes to reap ended workers.
#pragma once

#include <poll.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "server/net/listener_callbacks.h"
#include "server/net/tls_handshake_stage.h"
#include "server/net/tls_stream.h"
#include "server/net/unique_fd.h"

namespace telvo::server {

class Admission;
class ClientConnection;
class WorkerRegistry;

inline constexpr int kDefaultFirstFrameTimeoutMs = 5000;

// Ownership: owns its thread, the connections whose first request is not complete yet and
// the TLS handshake stage; the listening descriptors, the registry, the admission and the
// callbacks are not owned and must outlive Stop.
// Thread-safety: Start, Stop and the setters belong to the owner's thread (the setters
// before Start, except FirstFrameTimeout, which is atomic); Wake and ThreadId are safe from
// any thread. Everything else runs in the accept thread.
class AcceptLoop {
 public:
  AcceptLoop(WorkerRegistry& registry, Admission& admission, ListenerCallbacks& callbacks);
  ~AcceptLoop();  // Stop
  AcceptLoop(const AcceptLoop&) = delete;
  AcceptLoop& operator=(const AcceptLoop&) = delete;

  // How long a new connection may take to deliver its whole first frame (ms, > 0); throws
  // EXSocketError otherwise. A TLS client's handshake counts against it too.
  int FirstFrameTimeout() const { return first_frame_timeout_ms_.load(); }
  void SetFirstFrameTimeout(int milliseconds);
  // TLS of client connections. With a mode other than off the context must be given
  // (EXSocketError otherwise).
  void SetTls(TTlsMode mode, std::shared_ptr<const TTlsServerContext> context);
  TTlsMode TlsMode() const { return tls_mode_; }

  // Starts the thread over the open listening descriptors; it first creates the start-up
  // workers. Throws EXSocketError "Can't start the accept thread: ..." when it cannot.
  void Start(std::vector<int> listen_fds);
  // Terminates and joins the thread; connections still without a complete first request
  // are closed, refusals waiting for their delay are answered. Then stops the TLS stage.
  void Stop();
  // Wakes the thread (an ended worker to reap). Never blocks.
  void Wake() const { wake_.Signal(); }
  std::thread::id ThreadId() const { return thread_id_.load(); }

 private:
  using Clock = std::chrono::steady_clock;
  struct PendingClient {
    std::unique_ptr<ClientConnection> socket;
    Clock::time_point deadline;
    bool low_water_set = false;  // SO_RCVLOWAT raised while a partial frame is waiting
    bool classified = false;     // plain or TLS decided (by the first byte)
    bool want_write = false;     // the TLS handshake waits for room to send
  };

  bool Terminated() const { return terminated_.load(std::memory_order_acquire); }
  void Run();
  // One poll over the wake-up descriptor, the listeners, the pending and the queued
  // connections, and what it reported.
  void Pass();
  // Accepts the connections that are ready on listen_fd and admits each to the
  // first-request stage.
  void Accept(int listen_fd);
  // True when the connection leaves the stage (routed, handed to the TLS stage, or closed).
  bool TryRoute(PendingClient& client, short events);
  // The TLS part of TryRoute: the first byte chooses plain or TLS; a TLS client goes to
  // the handshake stage (done). False while the connection stays pending here.
  bool ClassifyClient(PendingClient& client, bool& done);
  // Routes the clients whose handshake and first frame the stage has completed.
  void RouteTlsClients();
  // The first request is read: a CONNECT passes admission first, then the registry routes.
  void RouteFirstFrame(std::unique_ptr<ClientConnection> client, std::string_view first_frame);
  void ExpirePendingClients(Clock::time_point now);
  void DropPendingClients();

  WorkerRegistry& registry_;
  Admission& admission_;
  ListenerCallbacks& callbacks_;
  std::atomic<int> first_frame_timeout_ms_{kDefaultFirstFrameTimeoutMs};
  TTlsMode tls_mode_ = TTlsMode::kOff;
  std::shared_ptr<const TTlsServerContext> tls_context_;

  std::vector<int> listen_fds_;
  std::unique_ptr<TTlsHandshakeStage> tls_stage_;  // with a TLS mode: handshakes off this thread
  WakeFd wake_;  // termination, ended workers to reap, TLS clients ready
  std::atomic<bool> terminated_{false};
  std::atomic<std::thread::id> thread_id_{};
  std::thread thread_;

  // Accept-thread state.
  std::vector<PendingClient> pending_;
  std::vector<ClientConnection*> polled_waiting_;  // queue snapshot of this pass
  std::vector<pollfd> poll_fds_;
  std::string peek_buffer_;
  Clock::time_point accept_paused_until_{};
};

}  // namespace telvo::server
