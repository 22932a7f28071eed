// Parameters against the real server on SQLite: every parameter kind inserted through
// ":NAME" markers and read back (and compared on the server through markers again), 64-bit
// integers at both ends of the range, NULLs of every kind, repeated and operator-adjacent
// markers, a value too long for one request; on PostgreSQL, markers beside casts and a
// quoted marker name.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "client/connection/telvo_nector.h"
#include "client/dataset/telvo_query.h"
#include "tests/client/common/live_server.h"
#include "tests/harness/telvo_server_process.h"
#include "tests/support/pg_server.h"
#include "tests/support/temp_dir.h"

namespace telvo::client {
namespace {

// 2024-02-29 and 13:14:15 as TDateTime values.
constexpr TDateTime kLeapDay = 45351.0;
// 13:14:15 is 46800 + 840 + 15 = 47655 seconds, and 47655 / 86400 is about 0.5516 of a day.
constexpr TDateTime kAfternoon = (13 * 3600 + 14 * 60 + 15) / 86400.0;
// Starts with a NUL, so the length 6 must be explicit. It also holds a ';', the separator of the
// parameter block text.
const std::string kBlob("\0\xff\x01;\0\xfe", 6);

class ParamsEndToEndTest : public ::testing::Test {
 protected:
  // Dropping and recreating p before each test means rows inserted by an earlier test on the
  // shared demo server never leak into this one.
  void SetUp() override {
    test::PointAt(db_, test::SharedDemoPort());
    db_.SetDatabaseType(dtSQLite);
    Query("drop table if exists p")->ExecSQL();
    Query("create table p(k integer, s varchar(20), i integer, d date, tm time, dt datetime, "
          "b boolean, f double, c money, m text, bl blob)")->ExecSQL();
  }

  // The SQL is added before the query is returned, so its markers already exist as parameters when
  // the caller calls ParamByName. The caller owns the query.
  std::unique_ptr<TTelvoQuery> Query(const std::string& sql) {
    auto q = std::make_unique<TTelvoQuery>();
    q->SetDatabase(&db_);
    q->SQL().Add(sql);
    return q;
  }

  // Inserts row k with every kind of value through parameters.
  void InsertTyped(int k, int64_t i) {
    // The eleven markers follow the column order of p, so each value lands in the column of the
    // same name.
    auto q = Query("insert into p values(:k, :s, :i, :d, :tm, :dt, :b, :f, :c, :m, :bl)");
    q->ParamByName("k").SetAsInteger(k);
    q->ParamByName("s").SetAsString("a;b 'c'");
    q->ParamByName("i").SetAsInteger(i);
    q->ParamByName("d").SetAsDate(kLeapDay);
    q->ParamByName("tm").SetAsTime(kAfternoon);
    q->ParamByName("dt").SetAsDateTime(kLeapDay + kAfternoon);
    q->ParamByName("b").SetAsBoolean(true);
    q->ParamByName("f").SetAsFloat(0.1 + 0.2);
    q->ParamByName("c").SetAsCurrency(1234.5678);
    q->ParamByName("m").SetAsMemo("line one\r\nline; two");
    q->ParamByName("bl").SetAsBlob(kBlob);
    q->ExecSQL();
    EXPECT_EQ(q->RowsAffected(), 1);
  }

  TTelvoNECTOR db_;
};

TEST_F(ParamsEndToEndTest, EveryKindRoundTrips) {
  InsertTyped(1, 42);
  auto q = Query("select * from p where k = :k");
  q->ParamByName("k").SetAsInteger(1);
  q->Open();
  ASSERT_FALSE(q->Eof());
  EXPECT_EQ(q->FieldByName("s").AsString(), "a;b 'c'");
  EXPECT_EQ(q->FieldByName("i").AsString(), "42");
  EXPECT_EQ(q->FieldByName("d").AsString(), "2024-02-29 00:00:00");
  // Subtracting the whole days compares only the time of day, whatever date part the time column
  // comes back with. A tolerance of 1e-8 of a day is under a millisecond.
  EXPECT_NEAR(q->FieldByName("tm").AsDateTime() - std::floor(q->FieldByName("tm").AsDateTime()),
              kAfternoon, 1e-8);
  EXPECT_EQ(q->FieldByName("dt").AsString(), "2024-02-29 13:14:15");
  EXPECT_TRUE(q->FieldByName("b").AsBoolean());
  // The stored value is 0.30000000000000004, so it is compared with a tolerance, not exactly.
  EXPECT_NEAR(q->FieldByName("f").AsFloat(), 0.3, 1e-12);
  EXPECT_DOUBLE_EQ(q->FieldByName("c").AsCurrency(), 1234.5678);
  EXPECT_EQ(q->FieldByName("m").AsString(), "line one\r\nline; two");
  EXPECT_EQ(q->FieldByName("bl").AsString(), kBlob);
}

TEST_F(ParamsEndToEndTest, ValuesCompareEqualOnTheServer) {
  InsertTyped(1, 42);
  // The server compares what it stored with what the parameters carry now: every digit of
  // the float (17 significant), the exact date, time and date-time, the blob's bytes.
  auto q = Query(
      "select count(*) as n from p where f = :f and f = 0.30000000000000004 and d = :d and "
      "tm = :tm and dt = :dt and b = :b and c = :c and m = :m and bl = :bl and s = :s");
  q->ParamByName("f").SetAsFloat(0.1 + 0.2);
  q->ParamByName("d").SetAsDate(kLeapDay);
  q->ParamByName("tm").SetAsTime(kAfternoon);
  q->ParamByName("dt").SetAsDateTime(kLeapDay + kAfternoon);
  q->ParamByName("b").SetAsBoolean(true);
  q->ParamByName("c").SetAsCurrency(1234.5678);
  q->ParamByName("m").SetAsMemo("line one\r\nline; two");
  q->ParamByName("bl").SetAsBlob(kBlob);
  q->ParamByName("s").SetAsString("a;b 'c'");
  // The count is 1 only if every one of the comparisons in the where clause holds for the stored
  // row.
  q->Open();
  EXPECT_EQ(q->FieldByName("n").AsString(), "1");
}

struct IntCase {
  int64_t value;
  const char* text;
};
// 2^53 + 1 is the smallest positive integer a double cannot hold, so any detour through floating
// point would show here.
const IntCase kIntCases[] = {
    {std::numeric_limits<int64_t>::max(), "9223372036854775807"},
    {std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
    {9007199254740993, "9007199254740993"},  // 2^53 + 1: a double would make it 2^53
    {-1, "-1"},
};

// Reuses the fixture's SetUp, so each integer case starts on a fresh, empty table p.
class ParamsIntegerTest : public ParamsEndToEndTest, public ::testing::WithParamInterface<IntCase> {};

TEST_P(ParamsIntegerTest, SixtyFourBitIntegersStayExact) {
  const IntCase& c = GetParam();
  InsertTyped(7, c.value);
  // Read as text: the integer fields' own 64-bit reading is not what this test is about.
  auto q = Query("select cast(i as text) as i, i = :same as eq, typeof(i) as t from p where k = 7");
  // The value is bound a second time and compared on the server, so both the insert and the
  // comparison must keep all 64 bits. SQLite reports true as 1, and typeof shows the value was not
  // stored as real or text.
  q->ParamByName("same").SetAsInteger(c.value);
  q->Open();
  EXPECT_EQ(q->FieldByName("i").AsString(), c.text);
  EXPECT_EQ(q->FieldByName("eq").AsString(), "1");
  EXPECT_EQ(q->FieldByName("t").AsString(), "integer");
}

INSTANTIATE_TEST_SUITE_P(Cases, ParamsIntegerTest, ::testing::ValuesIn(kIntCases));

TEST_F(ParamsEndToEndTest, NullParametersStoreNull) {
  auto ins = Query("insert into p values(:k, :s, :i, :d, :tm, :dt, :b, :f, :c, :m, :bl)");
  ins->ParamByName("k").SetAsInteger(3);
  const TFieldType kinds[] = {TFieldType::ftString,   TFieldType::ftInteger, TFieldType::ftDate,
                              TFieldType::ftTime,     TFieldType::ftDateTime, TFieldType::ftBoolean,
                              TFieldType::ftFloat,    TFieldType::ftCurrency, TFieldType::ftMemo,
                              TFieldType::ftBlob};
  const char* names[] = {"s", "i", "d", "tm", "dt", "b", "f", "c", "m", "bl"};
  // Giving each parameter a type and then clearing it makes a typed null for every one of the ten
  // columns besides k.
  for (int n = 0; n < 10; ++n) {
    TParam& p = ins->ParamByName(names[n]);
    p.SetDataType(kinds[n]);
    p.Clear();
  }
  ins->ExecSQL();
  auto q = Query("select count(*) as n from p where k = 3 and s is null and i is null and d is null "
                 "and tm is null and dt is null and b is null and f is null and c is null and "
                 "m is null and bl is null");
  q->Open();
  EXPECT_EQ(q->FieldByName("n").AsString(), "1");
}

TEST_F(ParamsEndToEndTest, RepeatedAndAdjacentMarkersBind) {
  InsertTyped(1, 10);
  InsertTyped(2, 20);
  // :v occurs twice, directly beside + and *. With v = 10, row 1 (i = 10) matches i=:v*1 and row 2
  // (i = 20) matches i=:v+10, so ordering by k yields 1 and then 2.
  auto q = Query("select k from p where i=:v+10 or i=:v*1 order by k");
  q->ParamByName("v").SetAsInteger(10);
  q->Open();
  ASSERT_FALSE(q->Eof());
  EXPECT_EQ(q->FieldByName("k").AsString(), "1");
  q->Next();
  ASSERT_FALSE(q->Eof());
  EXPECT_EQ(q->FieldByName("k").AsString(), "2");
}

// A 9000-byte blob is refused with EXDataSetException. Row 9 must be absent afterwards, and the
// next query runs on the same connection.
TEST_F(ParamsEndToEndTest, UnframeableValueLeavesTheConnectionUsable) {
  auto big = Query("insert into p(k, bl) values(9, :bl)");
  big->ParamByName("bl").SetAsBlob(std::string(9000, '\xff'));
  EXPECT_THROW(big->ExecSQL(), EXDataSetException);
  auto q = Query("select count(*) as n from p where k = 9");
  q->Open();
  EXPECT_EQ(q->FieldByName("n").AsString(), "0");
}

// Row 11 goes in, row 12 is refused for its 9000-byte memo, and row 13 goes in. "11,13" after the
// commit shows the refusal neither rolled back nor ended the transaction.
TEST_F(ParamsEndToEndTest, UnframeableValueInATransactionKeepsTheTransaction) {
  db_.StartTransaction();
  auto ok = Query("insert into p(k) values(:k)");
  ok->ParamByName("k").SetAsInteger(11);
  ok->ExecSQL();
  auto big = Query("insert into p(k, m) values(12, :m)");
  big->ParamByName("m").SetAsMemo(std::string(9000, 'm'));
  EXPECT_THROW(big->ExecSQL(), EXDataSetException);
  ok->ParamByName("k").SetAsInteger(13);
  ok->ExecSQL();
  db_.Commit();
  // The inner ordered select makes group_concat see the keys in ascending order.
  auto q = Query("select group_concat(k) as ks from (select k from p order by k)");
  q->Open();
  EXPECT_EQ(q->FieldByName("ks").AsString(), "11,13");
}

// The shipped server translates ":NAME" markers for PostgreSQL by the rule the client uses.
TEST(ParamsEndToEndPgTest, MarkersBesideCastsAndQuotedNames) {
  if (!test::PgServer::Available()) GTEST_SKIP() << "PostgreSQL is not installed";
  test::PgServer& pg = test::PgServer::Shared();
  // The table is created by the superuser and granted to the role the server logs in with, so the
  // inserts below are allowed.
  pg.ExecAsSuperuser("drop table if exists pp; create table pp(k bigint, s text); grant all on pp to " +
                     pg.Credentials().role);
  test::PgTelvoServer server;
  TTelvoNECTOR db;
  test::PointAtPg(db, server.Port());
  db.SetDatabaseType(dtPostgreSQL);

  TTelvoQuery ins;
  ins.SetDatabase(&db);
  // The first marker is followed directly by a cast, and the second has a quoted name with a
  // space. A count of 2 shows the cast is not read as a third marker.
  ins.SQL().Add("insert into pp values(:k::bigint, :\"the text\")");
  ASSERT_EQ(ins.Params().Count(), 2);
  ins.ParamByName("k").SetAsInteger(std::numeric_limits<int64_t>::min());
  ins.ParamByName("the text").SetAsString("x");
  ins.ExecSQL();
  ins.ParamByName("k").SetAsInteger(std::numeric_limits<int64_t>::max());
  // The second row is stored with s null, which the read below checks through "s is null".
  ins.ParamByName("the text").Clear();
  ins.ExecSQL();

  TTelvoQuery q;
  q.SetDatabase(&db);
  // The marker :b sits directly before a closing parenthesis. The min row comes first with text,
  // then the max row with null s.
  q.SQL().Add("select k::text as kt, s is null as n from pp where k=:a or (k=:b) order by k");
  q.ParamByName("a").SetAsInteger(std::numeric_limits<int64_t>::min());
  q.ParamByName("b").SetAsInteger(std::numeric_limits<int64_t>::max());
  q.Open();
  ASSERT_FALSE(q.Eof());
  EXPECT_EQ(q.FieldByName("kt").AsString(), "-9223372036854775808");
  EXPECT_FALSE(q.FieldByName("n").AsBoolean());
  q.Next();
  ASSERT_FALSE(q.Eof());
  EXPECT_EQ(q.FieldByName("kt").AsString(), "9223372036854775807");
  EXPECT_TRUE(q.FieldByName("n").AsBoolean());
}

}  // namespace
}  // namespace telvo::client
