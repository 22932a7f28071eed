// A throwaway PostgreSQL cluster for tests and benchmarks: on 127.0.0.1 at a free port,
// with one login role (password, SCRAM) owning one database; removed when the owner ends.
#pragma once

#include <filesystem>
#include <string>

#include "tests/support/temp_dir.h"

namespace telvo::test {

// Starts the cluster in the constructor: initdb runs once per machine into a cached
// template (keyed by binaries and login), each server copies it, so a start costs ~0.3 s.
// As root the cluster runs as the "postgres" system user (initdb and pg_ctl refuse root).
// A watchdog process stops the server and removes its files should the owning process die
// without running its destructor (a crash, a kill by the test runner).
// Failures throw telvo::Exception with the server log's tail. Not thread-safe: one owner.
class PgServer {
 public:
  struct Login {
    std::string role = "telvo_app";
    std::string password = "telvo-app-secret";
    std::string database = "telvo_test";
  };

  PgServer();
  explicit PgServer(Login login);
  ~PgServer();  // stops the server at once and removes its files
  PgServer(const PgServer&) = delete;
  PgServer& operator=(const PgServer&) = delete;

  // One server per process, started on first use and stopped at exit.
  static PgServer& Shared();
  // Whether the PostgreSQL server programs are installed.
  static bool Available();

  const std::string& Host() const { return host_; }
  int Port() const { return port_; }
  const Login& Credentials() const { return login_; }
  bool Running() const { return running_; }

  // Fast shutdown (clients see their connections end), then start on the same port.
  void Restart();
  void Stop();
  void Start();

  // Runs SQL statements (several allowed) as the superuser over the Unix socket, in the
  // test database unless another is named. Throws telvo::Exception with the server message.
  void ExecAsSuperuser(const std::string& sql, const std::string& database = {}) const;
  // libpq connection string of the role over TCP (password authentication).
  std::string ConnInfo() const;

 private:
  void StartOnPort(bool keep_port);
  void RunStopCommand(const char* mode);
  void StartWatchdog();
  void EndWatchdog();

  Login login_;
  std::filesystem::path bin_;
  TempDir dir_;
  std::filesystem::path data_;
  std::string host_ = "127.0.0.1";
  int port_ = 0;
  bool running_ = false;
  int watchdog_fd_ = -1;   // write end; the watchdog acts when it closes without "done"
  int watchdog_pid_ = -1;
};

}  // namespace telvo::test
