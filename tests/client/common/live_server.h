// The real server program for the client's end-to-end tests: one SQLite demo server shared
// by a test program, a server on the throwaway PostgreSQL, and pointing a connection at
// either. Starting servers is the slow part of these tests, so each is started once.
// With TELVO_TEST_TLS=1 in the environment both servers require TLS and the connections
// pointed at them use it, so that a suite runs once more over TLS unchanged.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>

#include "client/connection/telvo_nector.h"
#include "tests/harness/telvo_server_process.h"
#include "tests/support/pg_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tls_pki.h"

namespace telvo::test {

inline bool TestsOverTls() {
  const char* value = std::getenv("TELVO_TEST_TLS");
  return value != nullptr && *value != '\0' && std::string(value) != "0";
}

// Server.ini of a live server: TLS required when the tests run over TLS.
inline void WriteServerIni(const std::filesystem::path& dir) {
  if (TestsOverTls()) WriteFile(dir / "Server.ini", TlsSection("require"));
}

// Turns TLS on for a connection when the tests run over TLS, trusting the test CA.
inline void UseTlsWhenAsked(client::TTelvoNECTOR& db) {
  if (!TestsOverTls()) return;
  db.SetUseTLS(true);
  db.SetTLSCAFile(TestPki::Shared().CaCert().string());
}

// A demo server of its own: alias DEMO, user "u", password "p", table t(id, name, price)
// with `rows` rows (id 1..rows, name "name<id>", price id * 1.5).
class DemoTelvoServer {
 public:
  explicit DemoTelvoServer(int rows, int slots = 4) {
    WriteDemoConfig(dir_.Path(), slots, rows);
    WriteServerIni(dir_.Path());
    server_ = std::make_unique<TelvoServerProcess>(dir_.Path());
    server_->Start();
  }
  int Port() const { return server_->Port(); }

 private:
  TempDir dir_{"telvo-client-demo"};
  std::unique_ptr<TelvoServerProcess> server_;
};

// The demo server (4 slots, 5 rows) of this program.
inline int SharedDemoPort() {
  static DemoTelvoServer demo(5);
  return demo.Port();
}

// A server whose alias PG opens the shared throwaway PostgreSQL as its test role.
class PgTelvoServer {
 public:
  explicit PgTelvoServer(int slots = 1) {
    PgServer& pg = PgServer::Shared();
    WriteFile(dir_ / "Property.ini", "Active=True, Database=PG, UserID=" + pg.Credentials().role +
                                         ", Password=" + pg.Credentials().password +
                                         ", #ofDatabase=" + std::to_string(slots) +
                                         "\nPort=0\nAuto=1\n");
    WriteFile(dir_ / "Aliases.ini", "[PG]\nDriver=POSTGRESQL\nHost=" + pg.Host() +
                                        "\nPort=" + std::to_string(pg.Port()) +
                                        "\nDatabase=" + pg.Credentials().database + "\n");
    WriteServerIni(dir_.Path());
    server_ = std::make_unique<TelvoServerProcess>(dir_.Path());
    server_->Start();
  }
  int Port() const { return server_->Port(); }

 private:
  TempDir dir_{"telvo-client-pg"};
  std::unique_ptr<TelvoServerProcess> server_;
};

// Points a connection at a server on this machine (the demo login by default).
inline void PointAt(client::TTelvoNECTOR& db, int port, const std::string& alias = "DEMO",
                    const std::string& user = "u", const std::string& password = "p") {
  db.SetAddress("127.0.0.1");
  db.SetPort(port);
  db.SetDatabase(alias);
  db.SetDBUserId(user);
  db.SetDBPassword(password);
  UseTlsWhenAsked(db);
}

// The same for a PgTelvoServer.
inline void PointAtPg(client::TTelvoNECTOR& db, int port) {
  const PgServer& pg = PgServer::Shared();
  PointAt(db, port, "PG", pg.Credentials().role, pg.Credentials().password);
}

}  // namespace telvo::test
