// Test databases for the engine tests.
#include "tests/server/engine/db/db_test_env.h"

#include <sqlite3.h>

#include "protocol/errors.h"
#include "tests/support/pg_server.h"

namespace telvo::server::db::testenv {

const char* DriverName(Driver driver) { return driver == Driver::kSqlite ? "Sqlite" : "Postgres"; }

TestDatabase::TestDatabase(Driver driver, const std::string& extra_keys) : driver_(driver), dir_("telvo-dbtest") {
  std::string ini;
  if (driver == Driver::kSqlite) {
    sqlite3* db = nullptr;
    const auto file = dir_ / "test.db";
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
      sqlite3_close(db);
      throw Exception("cannot create " + file.string());
    }
    sqlite3_close(db);
    ini = "[LOCALDB]\nDriver=SQLITE\nPath=test.db\n";
    user_ = "sqlite-user";
  } else {
    // Each test database is a schema of its own on the process's server, so tests that
    // run in one process never see each other's tables and routines.
    static int schemas = 0;
    auto& pg = test::PgServer::Shared();
    const std::string schema = "test_" + std::to_string(++schemas);
    pg.ExecAsSuperuser("CREATE SCHEMA " + schema + " AUTHORIZATION " + pg.Credentials().role);
    ini = "[PGDB]\nDriver=POSTGRESQL\nHost=" + pg.Host() + "\nPort=" + std::to_string(pg.Port()) +
          "\nDatabase=" + pg.Credentials().database + "\nOptions=\"options='-c search_path=" + schema + "'\"\n";
    user_ = pg.Credentials().role;
    password_ = pg.Credentials().password;
  }
  test::WriteFile(dir_ / "Aliases.ini", ini + extra_keys);
  config_ = AliasConfig::Load(dir_ / "Aliases.ini");
}

const char* TestDatabase::Alias() const { return driver_ == Driver::kSqlite ? "LOCALDB" : "PGDB"; }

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
  if (cursor.IsNull(i)) return "<null>";
  std::string s;
  cursor.AppendValueText(i, s);
  return s;
}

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

int CodeOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const EDatabaseError& e) {
    return e.FirstErrorCode();
  }
  return 0;
}

}  // namespace telvo::server::db::testenv
