// Test databases for the engine tests.
#include "tests/server/engine/db/db_test_env.h"

#include <odbcinst.h>
#include <sqlite3.h>

#include "protocol/errors.h"
#include "tests/support/mariadb_server.h"
#include "tests/support/pg_server.h"

namespace telvo::server::db::testenv {
namespace {

// The ODBC drivers by the names Debian's packages register in odbcinst.ini.
constexpr const char* kMariaDbOdbc = "MariaDB Unicode";
// Both names are looked up as section names in odbcinst.ini by OdbcDriverInstalled.
constexpr const char* kPostgresOdbc = "PostgreSQL ANSI";
constexpr const char* kSqliteOdbc = "SQLite3";

// The default value is "", so an empty buffer means the section has no Driver key, i.e. the driver
// is not registered.
bool OdbcDriverInstalled(const char* name) {
  char buffer[256] = {};
  SQLGetPrivateProfileString(name, "Driver", "", buffer, sizeof buffer, "odbcinst.ini");
  return buffer[0] != '\0';
}

}  // namespace

// Values outside the listed enumerators fall out of the switch and give "?".
const char* DriverName(Driver driver) {
  switch (driver) {
    case Driver::kSqlite: return "Sqlite";
    case Driver::kPostgres: return "Postgres";
    case Driver::kOdbcMariaDb: return "OdbcMariaDb";
    case Driver::kOdbcPostgres: return "OdbcPostgres";
    case Driver::kOdbcSqlite: return "OdbcSqlite";
  }
  return "?";
}

bool IsPostgres(Driver driver) { return driver == Driver::kPostgres || driver == Driver::kOdbcPostgres; }
bool IsSqlite(Driver driver) { return driver == Driver::kSqlite || driver == Driver::kOdbcSqlite; }
// Every ODBC enumerator must be declared at or after kOdbcMariaDb and every native one before it,
// or this comparison misclassifies.
bool IsOdbc(Driver driver) { return driver >= Driver::kOdbcMariaDb; }

// An empty result means the driver can be tested; otherwise it is the reason to skip, and native
// Sqlite and Postgres always give "". For MariaDB the server is checked before the ODBC driver.
std::string Unavailable(Driver driver) {
  switch (driver) {
    case Driver::kOdbcMariaDb:
      if (!test::MariaDbServer::Available()) return "mariadb-server is not installed";
      return OdbcDriverInstalled(kMariaDbOdbc) ? "" : "odbc-mariadb is not installed";
    case Driver::kOdbcPostgres: return OdbcDriverInstalled(kPostgresOdbc) ? "" : "odbc-postgresql is not installed";
    case Driver::kOdbcSqlite: return OdbcDriverInstalled(kSqliteOdbc) ? "" : "libsqliteodbc is not installed";
    default: return "";
  }
}

// The constructor creates the backing store for the driver, builds an INI with exactly one alias
// section, writes Aliases.ini into the temp folder and loads it into config_.
TestDatabase::TestDatabase(Driver driver, const std::string& extra_keys) : driver_(driver), dir_("telvo-dbtest") {
  std::string ini;
  // The counter is shared by every instance in the process, so MariaDB databases and Postgres
  // schemas get distinct names test_1, test_2 and so on.
  static int databases = 0;
  if (IsSqlite(driver)) {
    sqlite3* db = nullptr;
    const auto file = dir_ / "test.db";
    // Opening with SQLITE_OPEN_CREATE leaves an empty test.db, which the alias's existence check
    // needs; the handle is closed straight away, and also on failure.
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
      sqlite3_close(db);
      throw Exception("cannot create " + file.string());
    }
    sqlite3_close(db);
    // The native alias uses a relative Path resolved against the folder holding Aliases.ini, while
    // the ODBC connection string gets the absolute file path.
    ini = driver == Driver::kSqlite
              ? "[LOCALDB]\nDriver=SQLITE\nPath=test.db\n"
              : "[LOCALDB]\nDriver=ODBC\nConnectionString=\"Driver=" + std::string(kSqliteOdbc) +
                    ";Database=" + file.string() + "\"\n";
    user_ = "sqlite-user";
  } else if (driver == Driver::kOdbcMariaDb) {
    // A database of its own per test database, on the process's server.
    auto& my = test::MariaDbServer::Shared();
    const std::string database = "test_" + std::to_string(++databases);
    my.ExecAsRoot("CREATE DATABASE " + database);
    ini = "[MYDB]\nDriver=ODBC\nConnectionString=\"Driver=" + std::string(kMariaDbOdbc) + ";Server=" + my.Host() +
          ";Port=" + std::to_string(my.Port()) + ";Database=" + database + "\"\n";
    user_ = my.Credentials().user;
    password_ = my.Credentials().password;
  } else {
    // Each test database is a schema of its own on the process's server, so tests that
    // run in one process never see each other's tables and routines.
    auto& pg = test::PgServer::Shared();
    const std::string schema = "test_" + std::to_string(++databases);
    // AUTHORIZATION makes the test role the schema owner, so the unprivileged test connection can
    // create objects in it.
    pg.ExecAsSuperuser("CREATE SCHEMA " + schema + " AUTHORIZATION " + pg.Credentials().role);
    if (driver == Driver::kOdbcPostgres) {
      ini = "[PGDB]\nDriver=ODBC\nConnectionString=\"Driver=" + std::string(kPostgresOdbc) + ";Servername=" +
            pg.Host() + ";Port=" + std::to_string(pg.Port()) + ";Database=" + pg.Credentials().database +
            ";ConnSettings={SET search_path TO " + schema + "}\"\n";
    } else {
      ini = "[PGDB]\nDriver=POSTGRESQL\nHost=" + pg.Host() + "\nPort=" + std::to_string(pg.Port()) +
            "\nDatabase=" + pg.Credentials().database + "\nOptions=\"options='-c search_path=" + schema + "'\"\n";
    }
    user_ = pg.Credentials().role;
    password_ = pg.Credentials().password;
  }
  // extra_keys are appended after the only section, so any keys they hold belong to this alias.
  test::WriteFile(dir_ / "Aliases.ini", ini + extra_keys);
  config_ = AliasConfig::Load(dir_ / "Aliases.ini");
}

// These names must match the section headers written by the constructor.
const char* TestDatabase::Alias() const {
  if (IsSqlite(driver_)) return "LOCALDB";
  return driver_ == Driver::kOdbcMariaDb ? "MYDB" : "PGDB";
}

// Errors from creating or opening the connection propagate to the caller; the returned connection
// is already open.
std::unique_ptr<Connection> TestDatabase::Connect() const {
  auto conn = CreateConnection(config_, Alias(), user_, password_);
  conn->Open();
  return conn;
}

int64_t Exec(Connection& conn, const std::string& sql) {
  auto q = conn.CreateQuery();
  q->SetSQL(sql);
  return q->ExecSQL();
}

std::string ValueText(const Cursor& cursor, int i) {
  // The "<null>" marker keeps NULL apart from an empty text value.
  if (cursor.IsNull(i)) return "<null>";
  std::string s;
  cursor.AppendValueText(i, s);
  return s;
}

// Rows are joined by newlines and fields by "|", starting at the first row; two rows (1, NULL) and
// (2, x) give "1|<null>\n2|x".
std::string WalkAll(Cursor& cursor) {
  std::string out;
  for (cursor.First(); !cursor.Eof(); cursor.Next()) {
    if (!out.empty()) out += "\n";
    for (int i = 0; i < cursor.FieldCount(); ++i) {
      if (i > 0) out += "|";
      out += ValueText(cursor, i);
    }
  }
  return out;
}

// The result is 0 when f returns normally, which matches the 0 used for success in the factory
// cases; exceptions other than EDatabaseError are not caught.
int CodeOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const EDatabaseError& e) {
    return e.FirstErrorCode();
  }
  return 0;
}

}  // namespace telvo::server::db::testenv
