// Shared fixtures of the engine tests: a test database per driver (a fresh SQLite file, or
// the process's throwaway PostgreSQL or MariaDB server, natively or through ODBC) reached
// through an Aliases.ini, and helpers that run statements and collect value texts.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server/engine/db/alias_config.h"
#include "server/engine/db/engine.h"
#include "tests/support/temp_dir.h"

namespace telvo::server::db::testenv {

enum class Driver { kSqlite, kPostgres, kOdbcMariaDb, kOdbcPostgres, kOdbcSqlite };
const char* DriverName(Driver driver);
// Empty when the driver's database and ODBC driver are installed, else why not (a skip).
std::string Unavailable(Driver driver);
// The database behind the driver speaks PostgreSQL / SQLite / MariaDB.
bool IsPostgres(Driver driver);
bool IsSqlite(Driver driver);
bool IsOdbc(Driver driver);

class TestDatabase {
 public:
  // extra_keys: further "Key=value\n" lines for the alias.
  explicit TestDatabase(Driver driver, const std::string& extra_keys = {});
  Driver Kind() const { return driver_; }
  const AliasConfig& Config() const { return config_; }
  const char* Alias() const;
  // The folder of Aliases.ini (and of the SQLite file test.db).
  const std::filesystem::path& Folder() const { return dir_.Path(); }
  const std::string& User() const { return user_; }
  const std::string& Password() const { return password_; }
  // A new, opened connection.
  std::unique_ptr<Connection> Connect() const;

 private:
  Driver driver_;
  test::TempDir dir_;
  AliasConfig config_;
  std::string user_, password_;
};

// Runs a statement without parameters (ExecSQL).
int64_t Exec(Connection& conn, const std::string& sql);
// Opens q and walks all rows: each row's value texts joined by "|", rows by "\n"; NULL as
// "<null>".
std::string WalkAll(Cursor& cursor);
// One column's value text of the current row.
std::string ValueText(const Cursor& cursor, int i);

// The first error code of the EDatabaseError that f raises; 0 when it raises none.
int CodeOf(const std::function<void()>& f);

}  // namespace telvo::server::db::testenv
