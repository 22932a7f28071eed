// Test servers for the FTP engine tests; see ftp_test_servers.h.
#include "tests/client/transfer/ftp_test_servers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "protocol/errors.h"
#include "tests/support/free_port.h"

extern char** environ;

namespace telvo::test {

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

PyFtpServer::PyFtpServer(const std::filesystem::path& root) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = FreePort();
    int low = FreePort();
    std::vector<std::string> args = {"/usr/bin/python3", "-m", "pyftpdlib", "-i", "127.0.0.1",
                                     "-p", std::to_string(port_), "-w", "-d", root.string(),
                                     "-u", "tester", "-P", "secret", "-r",
                                     std::to_string(low) + "-" + std::to_string(low + 20)};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw Exception("cannot start pyftpdlib");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
      if (CanConnect(port_)) return;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) break;  // port taken meanwhile: retry
      ::poll(nullptr, 0, 20);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  throw Exception("pyftpdlib did not start");
}

PyFtpServer::~PyFtpServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

FakeFtpServer::FakeFtpServer(std::string banner,
                             std::function<std::string(const std::string&)> reply) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listen_fd_, 4) != 0)
    throw Exception("fake FTP server: cannot listen");
  socklen_t len = sizeof a;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this, banner = std::move(banner), reply = std::move(reply)] {
    pollfd p{listen_fd_, POLLIN, 0};
    while (!stop_ && ::poll(&p, 1, 50) == 0) {}
    if (stop_) return;
    int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) return;
    conn_fd_ = fd;
    ::send(fd, banner.data(), banner.size(), MSG_NOSIGNAL);
    std::string buf;
    char c[512];
    while (!stop_) {
      pollfd q{fd, POLLIN, 0};
      if (::poll(&q, 1, 50) <= 0) continue;
      ssize_t n = ::recv(fd, c, sizeof c, 0);
      if (n <= 0) break;
      buf.append(c, static_cast<std::size_t>(n));
      std::size_t pos;
      while ((pos = buf.find("\r\n")) != std::string::npos) {
        std::string answer = reply(buf.substr(0, pos));
        buf.erase(0, pos + 2);
        if (!answer.empty()) ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      }
    }
  });
}

FakeFtpServer::~FakeFtpServer() {
  stop_ = true;
  thread_.join();
  if (conn_fd_ >= 0) ::close(conn_fd_);
  ::close(listen_fd_);
}

}  // namespace telvo::test
