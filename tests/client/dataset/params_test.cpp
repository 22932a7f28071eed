// Statements with parameters without a server: ParseSQL's markers and rewritten text, the
// parameter list kept across SQL changes, the parameter block by dialect (directions, name
// prefixes, type codes, value texts, counts), and what a query sends to a scripted server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/connection/telvo_nector.h"
#include "client/dataset/param_block.h"
#include "client/dataset/telvo_query.h"
#include "protocol/errors.h"
#include "tests/client/common/fake_server.h"

namespace telvo::client {
namespace {
using namespace telvo::protocol;
using test::FakeConnection;
using test::FakeServer;

// ---- ParseSQL -------------------------------------------------------------------------

struct ParseCase {
  const char* sql;
  const char* text;
  std::vector<std::string> names;
};

// Expected behaviour, taken case by case: markers become "@name" in the text. Quoted strings,
// back-quoted names and comments keep their colons. "::" becomes a single ":". A lone ":" or ": x"
// is no marker. A name stops at '.' or '$'. Repeated names stay in the list with their own case.
const ParseCase kParseCases[] = {
    {"select * from t where a = :a and b = ':b'", "select * from t where a = @a and b = ':b'", {"a"}},
    {"select a::int from t", "select a:int from t", {}},
    {"select * from t where x = :\"two words\"", "select * from t where x = @two words", {"two words"}},
    {"select * from t where a = :last", "select * from t where a = @last", {"last"}},
    {"update t set a=:a+1", "update t set a=@a+1", {"a"}},
    {"insert into t values(:a,:b);", "insert into t values(@a,@b);", {"a", "b"}},
    {"select :a, :A, :a from t", "select @a, @A, @a from t", {"a", "A", "a"}},
    {"where a=:x\r\nand b=:y\n", "where a=@x\r\nand b=@y\n", {"x", "y"}},
    {"select \"it's\", :a", "select \"it's\", @a", {"a"}},
    {"select `:a`, :b", "select `:a`, @b", {"b"}},
    {"select 'it''s :no', :yes", "select 'it''s :no', @yes", {"yes"}},
    {"select 1 -- it's\n, :a", "select 1 -- it's\n, @a", {"a"}},
    {"select /* don't :c */ :a", "select /* don't :c */ @a", {"a"}},
    {"select a[1:2], : x, :", "select a[1:2], : x, :", {}},
    {"select :a.b, :c$d", "select @a.b, @c$d", {"a", "c"}},
    {"select :\xc3\xa9t\xc3\xa9 from t", "select @\xc3\xa9t\xc3\xa9 from t", {"\xc3\xa9t\xc3\xa9"}},
    {"select ':a", "select ':a", {}},
};

class ParseSQLTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseSQLTest, ListsMarkersAndRewritesThem) {
  const ParseCase& c = GetParam();
  TParams params;
  // The stale entry is absent from every expected name list, so ParseSQL must replace the list,
  // not extend it.
  params.CreateParam(TFieldType::ftString, "stale", TParamType::ptInput);
  EXPECT_EQ(TTelvo::ParseSQL(c.sql, &params), c.text);
  std::vector<std::string> names;
  names.reserve(static_cast<std::size_t>(params.Count()));
  for (int i = 0; i < params.Count(); ++i) names.push_back(params.Items(i).Name());
  EXPECT_EQ(names, c.names);
  // With no list, ParseSQL only rewrites the text, and the text must match the one produced with a
  // list.
  EXPECT_EQ(TTelvo::ParseSQL(c.sql, nullptr), c.text);
}

INSTANTIATE_TEST_SUITE_P(Cases, ParseSQLTest, ::testing::ValuesIn(kParseCases));

TEST(QueryParamsTest, SqlChangeRebuildsParamsKeepingValues) {
  TTelvoQuery q;
  q.SQL().Add("select * from t where a = :a and b = :b");
  ASSERT_EQ(q.Params().Count(), 2);
  q.ParamByName("a").SetAsInteger(5);
  // "b" was set through "B", so ParamByName finds names regardless of case.
  q.ParamByName("B").SetAsString("x");
  // The new SQL rebuilds the list: b keeps "x", c is new and null, and a is gone, so asking for it
  // throws EDatabaseError.
  q.SetSQLText("select * from t where b = :b and c = :c");
  ASSERT_EQ(q.Params().Count(), 2);
  EXPECT_EQ(q.ParamByName("b").AsString(), "x");
  EXPECT_TRUE(q.ParamByName("c").IsNull());
  EXPECT_THROW(q.ParamByName("a"), EDatabaseError);
  EXPECT_EQ(q.GetParamsCount(), 2);
}

TEST(QueryParamsTest, WithoutParamCheckParamsStay) {
  TTelvoQuery q;
  q.SQL().Add("select :a");
  // With ParamCheck off, an SQL change leaves the old list untouched, so only "a" remains.
  q.SetParamCheck(false);
  q.SetSQLText("select :b, :c");
  ASSERT_EQ(q.Params().Count(), 1);
  EXPECT_EQ(q.Params().Items(0).Name(), "a");
}

TEST(QueryParamsTest, SetParamsListCopiesValuesOnly) {
  TTelvoQuery q;
  q.SQL().Add("select :a, :b");
  TParams other;
  other.CreateParam(TFieldType::ftInteger, "b", TParamType::ptInput).SetAsInteger(9);
  other.CreateParam(TFieldType::ftInteger, "z", TParamType::ptInput).SetAsInteger(1);
  // Values are copied by name into the query's own parameters only: b gets 9, z is not added, and
  // a stays null.
  q.SetParamsList(other);
  ASSERT_EQ(q.Params().Count(), 2);
  EXPECT_EQ(q.ParamByName("b").AsInteger(), 9);
  EXPECT_TRUE(q.ParamByName("a").IsNull());
}

// ---- Parameter block by dialect --------------------------------------------------------

struct DialectCase {
  TServerType server;
  TDatabaseType database;
  bool procedure;
  // Entries in the block. A result parameter counts only for Oracle toward svUNIX or svWAS and for
  // PostgreSQL toward svUNIX; in every other case below the count is 3.
  int count;
  // Each entry is five ';'-terminated fields: direction, name, type code, a number equal to the
  // value's length ("abc" 3, "7" 1, "1.5" 3, null 0), then the value. The type codes toward svWAS
  // differ from the other two server types.
  const char* block;
};

// Parameters: NAME input string "abc", N output integer 7, IO in/out float 1.5, RES result
// integer (null).
const DialectCase kDialectCases[] = {
    {svUNIX, dtOracle, false, 4, "I;:NAME;0;3;abc;O;:N;8;1;7;U;:IO;10;3;1.5;O;:RES;8;0;;"},
    {svUNIX, dtOracle, true, 4, "I;:NAME;0;3;abc;O;:N;8;1;7;U;:IO;10;3;1.5;O;:RES;8;0;;"},
    {svUNIX, dtSybase, false, 3, "I;@NAME;0;3;abc;O;@N;8;1;7;U;@IO;10;3;1.5;"},
    {svUNIX, dtSybase, true, 3, "I;NAME;0;3;abc;O;N;8;1;7;U;IO;10;3;1.5;"},
    {svUNIX, dtPostgreSQL, false, 4, "I;:NAME;0;3;abc;O;:N;8;1;7;U;:IO;10;3;1.5;O;:RES;8;0;;"},
    {svUNIX, dtSQLite, false, 3, "I;:NAME;0;3;abc;O;:N;8;1;7;U;:IO;10;3;1.5;"},
    {svNTServer, dtOracle, false, 3, "I;NAME;0;3;abc;O;N;8;1;7;U;IO;10;3;1.5;"},
    {svNTServer, dtSybase, true, 3, "I;NAME;0;3;abc;O;N;8;1;7;U;IO;10;3;1.5;"},
    {svNTServer, dtSQLite, false, 3, "I;NAME;0;3;abc;O;N;8;1;7;U;IO;10;3;1.5;"},
    {svNTServer, dtPostgreSQL, true, 3, "I;NAME;0;3;abc;O;N;8;1;7;U;IO;10;3;1.5;"},
    {svWAS, dtOracle, false, 4, "I;NAME;1;3;abc;O;N;4;1;7;U;IO;6;3;1.5;R;RES;4;0;;"},
    {svWAS, dtOracle, true, 4, "I;NAME;1;3;abc;O;N;4;1;7;U;IO;6;3;1.5;R;RES;4;0;;"},
    {svWAS, dtSybase, false, 3, "I;NAME;1;3;abc;O;N;4;1;7;U;IO;6;3;1.5;"},
};

class ParamBlockDialectTest : public ::testing::TestWithParam<DialectCase> {};

// Four parameters, one per direction. The count and the number of built entries must agree with
// the written block.
TEST_P(ParamBlockDialectTest, EntriesAndCount) {
  const DialectCase& c = GetParam();
  TParams params;
  params.CreateParam(TFieldType::ftString, "NAME", TParamType::ptInput).SetAsString("abc");
  params.CreateParam(TFieldType::ftInteger, "N", TParamType::ptOutput).SetAsInteger(7);
  params.CreateParam(TFieldType::ftFloat, "IO", TParamType::ptInputOutput).SetAsFloat(1.5);
  params.CreateParam(TFieldType::ftInteger, "RES", TParamType::ptResult);
  const TParamDialect d{c.server, c.database, c.procedure};
  EXPECT_EQ(CountParams(params, d), c.count);
  const auto entries = BuildParamBlock(params, d);
  EXPECT_EQ(static_cast<int>(entries.size()), c.count);
  EXPECT_EQ(WriteParamBlock(entries), c.block);
}

INSTANTIATE_TEST_SUITE_P(Cases, ParamBlockDialectTest, ::testing::ValuesIn(kDialectCases));

// Entries of a TTelvo follow its connection and statement kind.
class ProcKindDataset : public TTelvoQuery {
 public:
  using TTelvo::SetSQLKind;
};

// Trace: svUNIX with Sybase as a procedure gives the bare name "P" and drops R (count 1). As plain
// exec it gives "@P". Oracle as an open procedure gives ":P" plus ":R" (count 2). svNTServer gives
// the bare name and drops R again.
TEST(ParamBlockDatasetTest, ProcedureKindsUseBareNamesExceptOracleOnUnix) {
  TTelvoNECTOR db;
  ProcKindDataset ds;
  ds.SetDatabase(&db);
  ds.Params().CreateParam(TFieldType::ftInteger, "P", TParamType::ptInput).SetAsInteger(1);
  ds.Params().CreateParam(TFieldType::ftInteger, "R", TParamType::ptResult);
  db.SetServerType(svUNIX);
  db.SetDatabaseType(dtSybase);
  ds.SetSQLKind(skExecProc);
  EXPECT_EQ(WriteParamBlock(ds.ParamEntries()), "I;P;8;1;1;");
  EXPECT_EQ(ds.GetParamsCount(), 1);
  ds.SetSQLKind(skExec);
  EXPECT_EQ(WriteParamBlock(ds.ParamEntries()), "I;@P;8;1;1;");
  db.SetDatabaseType(dtOracle);
  ds.SetSQLKind(skOpenProc);
  EXPECT_EQ(WriteParamBlock(ds.ParamEntries()), "I;:P;8;1;1;O;:R;8;0;;");
  EXPECT_EQ(ds.GetParamsCount(), 2);
  db.SetServerType(svNTServer);
  EXPECT_EQ(WriteParamBlock(ds.ParamEntries()), "I;P;8;1;1;");
  EXPECT_EQ(ds.GetParamsCount(), 1);
}

// ---- Value texts and type codes --------------------------------------------------------

struct ValueCase {
  const char* what;
  TParam param;
  int code;       // toward svNTServer
  int jdbc;       // toward svWAS
  const char* text;
};

// Builds an input parameter named P whose value is set directly, so the value may disagree with
// the type, such as text in an integer parameter.
TParam Make(TFieldType type, TVariant value) {
  TParam p("P", type, TParamType::ptInput);
  p.SetValue(std::move(value));
  return p;
}

// 2024-02-29 13:14:15 as a TDateTime.
const TDateTime kLeapDay = 45351.0;
const TDateTime kAfternoon = (13 * 3600 + 14 * 60 + 15) / 86400.0;

// From the cases: a float keeps every digit yet 2.5 has no trailing zeros, a date becomes
// yyyymmdd, a time hhmmss, a date-time yyyymmddhhmmss plus three more digits, and a boolean "T" or
// "F". A null input switches to the integer codes.
const ValueCase kValueCases[] = {
    {"string", Make(TFieldType::ftString, std::string("a;b")), 0, 1, "a;b"},
    {"smallint", Make(TFieldType::ftSmallint, int64_t{-3}), 8, 4, "-3"},
    {"integer max", Make(TFieldType::ftInteger, int64_t{INT64_MAX}), 8, 4, "9223372036854775807"},
    {"integer min", Make(TFieldType::ftInteger, int64_t{INT64_MIN}), 8, 4, "-9223372036854775808"},
    {"integer text", Make(TFieldType::ftInteger, std::string("9007199254740993")), 8, 4, "9007199254740993"},
    {"word", Make(TFieldType::ftWord, int64_t{65535}), 8, 4, "65535"},
    {"boolean", Make(TFieldType::ftBoolean, true), 11, -7, "T"},
    {"boolean false", Make(TFieldType::ftBoolean, false), 11, -7, "F"},
    {"float", Make(TFieldType::ftFloat, 0.1 + 0.2), 10, 6, "0.30000000000000004"},
    {"float exact", Make(TFieldType::ftFloat, 2.5), 10, 6, "2.5"},
    {"currency", Make(TFieldType::ftCurrency, 10.25), 14, 0, "10.25"},
    {"date", Make(TFieldType::ftDate, kLeapDay), 12, 91, "20240229"},
    {"time", Make(TFieldType::ftTime, kAfternoon), 12, 92, "131415"},
    {"datetime", Make(TFieldType::ftDateTime, kLeapDay + kAfternoon), 12, 91, "20240229131415000"},
    {"bytes", Make(TFieldType::ftBytes, std::string("\x01\x02", 2)), 1, -2, "\x01\x02"},
    {"blob", Make(TFieldType::ftBlob, std::string("\0\xff", 2)), 5, -4, ""},
    {"graphic", Make(TFieldType::ftGraphic, std::string("g")), 5, -4, "g"},
    {"memo", Make(TFieldType::ftMemo, std::string("line\r\nnext")), 4, -1, "line\r\nnext"},
    {"fmtmemo", Make(TFieldType::ftFmtMemo, std::string("m")), 4, -1, "m"},
    {"unknown", Make(TFieldType::ftUnknown, std::string("u")), 25, 0, "u"},
    {"autoinc", Make(TFieldType::ftAutoInc, int64_t{12}), 25, 0, "12"},
    // A NULL input of a type whose empty text is a value travels with the integer code.
    {"null string", Make(TFieldType::ftString, std::monostate{}), 8, 4, ""},
    {"null blob", Make(TFieldType::ftBlob, std::monostate{}), 8, 4, ""},
    {"null boolean", Make(TFieldType::ftBoolean, std::monostate{}), 8, 4, ""},
    {"null date", Make(TFieldType::ftDate, std::monostate{}), 8, 4, ""},
    {"null float", Make(TFieldType::ftFloat, std::monostate{}), 8, 4, ""},
};

class ParamValueTest : public ::testing::TestWithParam<ValueCase> {};

TEST_P(ParamValueTest, TextAndCodes) {
  const ValueCase& c = GetParam();
  const ParamEntry nt = MakeParamEntry(c.param, {svNTServer, dtSQLite, false});
  const ParamEntry was = MakeParamEntry(c.param, {svWAS, dtOracle, false});
  std::string expected = c.text;
  // The blob's expected bytes start with a NUL, which a const char* cannot carry, so they are put
  // in here.
  if (std::string_view(c.what) == "blob") expected = std::string("\0\xff", 2);
  EXPECT_EQ(nt.value, expected) << c.what;
  EXPECT_EQ(nt.type, c.code) << c.what;
  EXPECT_EQ(was.type, c.jdbc) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Cases, ParamValueTest, ::testing::ValuesIn(kValueCases));

// Unlike the null inputs above, a null output keeps its own type code, 0, instead of taking the
// integer code 8.
TEST(ParamValueTest, NullOutputKeepsItsType) {
  const TParam p("P", TFieldType::ftString, TParamType::ptOutput);
  const ParamEntry e = MakeParamEntry(p, {svNTServer, dtSQLite, false});
  EXPECT_EQ(e.type, 0);
  EXPECT_EQ(e.value, "");
}

TEST(ParamValueTest, TextThatIsNoIntegerIsAConversionError) {
  const TParam p = Make(TFieldType::ftInteger, std::string("abc"));
  // An integer parameter whose text is not a number fails when its value text is made, not later
  // when it is sent.
  EXPECT_THROW(ParamValueText(p), EConvertError);
}

// ---- What a query sends ----------------------------------------------------------------

FakeServer::Handler ExecOnly() {
  // Answers each request until the connection ends: a close reply to cmClose and status 1 to
  // anything else.
  return [](FakeConnection& conn) {
    ParsedRequest r;
    while (conn.ReadRequest(r)) {
      if (r.head.command == TCommand::cmClose) conn.Reply().CloseReply();
      else conn.Reply().Status(1);
    }
  };
}

struct SentCase {
  TServerType server;
  TDatabaseType database;
  const char* request;  // head and block as the server receives them
};

// The SQL text arrives as written, with the line ending CRLF. Only svUNIX with Sybase rewrites
// ":v" to "@v", and '::x' inside quotes is never touched. The block's name prefix follows the
// dialect rules of the block tests above.
const SentCase kSentCases[] = {
    {svNTServer, dtSQLite, "EXEC;;;1;\nupdate t set a=:v where b='::x'\r\n|I;v;0;1;x;"},
    {svNTServer, dtPostgreSQL, "EXEC;;;1;\nupdate t set a=:v where b='::x'\r\n|I;v;0;1;x;"},
    {svUNIX, dtOracle, "EXEC;;;1;\nupdate t set a=:v where b='::x'\r\n|I;:v;0;1;x;"},
    {svUNIX, dtSybase, "EXEC;;;1;\nupdate t set a=@v where b='::x'\r\n|I;@v;0;1;x;"},
};

class QuerySendsTest : public ::testing::TestWithParam<SentCase> {};

TEST_P(QuerySendsTest, HeadTextAndBlock) {
  const SentCase& c = GetParam();
  FakeServer server(ExecOnly());
  TTelvoNECTOR db;
  db.SetAddress("127.0.0.1");
  db.SetPort(server.Port());
  db.SetServerType(c.server);
  db.SetDatabaseType(c.database);
  db.SetDatabase("DEMO");
  TTelvoQuery q;
  q.SetDatabase(&db);
  q.SQL().Add("update t set a=:v where b='::x'");
  q.ParamByName("v").SetAsString("x");
  q.ExecSQL();
  // Waits until one connection has finished, so Requests holds everything the query sent.
  server.WaitFinished(1);
  std::string sent;
  for (const auto& r : server.Requests()) {
    if (r.rfind("CONNECT", 0) == 0 || r.rfind("CLOSE", 0) == 0) continue;
    // Joining the remaining requests with "|" shows the head with the text and the parameter block
    // as two separate requests.
    sent += sent.empty() ? r : "|" + r;
  }
  EXPECT_EQ(sent, c.request);
}

INSTANTIATE_TEST_SUITE_P(Cases, QuerySendsTest, ::testing::ValuesIn(kSentCases));

TEST(QuerySendsTest, UnframeableValueFailsBeforeAnythingIsSent) {
  FakeServer server(ExecOnly());
  TTelvoNECTOR db;
  db.SetAddress("127.0.0.1");
  db.SetPort(server.Port());
  db.SetServerType(svNTServer);
  db.SetDatabase("DEMO");
  TTelvoQuery q;
  q.SetDatabase(&db);
  q.SQL().Add("insert into t values(:v)");
  // An 8000-byte blob must be refused with a message containing "too long".
  q.ParamByName("v").SetAsBlob(std::string(8000, 'x'));
  try {
    q.ExecSQL();
    FAIL() << "no error";
  } catch (const EXDataSetException& e) {
    EXPECT_NE(std::string(e.what()).find("too long"), std::string::npos) << e.what();
  }
  server.WaitFinished(1);
  // rfind with position 0 returns 0 only when r starts with "EXEC", so this checks that no EXEC
  // request reached the server.
  for (const auto& r : server.Requests()) EXPECT_EQ(r.rfind("EXEC", 0), std::string::npos) << r;
}

}  // namespace
}  // namespace telvo::client
