// The name-list editor against the real server: table and view names for a table, procedure
// and function names for a stored procedure (PostgreSQL; SQLite has none), an empty list
// without a connection or after a failed connect, catalogue errors passed to the caller,
// and the connection's cache answering the second list.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "client/connection/telvo_nector.h"
#include "client/dataset/telvo_query.h"
#include "client/dataset/telvo_stored_proc.h"
#include "client/dataset/telvo_table.h"
#include "client/package/name_property.h"
#include "tests/client/common/live_server.h"
#include "tests/support/free_port.h"
#include "tests/support/pg_server.h"

namespace telvo::client {
namespace {

std::vector<std::string> Values(TComponent& component) {
  TTelvoNECTORObjectNameProperty editor({&component});
  std::vector<std::string> out;
  editor.GetValues([&out](const std::string& v) { out.push_back(v); });
  return out;
}

// A SQLite connection to a server of this machine at `port`.
void PointAtSqlite(TTelvoNECTOR& db, int port) {
  test::PointAt(db, port);
  db.SetDatabaseType(dtSQLite);
}

bool Has(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

TEST(NameListEditor, ListsTablesAndViewsOfTheDemoAndThenAnswersFromTheCache) {
  TTelvoNECTOR db;
  PointAtSqlite(db, test::SharedDemoPort());
  {
    TTelvoQuery q;
    q.SetDatabase(&db);
    q.SQL().Add("create view if not exists name_list_view as select id from t");
    q.ExecSQL();
  }
  TTelvoTable table;
  table.SetDatabase(&db);
  const std::vector<std::string> names = Values(table);
  EXPECT_TRUE(Has(names, "t"));
  EXPECT_TRUE(Has(names, "name_list_view"));
  EXPECT_EQ(db.TableNameCache(), names);
  // The cache answers now: a server that is gone does not matter.
  db.TableNameCache() = {"cached_only"};
  EXPECT_EQ(Values(table), std::vector<std::string>{"cached_only"});
  // A procedure list on SQLite is empty: the database has no procedures.
  TTelvoStoredProc proc;
  proc.SetDatabase(&db);
  EXPECT_TRUE(Values(proc).empty());
  // Changing the connection empties the caches: the next list asks the server again.
  db.SetDBPassword("p");
  db.SetHost("");
  EXPECT_TRUE(Has(Values(table), "t"));
}

TEST(NameListEditor, EmptyWithoutDatabaseOrDataset) {
  TTelvoTable table;
  EXPECT_TRUE(Values(table).empty());
  TComponent plain;
  EXPECT_TRUE(Values(plain).empty());
  TTelvoNECTORObjectNameProperty editor(std::vector<TComponent*>{});
  int calls = 0;
  editor.GetValues([&calls](const std::string&) { ++calls; });
  EXPECT_EQ(calls, 0);
}

TEST(NameListEditor, CatalogueErrorReachesTheCallerThenTheClearedFlagGivesNothing) {
  TTelvoNECTOR db;
  PointAtSqlite(db, test::FreePort());
  TTelvoTable table;
  table.SetDatabase(&db);
  EXPECT_ANY_THROW(Values(table));
  EXPECT_FALSE(db.CatalogLookup());
  EXPECT_TRUE(Values(table).empty());
}

TEST(NameListEditor, ProcedureNamesOfPostgreSqlIncludeFunctions) {
  if (!test::PgServer::Available()) GTEST_SKIP() << "PostgreSQL is not installed";
  test::PgServer& pg = test::PgServer::Shared();
  pg.ExecAsSuperuser(
      "SET client_min_messages = warning;"
      "CREATE OR REPLACE PROCEDURE name_list_proc() LANGUAGE sql AS $$ SELECT 1 $$;"
      "CREATE OR REPLACE FUNCTION name_list_fn() RETURNS integer LANGUAGE sql AS $$ SELECT 2 $$;");
  test::PgTelvoServer server;
  TTelvoNECTOR db;
  test::PointAtPg(db, server.Port());
  db.SetDatabaseType(dtPostgreSQL);
  TTelvoStoredProc proc;
  proc.SetDatabase(&db);
  const std::vector<std::string> names = Values(proc);
  EXPECT_TRUE(Has(names, "name_list_proc"));
  EXPECT_TRUE(Has(names, "name_list_fn"));
  EXPECT_FALSE(db.ProcNameCache().empty());
}

}  // namespace
}  // namespace telvo::client
