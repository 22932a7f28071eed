// End-to-end tests of the request engine against a MariaDB alias through the ODBC driver:
// OPEN and OPENPART, EXEC with parameters, transactions, stored procedures and functions
// through PARAM and PROCEXEC, and a server restart under the open slots.
#include <gtest/gtest.h>

#include "protocol/wire.h"
#include "tests/server/engine/core/engine_fixture.h"
#include "tests/support/mariadb_server.h"

namespace telvo::test {
using namespace telvo::server;
using namespace telvo::tools;
using namespace telvo::protocol;
namespace {

// Starts a two-slot pool for a MariaDB alias reached through the ODBC driver, using the shared
// test server's address and credentials.
class MariaDbEngineTest : public LiveAliasFixture {
 protected:
  // Recreates the schema once per suite; when no server is installed it does nothing, and SetUp
  // skips each test.
  static void SetUpTestSuite() {
    if (!MariaDbServer::Available()) return;
    MariaDbServer::Shared().ExecAsRoot(R"SQL(
      CREATE DATABASE IF NOT EXISTS engine_test;
      USE engine_test;
      DROP TABLE IF EXISTS items;
      CREATE TABLE items(id INT PRIMARY KEY, name VARCHAR(20), price DECIMAL(10,2), at DATETIME, data BLOB);
      INSERT INTO items VALUES (1,'one',1.50,'2024-02-29 13:05:09',X'00FF'), (2,'two',NULL,NULL,NULL),
                               (3,'three',3,NULL,NULL);
      DROP PROCEDURE IF EXISTS add_one;
      CREATE PROCEDURE add_one(IN a INT, OUT b INT) SET b = a + 1;
      DROP FUNCTION IF EXISTS twice;
      CREATE FUNCTION twice(x INT) RETURNS INT DETERMINISTIC RETURN x * 2;
    )SQL");
  }

  void SetUp() override {
    if (!MariaDbServer::Available()) GTEST_SKIP() << "mariadb-server is not installed";
    MariaDbServer& my = MariaDbServer::Shared();
    // The ODBC connection string is quoted because it holds semicolons of its own.
    StartPool("MY",
              "Driver=ODBC\nConnectionString=\"Driver=MariaDB Unicode;Server=" + my.Host() + ";Port=" +
                  std::to_string(my.Port()) + ";Database=engine_test\"\n",
              my.Credentials().user, my.Credentials().password);
  }
};

TEST_F(MariaDbEngineTest, OpenWithParametersAndTypes) {
  auto c = Client();
  // The trailing 1 is the number of parameter blocks sent after the statement.
  const RawResult r = c->Open("select id, name, price, at, data from items where id >= :ID order by id",
                              RawClient::Param('I', "ID", stInt, "1"), 1);
  ASSERT_EQ(r.rows.size(), 3u);
  // DECIMAL keeps its two places ("1.50"), DATETIME travels as yyyymmddhhmmss plus milliseconds,
  // and the BLOB bytes 00 FF arrive raw.
  EXPECT_EQ(r.rows[0], (std::vector<std::string>{"1", "one", "1.50", "20240229130509000", std::string("\0\xff", 2)}));
  // A NULL price is an empty value.
  EXPECT_EQ(r.rows[1][2], "");
  EXPECT_EQ(r.columns[1].size, 20);
}

TEST_F(MariaDbEngineTest, OpenPartSendsTheWindow) {
  auto c = Client();
  // The window starts at row 2 and holds 2 rows, so the ids are 2 and 3.
  EXPECT_EQ(Column(c->OpenPart("select id from items order by id", 2, 2), 0), (std::vector<std::string>{"2", "3"}));
}

TEST_F(MariaDbEngineTest, ExecCountsRowsAndTransactionsRollBack) {
  auto c = Client();
  c->Send("TRAN;;;0;\n");
  EXPECT_EQ(c->ReadFrame(), "0;");
  // The backquote in the value must not break the statement; ids 2 and 3 match, so the count is 2.
  EXPECT_EQ(c->Exec("update items set name = :N where id >= :I",
                    RawClient::Param('I', "N", stChar, "x`y") + RawClient::Param('I', "I", stInt, "2"), 2),
            "2;");
  c->Send("ROLLBACK;;;0;\n");
  EXPECT_EQ(c->ReadFrame(), "0;");
  // The rollback undid both renames.
  EXPECT_EQ(Column(c->Open("select name from items order by id"), 0),
            (std::vector<std::string>{"one", "two", "three"}));
}

TEST_F(MariaDbEngineTest, ProceduresAndFunctions) {
  auto c = Client();
  // PARAM answers the parameter count, then one description per parameter (a, then the OUT
  // parameter b).
  c->Send("PARAM;;;0;\nadd_one");
  EXPECT_EQ(c->ReadFrame(), "2;");
  EXPECT_EQ(c->ReadFrame(), "8;a;0;0;8;b;1;0;EOF;");
  c->Send("PROCEXEC;;;1;\nadd_one");
  c->Send(RawClient::Param('I', "a", stInt, "41"));
  EXPECT_EQ(c->ReadFrame(), "1;");
  // Only the output parameter b comes back, holding 41 + 1.
  EXPECT_EQ(c->ReadFrame(), "8;b;0;0;2;42;EOF;");
  c->Send("PROCEXEC;;;1;\ntwice");
  c->Send(RawClient::Param('I', "x", stInt, "21"));
  EXPECT_EQ(c->ReadFrame(), "1;");
  // A function's return value is reported as an output named Result.
  EXPECT_EQ(c->ReadFrame(), "8;Result;0;0;2;42;EOF;");
}

TEST_F(MariaDbEngineTest, StatementAfterServerRestartSucceeds) {
  auto c = Client();
  EXPECT_EQ(c->Open("select 1").rows.size(), 1u);
  // Restarting breaks every slot's connection under the open client.
  MariaDbServer::Shared().Restart();
  // The broken connection raises the general SQL error; the engine reconnects and retries.
  EXPECT_EQ(c->Open("select 2").rows.at(0).at(0), "2");
}

}  // namespace
}  // namespace telvo::test
