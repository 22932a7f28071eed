// TTelvoTable against a scripted server for the database kinds no test server runs: the
// catalogue requests of Oracle and Sybase as sent, how their (owner, name) rows become list
// entries, and an Oracle table opened with its ROWID kept out of the fields.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "client/connection/telvo_nector.h"
#include "client/dataset/telvo_table.h"
#include "protocol/errors.h"
#include "tests/client/common/fake_server.h"

namespace telvo::client {
namespace {
using namespace telvo::protocol;

using test::FakeColumn;
using test::FakeConnection;
using test::FakeRow;
using test::FakeServer;

// Answers every OPEN with the same two-column result set.
FakeServer::Handler Serve(std::vector<FakeColumn> columns, std::vector<FakeRow> rows) {
  // Each connection served by this handler replays the same moved-in columns and rows. It reads
  // requests until ReadRequest fails, which ends the handler, and answers only OPEN; any other
  // request gets no reply here.
  return [columns = std::move(columns), rows = std::move(rows)](FakeConnection& conn) {
    ParsedRequest r;
    while (conn.ReadRequest(r)) {
      if (r.head.command == TCommand::cmOpen) test::SendResultSet(conn, columns, rows);
    }
  };
}

// The catalogue answer as both dialects see it: column one is the owner and column two the object
// name, each with code 0 and size 30.
const std::vector<FakeColumn> kOwnerName = {{0, "OWNER", 30}, {0, "NAME", 30}};

// One dialect and list kind per case. `kind` is the letter given to GetTableNames, `request` is
// the exact OPEN text the server must receive, and `names` is the list and cache content expected
// afterwards.
struct CatalogueCase {
  const char* label;
  TDatabaseType type;
  const char* kind;
  const char* request;
  std::vector<std::string> names;
};

// Traced with the rows (SCOTT,EMP), (scott,DEPT), (HR,JOBS) and user "Scott". The Oracle cases
// drop the owner when it equals the user in any case, which gives EMP, DEPT, HR.JOBS. The Sybase
// cases keep every owner, which gives SCOTT.EMP, scott.DEPT, HR.JOBS. Sybase procedures use the
// letter "X", not "P".
const CatalogueCase kCatalogueCases[] = {
    {"OracleTables", dtOracle, "T",
     "OPEN;;;0;\nselect owner, object_name from sys.all_objects where object_type in "
     "('TABLE', 'VIEW') and owner != 'SYS'",
     {"EMP", "DEPT", "HR.JOBS"}},
    {"OracleProcedures", dtOracle, "P",
     "OPEN;;;0;\nselect owner, object_name from sys.all_objects where object_type in "
     "('PROCEDURE', 'FUNCTION')",
     {"EMP", "DEPT", "HR.JOBS"}},
    {"SybaseTables", dtSybase, "T",
     "OPEN;;;0;\nselect user_name (uid), name from sysobjects where type in ('U', 'V')",
     {"SCOTT.EMP", "scott.DEPT", "HR.JOBS"}},
    {"SybaseProcedures", dtSybase, "X",
     "OPEN;;;0;\nselect user_name (uid), name from sysobjects where type = 'P'",
     {"SCOTT.EMP", "scott.DEPT", "HR.JOBS"}},
};

class TableCatalogueTest : public ::testing::TestWithParam<CatalogueCase> {};

// Besides the list, this checks which connection cache gets filled and that the second call
// answers without sending a new request.
TEST_P(TableCatalogueTest, SendsTheQueryAndNamesTheRows) {
  const CatalogueCase& c = GetParam();
  FakeServer server(Serve(kOwnerName, {{"SCOTT", "EMP"}, {"scott", "DEPT"}, {"HR", "JOBS"}}));
  TTelvoNECTOR db;
  db.SetAddress("127.0.0.1");
  db.SetPort(server.Port());
  db.SetDatabase("DEMO");
  db.SetDBUserId("Scott");  // the owner matches without regard to case
  db.SetDBPassword("p");
  db.SetDatabaseType(c.type);
  TTelvoTable table;
  table.SetDatabase(&db);
  TStringList names;
  table.GetTableNames(c.kind, names);
  EXPECT_EQ(names.Lines(), c.names);
  // Only "T" counts as a table list, so both "P" and "X" are expected to fill the procedure cache
  // instead.
  const bool tables = std::string(c.kind) == "T";
  EXPECT_EQ(tables ? db.TableNameCache() : db.ProcNameCache(), c.names);
  EXPECT_TRUE((tables ? db.ProcNameCache() : db.TableNameCache()).empty());
  std::vector<std::string> opens;
  // The recorded requests also hold whatever the client sends before the OPEN, so only the OPEN
  // lines are compared.
  for (const auto& r : server.Requests()) {
    if (r.starts_with("OPEN;")) opens.push_back(r);
  }
  EXPECT_EQ(opens, (std::vector<std::string>{c.request}));
  // The second call answers from the cache: no further request.
  TStringList again;
  table.GetTableNames(c.kind, again);
  EXPECT_EQ(again.Lines(), c.names);
  int count = 0;
  for (const auto& r : server.Requests()) count += r.starts_with("OPEN;") ? 1 : 0;
  EXPECT_EQ(count, 1);
}

// Naming each instance by its label makes a failing dialect show up by name in the test output.
INSTANTIATE_TEST_SUITE_P(Dialects, TableCatalogueTest, ::testing::ValuesIn(kCatalogueCases),
                         [](const auto& info) { return std::string(info.param.label); });

// The server sends the status, the column heads and one complete row, then returns without writing
// the end marker. The dropped connection must raise an exception, keep the row already read, and
// leave the table cache unset.
TEST(TableCatalogueFailure, AListCutShortKeepsItsNamesButNotTheCache) {
  FakeServer server([](FakeConnection& conn) {
    ParsedRequest r;
    while (conn.ReadRequest(r)) {
      if (r.head.command != TCommand::cmOpen) continue;
      // Builds the reply by hand, the same way SendResultSet would, so the stream can be cut off
      // before it ends.
      ResultSetWriter& out = conn.Reply();
      out.Status(2);
      for (const auto& c : kOwnerName) out.Column(c.code, c.name, c.size);
      out.Value("HR");
      out.Value("JOBS");
      out.EndRow();
      conn.Flush();
      return;  // the connection closes before the end marker
    }
  });
  TTelvoNECTOR db;
  db.SetAddress("127.0.0.1");
  db.SetPort(server.Port());
  db.SetDatabase("DEMO");
  db.SetDBUserId("u");
  db.SetDBPassword("p");
  db.SetDatabaseType(dtOracle);
  TTelvoTable table;
  table.SetDatabase(&db);
  TStringList names;
  // Owner HR differs from user "u", so the single row that arrived is listed as HR.JOBS.
  EXPECT_THROW(table.GetTableNames("T", names), EXDataSetException);
  EXPECT_EQ(names.Lines(), (std::vector<std::string>{"HR.JOBS"}));
  EXPECT_TRUE(db.TableNameCache().empty());
}

TEST(TableOracle, OpensWithTheRowIdHidden) {
  // ROWID is served as a third column, so the checks below show the table hides it instead of
  // making it a field.
  FakeServer server(Serve({{8, "EMPNO", 10}, {0, "ENAME", 10}, {0, "ROWID", 18}},
                          {{"7369", "SMITH", "AAAR3sAAEAAAACXAAA"},
                           {"7499", "ALLEN", "AAAR3sAAEAAAACXAAB"}}));
  TTelvoNECTOR db;
  db.SetAddress("127.0.0.1");
  db.SetPort(server.Port());
  db.SetDatabase("DEMO");
  db.SetDBUserId("u");
  db.SetDBPassword("p");
  db.SetDatabaseType(dtOracle);
  TTelvoTable table;
  table.SetDatabase(&db);
  table.SetTableName("EMP");
  // Index fields separated by ";" become the comma-separated order by of the request checked
  // below.
  table.SetIndexFieldNames("DEPTNO;ENAME");
  table.Open();
  ASSERT_TRUE(table.Active());
  // Three columns arrive but only two fields exist: ROWID is kept out of the fields even though
  // its values are loaded.
  EXPECT_EQ(table.FieldCount(), 2);
  EXPECT_EQ(table.FindField("ROWID"), nullptr);
  EXPECT_EQ(table.FieldByName("ENAME").AsString(), "SMITH");
  EXPECT_EQ(table.RecordCount(), 2);
  bool sent = false;
  for (const auto& r : server.Requests()) {
    // The Oracle select names the ROWID column explicitly after EMP.*, which is why the served
    // result set carries it.
    sent = sent || r == "OPEN;;;0;\nselect EMP.*, ROWID from EMP\r\n order by DEPTNO,ENAME\r\n";
  }
  EXPECT_TRUE(sent);
  table.Close();
}

}  // namespace
}  // namespace telvo::client
