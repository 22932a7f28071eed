// TTelvoTable against the real server on a throwaway PostgreSQL: opening with the server's
// filter and order, key search, and the catalogue's table and function names, written with
// their schema unless it is on the search path.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "client/connection/telvo_nector.h"
#include "client/dataset/telvo_table.h"
#include "protocol/value_text.h"
#include "tests/client/common/live_server.h"
#include "tests/support/pg_server.h"

namespace telvo::client {
namespace {

// Run once as superuser before the server starts. The DROP statements make reruns start fresh, and
// the objects in tt_far exist so that the catalogue has names off the search path to qualify with
// their schema.
constexpr const char* kObjects = R"SQL(
SET client_min_messages = warning;
DROP TABLE IF EXISTS tt_items;
CREATE TABLE tt_items(id integer primary key, grp integer, label varchar(10));
INSERT INTO tt_items VALUES (1, 2, 'b'), (2, 1, 'z'), (3, 1, 'a'), (4, 2, 'a'), (5, 3, 'q');
CREATE OR REPLACE VIEW tt_items_view AS SELECT id, label FROM tt_items;
CREATE OR REPLACE FUNCTION tt_answer() RETURNS integer LANGUAGE sql AS $$ SELECT 42 $$;
CREATE OR REPLACE PROCEDURE tt_noop() LANGUAGE sql AS $$ SELECT 1 $$;
DROP TABLE IF EXISTS tt_days;
CREATE TABLE tt_days(id integer, d date);
INSERT INTO tt_days VALUES (1, '2024-01-15'), (2, '2024-02-29'), (3, '2024-03-01');
DROP SCHEMA IF EXISTS tt_far CASCADE;
CREATE SCHEMA tt_far;
CREATE TABLE tt_far.remote(id integer);
CREATE OR REPLACE FUNCTION tt_far.remote_fn() RETURNS integer LANGUAGE sql AS $$ SELECT 1 $$;
)SQL";

// The function-local static is initialised only once per process, so the objects are created and
// the server is started only by the first test that asks for the port. Every later call returns
// the same port.
int PgTableServerPort() {
  static const std::unique_ptr<test::PgTelvoServer> server = [] {
    test::PgServer& pg = test::PgServer::Shared();
    const std::string role = pg.Credentials().role;
    // The script is followed by grants to the test role, so that the role the client logs in with
    // can read the tables and see the tt_far schema.
    pg.ExecAsSuperuser(std::string(kObjects) + "GRANT SELECT ON tt_items, tt_items_view, tt_days TO " +
                       role + "; GRANT USAGE ON SCHEMA tt_far TO " + role + ";");
    return std::make_unique<test::PgTelvoServer>(1);
  }();
  return server->Port();
}

bool Contains(const TStringList& list, const std::string& name) {
  const auto& lines = list.Lines();
  return std::find(lines.begin(), lines.end(), name) != lines.end();
}

class PgTableTest : public ::testing::Test {
 protected:
  // GTEST_SKIP inside SetUp skips the test body as well, so no test here touches the server when
  // PostgreSQL is not installed.
  void SetUp() override {
    if (!test::PgServer::Available()) GTEST_SKIP() << "PostgreSQL is not installed";
    test::PointAtPg(db_, PgTableServerPort());
    db_.SetDatabaseType(dtPostgreSQL);
    table_.SetDatabase(&db_);
  }
  // Walks the whole dataset from First and leaves the cursor at Eof. Callers that need a
  // particular row must position it again afterwards.
  std::vector<int> Ids() {
    std::vector<int> out;
    for (table_.First(); !table_.Eof(); table_.Next()) out.push_back(table_.FieldByName("id").AsInteger());
    return out;
  }

  TTelvoNECTOR db_;
  TTelvoTable table_;
};

// Ordered by (grp, label), the rows come out as (1,a)=3, (1,z)=2, (2,a)=4, (2,b)=1, (3,q)=5. The
// filter grp < 3 then drops id 5, and changing the index while the filter is on gives ids 1 to 4
// in id order.
TEST_F(PgTableTest, OpensFilteredAndOrdered) {
  table_.SetTableName("tt_items");
  table_.SetIndexFieldNames("grp;label");
  // The generated text can be read before Open. With no filter set, the text has no where line.
  EXPECT_EQ(table_.GeneratedSQL().Text(), "select * from tt_items\r\n order by grp,label\r\n");
  table_.Open();
  ASSERT_TRUE(table_.Active());
  EXPECT_EQ(table_.FieldCount(), 3);
  EXPECT_EQ(Ids(), (std::vector<int>{3, 2, 4, 1, 5}));
  table_.SetFilter("grp < 3");
  table_.SetFiltered(true);
  EXPECT_EQ(Ids(), (std::vector<int>{3, 2, 4, 1}));
  table_.SetIndexFieldNames("id");
  EXPECT_EQ(Ids(), (std::vector<int>{1, 2, 3, 4}));
}

// `nearest` chooses GotoNearest over GotoKey. `found` is the expected result of that call, and
// `id` is the row the cursor is on afterwards.
struct PgKeyCase {
  const char* label;
  int grp;
  const char* text;
  bool nearest, found;
  int id;
};

// In (grp, label) order: (1,a)=3 (1,z)=2 (2,a)=4 (2,b)=1 (3,q)=5; searches start on the first.
constexpr PgKeyCase kPgKeyCases[] = {
    {"Exact", 2, "b", false, true, 1},
    {"ExactAbsent", 2, "c", false, false, 3},
    {"Nearest", 2, "aa", true, true, 1},
    {"NearestBeyond", 4, "a", true, true, 5},
};

class PgTableKeyTest : public PgTableTest, public ::testing::WithParamInterface<PgKeyCase> {};

// Traced: (2,"c") matches no row, so GotoKey returns false and the cursor stays on the first row,
// id 3. (2,"aa") sorts after (2,a) and before (2,b), so GotoNearest lands on id 1. (4,"a") sorts
// past every row, so it lands on the last row, id 5.
TEST_P(PgTableKeyTest, FindsTheKey) {
  const PgKeyCase& c = GetParam();
  table_.SetTableName("tt_items");
  table_.SetIndexFieldNames("grp;label");
  table_.Open();
  table_.SetKey();
  table_.FieldByName("grp").SetAsInteger(c.grp);
  table_.FieldByName("label").SetAsString(c.text);
  EXPECT_EQ(c.nearest ? table_.GotoNearest() : table_.GotoKey(), c.found);
  EXPECT_EQ(table_.FieldByName("id").AsInteger(), c.id);
}

INSTANTIATE_TEST_SUITE_P(Keys, PgTableKeyTest, ::testing::ValuesIn(kPgKeyCases),
                         [](const auto& info) { return std::string(info.param.label); });

// The day lambda builds a date value at time zero from a day number. First 2024-02-29 is found as
// id 2. Then 2024-02-01 does not match, so GotoKey returns false and the cursor stays on id 2 from
// the earlier search. GotoNearest then moves to the first date not before the key, which is again
// 2024-02-29, id 2.
TEST_F(PgTableTest, KeyOnADateColumn) {
  table_.SetTableName("tt_days");
  table_.SetIndexFieldNames("d");
  table_.Open();
  const auto day = [](int y, int m, int d) {
    return protocol::TimeStampToDateTime({0, protocol::DateToDayNumber(y, m, d)});
  };
  table_.SetKey();
  table_.FieldByName("d").SetAsDateTime(day(2024, 2, 29));
  EXPECT_TRUE(table_.GotoKey());
  EXPECT_EQ(table_.FieldByName("id").AsInteger(), 2);
  table_.SetKey();
  table_.FieldByName("d").SetAsDateTime(day(2024, 2, 1));
  EXPECT_FALSE(table_.GotoKey());
  EXPECT_EQ(table_.FieldByName("id").AsInteger(), 2);
  EXPECT_TRUE(table_.GotoNearest());
  EXPECT_EQ(table_.FieldByName("id").AsInteger(), 2);
}

// Tables and views on the search path are listed bare, tt_far.remote keeps its schema, and system
// catalogue tables are left out whether bare or qualified. Afterwards the cache is shown to answer
// the second call.
TEST_F(PgTableTest, TableNamesWithSchemaOffTheSearchPath) {
  TStringList names;
  table_.GetTableNames("T", names);
  EXPECT_TRUE(Contains(names, "tt_items"));
  EXPECT_TRUE(Contains(names, "tt_items_view"));
  EXPECT_TRUE(Contains(names, "tt_far.remote"));
  EXPECT_FALSE(Contains(names, "pg_class"));
  EXPECT_FALSE(Contains(names, "pg_catalog.pg_class"));
  // A name that only the cache holds proves that the next call sends no query.
  db_.TableNameCache().emplace_back("only_cached");
  TStringList again;
  table_.GetTableNames("T", again);
  EXPECT_TRUE(Contains(again, "only_cached"));
  db_.SetDatabaseType(dtPostgreSQL);  // an equal value still empties the caches
  TStringList fresh;
  table_.GetTableNames("T", fresh);
  EXPECT_FALSE(Contains(fresh, "only_cached"));
  EXPECT_TRUE(Contains(fresh, "tt_items"));
}

// The list takes both functions and procedures, leaves out built-in functions such as now and all
// tables, and goes only into the procedure cache.
TEST_F(PgTableTest, ProcedureNamesWithSchemaOffTheSearchPath) {
  TStringList names;
  table_.GetTableNames("P", names);
  EXPECT_TRUE(Contains(names, "tt_answer"));
  EXPECT_TRUE(Contains(names, "tt_noop"));
  EXPECT_TRUE(Contains(names, "tt_far.remote_fn"));
  EXPECT_FALSE(Contains(names, "now"));
  EXPECT_FALSE(Contains(names, "tt_items"));
  EXPECT_EQ(db_.ProcNameCache(), names.Lines());
  EXPECT_TRUE(db_.TableNameCache().empty());
  db_.ProcNameCache().emplace_back("only_cached");
  TStringList again;
  table_.GetTableNames("P", again);
  EXPECT_TRUE(Contains(again, "only_cached"));
}

// The catalogue query and the table open both run while a transaction is open on the connection.
// The table still sees all five rows before the commit.
TEST_F(PgTableTest, NamesInsideATransaction) {
  db_.StartTransaction();
  TStringList names;
  table_.GetTableNames("T", names);
  EXPECT_TRUE(Contains(names, "tt_items"));
  table_.SetTableName("tt_items");
  table_.Open();
  EXPECT_EQ(table_.RecordCount(), 5);
  db_.Commit();
}

}  // namespace
}  // namespace telvo::client
