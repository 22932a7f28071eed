// PostgreSQL-only behaviour: functions and procedures as stored procedures, lost
// connections and the reconnect, errors in the middle of a walk, failed transactions.
#include <gtest/gtest.h>

#include <functional>

#include "server/engine/db/error_codes.h"
#include "tests/server/engine/db/db_test_env.h"
#include "tests/support/pg_server.h"
#include "tests/support/temp_dir.h"

namespace telvo::server::db {
namespace {

using testenv::CodeOf;
using testenv::Driver;
using testenv::Exec;
using testenv::TestDatabase;
using testenv::ValueText;
using testenv::WalkAll;

// Fixture on the shared PostgreSQL test server through the native driver. Unlike the MariaDB
// fixture it never skips.
class PgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = std::make_unique<TestDatabase>(Driver::kPostgres);
    conn_ = db_->Connect();
  }
  std::unique_ptr<TestDatabase> db_;
  std::unique_ptr<Connection> conn_;
};

// ---- Parameter discovery ----------------------------------------------------------------

std::string Describe(const std::vector<ProcParamDesc>& params) {
  // Each parameter is written as name:direction:type and joined by commas, for example
  // "a:1:Integer". The direction is cast to its integer, so the expected strings depend on
  // TParamType's numbering.
  std::string s;
  for (const auto& p : params) {
    if (!s.empty()) s += ",";
    s += p.name + ":" + std::to_string(static_cast<int>(p.direction)) + ":" + std::string(FieldTypeName(p.type));
  }
  return s;
}

struct DiscoveryCase {
  const char* name;
  const char* create;
  const char* routine;
  const char* expected;  // name:direction(0 unknown,1 in,2 out,3 inout,4 result):type
};

// A function's return value is listed first as Result with direction 4, while OUT parameters,
// TABLE and void functions add no Result. An unnamed argument is named $1. money shows as
// Currency, numeric as BCD, bytea as Blob and timestamp as DateTime. A mixed-case name finds the
// lowercase routine, a schema-qualified name resolves, and the Unknown case runs a harmless SELECT
// 1 and expects an empty list.
const DiscoveryCase kDiscoveryCases[] = {
    {"FunctionResult", "CREATE FUNCTION add_one(a integer) RETURNS integer AS 'SELECT a + 1' LANGUAGE sql",
     "add_one", "Result:4:Integer,a:1:Integer"},
    {"FunctionOutParams",
     "CREATE FUNCTION split_name(IN s text, OUT head varchar, OUT len integer) AS "
     "'SELECT split_part(s, '' '', 1), length(s)' LANGUAGE sql",
     "split_name", "s:1:String,head:2:String,len:2:Integer"},
    {"InOut", "CREATE FUNCTION twice(INOUT x integer) AS 'SELECT x * 2' LANGUAGE sql", "twice", "x:3:Integer"},
    {"ProcedureOut",
     "CREATE PROCEDURE bump(IN a integer, OUT b numeric) LANGUAGE plpgsql AS $$BEGIN b := a + 0.5; END$$",
     "bump", "a:1:Integer,b:2:BCD"},
    {"UnnamedArgAndMoney", "CREATE FUNCTION price(integer) RETURNS money AS 'SELECT $1::numeric::money' LANGUAGE sql",
     "price", "Result:4:Currency,$1:1:Integer"},
    {"TableFunctionHasNoResult",
     "CREATE FUNCTION squares(n integer) RETURNS TABLE(i integer, sq bigint) AS "
     "'SELECT g, g * g FROM generate_series(1, n) g' LANGUAGE sql",
     "squares", "n:1:Integer"},
    {"VoidFunction", "CREATE FUNCTION nothing(d date) RETURNS void AS '' LANGUAGE sql", "nothing", "d:1:Date"},
    {"NameFoldsToLowerCase", "CREATE FUNCTION lower_name() RETURNS boolean AS 'SELECT true' LANGUAGE sql",
     "Lower_Name", "Result:4:Boolean"},
    {"QualifiedName", "CREATE OR REPLACE FUNCTION public.qualified(t timestamp) RETURNS bytea AS 'SELECT ''\\x00''::bytea' LANGUAGE sql",
     "public.qualified", "Result:4:Blob,t:1:DateTime"},
    {"Unknown", "SELECT 1", "no_such_routine", ""},
};

class PgDiscoveryTest : public PgTest, public ::testing::WithParamInterface<DiscoveryCase> {};

TEST_P(PgDiscoveryTest, ListsParameters) {
  // Each case first creates its routine on the fixture's connection, then compares Describe's
  // text.
  Exec(*conn_, GetParam().create);
  EXPECT_EQ(Describe(conn_->ListProcParams(GetParam().routine)), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(All, PgDiscoveryTest, ::testing::ValuesIn(kDiscoveryCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Calls --------------------------------------------------------------------------------

// Discovers the routine into sp the way the request handler does, assigns inputs by name.
void Prepare(Connection& conn, StoredProc& sp, const std::string& routine,
             const std::vector<std::pair<std::string, std::string>>& inputs) {
  // Close and ClearParams come first so that a reused sp keeps no rows or parameters from an
  // earlier call.
  sp.Close();
  sp.ClearParams();
  sp.SetProcName(routine);
  // Every discovered parameter is added with an empty value, so an input that is never assigned
  // stays empty.
  for (const auto& d : conn.ListProcParams(routine)) sp.Params().push_back(Param{d.name, d.direction, d.type, {}});
  // Inputs are matched by exact, case-sensitive name against every parameter. An input whose name
  // was not discovered is ignored, and each value is read with the discovered type.
  for (const auto& [name, text] : inputs) {
    for (auto& p : sp.Params()) {
      if (p.name == name) p.value = ReadParamValue(p.type, text, true);
    }
  }
}

// Lists every output parameter as name=text joined by commas and skips inputs. The cases show that
// Result, OUT and INOUT all count as outputs.
std::string Outputs(StoredProc& sp) {
  std::string s;
  for (const auto& p : sp.Params()) {
    if (!IsOutputParam(p.direction)) continue;
    if (!s.empty()) s += ",";
    s += p.name + "=";
    sp.AppendParamText(p, s);
  }
  return s;
}

struct CallCase {
  const char* name;
  const char* create;
  const char* routine;
  std::vector<std::pair<std::string, std::string>> inputs;
  const char* outputs;
};

// "Ada Lovelace" has 12 characters and gives head "Ada". In ProcedureInOutAfterOut, o gets io's
// input "first" and io gets "second". A NULL integer result reads as 0. The date 20240229 plus
// 10:30 reads as 20240229103000000. -5 × 1000000000 gives -5000000000, beyond 32 bits. An input
// never assigned is passed as NULL, so "a IS NULL" returns T.
const CallCase kCallCases[] = {
    {"FunctionResult", "CREATE FUNCTION add_one(a integer) RETURNS integer AS 'SELECT a + 1' LANGUAGE sql", "add_one",
     {{"a", "41"}}, "Result=42"},
    {"FunctionOutParams",
     "CREATE FUNCTION split_name(IN s text, OUT head varchar, OUT len integer) AS "
     "'SELECT split_part(s, '' '', 1), length(s)' LANGUAGE sql",
     "split_name", {{"s", "Ada Lovelace"}}, "head=Ada,len=12"},
    {"InOut", "CREATE FUNCTION twice(INOUT x integer) AS 'SELECT x * 2' LANGUAGE sql", "twice", {{"x", "21"}}, "x=42"},
    {"ProcedureOut",
     "CREATE PROCEDURE bump(IN a integer, OUT b numeric) LANGUAGE plpgsql AS $$BEGIN b := a + 0.5; END$$", "bump",
     {{"a", "2"}}, "b=2.5"},
    {"ProcedureInOutAfterOut",
     "CREATE PROCEDURE swap(OUT o text, INOUT io text, IN i text) LANGUAGE plpgsql AS $$BEGIN o := io; io := i; END$$",
     "swap", {{"io", "first"}, {"i", "second"}}, "o=first,io=second"},
    {"NullOutputIsZero", "CREATE FUNCTION maybe(a integer) RETURNS integer AS 'SELECT NULL::integer' LANGUAGE sql",
     "maybe", {{"a", "1"}}, "Result=0"},
    {"MoneyAndDateTypes",
     "CREATE FUNCTION stamp(d date, OUT at timestamp, OUT cost money) AS "
     "'SELECT d + time ''10:30'', 12.5::money' LANGUAGE sql",
     "stamp", {{"d", "20240229"}}, "at=20240229103000000,cost=12.5"},
    {"UnnamedArgument", "CREATE FUNCTION neg(integer) RETURNS bigint AS 'SELECT -$1::bigint * 1000000000' LANGUAGE sql",
     "neg", {{"$1", "5"}}, "Result=-5000000000"},
    {"MissingInputIsNull", "CREATE FUNCTION isnull_of(a text) RETURNS boolean AS 'SELECT a IS NULL' LANGUAGE sql",
     "isnull_of", {}, "Result=T"},
};

class PgCallTest : public PgTest, public ::testing::WithParamInterface<CallCase> {};

TEST_P(PgCallTest, ExecProcSetsOutputs) {
  Exec(*conn_, GetParam().create);
  auto sp = conn_->CreateStoredProc();
  // Prepare discovers and assigns as the request handler does, so ExecProc runs with the
  // discovered parameter list.
  Prepare(*conn_, *sp, GetParam().routine, GetParam().inputs);
  sp->ExecProc();
  EXPECT_EQ(Outputs(*sp), GetParam().outputs);
}

INSTANTIATE_TEST_SUITE_P(All, PgCallTest, ::testing::ValuesIn(kCallCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Open on a set-returning function walks its rows like a query, giving 1|1, 2|4 and 3|9 for n = 3.
// The bigint column sq reports ftInteger.
TEST_F(PgTest, OpenWalksARoutinesResultSet) {
  Exec(*conn_,
       "CREATE FUNCTION squares(n integer) RETURNS TABLE(i integer, sq bigint) AS "
       "'SELECT g, g * g FROM generate_series(1, n) g' LANGUAGE sql");
  auto sp = conn_->CreateStoredProc();
  Prepare(*conn_, *sp, "squares", {{"n", "3"}});
  sp->Open();
  ASSERT_EQ(sp->FieldCount(), 2);
  EXPECT_EQ(sp->Field(1).name, "sq");
  EXPECT_EQ(sp->Field(1).type, TFieldType::ftInteger);
  EXPECT_EQ(WalkAll(*sp), "1|1\n2|4\n3|9");
}

// fill inserts one log row per value it returns, so a count of 5000 proves that ExecProc drove the
// function through all k values. Result still holds only the first value, 1.
TEST_F(PgTest, ExecProcRunsASetReturningRoutineToItsEnd) {
  Exec(*conn_, "CREATE TABLE log (n integer)");
  Exec(*conn_,
       "CREATE FUNCTION fill(k integer) RETURNS SETOF integer LANGUAGE plpgsql AS "
       "$$BEGIN FOR i IN 1..k LOOP INSERT INTO log VALUES (i); RETURN NEXT i; END LOOP; END$$");
  auto sp = conn_->CreateStoredProc();
  Prepare(*conn_, *sp, "fill", {{"k", "5000"}});
  sp->ExecProc();
  EXPECT_EQ(Outputs(*sp), "Result=1");
  auto q = conn_->CreateQuery();
  q->SetSQL("SELECT count(*) FROM log");
  q->Open();
  EXPECT_EQ(WalkAll(*q), "5000");
}

// Discovery reports one overload only. The two-argument one is reached by pushing b by hand, which
// shows that the call is resolved by the number of parameters passed, giving "two".
TEST_F(PgTest, OverloadChosenByParameterCount) {
  Exec(*conn_, "CREATE FUNCTION over(a integer) RETURNS text AS 'SELECT ''one''' LANGUAGE sql");
  Exec(*conn_, "CREATE FUNCTION over(a integer, b integer) RETURNS text AS 'SELECT ''two''' LANGUAGE sql");
  EXPECT_EQ(Describe(conn_->ListProcParams("over")), "Result:4:String,a:1:Integer");  // lowest oid
  auto sp = conn_->CreateStoredProc();
  Prepare(*conn_, *sp, "over", {{"a", "1"}});
  sp->Params().push_back(Param{"b", TParamType::ptInput, TFieldType::ftInteger, ReadParamValue(TFieldType::ftInteger, "2", true)});
  sp->ExecProc();
  EXPECT_EQ(Outputs(*sp), "Result=two");
}

// sp has no parameters and no discovery. ExecProc on an unknown name still fails with
// kErrUnknownProcedure.
TEST_F(PgTest, UnknownProcedureCallIsAnError) {
  auto sp = conn_->CreateStoredProc();
  sp->SetProcName("no_such_routine");
  EXPECT_EQ(CodeOf([&] { sp->ExecProc(); }), kErrUnknownProcedure);
}

// ---- Connections and errors ---------------------------------------------------------------

TEST(PgReconnectTest, ServerRestartFailsWithGeneralSqlErrorThenReconnectWorks) {
  test::PgServer server;  // its own server: restarting the shared one would disturb others
  test::TempDir dir;
  // The alias points at this private server's port and database. The role and password are passed
  // to CreateConnection separately.
  test::WriteFile(dir / "Aliases.ini", "[PG]\nDriver=POSTGRESQL\nHost=127.0.0.1\nPort=" +
                                           std::to_string(server.Port()) + "\nDatabase=" +
                                           server.Credentials().database + "\n");
  auto conn = CreateConnection(AliasConfig::Load(dir / "Aliases.ini"), "PG", server.Credentials().role,
                               server.Credentials().password);
  conn->Open();
  auto q = conn->CreateQuery();
  q->SetSQL("SELECT 1");
  q->Open();
  server.Restart();
  try {
    q->Open();
    // FAIL returns from the test, so the checks below run only when Open threw.
    FAIL() << "the statement survived the restart";
  } catch (const EDatabaseError& e) {
    EXPECT_EQ(e.FirstErrorCode(), kGeneralSqlError) << e.what();
  }
  EXPECT_FALSE(conn->InTransaction());  // so the caller may retry
  // Close then Open reconnect to the restarted server, and q, created before the restart, opens
  // again on the new session.
  conn->Close();
  conn->Open();
  q->Open();
  EXPECT_EQ(WalkAll(*q), "1");
}

TEST_F(PgTest, LostConnectionInsideTransactionStillReportsTheTransaction) {
  conn_->StartTransaction();
  // Ends every session of the test user on the server, which includes conn_'s session while its
  // transaction is open.
  test::PgServer::Shared().ExecAsSuperuser(
      "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename = '" + db_->User() + "'");
  auto q = conn_->CreateQuery();
  q->SetSQL("SELECT 1");
  EXPECT_EQ(CodeOf([&] { q->Open(); }), kGeneralSqlError);
  EXPECT_TRUE(conn_->InTransaction());  // no silent retry outside the lost transaction
  // A second Open fails the same way while the transaction is still open, so the driver does not
  // reconnect on its own.
  EXPECT_EQ(CodeOf([&] { q->Open(); }), kGeneralSqlError);
  // Ending the client's transaction frees the slot: the next failure may reconnect.
  conn_->Rollback();
  EXPECT_FALSE(conn_->InTransaction());
  // Even after the rollback this Open reports the lost connection. The test then reconnects
  // explicitly with Close and Open before expecting rows.
  EXPECT_EQ(CodeOf([&] { q->Open(); }), kGeneralSqlError);
  conn_->Close();
  conn_->Open();
  q->Open();
  EXPECT_EQ(WalkAll(*q), "1");
}

TEST_F(PgTest, CommitAfterTheConnectionWasLostFails) {
  conn_->StartTransaction();
  test::PgServer::Shared().ExecAsSuperuser(
      "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename = '" + db_->User() + "'");
  // Any nonzero code is accepted for the first statement after the loss. Commit must then report
  // kGeneralSqlError, not success, and the transaction flag is cleared anyway.
  EXPECT_NE(CodeOf([&] { Exec(*conn_, "SELECT 1"); }), 0);
  EXPECT_EQ(CodeOf([&] { conn_->Commit(); }), kGeneralSqlError);
  EXPECT_FALSE(conn_->InTransaction());
}

TEST_F(PgTest, WrongPasswordIsALoginError) {
  // Same alias and user as the fixture's, with a wrong password. A refused login maps to
  // kErrCannotConnect.
  auto conn = CreateConnection(db_->Config(), db_->Alias(), db_->User(), "wrong");
  const int code = CodeOf([&] { conn->Open(); });
  EXPECT_EQ(code, kErrCannotConnect);
  EXPECT_FALSE(conn->Connected());
}

TEST_F(PgTest, ErrorInTheMiddleOfAWalk) {
  auto q = conn_->CreateQuery();
  // With integer division, g = 1..4 gives 10/4 = 2, 10/3 = 3, 10/2 = 5 and 10/1 = 10, and g = 5
  // divides by zero. The error thus arrives in the middle of the walk, after four rows.
  q->SetSQL("SELECT 10 / (5 - g) FROM generate_series(1, 10) g");
  q->Open();
  std::string rows;
  try {
    for (; !q->Eof(); q->Next()) rows += ValueText(*q, 0) + ",";
    FAIL() << "no error";
  } catch (const EDatabaseError& e) {
    EXPECT_EQ(e.FirstErrorCode(), SqlStateCode("22012")) << e.what();  // division_by_zero
  }
  EXPECT_EQ(rows, "2,3,5,10,");
  // After the error the query reports Eof, and the same query object accepts new SQL and opens
  // again.
  EXPECT_TRUE(q->Eof());
  q->SetSQL("SELECT 1");
  q->Open();
  EXPECT_EQ(WalkAll(*q), "1");
}

TEST_F(PgTest, CommitOfAFailedTransactionIsNotASuccess) {
  conn_->StartTransaction();
  EXPECT_NE(CodeOf([&] { Exec(*conn_, "SELECT * FROM no_such_table"); }), 0);
  // A failed statement leaves the transaction aborted. Commit reports kErrTransactionAborted
  // instead of committing, and it still ends the transaction.
  EXPECT_EQ(CodeOf([&] { conn_->Commit(); }), kErrTransactionAborted);
  EXPECT_FALSE(conn_->InTransaction());
}

// The first query is left in the middle of 100000 rows after one Next. Opening a second query on
// the same connection closes the first, which then reports Eof.
TEST_F(PgTest, NewStatementClosesAStreamingOne) {
  auto first = conn_->CreateQuery();
  first->SetSQL("SELECT g FROM generate_series(1, 100000) g");
  first->Open();
  first->Next();
  auto second = conn_->CreateQuery();
  second->SetSQL("SELECT 'second'");
  second->Open();
  EXPECT_TRUE(first->Eof());
  EXPECT_EQ(WalkAll(*second), "second");
}

TEST_F(PgTest, TextWithNulByteIsRefused) {
  auto q = conn_->CreateQuery();
  q->SetSQL("SELECT :t");
  q->AddParam("t", TParamType::ptInput, TFieldType::ftString).value =
      ReadParamValue(TFieldType::ftString, std::string("a\0b", 3), false);
  // A PostgreSQL text value cannot hold a NUL byte, so Open refuses the parameter with
  // kErrBadParameter.
  EXPECT_EQ(CodeOf([&] { q->Open(); }), kErrBadParameter);
}

TEST_F(PgTest, CastsAndDollarQuotesSurviveMarkerTranslation) {
  auto q = conn_->CreateQuery();
  // The parameter is added as "N" while the SQL says :n, so names match in any case. :n::integer
  // keeps its cast, giving 21 × 2 = 42, and the :n inside the dollar quotes and inside the comment
  // stay text.
  q->SetSQL("SELECT :n::integer * 2 AS n, $$ :n $$ AS lit /* :n */");
  q->AddParam("N", TParamType::ptInput, TFieldType::ftString).value =
      ReadParamValue(TFieldType::ftString, "21", false);
  q->Open();
  EXPECT_EQ(WalkAll(*q), "42| :n ");
}

}  // namespace
}  // namespace telvo::server::db
