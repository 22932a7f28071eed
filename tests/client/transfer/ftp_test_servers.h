// Servers for the FTP engine tests: pyftpdlib on a free port, and a scripted fake control
// server (multi-line replies, stalls) on a thread of its own.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

namespace telvo::test {

// pyftpdlib serving root for tester/secret with write access. Started in the constructor
// (throws telvo::Exception when it does not answer in 15 s), killed in the destructor.
class PyFtpServer {
 public:
  explicit PyFtpServer(const std::filesystem::path& root);
  ~PyFtpServer();
  PyFtpServer(const PyFtpServer&) = delete;
  PyFtpServer& operator=(const PyFtpServer&) = delete;
  int Port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// Accepts one control connection, sends banner, then answers each command line with
// reply(command); an empty reply means silence (a stalled server). Joined in the destructor.
class FakeFtpServer {
 public:
  FakeFtpServer(std::string banner, std::function<std::string(const std::string&)> reply);
  ~FakeFtpServer();
  FakeFtpServer(const FakeFtpServer&) = delete;
  FakeFtpServer& operator=(const FakeFtpServer&) = delete;
  int Port() const { return port_; }

 private:
  int listen_fd_ = -1;
  std::atomic<int> conn_fd_{-1};
  std::atomic<bool> stop_{false};
  int port_ = 0;
  std::thread thread_;
};

// True when a TCP connection to 127.0.0.1:port succeeds.
bool CanConnect(int port);

}  // namespace telvo::test
