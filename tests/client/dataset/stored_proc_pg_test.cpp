// TTelvoStoredProc against the real server program on a throwaway PostgreSQL: procedures
// with and without output parameters, OUT and INOUT parameters, a function's result, a
// function returning rows, output values of several types, calls inside a transaction.
#include <gtest/gtest.h>

#include <cmath>

#include "client/connection/telvo_nector.h"
#include "client/dataset/telvo_query.h"
#include "client/dataset/telvo_stored_proc.h"
#include "protocol/errors.h"
#include "tests/client/common/live_server.h"
#include "tests/harness/telvo_server_process.h"
#include "tests/support/pg_server.h"
#include "tests/support/temp_dir.h"

namespace telvo::client {
namespace {

// The notice level keeps the DROP IF EXISTS notices quiet. sp_counter holds one row starting at 0.
// sp_kinds sets nine OUT parameters, two of them NULL. sp_inc treats a NULL input as 0.
constexpr const char* kRoutines = R"SQL(
SET client_min_messages = warning;
DROP TABLE IF EXISTS sp_counter;
CREATE TABLE sp_counter(n integer);
INSERT INTO sp_counter VALUES (0);
CREATE OR REPLACE PROCEDURE sp_bump() LANGUAGE sql AS $$ UPDATE sp_counter SET n = n + 1 $$;
CREATE OR REPLACE PROCEDURE sp_kinds(OUT big bigint, OUT day date, OUT moment time,
    OUT stamp timestamp, OUT ratio double precision, OUT label text, OUT flag boolean,
    OUT missing integer, OUT nothing text)
  LANGUAGE plpgsql AS $$
BEGIN
  big := 5000000000; day := '2024-02-29'; moment := '18:00:00';
  stamp := '2024-02-29 13:14:15'; ratio := -2.5; label := 'semi;colon'; flag := true;
  missing := NULL; nothing := NULL;
END $$;
CREATE OR REPLACE PROCEDURE sp_inc(INOUT x integer)
  LANGUAGE plpgsql AS $$ BEGIN x := coalesce(x, 0) + 1; END $$;
CREATE OR REPLACE FUNCTION sp_answer() RETURNS bigint LANGUAGE sql AS $$ SELECT 6000000000::bigint $$;
CREATE OR REPLACE FUNCTION sp_pair(OUT a integer, OUT b text) LANGUAGE sql AS $$ SELECT 7, 'seven' $$;
CREATE OR REPLACE PROCEDURE sp_greet(who text, OUT greeting text)
  LANGUAGE plpgsql AS $$ BEGIN greeting := 'hello ' || who; END $$;
CREATE OR REPLACE FUNCTION sp_mul(a bigint, b bigint) RETURNS bigint LANGUAGE sql AS $$ SELECT a * b $$;
CREATE OR REPLACE PROCEDURE sp_next_day(d date, OUT next date)
  LANGUAGE plpgsql AS $$ BEGIN next := d + 1; END $$;
CREATE OR REPLACE PROCEDURE sp_later(t time, OUT later time)
  LANGUAGE plpgsql AS $$ BEGIN later := t + interval '90 minutes'; END $$;
CREATE OR REPLACE FUNCTION sp_upto(n integer) RETURNS SETOF integer
  LANGUAGE sql AS $$ SELECT generate_series(1, n) $$;
CREATE OR REPLACE FUNCTION sp_rows() RETURNS TABLE(id integer, label text)
  LANGUAGE sql AS $$ VALUES (1, 'one'), (2, 'two'), (3, 'three') $$;
)SQL";

// One server on one PostgreSQL for the whole suite, the routines created first: starting
// them is the slow part.
int PgProcServerPort() {
  // A function-local static is built once, on the first call, even if several threads call. So the
  // routines are created and the server started once per process.
  static const std::unique_ptr<test::PgTelvoServer> server = [] {
    test::PgServer& pg = test::PgServer::Shared();
    pg.ExecAsSuperuser(std::string(kRoutines) + "GRANT ALL ON sp_counter TO " +
                       pg.Credentials().role + ";");
    return std::make_unique<test::PgTelvoServer>(2);
  }();
  return server->Port();
}

class PgStoredProcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping before PgProcServerPort means nothing touches PostgreSQL when it is absent.
    if (!test::PgServer::Available()) GTEST_SKIP() << "PostgreSQL is not installed";
    test::PointAtPg(db_, PgProcServerPort());
    proc_.SetDatabase(&db_);
  }
  // Reads the counter through a separate query on the same connection, so it sees what that
  // connection can see, including an open transaction.
  int Counter() {
    TTelvoQuery q;
    q.SetDatabase(&db_);
    q.SQL().Add("select n from sp_counter");
    q.Open();
    return q.FieldByName("n").AsInteger();
  }
  // Declared before the procedure, which leaves the connection's list when it goes.
  TTelvoNECTOR db_;
  TTelvoStoredProc proc_;
};

TEST_F(PgStoredProcTest, ProcedureWithoutParameters) {
  // Right after SetProcName, Params() already lists the routine's parameters: none for sp_bump.
  proc_.SetProcName("sp_bump");
  EXPECT_EQ(proc_.Params().Count(), 0);
  const int before = Counter();
  proc_.ExecProc();
  // ExecProc runs the call without leaving the dataset open.
  EXPECT_FALSE(proc_.Active());
  EXPECT_EQ(proc_.OutputParams().Count(), 0);
  EXPECT_EQ(Counter(), before + 1);
}

TEST_F(PgStoredProcTest, InOutParameterIsDiscoveredAndReturned) {
  proc_.SetProcName("sp_inc");
  ASSERT_EQ(proc_.Params().Count(), 1);
  EXPECT_EQ(proc_.Params().Items(0).Name(), "x");
  EXPECT_EQ(proc_.Params().Items(0).ParamType(), TParamType::ptInputOutput);
  EXPECT_EQ(proc_.Params().Items(0).DataType(), TFieldType::ftInteger);
  proc_.ExecProc();
  ASSERT_EQ(proc_.OutputParams().Count(), 1);
  // x was never set, so the call receives NULL.
  EXPECT_EQ(proc_.Params().ParamByName("x").AsInteger(), 1);  // NULL in, 0 + 1 out
}

TEST_F(PgStoredProcTest, FunctionResultIsTheResultParameter) {
  proc_.SetProcName("sp_answer");
  ASSERT_EQ(proc_.Params().Count(), 1);
  EXPECT_EQ(proc_.Params().Items(0).Name(), "Result");
  EXPECT_EQ(proc_.Params().Items(0).ParamType(), TParamType::ptResult);
  proc_.ExecProc();
  // 6000000000 exceeds 32 bits, so the Result value holds an int64_t.
  EXPECT_EQ(proc_.Params().ParamByName("Result").Value(), TVariant(int64_t{6000000000}));
}

TEST_F(PgStoredProcTest, FunctionOutParametersComeBack) {
  proc_.SetProcName("sp_pair");
  ASSERT_EQ(proc_.Params().Count(), 2);
  EXPECT_EQ(proc_.Params().Items(0).ParamType(), TParamType::ptOutput);
  proc_.ExecProc();
  EXPECT_EQ(proc_.Params().ParamByName("a").AsInteger(), 7);
  EXPECT_EQ(proc_.Params().ParamByName("b").AsString(), "seven");
}

// PROCOPEN: the rows first, then the output section.
TEST_F(PgStoredProcTest, OpenReadsTheRowThenTheOutputs) {
  proc_.SetProcName("sp_pair");
  // Open yields one row with columns a and b, and also fills the output parameters.
  proc_.Open();
  ASSERT_TRUE(proc_.Active());
  EXPECT_EQ(proc_.RecordCount(), 1);
  EXPECT_EQ(proc_.FieldByName("b").AsString(), "seven");
  ASSERT_EQ(proc_.OutputParams().Count(), 2);
  EXPECT_EQ(proc_.Params().ParamByName("a").AsInteger(), 7);
  EXPECT_EQ(proc_.Params().ParamByName("b").AsString(), "seven");
}

TEST_F(PgStoredProcTest, FunctionReturningRowsIsOpened) {
  proc_.SetProcName("sp_rows");
  EXPECT_EQ(proc_.Params().Count(), 0);  // the table's columns are no parameters
  proc_.Open();
  ASSERT_TRUE(proc_.Active());
  std::vector<std::string> labels;
  for (; !proc_.Eof(); proc_.Next()) labels.push_back(proc_.FieldByName("label").AsString());
  EXPECT_EQ(labels, (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(proc_.RecordCount(), 3);
  EXPECT_EQ(proc_.OutputParams().Count(), 0);
  proc_.SetActive(false);
  EXPECT_FALSE(proc_.Active());
  // Reactivating calls the function again, and it returns the same three rows.
  proc_.SetActive(true);
  EXPECT_EQ(proc_.RecordCount(), 3);
}

// Output values of one call, by parameter.
struct KindCase {
  const char* name;
  TFieldType type;  // as the client reads the wire type
  TVariant value;
};

// Date and time values count days, with the time as the day fraction: 18:00 is 18 / 24 = 0.75, and
// the stamp adds 47655 seconds / 86400.
const KindCase kKindCases[] = {
    {"big", TFieldType::ftInteger, int64_t{5000000000}},
    {"day", TFieldType::ftDateTime, 45351.0},  // 29 February 2024
    {"moment", TFieldType::ftDateTime, 0.75},  // 18:00 on day zero: the time alone
    {"stamp", TFieldType::ftDateTime, 45351 + (13 * 3600 + 14 * 60 + 15) / 86400.0},
    {"ratio", TFieldType::ftFloat, -2.5},
    {"label", TFieldType::ftString, std::string("semi;colon")},
    {"flag", TFieldType::ftBoolean, true},
    // A NULL output travels as its type's zero value.
    {"missing", TFieldType::ftInteger, int64_t{0}},
    {"nothing", TFieldType::ftString, std::string()},
};

class PgOutputKindTest : public PgStoredProcTest,
                         public ::testing::WithParamInterface<KindCase> {};

TEST_P(PgOutputKindTest, OutputValueArrivesTyped) {
  const KindCase& c = GetParam();
  proc_.SetProcName("sp_kinds");
  ASSERT_EQ(proc_.Params().Count(), 9);
  proc_.ExecProc();
  ASSERT_EQ(proc_.OutputParams().Count(), 9);
  // FindParam returns null for a missing name, so the pointer is asserted before use. The type
  // comes from OutputParams, while the value is read back from Params.
  TParam* out = proc_.OutputParams().FindParam(c.name);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->DataType(), c.type);
  const TVariant& got = proc_.Params().ParamByName(c.name).Value();
  // Date, time and float outputs are compared within 1e-9, because a fraction of seconds over
  // 86400 is not exact in binary.
  if (const double* want = std::get_if<double>(&c.value)) {
    ASSERT_TRUE(std::holds_alternative<double>(got)) << c.name;
    EXPECT_NEAR(std::get<double>(got), *want, 1e-9);
  } else {
    EXPECT_EQ(got, c.value);
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, PgOutputKindTest, ::testing::ValuesIn(kKindCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PgStoredProcTest, InOutParameterTakesItsInput) {
  proc_.SetProcName("sp_inc");
  proc_.Params().ParamByName("x").SetAsInteger(41);
  proc_.ExecProc();
  EXPECT_EQ(proc_.Params().ParamByName("x").AsInteger(), 42);
  // 41 becomes 42, and that 42 is sent as the next input, giving 43.
  proc_.ExecProc();  // the output is the next call's input
  EXPECT_EQ(proc_.Params().ParamByName("x").AsInteger(), 43);
}

TEST_F(PgStoredProcTest, InputAndOutputParameters) {
  proc_.SetProcName("sp_greet");
  ASSERT_EQ(proc_.Params().Count(), 2);
  EXPECT_EQ(proc_.Params().Items(0).ParamType(), TParamType::ptInput);
  EXPECT_EQ(proc_.Params().Items(1).ParamType(), TParamType::ptOutput);
  // The semicolon inside the input must arrive intact in the output.
  proc_.Params().ParamByName("who").SetAsString("world; again");
  proc_.ExecProc();
  EXPECT_EQ(proc_.Params().ParamByName("greeting").AsString(), "hello world; again");
  EXPECT_EQ(proc_.Params().ParamByName("who").AsString(), "world; again");  // inputs stay
}

TEST_F(PgStoredProcTest, FunctionOfBigIntegers) {
  proc_.SetProcName("sp_mul");
  // 3000000000 is beyond the 32-bit range, so the input must travel as a 64-bit value; 3000000000
  // * -3 = -9000000000.
  proc_.Params().ParamByName("a").SetAsInteger(3000000000);
  proc_.Params().ParamByName("b").SetAsInteger(-3);
  proc_.ExecProc();
  EXPECT_EQ(proc_.Params().ParamByName("Result").Value(), TVariant(int64_t{-9000000000}));
}

TEST_F(PgStoredProcTest, DateInDateOut) {
  proc_.SetProcName("sp_next_day");
  proc_.Params().ParamByName("d").SetAsDate(45351.0);  // 29 February 2024
  proc_.ExecProc();
  // One day is 1.0, so the next day is the input plus 1.
  EXPECT_DOUBLE_EQ(proc_.Params().ParamByName("next").AsDateTime(), 45352.0);
}

TEST_F(PgStoredProcTest, TimeInTimeOut) {
  proc_.SetProcName("sp_later");
  proc_.Params().ParamByName("t").SetAsTime(0.5);  // 12:00
  proc_.ExecProc();
  // 12:00 plus 90 minutes is 0.5 + 90 / 1440 = 0.5625, which is 13:30.
  EXPECT_NEAR(proc_.Params().ParamByName("later").AsDateTime(), 0.5 + 90.0 / 1440.0, 1e-9);
}

TEST_F(PgStoredProcTest, OpenWithAnInput) {
  proc_.SetProcName("sp_upto");
  proc_.Params().ParamByName("n").SetAsInteger(4);
  proc_.Open();
  EXPECT_EQ(proc_.RecordCount(), 4);
  proc_.Last();
  // sp_upto returns a single column, so Fields(0) is that column, and on the last row it holds n.
  EXPECT_EQ(proc_.Fields().Fields(0).AsInteger(), 4);
  // Another input on a closed procedure calls it again.
  proc_.Close();
  proc_.Params().ParamByName("n").SetAsInteger(2);
  proc_.Open();
  EXPECT_EQ(proc_.RecordCount(), 2);
}

TEST_F(PgStoredProcTest, CallsInsideATransactionShareItsSocket) {
  const int before = Counter();
  // Both bumps and the row-returning call run inside the transaction. Counter reads the
  // uncommitted +2, and Rollback undoes it.
  db_.StartTransaction();
  proc_.SetProcName("sp_bump");
  proc_.ExecProc();
  proc_.ExecProc();
  TTelvoStoredProc rows;
  rows.SetDatabase(&db_);
  rows.SetProcName("sp_rows");
  rows.Open();
  EXPECT_EQ(rows.RecordCount(), 3);
  rows.Close();
  EXPECT_EQ(Counter(), before + 2);  // same socket: sees its own changes
  db_.Rollback();
  EXPECT_EQ(Counter(), before);
}

TEST_F(PgStoredProcTest, UnknownProcedureHasNoParametersAndFailsToRun) {
  proc_.SetProcName("sp_no_such_routine");
  // An unknown name yields an empty parameter list without an error. The failure comes only when
  // ExecProc runs, and the procedure stays inactive.
  EXPECT_EQ(proc_.Params().Count(), 0);
  EXPECT_THROW(proc_.ExecProc(), EXDataSetException);
  EXPECT_FALSE(proc_.Active());
}

}  // namespace
}  // namespace telvo::client
