// The TLS part of a new connection's first-frame stage, on a thread of its own: the
// handshake and the first request are read there without blocking, so that the crypto of
// many handshakes never holds up the accept thread, which keeps accepting and routing.
// A connection whose first frame is complete goes back to the accept thread for routing.
#pragma once

#include <poll.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/net/unique_fd.h"

namespace telvo::server {

class ClientConnection;

// Ownership: owns the connections it was given until it hands them back or drops them.
// Thread-safety: Add, TakeReady and Stop are safe from any thread; the rest runs on the
// stage's own thread. The hooks are called on that thread and must not block.
class TTlsHandshakeStage {
 public:
  using Clock = std::chrono::steady_clock;
  struct TReady {
    std::unique_ptr<ClientConnection> socket;  // TLS attached, first frame read ahead
    std::string frame;                              // the complete first frame
  };

  // report: a log line for a dropped connection; ready: a connection waits in TakeReady.
  TTlsHandshakeStage(std::function<void(const std::string&)> report, std::function<void()> ready);
  ~TTlsHandshakeStage();
  TTlsHandshakeStage(const TTlsHandshakeStage&) = delete;
  TTlsHandshakeStage& operator=(const TTlsHandshakeStage&) = delete;

  // Takes a connection whose socket carries its TLS stream; it must deliver its whole first
  // frame by deadline (timeout_ms after it came, for the log line) or it is closed.
  void Add(std::unique_ptr<ClientConnection> socket, Clock::time_point deadline,
           int timeout_ms);
  std::vector<TReady> TakeReady();
  // Ends the thread and closes every connection still held. Idempotent.
  void Stop();

 private:
  struct TPending {
    std::unique_ptr<ClientConnection> socket;
    Clock::time_point deadline;
    int timeout_ms = 0;
    bool want_write = false;
  };
  void Run();
  // One step for a connection that poll() reported; true when it left the stage.
  bool Step(TPending& client);
  void Expire(Clock::time_point now);

  std::function<void(const std::string&)> report_;
  std::function<void()> ready_signal_;
  WakeFd wake_;
  std::mutex lock_;  // guards incoming_, ready_ and stopping_
  std::vector<TPending> incoming_;
  std::vector<TReady> ready_;
  bool stopping_ = false;
  std::vector<TPending> pending_;  // stage thread only
  std::vector<pollfd> poll_fds_;   // stage thread only
  std::thread thread_;
};

}  // namespace telvo::server
