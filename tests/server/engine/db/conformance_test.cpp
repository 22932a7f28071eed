// Driver conformance: the same statements through the SQLite and the PostgreSQL driver, and
// through the ODBC driver to MariaDB, PostgreSQL and SQLite, give the same field types,
// declared sizes, value texts, parameter bindings, transaction behaviour, row counts and
// errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <tuple>

#include "server/engine/db/error_codes.h"
#include "tests/server/engine/db/db_test_env.h"

namespace telvo::server::db {
using namespace telvo::protocol;
namespace {

using testenv::Driver;
using testenv::Exec;
using testenv::TestDatabase;
using testenv::ValueText;
using testenv::WalkAll;

// Native drivers; each test skips a driver whose database is unavailable where it runs.
constexpr Driver kDrivers[] = {Driver::kSqlite, Driver::kPostgres};
// The ODBC driver over the databases whose column types the tables below spell.
constexpr Driver kOdbcDrivers[] = {Driver::kOdbcPostgres, Driver::kOdbcSqlite};
// All three ODBC targets. Only DriverTest runs over MariaDB, since the case tables spell only
// SQLite and PostgreSQL column types.
constexpr Driver kOdbcAllDrivers[] = {Driver::kOdbcMariaDb, Driver::kOdbcPostgres, Driver::kOdbcSqlite};

// GTEST_SKIP returns from the enclosing function. In SetUp this means the test body never runs; in
// a test body, nothing after the check runs. The if with an initializer keeps why local to the
// check.
#define SKIP_UNLESS_AVAILABLE(driver)                                           \
  if (const std::string why = testenv::Unavailable(driver); !why.empty()) { \
    GTEST_SKIP() << why;                                                     \
  }

// Each test gets a new database and one open connection; tests that need more connections call
// db_->Connect again.
class DriverTest : public ::testing::TestWithParam<Driver> {
 protected:
  void SetUp() override {
    SKIP_UNLESS_AVAILABLE(GetParam());
    db_ = std::make_unique<TestDatabase>(GetParam());
    conn_ = db_->Connect();
  }
  // Chooses the PostgreSQL spelling of SQL where the two dialects differ.
  bool IsPg() const { return testenv::IsPostgres(GetParam()); }
  std::unique_ptr<TestDatabase> db_;
  std::unique_ptr<Connection> conn_;
};

std::string DriverParamName(const ::testing::TestParamInfo<Driver>& info) { return testenv::DriverName(info.param); }

// ---- Column types, sizes and value texts ----------------------------------------------

struct ColumnCase {
  const char* name;
  const char* sqlite_type;
  const char* pg_type;
  const char* sqlite_literal;
  const char* pg_literal;
  TFieldType type;
  // The size the driver reports for the field, e.g. 20 for VARCHAR(20), 11 for integers and 30 for
  // date and time types.
  int size;
  std::string text;                   // "<null>" for NULL
  const char* sqlite_text = nullptr;  // when SQLite's own text differs
};

// Date and time texts are 17 digits, from year to milliseconds, and a time alone reads with the
// date 1899-12-30. CHAR(5) pads 'ab' to five characters on PostgreSQL but not on SQLite. Booleans
// read as T or F. BIGINT reports ftInteger yet keeps all ten digits of 9000000000, and 1.0/3 reads
// with 15 significant digits.
const ColumnCase kColumnCases[] = {
    {"Integer", "INTEGER", "integer", "42", "42", TFieldType::ftInteger, 11, "42"},
    {"NegativeInteger", "INTEGER", "integer", "-7", "-7", TFieldType::ftInteger, 11, "-7"},
    {"BigintKeepsAllDigits", "BIGINT", "bigint", "9000000000", "9000000000", TFieldType::ftInteger, 11, "9000000000"},
    {"Smallint", "SMALLINT", "smallint", "12", "12", TFieldType::ftSmallint, 11, "12"},
    {"Varchar", "VARCHAR(20)", "varchar(20)", "'abc'", "'abc'", TFieldType::ftString, 20, "abc"},
    {"Char", "CHAR(5)", "char(5)", "'ab'", "'ab'", TFieldType::ftString, 5, "ab   ", "ab"},
    {"Text", "TEXT", "text", "'long text'", "'long text'", TFieldType::ftMemo, 9, "long text"},
    {"EmptyStringIsNotNull", "VARCHAR(10)", "varchar(10)", "''", "''", TFieldType::ftString, 10, ""},
    {"NullInteger", "INTEGER", "integer", "NULL", "NULL", TFieldType::ftInteger, 11, "<null>"},
    {"Double", "DOUBLE PRECISION", "double precision", "1.5", "1.5", TFieldType::ftFloat, 20, "1.5"},
    {"DoubleLarge", "REAL", "double precision", "1e20", "1e20", TFieldType::ftFloat, 20, "1E20"},
    {"DoubleFifteenDigits", "FLOAT", "double precision", "1.0/3", "1.0/3", TFieldType::ftFloat, 20, "0.333333333333333"},
    {"BooleanTrue", "BOOLEAN", "boolean", "1", "true", TFieldType::ftBoolean, 1, "T"},
    {"BooleanFalse", "BOOLEAN", "boolean", "0", "false", TFieldType::ftBoolean, 1, "F"},
    {"Date", "DATE", "date", "'2024-02-29'", "'2024-02-29'", TFieldType::ftDate, 30, "20240229000000000"},
    {"Time", "TIME", "time", "'13:05:09'", "'13:05:09'", TFieldType::ftTime, 30, "18991230130509000"},
    {"Timestamp", "TIMESTAMP", "timestamp", "'2024-02-29 13:05:09.123'", "'2024-02-29 13:05:09.123'",
     TFieldType::ftDateTime, 30, "20240229130509000"},
    {"Numeric", "NUMERIC(10,2)", "numeric(10,2)", "12.25", "12.25", TFieldType::ftBCD, 30, "12.25"},
    {"Money", "MONEY", "money", "1234.5", "1234.5", TFieldType::ftCurrency, 24, "1234.5"},
    {"NegativeMoney", "MONEY", "money", "-0.25", "-0.25", TFieldType::ftCurrency, 24, "-0.25"},
    {"Blob", "BLOB", "bytea", "X'00FF41'", "'\\x00ff41'", TFieldType::ftBlob, 9, std::string("\0\xff" "A", 3)},
};

class ColumnTest : public ::testing::TestWithParam<std::tuple<Driver, ColumnCase>> {};

TEST_P(ColumnTest, TypeSizeAndValueText) {
  const auto& [driver, c] = GetParam();
  SKIP_UNLESS_AVAILABLE(driver);
  TestDatabase db(driver);
  auto conn = db.Connect();
  const bool pg = testenv::IsPostgres(driver);
  // Under ODBC, money is skipped on every database and NUMERIC on SQLite, since those texts come
  // from the vendor driver.
  if (testenv::IsOdbc(driver) && (c.type == TFieldType::ftCurrency || (!pg && c.type == TFieldType::ftBCD))) {
    GTEST_SKIP() << "money and SQLite's numerics are the vendor ODBC driver's own texts";
  }
  // The column type and the literal follow the driver's database, so ODBC to PostgreSQL uses the
  // PostgreSQL spellings.
  Exec(*conn, std::string("CREATE TABLE t (v ") + (pg ? c.pg_type : c.sqlite_type) + ")");
  Exec(*conn, std::string("INSERT INTO t (v) VALUES (") + (pg ? c.pg_literal : c.sqlite_literal) + ")");
  auto q = conn->CreateQuery();
  q->SetSQL("SELECT v FROM t");
  q->Open();
  ASSERT_EQ(q->FieldCount(), 1);
  EXPECT_EQ(q->Field(0).name, "v");
  EXPECT_EQ(q->Field(0).type, c.type) << FieldTypeName(q->Field(0).type);
  EXPECT_EQ(q->Field(0).size, c.size);
  ASSERT_FALSE(q->Eof());
  // sqlite_text replaces text only on SQLite, native or through ODBC.
  const std::string expected = !pg && c.sqlite_text ? c.sqlite_text : c.text;
  EXPECT_EQ(ValueText(*q, 0), expected);
  // The table holds one row, so one Next must reach Eof.
  q->Next();
  EXPECT_TRUE(q->Eof());
}

// Combine runs each case on each driver; each test's name is the driver's name, an underscore and
// the case name.
INSTANTIATE_TEST_SUITE_P(All, ColumnTest, ::testing::Combine(::testing::ValuesIn(kDrivers), ::testing::ValuesIn(kColumnCases)),
                         [](const auto& info) {
                           return std::string(testenv::DriverName(std::get<0>(info.param))) + "_" +
                                  std::get<1>(info.param).name;
                         });
INSTANTIATE_TEST_SUITE_P(Odbc, ColumnTest, ::testing::Combine(::testing::ValuesIn(kOdbcDrivers), ::testing::ValuesIn(kColumnCases)),
                         [](const auto& info) {
                           return std::string(testenv::DriverName(std::get<0>(info.param))) + "_" +
                                  std::get<1>(info.param).name;
                         });

// Numbers over their whole range read through PostgreSQL's ODBC driver as through the
// native driver: shortest and 17-digit floats, exponents at the edges of the fixed form,
// subnormals, the special values, integers to the ends of their types, and money.
struct NumberWalkCase {
  const char* name;
  const char* sql;
};

// Each query returns at least 1500 rows of numbers, read as text by both drivers.
const NumberWalkCase kNumberWalks[] = {
    {"Doubles",
     "SELECT x, -x FROM unnest(ARRAY['0', '0.1', '0.30000000000000004', '1e-4', '1.5e-5', '99999.5', '1e14', "
     "'123456789012345', '1234567890123456', '1e15', '1e16', '1e20', '1.7976931348623157e308', '5e-324', "
     "'2.2250738585072014e-308', 'NaN', 'Infinity']::float8[]) x "
     "UNION ALL SELECT sqrt(g) * 10.0 ^ (g % 50 - 25), g / 7.0 FROM generate_series(1, 1500) g"},
    {"Reals", "SELECT (g / 7.0)::float4, (sqrt(g) * 10.0 ^ (g % 40 - 20))::float4 FROM generate_series(1, 1500) g"},
    {"Integers",
     "SELECT g::int2 * 13 - 32768, g::int8 * 6148914691236517 * (1 - 2 * (g % 2)), (g * 1431655)::int4, g::oid "
     "FROM generate_series(0, 1500) g UNION ALL SELECT 32767, 9223372036854775807, -2147483648, 4294967295 "
     "UNION ALL SELECT -32768, -9223372036854775808, 2147483647, 0"},
    // Money is a float column to psqlODBC, but its text is no plain number.
    {"Money", "SELECT (g * 12345.67 - 9000000)::numeric(20, 2)::money FROM generate_series(1, 1500) g"},
};

class NumberWalkTest : public ::testing::TestWithParam<NumberWalkCase> {};

TEST_P(NumberWalkTest, OdbcMatchesTheNativeDriver) {
  SKIP_UNLESS_AVAILABLE(Driver::kOdbcPostgres);
  SKIP_UNLESS_AVAILABLE(Driver::kPostgres);
  // Each call builds its own fresh database, so the two walks run the same SQL apart from each
  // other and must match text for text.
  auto walk = [](Driver driver) {
    TestDatabase db(driver);
    auto conn = db.Connect();
    auto q = conn->CreateQuery();
    q->SetSQL(GetParam().sql);
    q->Open();
    return WalkAll(*q);
  };
  const std::string native = walk(Driver::kPostgres);
  // Rows are joined by line ends, so the line ends plus one gives the row count.
  EXPECT_GE(std::count(native.begin(), native.end(), '\n') + 1, 1500);  // rows
  EXPECT_EQ(walk(Driver::kOdbcPostgres), native);
}

INSTANTIATE_TEST_SUITE_P(All, NumberWalkTest, ::testing::ValuesIn(kNumberWalks),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(DriverTest, ExpressionColumnsTakeTheirTypeFromTheValue) {
  if (GetParam() == Driver::kOdbcMariaDb || GetParam() == Driver::kOdbcSqlite) {
    GTEST_SKIP() << "expression types are what the vendor's ODBC driver reports";
  }
  // A text literal and a bare NULL both report ftMemo.
  auto q = conn_->CreateQuery();
  q->SetSQL("SELECT 1 + 1 AS i, 'x' AS s, CAST(2.5 AS DOUBLE PRECISION) AS f, NULL AS n");
  q->Open();
  ASSERT_EQ(q->FieldCount(), 4);
  EXPECT_EQ(q->Field(0).type, TFieldType::ftInteger);
  EXPECT_EQ(q->Field(1).type, TFieldType::ftMemo);
  EXPECT_EQ(q->Field(2).type, TFieldType::ftFloat);
  EXPECT_EQ(q->Field(3).type, TFieldType::ftMemo);
  EXPECT_EQ(WalkAll(*q), "2|x|2.5|<null>");
}

TEST_P(DriverTest, EmptyResultHasFieldsAndNoRows) {
  Exec(*conn_, "CREATE TABLE t (a INTEGER, b VARCHAR(8))");
  auto q = conn_->CreateQuery();
  q->SetSQL("SELECT a, b FROM t");
  q->Open();
  EXPECT_EQ(q->FieldCount(), 2);
  EXPECT_EQ(q->Field(1).type, TFieldType::ftString);
  EXPECT_EQ(q->Field(1).size, 8);
  EXPECT_TRUE(q->Eof());
  std::string text;
  // With no current row, reading a value throws rather than giving empty text.
  EXPECT_THROW(q->AppendValueText(0, text), EDatabaseError);
}

TEST_P(DriverTest, ForwardWalkAndFirstStartsAgain) {
  Exec(*conn_, "CREATE TABLE t (a INTEGER)");
  Exec(*conn_, "INSERT INTO t (a) VALUES (1), (2), (3)");
  auto q = conn_->CreateQuery();
  q->SetSQL("SELECT a FROM t ORDER BY a");
  q->Open();
  EXPECT_EQ(WalkAll(*q), "1\n2\n3");
  q->First();  // after a full walk the statement runs again
  ASSERT_FALSE(q->Eof());
  EXPECT_EQ(ValueText(*q, 0), "1");
}

// Enough rows for several fetched blocks, with NULLs and values longer than the room a
// block gives unbounded text, in every position of a block.
TEST_P(DriverTest, LongWalkKeepsNullsAndLongValuesAcrossBlocks) {
  constexpr int kRows = 700;
  Exec(*conn_, "CREATE TABLE t (a INTEGER, b VARCHAR(8), c TEXT, d INTEGER)");
  std::string insert = "INSERT INTO t (a, b, c, d) VALUES ";
  std::string expected;
  for (int i = 0; i < kRows; ++i) {
    const std::string n = std::to_string(i);
    // b is NULL on every 7th row. c is NULL on every 11th row, long on every other 5th row (for
    // row 5, 305 'x' then "5") and short elsewhere. d is NULL on every 3rd row, so row 0 has only
    // a.
    const std::string b = i % 7 == 0 ? "" : "v" + n;
    const std::string c = i % 11 == 0 ? "" : i % 5 == 0 ? std::string(300 + i, 'x') + n : "t" + n;
    const std::string d = i % 3 == 0 ? "" : std::to_string(i * 2);
    // An empty string stands for NULL here, so no row stores an empty value.
    auto literal = [](const std::string& v, bool quoted) {
      return v.empty() ? std::string("NULL") : quoted ? "'" + v + "'" : v;
    };
    insert += (i ? ", (" : "(") + n + ", " + literal(b, true) + ", " + literal(c, true) + ", " + literal(d, false) + ")";
    if (i) expected += "\n";
    // The expected walk text: fields joined by '|', rows by line ends, and NULL shown as <null>.
    expected += n + "|" + (b.empty() ? "<null>" : b) + "|" + (c.empty() ? "<null>" : c) + "|" +
                (d.empty() ? "<null>" : d);
  }
  Exec(*conn_, insert);
  auto q = conn_->CreateQuery();
  q->SetSQL("SELECT a, b, c, d FROM t ORDER BY a");
  q->Open();
  EXPECT_EQ(WalkAll(*q), expected);
}

TEST_P(DriverTest, SqliteTextLongerThanItsColumnArrivesWhole) {
  if (!testenv::IsSqlite(GetParam())) GTEST_SKIP() << "only SQLite stores text longer than its column";
  const std::string long_text(600, 'y');
  Exec(*conn_, "CREATE TABLE t (a INTEGER, b VARCHAR(8))");
  // 600 characters in a VARCHAR(8) column, between a short value and a NULL.
  Exec(*conn_, "INSERT INTO t (a, b) VALUES (1, 'short'), (2, '" + long_text + "'), (3, NULL)");
  auto q = conn_->CreateQuery();
  q->SetSQL("SELECT a, b FROM t ORDER BY a");
  q->Open();
  EXPECT_EQ(WalkAll(*q), "1|short\n2|" + long_text + "\n3|<null>");
}

// ---- Parameters -----------------------------------------------------------------------

struct ParamCase {
  const char* name;
  const char* sqlite_type;
  const char* pg_type;
  TFieldType param_type;
  std::string value;  // wire text, read with the parameter value reader
  std::string expected;
};

// Only "T" reads as true, so "True" stores false. A date's wire text is 8 digits and a time's 9;
// both read back in the 17-digit form, the time with the date 1899-12-30. Blob bytes, a zero byte
// among them, survive the round trip, and empty wire text for an integer binds NULL.
const ParamCase kParamCases[] = {
    {"Integer", "INTEGER", "integer", TFieldType::ftInteger, "123", "123"},
    {"String", "VARCHAR(20)", "varchar(20)", TFieldType::ftString, "hello; world", "hello; world"},
    {"Float", "DOUBLE PRECISION", "double precision", TFieldType::ftFloat, "2.5", "2.5"},
    {"Currency", "MONEY", "money", TFieldType::ftCurrency, "12.34", "12.34"},
    {"BooleanTrue", "BOOLEAN", "boolean", TFieldType::ftBoolean, "T", "T"},
    {"BooleanOther", "BOOLEAN", "boolean", TFieldType::ftBoolean, "True", "F"},
    {"Date", "DATE", "date", TFieldType::ftDate, "20240229", "20240229000000000"},
    {"Time", "TIME", "time", TFieldType::ftTime, "130509000", "18991230130509000"},
    {"DateTime", "TIMESTAMP", "timestamp", TFieldType::ftDateTime, "20240229130509000", "20240229130509000"},
    {"BlobWithNul", "BLOB", "bytea", TFieldType::ftBlob, std::string("a\0b\xff", 4), std::string("a\0b\xff", 4)},
    {"EmptyBlob", "BLOB", "bytea", TFieldType::ftBlob, "", ""},
    {"Memo", "TEXT", "text", TFieldType::ftMemo, "line1\nline2", "line1\nline2"},
    {"EmptyIntegerIsNull", "INTEGER", "integer", TFieldType::ftInteger, "", "<null>"},
};

class ParamTest : public ::testing::TestWithParam<std::tuple<Driver, ParamCase>> {};

TEST_P(ParamTest, BoundValueReadsBack) {
  const auto& [driver, c] = GetParam();
  SKIP_UNLESS_AVAILABLE(driver);
  TestDatabase db(driver);
  auto conn = db.Connect();
  Exec(*conn, std::string("CREATE TABLE t (v ") + (testenv::IsPostgres(driver) ? c.pg_type : c.sqlite_type) + ")");
  auto q = conn->CreateQuery();
  q->SetSQL("INSERT INTO t (v) VALUES (:v)");
  Param& p = q->AddParam("v", TParamType::ptInput, c.param_type);
  p.value = ReadParamValue(c.param_type, c.value, false);
  // The insert affects one row.
  EXPECT_EQ(q->ExecSQL(), 1);
  // Close comes before changing the SQL, and ClearParams leaves the SELECT with no parameters.
  q->Close();
  q->SetSQL("SELECT v FROM t");
  q->ClearParams();
  q->Open();
  EXPECT_EQ(WalkAll(*q), c.expected);
}

INSTANTIATE_TEST_SUITE_P(All, ParamTest, ::testing::Combine(::testing::ValuesIn(kDrivers), ::testing::ValuesIn(kParamCases)),
                         [](const auto& info) {
                           return std::string(testenv::DriverName(std::get<0>(info.param))) + "_" +
                                  std::get<1>(info.param).name;
                         });
INSTANTIATE_TEST_SUITE_P(Odbc, ParamTest, ::testing::Combine(::testing::ValuesIn(kOdbcDrivers), ::testing::ValuesIn(kParamCases)),
                         [](const auto& info) {
                           return std::string(testenv::DriverName(std::get<0>(info.param))) + "_" +
                                  std::get<1>(info.param).name;
                         });

TEST_P(DriverTest, MarkersMatchNamesLooselyAndSkipLiterals) {
  auto q = conn_->CreateQuery();
  // The quoted ":p" is text; the name matches regardless of case and of a leading ':';
  // a repeated marker takes the same value; a marker without a parameter is NULL.
  q->SetSQL("SELECT ':p' AS lit, CAST(:P AS INTEGER) + 1 AS n, CAST(:p AS INTEGER) * 2 AS m, :missing AS x");
  Param& p = q->AddParam(":p", TParamType::ptInput, TFieldType::ftInteger);
  p.value = ReadParamValue(TFieldType::ftInteger, "41", false);
  // A parameter that no marker in the SQL uses is accepted and ignored.
  q->AddParam("unused", TParamType::ptInput, TFieldType::ftString).value =
      ReadParamValue(TFieldType::ftString, "ignored", false);
  q->Open();
  // 41 + 1 = 42 and 41 * 2 = 82, and the quoted ":p" comes back as written.
  EXPECT_EQ(WalkAll(*q), ":p|42|82|<null>");
}

TEST_P(DriverTest, ReopeningWithNewParamsUsesTheNewValues) {
  Exec(*conn_, "CREATE TABLE t (a INTEGER)");
  Exec(*conn_, "INSERT INTO t (a) VALUES (1), (2), (3)");
  auto q = conn_->CreateQuery();
  // Two rounds on one query object: lo = 1 returns all three rows, and lo = 3 only the last.
  for (const char* limit : {"1", "3"}) {
    q->Close();
    q->SetSQL("SELECT a FROM t WHERE a >= :lo ORDER BY a");
    q->ClearParams();
    q->AddParam("lo", TParamType::ptInput, TFieldType::ftInteger).value =
        ReadParamValue(TFieldType::ftInteger, limit, false);
    q->Open();
    EXPECT_EQ(WalkAll(*q), std::string(limit) == "1" ? "1\n2\n3" : "3");
  }
}

// ---- Rows affected ----------------------------------------------------------------------

TEST_P(DriverTest, RowsAffected) {
  // DDL and SELECT report 0. The first UPDATE touches rows 2 and 3, making them 12 and 13; the
  // second finds no value over 100.
  EXPECT_EQ(Exec(*conn_, "CREATE TABLE t (a INTEGER)"), 0);
  EXPECT_EQ(Exec(*conn_, "INSERT INTO t (a) VALUES (1), (2), (3)"), 3);
  EXPECT_EQ(Exec(*conn_, "UPDATE t SET a = a + 10 WHERE a >= 2"), 2);
  EXPECT_EQ(Exec(*conn_, "UPDATE t SET a = 0 WHERE a > 100"), 0);
  EXPECT_EQ(Exec(*conn_, "SELECT a FROM t"), 0);  // a query changes nothing
  EXPECT_EQ(Exec(*conn_, "DELETE FROM t"), 3);
}

// ---- Transactions -----------------------------------------------------------------------

TEST_P(DriverTest, TransactionCommitAndRollback) {
  Exec(*conn_, "CREATE TABLE t (a INTEGER)");
  EXPECT_FALSE(conn_->InTransaction());
  conn_->StartTransaction();
  EXPECT_TRUE(conn_->InTransaction());
  Exec(*conn_, "INSERT INTO t (a) VALUES (1)");
  // The rollback drops row 1, so only row 2 is committed.
  conn_->Rollback();
  EXPECT_FALSE(conn_->InTransaction());
  conn_->StartTransaction();
  Exec(*conn_, "INSERT INTO t (a) VALUES (2)");
  conn_->Commit();
  EXPECT_FALSE(conn_->InTransaction());
  // A second connection sees only the committed row.
  auto other = db_->Connect();
  auto q = other->CreateQuery();
  q->SetSQL("SELECT a FROM t");
  q->Open();
  EXPECT_EQ(WalkAll(*q), "2");
}

TEST_P(DriverTest, TransactionControlOutOfOrderIsAnError) {
  EXPECT_THROW(conn_->Commit(), EDatabaseError);
  EXPECT_THROW(conn_->Rollback(), EDatabaseError);
  conn_->StartTransaction();
  // A second start fails and leaves the first transaction open; the rollback below ends it.
  EXPECT_THROW(conn_->StartTransaction(), EDatabaseError);
  EXPECT_TRUE(conn_->InTransaction());
  conn_->Rollback();
}

TEST_P(DriverTest, CloseRollsBackAnOpenTransaction) {
  Exec(*conn_, "CREATE TABLE t (a INTEGER)");
  conn_->StartTransaction();
  Exec(*conn_, "INSERT INTO t (a) VALUES (1)");
  // Closing the connection ends the transaction without committing, so after reopening the count
  // is 0.
  conn_->Close();
  EXPECT_FALSE(conn_->InTransaction());
  conn_->Open();
  auto q = conn_->CreateQuery();
  q->SetSQL("SELECT COUNT(*) FROM t");
  q->Open();
  EXPECT_EQ(WalkAll(*q), "0");
}

// ---- Errors ---------------------------------------------------------------------------

struct ErrorCase {
  const char* name;
  const char* sql;
  int sqlite_code;
  const char* pg_sqlstate;
};

// Native SQLite expects sqlite_code. Every other driver expects the code SqlStateCode gives for
// pg_sqlstate, or kErrEmptyStatement when that is null. The Empty case is whitespace only.
const ErrorCase kErrorCases[] = {
    {"Syntax", "SELEC 1", 1, "42601"},
    {"UnknownTable", "SELECT * FROM no_such_table", 1, "42P01"},
    {"UniqueViolation", "INSERT INTO u (k) VALUES (1)", 2067 /* SQLITE_CONSTRAINT_UNIQUE */, "23505"},
    {"TwoStatements", "SELECT 1; SELECT 2", kErrMultipleStatements, "42601"},
    {"Empty", "  ", kErrEmptyStatement, nullptr},
};

class ErrorTest : public ::testing::TestWithParam<std::tuple<Driver, ErrorCase>> {};

TEST_P(ErrorTest, CodeAndMessageAndConnectionStaysUsable) {
  const auto& [driver, c] = GetParam();
  SKIP_UNLESS_AVAILABLE(driver);
  if (testenv::IsOdbc(driver) && c.sqlite_code == kErrMultipleStatements) {
    GTEST_SKIP() << "whether several statements run is the vendor ODBC driver's rule";
  }
  TestDatabase db(driver);
  auto conn = db.Connect();
  // The one row in u makes the UniqueViolation case insert a duplicate.
  Exec(*conn, "CREATE TABLE u (k INTEGER UNIQUE)");
  Exec(*conn, "INSERT INTO u (k) VALUES (1)");
  // Each case fails twice on the same connection, once through ExecSQL and once through Open.
  for (bool open : {false, true}) {
    auto q = conn->CreateQuery();
    q->SetSQL(c.sql);
    try {
      // ExecSQL's row count is cast to void so that both branches of the conditional have the same
      // type.
      open ? q->Open() : static_cast<void>(q->ExecSQL());
      ADD_FAILURE() << "no error";
    } catch (const EDatabaseError& e) {
      const int expected = driver == Driver::kSqlite ? c.sqlite_code
                           : c.pg_sqlstate           ? SqlStateCode(c.pg_sqlstate)
                                                     : kErrEmptyStatement;
      // SQLite's ODBC driver reports its errors under general SQLSTATEs.
      if (driver != Driver::kOdbcSqlite || !c.pg_sqlstate) {
        EXPECT_EQ(e.FirstErrorCode(), expected) << e.what();
      }
      // On every driver the code must be more specific than kGeneralSqlError, and the message must
      // be one non-empty line.
      EXPECT_NE(e.FirstErrorCode(), kGeneralSqlError);
      EXPECT_FALSE(std::string(e.what()).empty());
      EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos);
    }
  }
  // After both failures the connection must still read the row inserted before them.
  auto check = conn->CreateQuery();
  check->SetSQL("SELECT k FROM u");
  check->Open();
  EXPECT_EQ(WalkAll(*check), "1");
}

INSTANTIATE_TEST_SUITE_P(All, ErrorTest, ::testing::Combine(::testing::ValuesIn(kDrivers), ::testing::ValuesIn(kErrorCases)),
                         [](const auto& info) {
                           return std::string(testenv::DriverName(std::get<0>(info.param))) + "_" +
                                  std::get<1>(info.param).name;
                         });
INSTANTIATE_TEST_SUITE_P(Odbc, ErrorTest, ::testing::Combine(::testing::ValuesIn(kOdbcDrivers), ::testing::ValuesIn(kErrorCases)),
                         [](const auto& info) {
                           return std::string(testenv::DriverName(std::get<0>(info.param))) + "_" +
                                  std::get<1>(info.param).name;
                         });

TEST_P(DriverTest, StatementOnClosedConnectionAsksForReconnect) {
  auto q = conn_->CreateQuery();
  q->SetSQL("SELECT 1");
  conn_->Close();
  EXPECT_FALSE(conn_->Connected());
  // A query made before Close fails with kGeneralSqlError, and the same query object works again
  // after the connection reopens.
  try {
    q->Open();
    ADD_FAILURE() << "no error";
  } catch (const EDatabaseError& e) {
    EXPECT_EQ(e.FirstErrorCode(), kGeneralSqlError);
  }
  conn_->Open();
  q->Open();
  EXPECT_EQ(WalkAll(*q), "1");
}

TEST_P(DriverTest, QueryOutlivingItsConnectionFailsCleanly) {
  auto q = conn_->CreateQuery();
  q->SetSQL("SELECT 1");
  q->Open();
  // Destroys the connection while the query holds an open result; the query then reports Eof, and
  // Open throws EDatabaseError.
  conn_.reset();
  EXPECT_TRUE(q->Eof());
  EXPECT_THROW(q->Open(), EDatabaseError);
}

TEST_P(DriverTest, PartialWalkThenOtherStatementsWork) {
  // A large result left half-read must not block the connection, in or out of a transaction.
  auto q = conn_->CreateQuery();
  // 300000 rows; SQLite counts them with a recursive CTE.
  q->SetSQL(IsPg() ? "SELECT g FROM generate_series(1, 300000) g"
                   : "WITH RECURSIVE c(g) AS (SELECT 1 UNION ALL SELECT g + 1 FROM c WHERE g < 300000) SELECT g FROM c");
  for (bool in_transaction : {false, true}) {
    if (in_transaction) conn_->StartTransaction();
    q->Open();
    for (int i = 0; i < 10; ++i) q->Next();
    // Open stands on row 1, so ten Next calls reach row 11.
    EXPECT_EQ(ValueText(*q, 0), "11");
    q->Close();
    auto other = conn_->CreateQuery();
    other->SetSQL("SELECT 7");
    other->Open();
    EXPECT_EQ(WalkAll(*other), "7");
    // Closing a half-read result must neither end nor start a transaction.
    EXPECT_EQ(conn_->InTransaction(), in_transaction);
    if (in_transaction) conn_->Commit();
  }
}

TEST_P(DriverTest, StoredProceduresOnlyWhereSupported) {
  auto sp = conn_->CreateStoredProc();
  sp->SetProcName("no_such_routine");
  // Only native SQLite refuses stored procedures. The ODBC drivers, SQLite's included, take this
  // branch: an unknown routine lists no parameters, and running it throws.
  if (GetParam() != Driver::kSqlite) {
    EXPECT_TRUE(conn_->ListProcParams("no_such_routine").empty());
    EXPECT_THROW(sp->ExecProc(), EDatabaseError);
  } else {
    try {
      conn_->ListProcParams("anything");
      ADD_FAILURE() << "no error";
    } catch (const EDatabaseError& e) {
      // The error is kErrNotSupported, with a message that names the driver.
      EXPECT_EQ(e.FirstErrorCode(), kErrNotSupported);
      EXPECT_NE(std::string(e.what()).find("SQLITE"), std::string::npos);
    }
    EXPECT_THROW(sp->Open(), EDatabaseError);
  }
}

TEST_P(DriverTest, ConnectionsWorkConcurrentlyFromTheirOwnThreads) {
  Exec(*conn_, "CREATE TABLE t (worker INTEGER, n INTEGER)");
  constexpr int kWorkers = 4, kRows = 25;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWorkers; ++w) {
    threads.emplace_back([&, w] {
      // An exception escaping a std::thread would call std::terminate, so the catch below turns it
      // into a counted failure.
      try {
        auto conn = db_->Connect();
        auto q = conn->CreateQuery();
        for (int n = 0; n < kRows; ++n) {
          q->SetSQL("INSERT INTO t (worker, n) VALUES (:w, :n)");
          q->ClearParams();
          Param& pw = q->AddParam("w", TParamType::ptInput, TFieldType::ftInteger);
          Param& pn = q->AddParam("n", TParamType::ptInput, TFieldType::ftInteger);
          pw.value = ReadParamValue(TFieldType::ftInteger, std::to_string(w), false);
          pn.value = ReadParamValue(TFieldType::ftInteger, std::to_string(n), false);
          // A row count other than 1 also counts as a failure.
          if (q->ExecSQL() != 1) ++failures;
        }
      } catch (const Exception&) {
        ++failures;  // no exception leaves its thread
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto q = conn_->CreateQuery();
  q->SetSQL("SELECT COUNT(*), COUNT(DISTINCT worker) FROM t");
  q->Open();
  // 4 × 25 = 100 rows, from 4 distinct workers.
  EXPECT_EQ(WalkAll(*q), std::to_string(kWorkers * kRows) + "|" + std::to_string(kWorkers));
}

INSTANTIATE_TEST_SUITE_P(All, DriverTest, ::testing::ValuesIn(kDrivers), DriverParamName);
// This instantiation includes MariaDB, which the case tables leave out.
INSTANTIATE_TEST_SUITE_P(Odbc, DriverTest, ::testing::ValuesIn(kOdbcAllDrivers), DriverParamName);

TEST(SqliteTest, WalJournalLetsWritersPassAHalfReadResult) {
  // The extra settings text switches the journal mode to WAL.
  TestDatabase db(Driver::kSqlite, "JournalMode=WAL\n");
  auto reader = db.Connect();
  Exec(*reader, "CREATE TABLE t (a INTEGER)");
  Exec(*reader, "INSERT INTO t (a) VALUES (1), (2), (3)");
  auto q = reader->CreateQuery();
  q->SetSQL("SELECT a FROM t");
  q->Open();  // stays on its first row, as after a partial request
  auto writer = db.Connect();
  // The writer's insert must succeed while the reader's statement is still open.
  EXPECT_EQ(Exec(*writer, "INSERT INTO t (a) VALUES (4)"), 1);
}

TEST(SqliteTest, DatabaseFileReplacedUnderTheConnectionAsksForReconnect) {
  TestDatabase db(Driver::kSqlite);
  auto conn = db.Connect();
  Exec(*conn, "CREATE TABLE t (a INTEGER)");
  const auto file = db.Folder() / "test.db";
  // The connection's file is moved aside and a copy takes its name, so the connection now holds a
  // file that is no longer test.db.
  std::filesystem::rename(file, db.Folder() / "moved.db");
  std::filesystem::copy_file(db.Folder() / "moved.db", file);
  try {
    Exec(*conn, "INSERT INTO t (a) VALUES (1)");
    FAIL() << "wrote to a file that is no longer the database";
  } catch (const EDatabaseError& e) {
    // The failed write reports kGeneralSqlError; after Close and Open, the connection uses the new
    // file and the insert succeeds.
    EXPECT_EQ(e.FirstErrorCode(), kGeneralSqlError) << e.what();
  }
  conn->Close();
  conn->Open();
  EXPECT_EQ(Exec(*conn, "INSERT INTO t (a) VALUES (1)"), 1);
}

TEST(SqliteTest, UnreadableDateTextIsAConversionError) {
  TestDatabase db(Driver::kSqlite);
  auto conn = db.Connect();
  Exec(*conn, "CREATE TABLE t (d DATE)");
  // February 30 does not exist; 2460369.5 is a number, which the test expects to read as a Julian
  // day.
  Exec(*conn, "INSERT INTO t (d) VALUES ('2024-02-30'), (2460369.5)");
  auto q = conn->CreateQuery();
  q->SetSQL("SELECT d FROM t ORDER BY rowid");
  q->Open();
  std::string text;
  // The failed read leaves text empty, since the check below expects only the second row's date.
  EXPECT_THROW(q->AppendValueText(0, text), EConvertError);
  q->Next();
  q->AppendValueText(0, text);  // Julian day numbers are dates too
  EXPECT_EQ(text, "20240229000000000");
}

}  // namespace
}  // namespace telvo::server::db
