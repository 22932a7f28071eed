// A throwaway MariaDB server for tests and benchmarks: a data folder made by
// mariadb-install-db in a temporary folder, mariadbd on 127.0.0.1 at a free port with its
// socket in that folder, and one login user (password authentication) owning one database.
#pragma once

#include <filesystem>
#include <string>

#include "tests/support/temp_dir.h"

namespace telvo::test {

// Starts in the constructor and stops in the destructor. The server announces readiness
// through the service-manager notification socket, so a start is awaited, not polled; it
// is killed should the owning process die first. Failures throw telvo::Exception with the
// server log's tail. Not thread-safe: one owner.
class MariaDbServer {
 public:
  struct Login {
    std::string user = "telvo_app";
    std::string password = "telvo-app-secret";
    std::string database = "telvo_test";
  };

  MariaDbServer();
  ~MariaDbServer();
  MariaDbServer(const MariaDbServer&) = delete;
  MariaDbServer& operator=(const MariaDbServer&) = delete;

  // One server per process, started on first use and stopped at exit.
  static MariaDbServer& Shared();
  // Whether mariadbd and mariadb-install-db are installed.
  static bool Available();

  const std::string& Host() const { return host_; }
  int Port() const { return port_; }
  const Login& Credentials() const { return login_; }

  // Shutdown (clients see their connections end), then start on the same port.
  void Restart();
  void Stop();
  void Start();

  // Runs SQL statements as root over the socket. Throws telvo::Exception with the output.
  void ExecAsRoot(const std::string& sql) const;

 private:
  void Launch();

  Login login_;
  TempDir dir_;
  std::string host_ = "127.0.0.1";
  int port_ = 0;
  int pid_ = -1;
};

}  // namespace telvo::test
