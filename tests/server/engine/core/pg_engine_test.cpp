// End-to-end tests of the request engine against a PostgreSQL alias: stored functions and
// procedures through PARAM, PROCEXEC and PROCOPEN, and statements with parameters.
#include <gtest/gtest.h>

#include "protocol/wire.h"
#include "tests/server/engine/core/engine_fixture.h"
#include "tests/support/pg_server.h"

namespace telvo::test {
using namespace telvo::server;
using namespace telvo::tools;
using namespace telvo::protocol;
namespace {

// Starts a two-slot pool for the shared PostgreSQL server, connecting as its test role.
class PgEngineTest : public LiveAliasFixture {
 protected:
  // Creates one routine per shape the engine handles: OUT, a plain return, INOUT text, a NULL
  // output, a set-returning function, and procedures with and without OUT.
  static void SetUpTestSuite() {
    if (!PgServer::Available()) return;
    PgServer& pg = PgServer::Shared();
    pg.ExecAsSuperuser(R"SQL(
      DROP TABLE IF EXISTS items;
      CREATE TABLE items(id integer PRIMARY KEY, name varchar(20), price numeric(10,2),
                         at timestamp, flag boolean, data bytea);
      INSERT INTO items VALUES (1,'one',1.50,'2024-02-29 13:05:09',true,'\x00ff'),
                               (2,'two',NULL,NULL,false,NULL);
      GRANT ALL ON items TO PUBLIC;
      CREATE OR REPLACE FUNCTION add_one(a integer, OUT b integer) AS $$ SELECT a + 1 $$ LANGUAGE sql;
      CREATE OR REPLACE FUNCTION twice(x integer) RETURNS integer AS $$ SELECT x * 2 $$ LANGUAGE sql;
      CREATE OR REPLACE FUNCTION swap(INOUT a text, INOUT b text) AS $$ SELECT b, a $$ LANGUAGE sql;
      CREATE OR REPLACE FUNCTION maybe(x integer, OUT y integer) AS $$ SELECT NULL::integer $$ LANGUAGE sql;
      CREATE OR REPLACE FUNCTION upto(n integer) RETURNS SETOF integer AS
        $$ SELECT generate_series(1, n) $$ LANGUAGE sql;
      CREATE OR REPLACE PROCEDURE touch(k integer) AS $$ BEGIN UPDATE items SET name = name WHERE id = k; END $$ LANGUAGE plpgsql;
      CREATE OR REPLACE PROCEDURE lookup(k integer, OUT v text) AS $$ BEGIN SELECT name INTO v FROM items WHERE id = k; END $$ LANGUAGE plpgsql;
    )SQL");
  }

  void SetUp() override {
    if (!PgServer::Available()) GTEST_SKIP() << "PostgreSQL is not installed";
    PgServer& pg = PgServer::Shared();
    StartPool("PG",
              "Driver=POSTGRESQL\nHost=127.0.0.1\nPort=" + std::to_string(pg.Port()) +
                  "\nDatabase=" + pg.Credentials().database + "\n",
              pg.Credentials().role, pg.Credentials().password);
  }
};

struct ParamCase {
  const char* proc;
  const char* reply;  // the status frame, then the description list frame
};
// Runs the PostgreSQL fixture once per routine in kParamCases.
class PgParamTest : public PgEngineTest, public ::testing::WithParamInterface<ParamCase> {};

TEST_P(PgParamTest, DescribesParameters) {
  auto c = Client();
  // The routine name follows the request line after the newline.
  c->Send(std::string("PARAM;;;0;\n") + GetParam().proc);
  const std::string status = c->ReadFrame();
  const std::string list = c->ReadFrame();
  // Both frames are joined with '|' so that one expected string covers them.
  EXPECT_EQ(status + "|" + list, GetParam().reply);
}

// A function's return is listed first as Result; an unknown routine answers a count of 0 and an
// empty list.
const ParamCase kParamCases[] = {
    {"add_one", "2;|8;a;0;0;8;b;1;0;EOF;"},
    {"twice", "2;|8;Result;3;0;8;x;0;0;EOF;"},
    {"swap", "2;|0;a;2;0;0;b;2;0;EOF;"},  // text parameters are strings
    {"no_such_routine", "0;|EOF;"},
};
INSTANTIATE_TEST_SUITE_P(Routines, PgParamTest, ::testing::ValuesIn(kParamCases));

TEST_F(PgEngineTest, ProcExecReturnsOutputSection) {
  auto c = Client();
  c->Send("PROCEXEC;;;1;\nadd_one");
  c->Send(RawClient::Param('I', "a", stInt, "41"));
  EXPECT_EQ(c->ReadFrame(), "1;");
  EXPECT_EQ(c->ReadFrame(), "8;b;0;0;2;42;EOF;");

  c->Send("PROCEXEC;;;1;\ntwice");
  c->Send(RawClient::Param('I', "x", stInt, "21"));
  EXPECT_EQ(c->ReadFrame(), "1;");
  EXPECT_EQ(c->ReadFrame(), "8;Result;0;0;2;42;EOF;");

  // Both parameters are 'U' (in and out). The values come back swapped, each preceded by its
  // length, so "x;y" (3 bytes) keeps its semicolon.
  c->Send("PROCEXEC;;;2;\nswap");
  c->Send(RawClient::Param('U', "a", stChar, "x;y") + RawClient::Param('U', "b", stChar, "z"));
  EXPECT_EQ(c->ReadFrame(), "2;");
  EXPECT_EQ(c->ReadFrame(), "0;a;0;0;0;b;0;0;1;z;3;x;y;EOF;");

  // A NULL integer output travels as the zero of its type.
  c->Send("PROCEXEC;;;1;\nmaybe");
  c->Send(RawClient::Param('I', "x", stInt, "1"));
  EXPECT_EQ(c->ReadFrame(), "1;");
  EXPECT_EQ(c->ReadFrame(), "8;y;0;0;1;0;EOF;");
}

TEST_F(PgEngineTest, ProceduresWithAndWithoutOutputs) {
  auto c = Client();
  c->Send("PROCEXEC;;;1;\ntouch");
  c->Send(RawClient::Param('I', "k", stInt, "1"));
  // A procedure with no OUT parameter answers a count of 0 and an empty output list.
  EXPECT_EQ(c->ReadFrame(), "0;");
  EXPECT_EQ(c->ReadFrame(), "EOF;");

  c->Send("PROCEXEC;;;1;\nlookup");
  c->Send(RawClient::Param('I', "k", stInt, "2"));
  EXPECT_EQ(c->ReadFrame(), "1;");
  // The OUT text v holds the name of row 2.
  EXPECT_EQ(c->ReadFrame(), "0;v;0;0;3;two;EOF;");
}

TEST_F(PgEngineTest, BlockNameDiffersInCaseDoesNotSetParameter) {
  auto c = Client();
  c->Send("PROCEXEC;;;1;\ntwice");
  // The block names "X" while the function's parameter is "x", so the value is not bound.
  c->Send(RawClient::Param('I', "X", stInt, "21"));
  EXPECT_EQ(c->ReadFrame(), "1;");
  // x stayed NULL, so twice(NULL) is NULL, which travels as the zero of its type.
  EXPECT_EQ(c->ReadFrame(), "8;Result;0;0;1;0;EOF;");
}

TEST_F(PgEngineTest, ProcOpenSendsRowsThenOutputs) {
  auto c = Client();
  // PROCOPEN on a set-returning function: a status frame, then the row stream, then the outputs.
  c->Send("PROCOPEN;;;1;\nupto");
  c->Send(RawClient::Param('I', "n", stInt, "3"));
  EXPECT_EQ(c->ReadFrame(), "1;");
  const std::string stream = c->ReadFrame();
  // Searched rather than compared, because the column headers come before the counted values 1, 2
  // and 3.
  EXPECT_NE(stream.find("1;1;1;2;1;3;EOF;"), std::string::npos) << stream;
  EXPECT_EQ(c->ReadFrame(), "1;");  // the function's result is an output
}

TEST_F(PgEngineTest, StatementsWithParametersAndTypes) {
  auto c = Client();
  const RawResult r = c->Open("select id, name, price, at, flag, data from items where id >= :ID order by id",
                              RawClient::Param('I', "ID", stInt, "1"), 1);
  ASSERT_EQ(r.rows.size(), 2u);
  // The boolean travels as "T", and the bytea as its raw bytes.
  EXPECT_EQ(r.rows[0], (std::vector<std::string>{"1", "one", "1.50", "20240229130509000", "T",
                                                 std::string("\0\xff", 2)}));
  EXPECT_EQ(r.rows[1][2], "");
  EXPECT_EQ(r.columns[1].size, 20);
  // Only id 1 matches, so the count is 1.
  EXPECT_EQ(c->Exec("update items set name = :N where id = :I",
                    RawClient::Param('I', "N", stChar, "uno") + RawClient::Param('I', "I", stInt, "1"), 2),
            "1;");
  // ":: casts" and quoted markers are left alone.
  const RawResult cast = c->Open("select '2'::integer + 1 as v, ':notaparam' as s");
  // The engine must not treat "::integer" or a marker inside quotes as a parameter.
  EXPECT_EQ(cast.rows[0], (std::vector<std::string>{"3", ":notaparam"}));
}

TEST_F(PgEngineTest, StatementAfterServerRestartSucceeds) {
  auto c = Client();
  EXPECT_EQ(c->Open("select 1").rows.size(), 1u);
  // The engine must reconnect after the server restart, as in the MariaDB test.
  PgServer::Shared().Restart();
  // The broken connection raises the general SQL error; the engine reconnects and retries.
  EXPECT_EQ(c->Open("select 2").rows.at(0).at(0), "2");
}

}  // namespace
}  // namespace telvo::test
