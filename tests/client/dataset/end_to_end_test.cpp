// The client library against the real server program on a SQLite alias (and on PostgreSQL
// where the types differ): browsing, field types, NULLs, bookmarks, pages, a large result
// browsed while it streams, statements, server errors and transactions.
#include <gtest/gtest.h>

#include <cmath>

#include "client/connection/telvo_nector.h"
#include "client/dataset/telvo_query.h"
#include "protocol/errors.h"
#include "tests/support/pg_server.h"
#include "tests/client/common/live_server.h"
#include "tests/harness/telvo_server_process.h"
#include "tests/support/temp_dir.h"

namespace telvo::client {
namespace {

// Each test builds a query on one connection to the shared demo server, whose table t keeps ids 1
// to 5 named name1 to name5; tests that add rows to t delete them again so that counts of 5 hold.
class EndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::PointAt(db_, test::SharedDemoPort());
  }

  // A query on this connection; owned by the test.
  std::unique_ptr<TTelvoQuery> Query(const std::string& sql) {
    auto q = std::make_unique<TTelvoQuery>();
    // The query keeps a pointer to db_, so it must be destroyed before the fixture.
    q->SetDatabase(&db_);
    q->SQL().Add(sql);
    return q;
  }
  int Exec(const std::string& sql) {
    auto q = Query(sql);
    q->ExecSQL();
    // RowsAffected is read from the same query after ExecSQL; the single-row insert into kinds
    // gives 1.
    return q->RowsAffected();
  }
  int Count(const std::string& where) {
    // `where` is pasted after "from t ", so an empty string counts every row (5 on the demo table)
    // and "where id = 100" counts only that row.
    auto q = Query("select count(*) as n from t " + where);
    q->Open();
    return q->FieldByName("n").AsInteger();
  }

  TTelvoNECTOR db_;
};

TEST_F(EndToEndTest, BrowsesTheTableBothWays) {
  auto q = Query("select id, name, price from t order by id");
  q->Open();
  EXPECT_EQ(q->FieldCount(), 3);
  std::vector<std::string> names;
  for (; !q->Eof(); q->Next()) names.push_back(q->FieldByName("name").AsString());
  EXPECT_EQ(names, (std::vector<std::string>{"name1", "name2", "name3", "name4", "name5"}));
  std::vector<int> back;
  // Going backwards starts at Last and stops once Prior passes the first row, giving ids 5 down to
  // 1.
  for (q->Last(); !q->Bof(); q->Prior()) back.push_back(q->FieldByName("id").AsInteger());
  EXPECT_EQ(back, (std::vector<int>{5, 4, 3, 2, 1}));
  q->First();
  // First brings the cursor back after the backward walk, and the first row's price is 1.5.
  EXPECT_DOUBLE_EQ(q->FieldByName("price").AsFloat(), 1.5);
  EXPECT_EQ(q->FieldByName("name").DataType(), TFieldType::ftString);
  EXPECT_EQ(q->RecordCount(), 5);
}

TEST_F(EndToEndTest, ReadsEveryColumnTypeAndNulls) {
  Exec("drop table if exists kinds");
  // One column per type the client maps, so that each accessor and DataType is checked against a
  // real server.
  Exec("create table kinds(s varchar(8), si smallint, i integer, f real, c money, b boolean, "
       "d date, dt datetime, m text, bl blob)");
  EXPECT_EQ(Exec("insert into kinds values('abc', -3, 123456, 2.25, 10.5, 1, '2024-02-29', "
                 "'2024-02-29 13:14:15', 'memo; with\nbreak', x'00ff41')"),
            1);
  // A second row of all NULLs, read after Next.
  Exec("insert into kinds values(null, null, null, null, null, null, null, null, null, null)");
  auto q = Query("select * from kinds");
  q->Open();
  EXPECT_EQ(q->FieldByName("s").AsString(), "abc");
  EXPECT_EQ(q->FieldByName("si").DataType(), TFieldType::ftSmallint);
  EXPECT_EQ(q->FieldByName("si").AsInteger(), -3);
  EXPECT_EQ(q->FieldByName("i").AsInteger(), 123456);
  EXPECT_DOUBLE_EQ(q->FieldByName("f").AsFloat(), 2.25);
  EXPECT_DOUBLE_EQ(q->FieldByName("c").AsCurrency(), 10.5);
  EXPECT_TRUE(q->FieldByName("b").AsBoolean());
  // A date column reads back as text with a zero time of day.
  EXPECT_EQ(q->FieldByName("d").AsString(), "2024-02-29 00:00:00");
  EXPECT_EQ(q->FieldByName("dt").AsString(), "2024-02-29 13:14:15");
  EXPECT_EQ(q->FieldByName("m").AsString(), "memo; with\nbreak");
  // The length 3 keeps the leading NUL byte, and splitting "\xff" from "A" stops the A from being
  // read as part of the hex escape.
  EXPECT_EQ(q->FieldByName("bl").AsString(), std::string("\0\xff" "A", 3));
  q->Next();
  for (const char* n : {"si", "i", "f", "c", "b", "d", "dt", "m", "bl"}) {
    EXPECT_TRUE(q->FieldByName(n).IsNull()) << n;
  }
  // The NULL text column s is not in the loop above; its AsString is the empty string.
  EXPECT_EQ(q->FieldByName("s").AsString(), "");
}

TEST_F(EndToEndTest, BookmarksAndPages) {
  auto q = Query("select id from t order by id");
  q->Open();
  // From the first row, MoveBy(2) lands on id 3, the row the bookmark saves.
  q->MoveBy(2);
  const TBookmark third = q->GetBookmark();
  q->Last();
  q->GotoBookmark(third);
  EXPECT_EQ(q->FieldByName("id").AsInteger(), 3);
  // OpenPart(2, 3) reopens three rows starting at the second, which gives ids 2, 3 and 4.
  q->OpenPart(2, 3);
  std::vector<int> page;
  for (; !q->Eof(); q->Next()) page.push_back(q->FieldByName("id").AsInteger());
  EXPECT_EQ(page, (std::vector<int>{2, 3, 4}));
  // Ten rows are asked for from row 5, but only one remains, so RecordCount is 1.
  q->OpenPart(5, 10);
  EXPECT_EQ(q->RecordCount(), 1);
}

TEST_F(EndToEndTest, LargeResultIsBrowsedWhileItStreams) {
  constexpr int kRows = 100000;
  auto q = Query("with recursive n(i) as (select 1 union all select i + 1 from n where i < " +
                 std::to_string(kRows) + ") select i, 'row' || i as label from n");
  q->Open();
  int expected = 1;
  // expected counts along with the rows, so after the loop it is kRows + 1.
  for (; !q->Eof(); q->Next(), ++expected) {
    // Column 0 is read by index on every row and the label only on multiples of 9973, so the check
    // stays cheap over 100000 rows.
    ASSERT_EQ(q->Fields().Fields(0).AsInteger(), expected);
    if (expected % 9973 == 0) {
      ASSERT_EQ(q->FieldByName("label").AsString(), "row" + std::to_string(expected));
    }
  }
  EXPECT_EQ(expected - 1, kRows);
  // Counted again at once on a fresh open: the count waits for the whole transfer.
  q->Close();
  q->Open();
  EXPECT_EQ(q->RecordCount(), kRows);
}

TEST_F(EndToEndTest, StatementsReportRowsAndErrors) {
  // Setting price to itself matches ids 1 to 3 and reports 3 rows without changing the data.
  EXPECT_EQ(Exec("update t set price = price where id <= 3"), 3);
  auto q = Query("select * from no_such_table");
  try {
    q->Open();
    FAIL() << "opened";
  } catch (const EXDataSetException& e) {
    // The server's own text is carried in the exception's message.
    EXPECT_NE(std::string(e.what()).find("no such table"), std::string::npos) << e.what();
  }
  // A failed Open leaves the query closed.
  EXPECT_FALSE(q->Active());
  // The server keeps serving after the error.
  EXPECT_EQ(Count(""), 5);
}

TEST_F(EndToEndTest, TransactionsShareTheDefaultSocket) {
  // Any rows beyond the five are removed so that the counts inside the transaction start from 5.
  Exec("delete from t where id > 5");
  auto insert = Query("insert into t values(100, 'tx', 1)");
  auto count = Query("select count(*) as n from t");

  db_.StartTransaction();
  insert->ExecSQL();
  count->Open();  // same socket: sees the uncommitted row
  EXPECT_EQ(count->FieldByName("n").AsInteger(), 6);
  count->Close();
  // After Rollback, the uncommitted row with id 100 is gone.
  db_.Rollback();
  EXPECT_EQ(Count(""), 5);

  db_.StartTransaction();
  insert->ExecSQL();
  db_.Commit();
  EXPECT_EQ(Count("where id = 100"), 1);
  // Restores the five rows that the other tests count on.
  Exec("delete from t where id = 100");
}

// A connection that names only the server and the login reaches our server: it sends the
// CONNECT request that our server's router expects first.
TEST(EndToEndDefaultsTest, ConnectionWithOnlyServerAndLoginReachesTheServer) {
  TTelvoNECTOR db;
  db.SetHost("127.0.0.1");  // host, port and login only: every other property as it comes
  db.SetPort(test::SharedDemoPort());
  // "DEMO" is the alias the server checks at login.
  db.SetDatabase("DEMO");
  db.SetDBUserId("u");
  db.SetDBPassword("p");
  test::UseTlsWhenAsked(db);
  TTelvoQuery q;
  q.SetDatabase(&db);
  q.SQL().Add("select name from t where id = 2");
  q.Open();
  EXPECT_EQ(q.FieldByName("name").AsString(), "name2");
}

// svUNIX sends no CONNECT: our server takes the statement for a first request of the wrong
// server kind and refuses it.
TEST(EndToEndDefaultsTest, UnixServerKindIsRefusedByOurServer) {
  TTelvoNECTOR db;
  db.SetHost("127.0.0.1");
  db.SetPort(test::SharedDemoPort());
  // Only the server kind differs from the test above.
  db.SetServerType(svUNIX);
  db.SetDatabase("DEMO");
  db.SetDBUserId("u");
  db.SetDBPassword("p");
  test::UseTlsWhenAsked(db);
  TTelvoQuery q;
  q.SetDatabase(&db);
  q.SQL().Add("select name from t where id = 2");
  try {
    q.Open();
    FAIL() << "opened";
  } catch (const EXDataSetException& e) {
    // The refusal's exact text is compared.
    EXPECT_STREQ(e.what(), "Check your Server Type!!");
  }
  EXPECT_FALSE(q.Active());
}

// PostgreSQL sends its own type forms (boolean, numeric, timestamps, bytea).
TEST(EndToEndPgTest, ReadsPostgresTypes) {
  // The test is skipped, not failed, where PostgreSQL is absent.
  if (!test::PgServer::Available()) GTEST_SKIP() << "PostgreSQL is not installed";
  test::PgServer& pg = test::PgServer::Shared();
  // The table is made by the superuser and then granted to the role the server logs in with.
  pg.ExecAsSuperuser(
      "drop table if exists kinds; create table kinds(b boolean, n numeric(10,2), "
      "ts timestamp, d date, by bytea, v varchar(12)); "
      "insert into kinds values(true, 12.34, '2024-02-29 13:14:15', '2024-03-01', "
      "'\\x00ff41', 'pg'), (null, null, null, null, null, null); "
      "grant all on kinds to " + pg.Credentials().role);
  test::PgTelvoServer server;
  TTelvoNECTOR db;
  test::PointAtPg(db, server.Port());
  TTelvoQuery q;
  q.SetDatabase(&db);
  // PostgreSQL sorts NULLs last in ascending order, so the row with true comes first and the NULL
  // row follows.
  q.SQL().Add("select b, n, ts, d, by, v from kinds order by b");
  q.Open();
  EXPECT_TRUE(q.FieldByName("b").AsBoolean());
  // numeric 12.34 has no exact double, so a tolerance is used.
  EXPECT_NEAR(q.FieldByName("n").AsFloat(), 12.34, 1e-9);
  EXPECT_EQ(q.FieldByName("ts").AsString(), "2024-02-29 13:14:15");
  // Only the date part is compared; what the text holds after it is not fixed here.
  EXPECT_EQ(q.FieldByName("d").AsString().substr(0, 10), "2024-03-01");
  EXPECT_EQ(q.FieldByName("by").AsString(), std::string("\0\xff" "A", 3));
  EXPECT_EQ(q.FieldByName("v").AsString(), "pg");
  q.Next();
  // Only b, ts, d and by are checked for NULL; n and v are not in the list.
  for (const char* n : {"b", "ts", "d", "by"}) EXPECT_TRUE(q.FieldByName(n).IsNull()) << n;
}

}  // namespace
}  // namespace telvo::client
