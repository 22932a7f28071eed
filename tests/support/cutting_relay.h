// A TCP relay for tests on 127.0.0.1 that breaks connections part-way: it forwards each
// client to a server and closes both sides once a chosen number of the server's bytes has
// reached the client, as a network failure would cut a reply mid-stream.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

#include "server/net/unique_fd.h"

namespace telvo::test {

// Ownership: owns its listening socket, its threads and every relayed connection.
// Thread-safety: Port, Cuts and WaitCuts may be called from any thread.
class CuttingRelay {
 public:
  // Listens on 127.0.0.1 at a port the system chooses and relays every accepted connection
  // to 127.0.0.1:target_port. The client's bytes always pass; of the server's bytes exactly
  // `cut_after` pass on each connection, then both sides are closed (the client sees the
  // stream end, the server a closed connection). Throws telvo::Exception when it cannot
  // listen.
  CuttingRelay(int target_port, std::size_t cut_after);
  // Stops accepting, closes every connection still relayed and joins the threads.
  ~CuttingRelay();
  CuttingRelay(const CuttingRelay&) = delete;
  CuttingRelay& operator=(const CuttingRelay&) = delete;

  int Port() const { return port_; }
  // Connections cut so far (those that reached cut_after bytes of the server's).
  int Cuts() const;
  // Waits (bounded, 30 s) until `n` connections have been cut; false on the time-out.
  bool WaitCuts(int n) const;

 private:
  void AcceptLoop();
  void Relay(server::UniqueFd client);
  // Writes all of [data, data + size) to fd, giving up when the relay stops or fd fails.
  bool WriteAll(int fd, const char* data, std::size_t size) const;

  const int target_port_;
  const std::size_t cut_after_;
  server::UniqueFd listen_fd_;
  server::WakeFd stop_;  // signalled once by the destructor; wakes every thread
  int port_ = 0;
  mutable std::mutex lock_;  // guards cuts_ and connections_
  mutable std::condition_variable cut_;
  int cuts_ = 0;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace telvo::test
