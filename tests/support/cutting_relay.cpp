// The cutting relay: one accept thread and one thread per relayed connection, each asleep
// in poll() on its two sockets and the stop signal, so that the destructor never waits on
// a peer that stopped reading.
#include "tests/support/cutting_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "protocol/errors.h"

namespace telvo::test {
namespace {

// Port 0 lets the system choose the port; the constructor uses this and then reads the result back
// with getsockname.
sockaddr_in Loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

// Non-blocking sockets make recv and send return EAGAIN instead of stalling, so poll is the only
// place a relay thread sleeps and the stop signal can always wake it. TCP_NODELAY sends each
// forwarded chunk at once.
void MakeNonBlocking(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// EINTR counts as would-block, so callers poll again instead of failing.
bool WouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR; }

}  // namespace

// Throwing here happens before the acceptor thread exists, so no thread outlives a failed
// construction. The listen backlog is 64.
CuttingRelay::CuttingRelay(int target_port, std::size_t cut_after)
    : target_port_(target_port),
      cut_after_(cut_after),
      listen_fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in addr = Loopback(0);
  if (!listen_fd_.Valid() ||
      ::bind(listen_fd_.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_.Get(), 64) != 0) {
    throw Exception("The relay cannot listen on 127.0.0.1");
  }
  // Reads back the port the system gave to the bind of port 0.
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_.Get(), reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, after port_ and every other field are set, because the thread uses them at once.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

// Signalling first wakes every poll; the acceptor is joined before the connection threads because
// it is the only one that appends to connections_.
CuttingRelay::~CuttingRelay() {
  stop_.Signal();
  acceptor_.join();
  // The acceptor has ended: nobody adds connections any more.
  for (std::thread& t : connections_) t.join();
}

int CuttingRelay::Cuts() const {
  std::lock_guard g(lock_);
  return cuts_;
}

bool CuttingRelay::WaitCuts(int n) const {
  std::unique_lock g(lock_);
  // The predicate is checked under lock_, and Relay notifies under the same lock, so no cut is
  // missed. Returns false after 30 seconds.
  return cut_.wait_for(g, std::chrono::seconds(30), [&] { return cuts_ >= n; });
}

void CuttingRelay::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_.Get(), POLLIN, 0}, {stop_.Fd(), POLLIN, 0}};
    // EINTR is retried; any other poll failure ends accepting.
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    // Stop is checked before the listening socket, so no connection is accepted once destruction
    // has begun.
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    server::UniqueFd client(::accept4(listen_fd_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    // A failed accept, such as a client that already left, only skips that connection.
    if (!client.Valid()) continue;
    std::lock_guard g(lock_);
    // Each connection gets its own thread, which owns the client socket moved into the lambda.
    connections_.emplace_back([this, c = std::move(client)]() mutable { Relay(std::move(c)); });
  }
}

bool CuttingRelay::WriteAll(int fd, const char* data, std::size_t size) const {
  while (size > 0) {
    // MSG_NOSIGNAL makes a closed peer an EPIPE error instead of a SIGPIPE that would end the test
    // process.
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && !WouldBlock()) return false;
    // A full send buffer waits for room or for the stop signal; stop makes the write fail.
    pollfd fds[2] = {{fd, POLLOUT, 0}, {stop_.Fd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return false;
    if (fds[1].revents != 0) return false;
  }
  return true;
}

void CuttingRelay::Relay(server::UniqueFd client) {
  // The connect blocks; both sockets become non-blocking only after it succeeds.
  server::UniqueFd server(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr = Loopback(target_port_);
  if (!server.Valid() ||
      ::connect(server.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // A failed connect closes the client through its UniqueFd and is not counted as a cut.
    return;
  }
  MakeNonBlocking(client.Get());
  MakeNonBlocking(server.Get());
  // Counts only the server's bytes that reached the client; the client's bytes are forwarded
  // without limit.
  std::size_t passed = 0;
  char buffer[16 * 1024];
  for (;;) {
    pollfd fds[3] = {{client.Get(), POLLIN, 0}, {server.Get(), POLLIN, 0}, {stop_.Fd(), POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0 && errno != EINTR) return;
    if (fds[2].revents != 0) return;
    if (fds[0].revents != 0) {
      const ssize_t n = ::recv(client.Get(), buffer, sizeof buffer, 0);
      // A client that ends or fails ends the connection without a cut.
      if (n == 0 || (n < 0 && !WouldBlock())) return;
      if (n > 0 && !WriteAll(server.Get(), buffer, static_cast<std::size_t>(n))) return;
    }
    if (fds[1].revents != 0) {
      // Caps the read so that passed never exceeds cut_after_. Example: cut_after_ 20000 and
      // passed 16384 give room 3616. With cut_after_ 0, room is 0, nothing is read and the first
      // readiness of the server breaks at once.
      const std::size_t room = std::min(sizeof buffer, cut_after_ - passed);
      ssize_t n = 0;
      if (room > 0) {
        n = ::recv(server.Get(), buffer, room, 0);
        if (n == 0 || (n < 0 && !WouldBlock())) return;
        if (n > 0 && !WriteAll(client.Get(), buffer, static_cast<std::size_t>(n))) return;
      }
      // A would-block read adds nothing.
      passed += static_cast<std::size_t>(std::max<ssize_t>(n, 0));
      // The equality test relies on room keeping passed at or below cut_after_.
      if (passed == cut_after_) break;
    }
  }
  // The cut: the client gets an orderly end after the bytes that passed (a close with its
  // bytes unread would reset the connection and could discard them on the way).
  ::shutdown(client.Get(), SHUT_WR);
  // Takes whatever the client has already sent; the socket is non-blocking, so the loop stops as
  // soon as nothing is buffered. Both sockets close when Relay returns.
  while (::recv(client.Get(), buffer, sizeof buffer, 0) > 0) {
  }
  std::lock_guard g(lock_);
  // Counted and notified under lock_ so that WaitCuts and Cuts see it.
  ++cuts_;
  cut_.notify_all();
}

}  // namespace telvo::test
