// A scripted fake control server for the FTP engine tests (multi-line replies, stalls) on a
// thread of its own; pyftpdlib is started by pyftpd_server.h.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

namespace telvo::test {

// Accepts one control connection, sends banner, then answers each command line with
// reply(command); an empty reply means silence (a stalled server). A reply that also takes
// the control descriptor may write to it (floods, early replies) or shut it down itself
// (shutdown, never close: the server closes it). Joined in the destructor.
class FakeFtpServer {
 public:
  FakeFtpServer(std::string banner, std::function<std::string(const std::string&)> reply);
  FakeFtpServer(std::string banner,
                std::function<std::string(const std::string&, int control_fd)> reply);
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
