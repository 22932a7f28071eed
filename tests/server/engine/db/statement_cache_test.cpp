// The per-connection prepared-statement cache: repeats, tables redefined between two runs,
// eviction, reconnects; on PostgreSQL the session's prepared statements and out-of-date
// plans in and out of transactions. PostgreSQL prepares a text on its second run, so a
// statement runs twice before its prepared form is what a test is about.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "server/engine/db/error_codes.h"
#include "server/engine/db/statement_lru.h"
#include "tests/server/engine/db/db_test_env.h"

namespace telvo::server::db {
namespace {

using testenv::CodeOf;
using testenv::Driver;
using testenv::Exec;
using testenv::TestDatabase;
using testenv::WalkAll;

constexpr Driver kDrivers[] = {Driver::kSqlite, Driver::kPostgres};

// Runs sql through a query object made fresh for this call and returns WalkAll's text of every
// row. Because each call builds a new query, running the same text again can only reuse a
// statement held by the connection's cache, not one kept by a query object.
std::string Rows(Connection& conn, const std::string& sql) {
  auto q = conn.CreateQuery();
  q->SetSQL(sql);
  q->Open();
  return WalkAll(*q);
}

// Prepared statements of the connection's own session (the counting statement included,
// as it goes through the cache like any other).
int PreparedOnServer(Connection& conn) { return std::stoi(Rows(conn, "SELECT count(*) FROM pg_prepared_statements")); }

// Joins the cursor's field names with commas and puts no separator before the first, so fields a
// and s give "a,s". The redefinition tests use it to see the column list a repeated text reports.
std::string FieldNames(const Cursor& cursor) {
  std::string s;
  for (int i = 0; i < cursor.FieldCount(); ++i) s += (i ? "," : "") + cursor.Field(i).name;
  return s;
}

// ---- The bounded store ------------------------------------------------------------------

std::string Keys(StatementLru<int>& lru, const std::vector<std::string>& keys) {
  std::string s;
  // Find counts as a use, as the first test shows, so a Keys call can change which entry leaves
  // next. Each key gives "+" when it is present and "-" when it is not.
  for (const auto& k : keys) s += lru.Find(k) ? "+" : "-";
  return s;
}

// Capacity 2 holding a and b. Find("a") makes b the oldest, so putting c pushes out b and hands
// back its value 2. The store then holds a and c.
TEST(StatementLruTest, LeastRecentlyUsedLeavesFirst) {
  StatementLru<int> lru(2);
  // Put returns the values that left the store, and the list is empty while there is still room.
  EXPECT_TRUE(lru.Put("a", 1).empty());
  EXPECT_TRUE(lru.Put("b", 2).empty());
  ASSERT_NE(lru.Find("a"), nullptr);  // now b is the oldest
  const std::vector<int> out = lru.Put("c", 3);
  EXPECT_EQ(out, std::vector<int>{2});
  EXPECT_EQ(Keys(lru, {"a", "b", "c"}), "+-+");
  EXPECT_EQ(lru.Size(), 2u);
}

// A Put on a key that is already held replaces the value and hands the old one back in the same
// list as evictions, so the caller can release it. The size stays 1.
TEST(StatementLruTest, SameKeyReplacesAndHandsBackTheOldValue) {
  StatementLru<int> lru(2);
  lru.Put("a", 1);
  EXPECT_EQ(lru.Put("a", 7), std::vector<int>{1});
  EXPECT_EQ(*lru.Find("a"), 7);
  EXPECT_EQ(lru.Size(), 1u);
}

// With capacity 0 the new value comes straight back out of Put and nothing can be found. MakeRoom
// on the empty store gives up nothing.
TEST(StatementLruTest, CapacityZeroKeepsNothing) {
  StatementLru<int> lru(0);
  EXPECT_EQ(lru.Put("a", 1), std::vector<int>{1});
  EXPECT_EQ(lru.Find("a"), nullptr);
  EXPECT_TRUE(lru.MakeRoom().empty());
}

// Trace: a, b and c fill capacity 3. Take removes b and returns 2, and a second Take finds
// nothing. Putting d fills the store again with a, c and d. MakeRoom then drops the oldest entry,
// a, to leave space for one more.
TEST(StatementLruTest, TakeMakeRoomShrinkAndClear) {
  StatementLru<int> lru(3);
  lru.Put("a", 1);
  lru.Put("b", 2);
  lru.Put("c", 3);
  EXPECT_EQ(lru.Take("b"), std::optional<int>(2));
  EXPECT_EQ(lru.Take("b"), std::nullopt);
  lru.Put("d", 4);
  EXPECT_EQ(lru.MakeRoom(), std::vector<int>{1});
  // Shrinking below the current size evicts oldest first until the store fits. Here c leaves and d
  // stays.
  EXPECT_EQ(lru.SetCapacity(1), std::vector<int>{3});
  EXPECT_EQ(Keys(lru, {"a", "c", "d"}), "--+");
  // RemoveIf selects entries by value, not by key, and returns what it took out.
  EXPECT_EQ(lru.RemoveIf([](int v) { return v == 4; }), std::vector<int>{4});
  lru.SetCapacity(2);
  lru.Put("e", 5);
  lru.Put("f", 6);
  // Clear returns every remaining value, here oldest first (e, then f).
  EXPECT_EQ(lru.Clear(), (std::vector<int>{5, 6}));
  EXPECT_EQ(lru.Size(), 0u);
}

// ---- Both drivers, with the cache off, small and at its default -----------------------

struct SizeCase {
  const char* name;
  // Passed to SetStatementCacheSize. The name becomes the suffix of the test instance's name.
  std::size_t size;
};

// Off (0) disables keeping statements, Two makes evictions happen within one test, and Default
// runs at kDefaultStatementCacheSize.
const SizeCase kSizes[] = {{"Off", 0}, {"Two", 2}, {"Default", kDefaultStatementCacheSize}};

// Each test gets a new database and connection, sets the case's cache size, then creates t with
// three rows, one of them with a NULL s.
class StatementCacheTest : public ::testing::TestWithParam<std::tuple<Driver, SizeCase>> {
 protected:
  void SetUp() override {
    db_ = std::make_unique<TestDatabase>(std::get<0>(GetParam()));
    conn_ = db_->Connect();
    // The size is set before the CREATE and INSERT, so the setup statements already go through the
    // cache at the size under test.
    conn_->SetStatementCacheSize(std::get<1>(GetParam()).size);
    Exec(*conn_, "CREATE TABLE t (a INTEGER, s VARCHAR(10))");
    Exec(*conn_, "INSERT INTO t (a, s) VALUES (1, 'one'), (2, 'two'), (3, NULL)");
  }
  bool IsPg() const { return std::get<0>(GetParam()) == Driver::kPostgres; }
  std::unique_ptr<TestDatabase> db_;
  std::unique_ptr<Connection> conn_;
};

TEST_P(StatementCacheTest, SameStatementAgainGivesTheSameRows) {
  const std::string sql = "SELECT a, s FROM t WHERE a >= :lo ORDER BY a";
  auto q = conn_->CreateQuery();
  // One query object and one text serve several parameter values. The first and third runs use the
  // same value, so a text seen before is bound again with a value it has already had.
  for (const char* lo : {"1", "2", "1", "3"}) {
    q->Close();
    q->SetSQL(sql);
    q->ClearParams();
    q->AddParam("lo", TParamType::ptInput, TFieldType::ftInteger).value =
        ReadParamValue(TFieldType::ftInteger, lo, false);
    q->Open();
    const std::string all = "1|one\n2|two\n3|<null>";
    // The expected rows are the tail of all, starting at the row for lo. For example, lo "2" finds
    // "2|" and keeps "2|two\n3|<null>", while lo "3" keeps only "3|<null>".
    EXPECT_EQ(WalkAll(*q), all.substr(all.find(std::string(lo) + "|"))) << lo;
  }
  // Fresh query objects take the same statement back from the connection.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Rows(*conn_, "SELECT count(*) FROM t"), "3");
  // Exec returns the affected row count. A repeated UPDATE must still report its one row each
  // time.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Exec(*conn_, "UPDATE t SET a = a WHERE a = 2"), 1);
  // With the cache off, nothing may stay prepared in the session even after texts are repeated,
  // including the counting statement itself.
  if (IsPg() && std::get<1>(GetParam()).size == 0) {
    EXPECT_EQ(PreparedOnServer(*conn_), 0);
  }
}

TEST_P(StatementCacheTest, StatementsStillWorkAfterAReconnect) {
  auto q = conn_->CreateQuery();
  q->SetSQL("SELECT s FROM t WHERE a = 1");
  // Each pass runs both texts three times, so both have reached their prepared form before the
  // reconnect. The second pass does the same inside a transaction.
  for (int session = 0; session < 2; ++session) {
    if (session == 1) {
      conn_->Close();
      conn_->Open();
      // The old session's statements went with it. Inside a transaction, where nothing
      // is run twice, a statement the cache still believed in would fail.
      if (IsPg()) {
        EXPECT_EQ(PreparedOnServer(*conn_), 0);
      }
      // The transaction opened here spans the whole second pass and is committed after the loop.
      // pg_prepared_statements exists only on PostgreSQL, so the count is skipped for SQLite.
      conn_->StartTransaction();
    }
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(Rows(*conn_, "SELECT a FROM t ORDER BY a"), "1\n2\n3");
      q->Close();
      q->Open();
      EXPECT_EQ(WalkAll(*q), "one");
    }
  }
  conn_->Commit();
}

TEST_P(StatementCacheTest, FailingStatementIsNotKept) {
  for (int i = 0; i < 3; ++i) {
    // The bad column is asked for three times, so the failing text is also run at the point where
    // a kept statement would be reused. Every run must fail with the same code: SQLSTATE 42703
    // through SqlStateCode on PostgreSQL, and 1 from SQLite.
    const int code = CodeOf([&] { Rows(*conn_, "SELECT nope FROM t"); });
    EXPECT_EQ(code, IsPg() ? SqlStateCode("42703") : 1) << i;
  }
  if (IsPg()) {
    // The pattern is built by concatenation, so this query's own text does not contain the word it
    // searches for and cannot match its own entry in pg_prepared_statements.
    EXPECT_EQ(Rows(*conn_, "SELECT count(*) FROM pg_prepared_statements WHERE statement LIKE '%no' || 'pe%'"), "0");
  }
  // After the failures the connection still runs statements and returns rows.
  EXPECT_EQ(Rows(*conn_, "SELECT a FROM t WHERE a = 2"), "2");
}

TEST_P(StatementCacheTest, ParameterKindsShareATextSafely) {
  // A blob travels as bytea, a string with its type left to the server: one text, two
  // different statements on PostgreSQL.
  auto q = conn_->CreateQuery();
  q->SetSQL("SELECT length(:v)");
  // The explicit length 4 keeps the embedded NUL in the blob. Without it the literal would stop at
  // the NUL, and length would see only "ab". The blob "\xff" is one byte long.
  for (const auto& [type, value, expected] : {std::tuple{TFieldType::ftBlob, std::string("ab\0c", 4), "4"},
                                             std::tuple{TFieldType::ftString, std::string("abc"), "3"},
                                             std::tuple{TFieldType::ftBlob, std::string("\xff"), "1"}}) {
    q->Close();
    q->ClearParams();
    // The parameter type changes each round and the third round goes back to blob. So a text bound
    // as one kind, then another, then the first again must give each kind its own answer.
    q->AddParam("v", TParamType::ptInput, type).value = ReadParamValue(type, value, false);
    q->Open();
    EXPECT_EQ(WalkAll(*q), expected);
  }
}

// Two drivers times three sizes give six instances, each named after the driver and the size, such
// as the SQLite driver's name plus "_Off".
INSTANTIATE_TEST_SUITE_P(All, StatementCacheTest, ::testing::Combine(::testing::ValuesIn(kDrivers), ::testing::ValuesIn(kSizes)),
                         [](const auto& info) {
                           return std::string(testenv::DriverName(std::get<0>(info.param))) + "_" +
                                  std::get<1>(info.param).name;
                         });

// ---- A table redefined between two identical statements --------------------------------

struct RedefineCase {
  const char* name;
  std::vector<std::string> change;  // statements run between the two
  const char* fields;               // column names of the second run
  const char* rows;                 // its rows
  TFieldType first_type;            // the second run's first column type
};

// AddColumn keeps a and s and adds b filled from a, so the rows become "1|one|10".
// DropAndCreateWithOtherTypes replaces t entirely, making a a VARCHAR, so the first column's type
// moves from integer to string.
const RedefineCase kRedefineCases[] = {
    {"AddColumn", {"ALTER TABLE t ADD COLUMN b INTEGER", "UPDATE t SET b = a * 10"}, "a,s,b", "1|one|10\n2|two|20",
     TFieldType::ftInteger},
    {"DropAndCreateWithOtherTypes",
     {"DROP TABLE t", "CREATE TABLE t (a VARCHAR(5), n DOUBLE PRECISION)", "INSERT INTO t VALUES ('x', 1.5)"}, "a,n",
     "x|1.5", TFieldType::ftString},
};

// Each instance builds its own database and runs at the connection's default cache size.
class RedefineTest : public ::testing::TestWithParam<std::tuple<Driver, RedefineCase>> {};

TEST_P(RedefineTest, SecondRunSeesTheNewDefinition) {
  const auto& [driver, c] = GetParam();
  TestDatabase db(driver);
  auto conn = db.Connect();
  Exec(*conn, "CREATE TABLE t (a INTEGER, s VARCHAR(10))");
  Exec(*conn, "INSERT INTO t (a, s) VALUES (1, 'one'), (2, 'two')");
  auto q = conn->CreateQuery();
  q->SetSQL("SELECT * FROM t ORDER BY 1");
  q->Open();
  EXPECT_EQ(FieldNames(*q), "a,s");
  EXPECT_EQ(WalkAll(*q), "1|one\n2|two");
  // A SELECT through Exec reports 0 affected rows. This second run of the text is the one that
  // gives it its prepared form on PostgreSQL, before the table changes.
  EXPECT_EQ(Exec(*conn, "SELECT * FROM t ORDER BY 1"), 0);
  for (const auto& sql : c.change) Exec(*conn, sql);
  // The same text through the same query object and through ExecSQL's path.
  q->Close();
  q->Open();
  EXPECT_EQ(FieldNames(*q), c.fields);
  // Checking the first column's type catches a column description kept from before the change. In
  // the drop-and-create case, a was INTEGER and is now VARCHAR.
  EXPECT_EQ(q->Field(0).type, c.first_type);
  EXPECT_EQ(WalkAll(*q), c.rows);
  EXPECT_EQ(Exec(*conn, "SELECT * FROM t ORDER BY 1"), 0);
}

// Two drivers times two redefinitions give four instances.
INSTANTIATE_TEST_SUITE_P(All, RedefineTest, ::testing::Combine(::testing::ValuesIn(kDrivers), ::testing::ValuesIn(kRedefineCases)),
                         [](const auto& info) {
                           return std::string(testenv::DriverName(std::get<0>(info.param))) + "_" +
                                  std::get<1>(info.param).name;
                         });

// ---- Eviction -------------------------------------------------------------------------------

class EvictionTest : public ::testing::TestWithParam<Driver> {};

TEST_P(EvictionTest, ThreeStatementsInTwoPlacesThenTheFirstAgain) {
  // Capacity 2, and the counting query also takes a slot on PostgreSQL. So after every statement
  // at most two may be prepared.
  const bool pg = GetParam() == Driver::kPostgres;
  TestDatabase db(GetParam());
  auto conn = db.Connect();
  conn->SetStatementCacheSize(2);
  Exec(*conn, "CREATE TABLE t (a INTEGER)");
  Exec(*conn, "INSERT INTO t (a) VALUES (1), (2), (3)");
  // Each twice in a row, so that each is prepared (the counting statement too).
  const char* const kStatements[][2] = {
      {"SELECT a FROM t WHERE a = 1", "1"}, {"SELECT a FROM t WHERE a = 1", "1"},
      {"SELECT a FROM t WHERE a = 2", "2"}, {"SELECT a FROM t WHERE a = 2", "2"},
      {"SELECT a FROM t WHERE a = 3", "3"}, {"SELECT a FROM t WHERE a = 3", "3"},
      {"SELECT a FROM t WHERE a = 1", "1"}, {"SELECT a FROM t WHERE a = 1", "1"},
      {"SELECT a FROM t WHERE a = 3", "3"},
  };
  for (const auto& [sql, expected] : kStatements) {
    EXPECT_EQ(Rows(*conn, sql), expected) << sql;
    if (pg) {
      const int held = PreparedOnServer(*conn);
      // The count never exceeds the capacity at any step, even while three different texts and the
      // counting query compete for two places.
      EXPECT_LE(held, 2) << sql;
    }
  }
  if (pg) {
    // After the sequence the cache is full at exactly two prepared statements.
    EXPECT_EQ(PreparedOnServer(*conn), 2);
  }
  // Shrinking lets go of the rest on the way of the next statement.
  conn->SetStatementCacheSize(1);
  EXPECT_EQ(Rows(*conn, "SELECT a FROM t WHERE a = 2"), "2");
  if (pg) {
    // At capacity 1 exactly one statement is left prepared once the next statement has run.
    EXPECT_EQ(PreparedOnServer(*conn), 1);
  }
  // Setting the size to 0 lets go of everything at the next statement. The count of 0 shows that
  // neither that statement nor the counting query stayed prepared.
  conn->SetStatementCacheSize(0);
  EXPECT_EQ(Rows(*conn, "SELECT a FROM t WHERE a = 2"), "2");
  if (pg) {
    EXPECT_EQ(PreparedOnServer(*conn), 0);
  }
}

// One instance per driver, named by DriverName.
INSTANTIATE_TEST_SUITE_P(All, EvictionTest, ::testing::ValuesIn(kDrivers),
                         [](const auto& info) { return std::string(testenv::DriverName(info.param)); });

// ---- SQLite ---------------------------------------------------------------------------------

TEST(SqliteStatementCacheTest, TwoQueriesWalkTheSameTextAtOnce) {
  TestDatabase db(Driver::kSqlite);
  auto conn = db.Connect();
  Exec(*conn, "CREATE TABLE t (a INTEGER)");
  Exec(*conn, "INSERT INTO t (a) VALUES (1), (2), (3)");
  const std::string sql = "SELECT a FROM t ORDER BY a";
  EXPECT_EQ(Rows(*conn, sql), "1\n2\n3");  // leaves the statement in the cache
  auto first = conn->CreateQuery();
  auto second = conn->CreateQuery();
  first->SetSQL(sql);
  second->SetSQL(sql);
  first->Open();
  // Both queries are opened before either reads, so two cursors on the same text are live at once
  // while the cache already holds a statement for it. Moving second must not move first: first
  // still shows 1 after second moved to 2.
  second->Open();
  second->Next();
  EXPECT_EQ(testenv::ValueText(*first, 0), "1");
  EXPECT_EQ(testenv::ValueText(*second, 0), "2");
  first->Next();
  first->Next();
  EXPECT_EQ(testenv::ValueText(*first, 0), "3");
  // WalkAll returns all three rows even though second was already on row 2, so it walks from the
  // first row.
  EXPECT_EQ(WalkAll(*second), "1\n2\n3");
}

// ---- PostgreSQL: out-of-date plans and statements gone behind the cache's back -----------

class PgStatementCacheTest : public ::testing::Test {
 protected:
  // PostgreSQL only, at the default cache size. Table t holds the single row 1.
  void SetUp() override {
    db_ = std::make_unique<TestDatabase>(Driver::kPostgres);
    conn_ = db_->Connect();
    Exec(*conn_, "CREATE TABLE t (a INTEGER)");
    Exec(*conn_, "INSERT INTO t (a) VALUES (1)");
  }
  std::unique_ptr<TestDatabase> db_;
  std::unique_ptr<Connection> conn_;
};

TEST_F(PgStatementCacheTest, ChangedResultTypeInsideATransactionFailsUntilRollback) {
  // Two runs give SELECT * its prepared form before the ALTER changes the shape of its result.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(Rows(*conn_, "SELECT * FROM t"), "1");
  conn_->StartTransaction();
  Exec(*conn_, "ALTER TABLE t ADD COLUMN b INTEGER DEFAULT 5");
  // Running it again would repeat a statement of a transaction the failure already lost.
  EXPECT_EQ(CodeOf([&] { Rows(*conn_, "SELECT * FROM t"); }), SqlStateCode("0A000"));
  EXPECT_TRUE(conn_->InTransaction());
  conn_->Rollback();
  // The rollback undid the ALTER, so the rows are again only "1". Two runs give the text its
  // prepared form once more before the other connection's change.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(Rows(*conn_, "SELECT * FROM t"), "1");
  // A change made by another connection outside any transaction is picked up silently.
  auto other = db_->Connect();
  Exec(*other, "ALTER TABLE t ADD COLUMN b INTEGER DEFAULT 5");
  // The first run after the other connection's ALTER already shows the new column, b, with its
  // default 5.
  EXPECT_EQ(Rows(*conn_, "SELECT * FROM t"), "1|5");
}

TEST_F(PgStatementCacheTest, StatementsDeallocatedByTheServerSideArePreparedAgain) {
  // The function runs DEALLOCATE ALL on the server, so the session's statements vanish without the
  // client ever sending a DEALLOCATE of its own.
  Exec(*conn_,
       "CREATE FUNCTION drop_prepared() RETURNS integer LANGUAGE plpgsql AS "
       "$$BEGIN EXECUTE 'DEALLOCATE ALL'; RETURN 0; END$$");
  const std::string select = "SELECT a FROM t", update = "UPDATE t SET a = a";
  // Two rounds give both the SELECT and the UPDATE their prepared form before they are removed.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(Rows(*conn_, select), "1");
    EXPECT_EQ(Exec(*conn_, update), 1);
  }
  EXPECT_EQ(Rows(*conn_, "SELECT drop_prepared()"), "0");  // the cache cannot see into it
  // Outside a transaction the removed statements still run and return the same results: 1 row
  // selected, 1 row updated.
  EXPECT_EQ(Rows(*conn_, select), "1");
  EXPECT_EQ(Exec(*conn_, update), 1);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(Rows(*conn_, select), "1");
  conn_->StartTransaction();
  // The "AS d" makes this a new text, run here for the first time.
  EXPECT_EQ(Rows(*conn_, "SELECT drop_prepared() AS d"), "0");
  // Inside the transaction the statement removed by the function fails with SQLSTATE 26000. After
  // the rollback the same text runs again.
  EXPECT_EQ(CodeOf([&] { Rows(*conn_, select); }), SqlStateCode("26000"));
  conn_->Rollback();
  EXPECT_EQ(Rows(*conn_, select), "1");
}

TEST_F(PgStatementCacheTest, DeallocateByAClientIsNoticed) {
  // Capacity 1, so preparing any new text must first give up the one already held.
  conn_->SetStatementCacheSize(1);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(Rows(*conn_, "SELECT 1"), "1");
  const std::string name = Rows(*conn_, "SELECT upper(name) FROM pg_prepared_statements WHERE statement = 'SELECT 1'");
  // The statement's server-side name is read from the catalog. The ASSERT stops the test if SELECT
  // 1 was not prepared after its two runs.
  ASSERT_FALSE(name.empty());
  Exec(*conn_, "DEALLOCATE " + name);
  // Evicting that statement now would fail and, inside a transaction, lose it.
  conn_->StartTransaction();
  // Each new text is run twice, so SELECT 2 and then SELECT 3 each claim the single place inside
  // one transaction. The first of these claims displaces the SELECT 1 that was removed behind the
  // cache's back.
  for (const char* n : {"2", "2", "3", "3"}) EXPECT_EQ(Rows(*conn_, std::string("SELECT ") + n), n);
  conn_->Commit();
  // Both reads see exactly one prepared statement, matching capacity 1.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(PreparedOnServer(*conn_), 1);
  conn_->StartTransaction();
  Exec(*conn_, "DEALLOCATE ALL");
  EXPECT_EQ(PreparedOnServer(*conn_), 0);  // run from the cache, it would fail
  conn_->Commit();
  for (int i = 0; i < 2; ++i) EXPECT_EQ(Rows(*conn_, "SELECT 4"), "4");
  // DISCARD ALL also drops the session's prepared statements. SELECT 4, prepared by the two runs
  // above, must still run afterwards.
  Exec(*conn_, "DISCARD ALL");
  EXPECT_EQ(Rows(*conn_, "SELECT 4"), "4");
}

TEST_F(PgStatementCacheTest, CopyIsRefusedWhetherPreparedNowOrBefore) {
  for (int i = 0; i < 2; ++i) {
    // COPY is refused with kErrNotSupported through both the query path and Exec. The second round
    // is a second run of the same text, and a plain SELECT still works after each refusal.
    EXPECT_EQ(CodeOf([&] { Rows(*conn_, "COPY t TO STDOUT"); }), kErrNotSupported) << i;
    EXPECT_EQ(CodeOf([&] { Exec(*conn_, "COPY t TO STDOUT"); }), kErrNotSupported) << i;
    EXPECT_EQ(Rows(*conn_, "SELECT a FROM t"), "1");
  }
}

TEST_F(PgStatementCacheTest, StoredProcedureCallsAreCachedWithTheirTypes) {
  Exec(*conn_, "CREATE FUNCTION add_one(a integer) RETURNS integer AS 'SELECT a + 1' LANGUAGE sql");
  // The call goes through a stored-procedure object rather than a query. The parameters come from
  // ListProcParams, with the result at index 0 and the input a at index 1.
  auto sp = conn_->CreateStoredProc();
  sp->SetProcName("add_one");
  for (const char* a : {"1", "41"}) {
    sp->Close();
    sp->ClearParams();
    for (const auto& d : conn_->ListProcParams("add_one")) sp->Params().push_back(Param{d.name, d.direction, d.type, {}});
    sp->Params()[1].value = ReadParamValue(TFieldType::ftInteger, a, true);
    sp->ExecProc();
    std::string out;
    sp->AppendParamText(sp->Params()[0], out);
    // The result is read back as text, so a = 41 must give "42".
    EXPECT_EQ(out, std::to_string(std::stoi(a) + 1));
  }
  // Only one prepared statement carries the quoted name add_one, so both calls reused one
  // statement. The pattern is split so that this query does not match itself.
  EXPECT_EQ(Rows(*conn_, "SELECT count(*) FROM pg_prepared_statements WHERE statement LIKE '%\"add' || '_one\"(%'"), "1");
}

}  // namespace
}  // namespace telvo::server::db
