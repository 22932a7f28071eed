// The ODBC driver against a real MariaDB server: MariaDB's column types, long values read in
// pieces, MySQL quoting around markers, procedures and functions with OUT and INOUT
// parameters, a server restart under an open connection, and the connection string a slot
// opens with.
#include <gtest/gtest.h>

#include <string>

#include "server/engine/db/error_codes.h"
#include "server/engine/db/odbc_driver.h"
#include "tests/server/engine/db/db_test_env.h"
#include "tests/support/mariadb_server.h"

namespace telvo::server::db {
using namespace telvo::protocol;
namespace {

using testenv::Driver;
using testenv::Exec;
using testenv::TestDatabase;
using testenv::ValueText;
using testenv::WalkAll;

// Fixture for the tests that need the MariaDB server through ODBC; each test builds its own
// TestDatabase and opens one connection on it, held in conn_.
class MariaDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp, so db_ and conn_ stay null and the test body is not run.
    if (const std::string why = testenv::Unavailable(Driver::kOdbcMariaDb); !why.empty()) GTEST_SKIP() << why;
    db_ = std::make_unique<TestDatabase>(Driver::kOdbcMariaDb);
    conn_ = db_->Connect();
  }
  // Opens sql on a new query of conn_ and returns WalkAll's text; the tests use it to read back
  // what an earlier statement wrote.
  std::string Select(const std::string& sql) {
    auto q = conn_->CreateQuery();
    q->SetSQL(sql);
    q->Open();
    return WalkAll(*q);
  }
  std::unique_ptr<TestDatabase> db_;
  std::unique_ptr<Connection> conn_;
};

// One row of the column table: the column's SQL type and a literal to store in it, then the field
// type, field size and WalkAll text the driver must report for that value.
struct MariaColumnCase {
  const char* name;
  const char* column_type;
  const char* literal;
  TFieldType type;
  int size;
  std::string text;
};

// BIGINT maps to ftInteger like INT, with the same size 11, and 9000000000 (beyond 32 bits) still
// reads back whole. DATE and DATETIME read back as yyyymmddhhmmss plus three more digits, and the
// TIME value carries the date part 18991230. BIT(1) reads as "T". The blob's text holds a NUL
// byte, so it is built with an explicit length of 3.
const MariaColumnCase kMariaColumns[] = {
    {"Int", "INT", "42", TFieldType::ftInteger, 11, "42"},
    {"Bigint", "BIGINT", "9000000000", TFieldType::ftInteger, 11, "9000000000"},
    {"Smallint", "SMALLINT", "-12", TFieldType::ftSmallint, 11, "-12"},
    {"Varchar", "VARCHAR(20)", "'abc'", TFieldType::ftString, 20, "abc"},
    {"Utf8", "VARCHAR(20)", "'h\xc3\xa9llo'", TFieldType::ftString, 20, "h\xc3\xa9llo"},
    {"Text", "TEXT", "'long text'", TFieldType::ftMemo, 9, "long text"},
    {"Null", "INT", "NULL", TFieldType::ftInteger, 11, "<null>"},
    {"Double", "DOUBLE", "1.5", TFieldType::ftFloat, 20, "1.5"},
    {"Bit", "BIT(1)", "1", TFieldType::ftBoolean, 1, "T"},
    {"Date", "DATE", "'2024-02-29'", TFieldType::ftDate, 30, "20240229000000000"},
    {"Time", "TIME", "'13:05:09'", TFieldType::ftTime, 30, "18991230130509000"},
    {"Datetime", "DATETIME", "'2024-02-29 13:05:09'", TFieldType::ftDateTime, 30, "20240229130509000"},
    {"Decimal", "DECIMAL(10,2)", "12.25", TFieldType::ftBCD, 30, "12.25"},
    {"Blob", "BLOB", "X'00FF41'", TFieldType::ftBlob, 9, std::string("\0\xff" "A", 3)},
};

// Joining the fixture with the parameter gives each table row its own database and connection.
class MariaColumnTest : public MariaDbTest, public ::testing::WithParamInterface<MariaColumnCase> {};

// Creates a one-column table of the case's type and stores the literal, then checks the single
// field's type and size and the walked text. The field type's name is printed when the type
// differs.
TEST_P(MariaColumnTest, TypeSizeAndValueText) {
  const MariaColumnCase& c = GetParam();
  Exec(*conn_, std::string("CREATE TABLE t (v ") + c.column_type + ")");
  Exec(*conn_, std::string("INSERT INTO t (v) VALUES (") + c.literal + ")");
  auto q = conn_->CreateQuery();
  q->SetSQL("SELECT v FROM t");
  q->Open();
  ASSERT_EQ(q->FieldCount(), 1);
  EXPECT_EQ(q->Field(0).type, c.type) << FieldTypeName(q->Field(0).type);
  EXPECT_EQ(q->Field(0).size, c.size);
  EXPECT_EQ(WalkAll(*q), c.text);
}

// Each case's name becomes the test name, so the names must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(All, MariaColumnTest, ::testing::ValuesIn(kMariaColumns),
                         [](const auto& info) { return std::string(info.param.name); });

// Binds one value of each field type into a single INSERT and checks that every one reads back
// unchanged.
TEST_F(MariaDbTest, EveryParameterTypeBindsAndReadsBack) {
  Exec(*conn_,
       "CREATE TABLE p (i BIGINT, f DOUBLE, b BIT(1), d DATE, tm TIME, ts DATETIME(3), s VARCHAR(40), m MEDIUMTEXT, "
       "bl BLOB, n INT)");
  auto q = conn_->CreateQuery();
  q->SetSQL("INSERT INTO p VALUES (:i, :f, :b, :d, :tm, :ts, :s, :m, :bl, :n)");
  // Texts are in ReadParamValue's form: the date as yyyymmdd and the time as hhmmss plus three
  // digits. The empty text for n is stored as NULL and reads back as "<null>". The string mixes a
  // quote, a semicolon, a backslash and double quotes, so any escaping the driver does must
  // round-trip.
  const struct {
    const char* name;
    TFieldType type;
    std::string text;
  } values[] = {{"i", TFieldType::ftInteger, "-9000000000"},
                {"f", TFieldType::ftFloat, "2.5"},
                {"b", TFieldType::ftBoolean, "T"},
                {"d", TFieldType::ftDate, "20240229"},
                {"tm", TFieldType::ftTime, "130509000"},
                {"ts", TFieldType::ftDateTime, "20240229130509000"},
                {"s", TFieldType::ftString, "it's; \\ \"q\""},
                {"m", TFieldType::ftMemo, std::string(100000, 'x')},
                {"bl", TFieldType::ftBlob, std::string("a\0b\xff", 4)},
                {"n", TFieldType::ftInteger, ""}};
  // AddParam returns the new parameter, and its value is set in place. The names match the markers
  // of the INSERT in the same order.
  for (const auto& v : values) q->AddParam(v.name, TParamType::ptInput, v.type).value = ReadParamValue(v.type, v.text, false);
  // The test expects ExecSQL to return 1 for the single inserted row.
  EXPECT_EQ(q->ExecSQL(), 1);
  // m is compared through LENGTH so that the 100000-character text stays out of the expected
  // string. The blob part is a std::string with an explicit length because it holds a NUL byte.
  EXPECT_EQ(Select("SELECT i, f, b, d, tm, ts, s, LENGTH(m), bl, n FROM p"),
            "-9000000000|2.5|T|20240229000000000|18991230130509000|20240229130509000|it's; \\ \"q\"|100000|" +
                std::string("a\0b\xff", 4) + "|<null>");
}

// REPEAT('abc', 400000) gives 3 × 400000 = 1200000 characters and REPEAT(X'00FF', 300000) gives 2
// × 300000 = 600000 bytes, so both values are far larger than a typical column buffer.
TEST_F(MariaDbTest, LongValuesArriveWhole) {
  Exec(*conn_, "CREATE TABLE l (t LONGTEXT, b LONGBLOB)");
  Exec(*conn_, "INSERT INTO l VALUES (REPEAT('abc', 400000), REPEAT(X'00FF', 300000))");
  auto q = conn_->CreateQuery();
  q->SetSQL("SELECT t, b FROM l");
  q->Open();
  // Each column is read twice, once for its size and once for its prefix. Both reads must give the
  // whole value.
  EXPECT_EQ(ValueText(*q, 0).size(), 1200000u);
  EXPECT_EQ(ValueText(*q, 0).substr(0, 6), "abcabc");
  EXPECT_EQ(ValueText(*q, 1).size(), 600000u);
  // The blob starts with a NUL byte, so the expected prefix is built with an explicit length of 2.
  EXPECT_EQ(ValueText(*q, 1).substr(0, 2), std::string("\0\xff", 2));
}

// The colon inside the backquoted table name must not be taken for a marker. Only :n is bound, so
// a + :n gives 1 + 4 = 5.
TEST_F(MariaDbTest, MarkersInsideBackquotesAndEscapedStringsStayText) {
  Exec(*conn_, "CREATE TABLE `odd:name` (a INT)");
  Exec(*conn_, "INSERT INTO `odd:name` (a) VALUES (1)");
  auto q = conn_->CreateQuery();
  // In SQL the C++ "\\'" becomes \', which MySQL reads as an escaped quote. The literal therefore
  // runs on to "s :x'". A scanner that ended the literal at the backslash-quote would bind :x as a
  // marker.
  q->SetSQL("SELECT 'it\\'s :x' AS s, a + :n AS v FROM `odd:name`");
  q->AddParam("n", TParamType::ptInput, TFieldType::ftInteger).value = ReadParamValue(TFieldType::ftInteger, "4", false);
  q->Open();
  EXPECT_EQ(WalkAll(*q), "it's :x|5");
}

TEST_F(MariaDbTest, ProceduresAndFunctionsWithOutputParameters) {
  Exec(*conn_,
       "CREATE PROCEDURE add_to(IN a INT, INOUT acc INT, OUT doubled INT) "
       "BEGIN SET acc = acc + a; SET doubled = acc * 2; END");
  Exec(*conn_, "CREATE FUNCTION twice(x INT) RETURNS INT DETERMINISTIC RETURN x * 2");
  // The procedure's parameters come back in declaration order, each with its direction and type.
  const auto proc = conn_->ListProcParams("add_to");
  ASSERT_EQ(proc.size(), 3u);
  EXPECT_EQ(proc[0].name, "a");
  EXPECT_EQ(proc[0].direction, TParamType::ptInput);
  EXPECT_EQ(proc[1].direction, TParamType::ptInputOutput);
  EXPECT_EQ(proc[2].direction, TParamType::ptOutput);
  EXPECT_EQ(proc[2].type, TFieldType::ftInteger);

  auto sp = conn_->CreateStoredProc();
  sp->SetProcName("add_to");
  // The parameters are built from the discovered descriptions with empty values, and only the IN
  // and INOUT ones get values. With a = 5 and acc = 10, acc becomes 15 and doubled becomes 15 × 2
  // = 30.
  for (const ProcParamDesc& d : proc) sp->Params().push_back(Param{d.name, d.direction, d.type, ParamValue{}});
  sp->Params()[0].value = ReadParamValue(TFieldType::ftInteger, "5", true);
  sp->Params()[1].value = ReadParamValue(TFieldType::ftInteger, "10", true);
  sp->ExecProc();
  std::string acc, doubled;
  // AppendParamText appends the text of a parameter's value after the run, which is how the
  // outputs are read.
  sp->AppendParamText(sp->Params()[1], acc);
  sp->AppendParamText(sp->Params()[2], doubled);
  EXPECT_EQ(acc, "15");
  EXPECT_EQ(doubled, "30");

  // For a function, discovery lists the return value first, as "Result" with ptResult, so the
  // argument x sits at index 1.
  const auto fn = conn_->ListProcParams("twice");
  ASSERT_EQ(fn.size(), 2u);
  EXPECT_EQ(fn[0].name, "Result");
  EXPECT_EQ(fn[0].direction, TParamType::ptResult);
  auto call = conn_->CreateStoredProc();
  call->SetProcName("twice");
  for (const ProcParamDesc& d : fn) call->Params().push_back(Param{d.name, d.direction, d.type, ParamValue{}});
  call->Params()[1].value = ReadParamValue(TFieldType::ftInteger, "21", true);
  call->ExecProc();
  std::string result;
  call->AppendParamText(call->Params()[0], result);
  EXPECT_EQ(result, "42");

  // An unknown routine gives an empty list rather than an error.
  EXPECT_TRUE(conn_->ListProcParams("no_such_routine").empty());
}

TEST_F(MariaDbTest, ProcedureResultSetIsWalked) {
  // seq_1_to_100 is the virtual table of MariaDB's sequence engine, so n = 3 selects the rows 1, 2
  // and 3.
  Exec(*conn_, "CREATE PROCEDURE numbers(IN n INT) SELECT seq FROM seq_1_to_100 WHERE seq <= n");
  auto sp = conn_->CreateStoredProc();
  sp->SetProcName("numbers");
  sp->Params().push_back(Param{"n", TParamType::ptInput, TFieldType::ftInteger,
                               ReadParamValue(TFieldType::ftInteger, "3", true)});
  // Open, not ExecProc, is used, so the procedure's SELECT is walked like a query's result set.
  sp->Open();
  EXPECT_EQ(WalkAll(*sp), "1\n2\n3");
}

TEST_F(MariaDbTest, ServerRestartAsksForReconnectThenServesAgain) {
  Exec(*conn_, "CREATE TABLE r (a INT)");
  auto q = conn_->CreateQuery();
  q->SetSQL("SELECT COUNT(*) FROM r");
  q->Open();
  EXPECT_EQ(WalkAll(*q), "0");
  // The restart happens inside an open transaction, so the failure must be reported and the
  // connection left in that transaction.
  conn_->StartTransaction();
  test::MariaDbServer::Shared().Restart();
  try {
    q->Open();
    ADD_FAILURE() << "no error";
  } catch (const EDatabaseError& e) {
    // A lost connection is reported as kGeneralSqlError.
    EXPECT_EQ(e.FirstErrorCode(), kGeneralSqlError) << e.what();
  }
  EXPECT_FALSE(conn_->Connected());
  EXPECT_TRUE(conn_->InTransaction());  // no retry outside the transaction it lost
  // Rollback is expected not to throw even though the connection is down, and it clears the
  // transaction flag. Only after Close and Open does the same query object serve rows again.
  conn_->Rollback();
  EXPECT_FALSE(conn_->InTransaction());
  conn_->Close();
  conn_->Open();
  q->Open();
  EXPECT_EQ(WalkAll(*q), "0");
}

// ---- Connection strings --------------------------------------------------------------------

struct ConnectionStringCase {
  const char* name;
  const char* keys;  // alias lines after Driver=ODBC
  std::string expected;
};

// Every case is built with user "ann" and password "p;w d", which holds a semicolon and a space
// and comes out in braces. UID and PWD are added after the given keys unless a login is already
// present, and both a lowercase uid and a Password key count as one. A DSN alias starts with
// "DSN=". Drivers named MariaDB get NO_CACHE, FORWARDONLY and CHARSET appended, and PostgreSQL
// drivers get UseDeclareFetch, BoolsAsChar and UseServerSidePrepare.
const ConnectionStringCase kConnectionStrings[] = {
    {"LoginAdded", "ConnectionString=\"Driver=SomeDb;Server=h\"", "Driver=SomeDb;Server=h;UID=ann;PWD={p;w d}"},
    {"LoginKept", "ConnectionString=\"Driver=SomeDb;uid=bob;Password=x\"", "Driver=SomeDb;uid=bob;Password=x"},
    {"Dsn", "DSN=sales", "DSN=sales;UID=ann;PWD={p;w d}"},
    {"MariaDbStreams", "ConnectionString=\"Driver={MariaDB Unicode};Server=h\"",
     "Driver={MariaDB Unicode};Server=h;UID=ann;PWD={p;w d};NO_CACHE=1;FORWARDONLY=1;CHARSET=utf8mb4"},
    {"PsqlFetchesInBlocks", "ConnectionString=\"Driver=PostgreSQL ANSI;Fetch=50\"",
     "Driver=PostgreSQL ANSI;Fetch=50;UID=ann;PWD={p;w d};UseDeclareFetch=1;BoolsAsChar=0;UseServerSidePrepare=0"},
};

class ConnectionStringTest : public ::testing::TestWithParam<ConnectionStringCase> {};

TEST_P(ConnectionStringTest, Built) {
  // Parses a one-alias Aliases.ini text (alias A with Driver=ODBC and the case's lines) without
  // touching any file or server.
  const auto config = AliasConfig::Parse(std::string("[A]\nDriver=ODBC\n") + GetParam().keys + "\n", "Aliases.ini");
  EXPECT_EQ(OdbcConnectionString(*config.Find("A"), "ann", "p;w d"), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(All, ConnectionStringTest, ::testing::ValuesIn(kConnectionStrings),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(OdbcSettingsTest, MissingTargetOrUnknownDialectIsABadSetting) {
  // The empty case gives an ODBC alias with neither DSN nor ConnectionString. The other names an
  // unknown Dialect. In both cases CreateConnection itself throws, before any Open.
  for (const char* keys : {"", "DSN=x\nDialect=Klingon"}) {
    const auto config = AliasConfig::Parse(std::string("[A]\nDriver=ODBC\n") + keys + "\n", "Aliases.ini");
    EXPECT_EQ(testenv::CodeOf([&] { CreateConnection(config, "A", "u", "p"); }), kErrBadSettings) << keys;
  }
}

TEST(OdbcSettingsTest, UnreachableServerIsACannotConnect) {
  const auto config = AliasConfig::Parse(
      "[A]\nDriver=ODBC\nConnectionString=\"Driver=MariaDB Unicode;Server=127.0.0.1;Port=1\"\n", "Aliases.ini");
  // The skip comes after parsing because only the connect attempt needs the MariaDB ODBC driver
  // that the string names.
  if (!testenv::Unavailable(Driver::kOdbcMariaDb).empty()) GTEST_SKIP() << "odbc-mariadb is not installed";
  auto conn = CreateConnection(config, "A", "u", "p");
  // Port 1 on the loopback address has nothing listening, so Open fails with kErrCannotConnect and
  // the connection stays closed.
  EXPECT_EQ(testenv::CodeOf([&] { conn->Open(); }), kErrCannotConnect);
  EXPECT_FALSE(conn->Connected());
}

}  // namespace
}  // namespace telvo::server::db
