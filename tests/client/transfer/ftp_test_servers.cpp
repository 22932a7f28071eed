// Test servers for the FTP engine tests; see ftp_test_servers.h.
#include "tests/client/transfer/ftp_test_servers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

#include "protocol/errors.h"

namespace telvo::test {

// Opens a loopback connection and closes it at once, so a caller can poll until a listener is up.
bool CanConnect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Adapts a reply that ignores the control descriptor to the two-argument form.
FakeFtpServer::FakeFtpServer(std::string banner,
                             std::function<std::string(const std::string&)> reply)
    : FakeFtpServer(std::move(banner),
                    [reply = std::move(reply)](const std::string& cmd, int) { return reply(cmd); }) {}

FakeFtpServer::FakeFtpServer(std::string banner,
                             std::function<std::string(const std::string&, int)> reply) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // The port stays zero, so bind picks a free loopback port, which getsockname then reads back.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listen_fd_, 4) != 0)
    throw Exception("fake FTP server: cannot listen");
  socklen_t len = sizeof a;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this, banner = std::move(banner), reply = std::move(reply)] {
    pollfd p{listen_fd_, POLLIN, 0};
    // Polling in 50 ms steps lets the destructor's stop_ end the wait when no client ever arrives.
    while (!stop_ && ::poll(&p, 1, 50) == 0) {}
    if (stop_) return;
    // Only this one connection is ever accepted and served.
    int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) return;
    // Stored in the atomic so the destructor, not the thread, closes it after joining.
    conn_fd_ = fd;
    ::send(fd, banner.data(), banner.size(), MSG_NOSIGNAL);
    std::string buf;
    char c[512];
    while (!stop_) {
      pollfd q{fd, POLLIN, 0};
      // Timeouts and poll errors alike just go back to check stop_.
      if (::poll(&q, 1, 50) <= 0) continue;
      ssize_t n = ::recv(fd, c, sizeof c, 0);
      if (n <= 0) break;
      buf.append(c, static_cast<std::size_t>(n));
      std::size_t pos;
      // Bytes are buffered until a CRLF, so a command split across reads, or several commands in
      // one read, each reach reply once, without the CRLF.
      while ((pos = buf.find("\r\n")) != std::string::npos) {
        std::string answer = reply(buf.substr(0, pos), fd);
        buf.erase(0, pos + 2);
        // An empty answer sends nothing and leaves the client waiting.
        if (!answer.empty()) ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      }
    }
  });
}

FakeFtpServer::~FakeFtpServer() {
  // Setting stop_ first ends the thread's loops within one 50 ms step once any running reply
  // returns. Only after the join are the descriptors closed, so the thread never uses a closed
  // one.
  stop_ = true;
  thread_.join();
  if (conn_fd_ >= 0) ::close(conn_fd_);
  ::close(listen_fd_);
}

}  // namespace telvo::test
