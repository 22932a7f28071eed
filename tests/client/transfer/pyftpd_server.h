// The one pyftpdlib starter of the file-transfer tests: pyftpdlib on 127.0.0.1 at a free
// port, serving one folder to user "tester" / "secret", started and stopped by the test.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <thread>

namespace telvo::test {

// Not thread-safe; the destructor stops a server still running.
class PyFtpServer {
 public:
  static constexpr const char* kUser = "tester";
  static constexpr const char* kPassword = "secret";

  // Starts the server on root (writable) and waits, bounded, for it to listen. Throws
  // telvo::Exception with the server's output when it does not come up.
  explicit PyFtpServer(const std::filesystem::path& root);
  ~PyFtpServer();
  PyFtpServer(const PyFtpServer&) = delete;
  PyFtpServer& operator=(const PyFtpServer&) = delete;

  int Port() const { return port_; }

 private:
  bool TryStart(const std::filesystem::path& root, int port, std::string& output);
  void Stop();
  pid_t pid_ = -1;
  int port_ = 0;
  std::thread drain_;  // reads the server's output until it exits
};

}  // namespace telvo::test
