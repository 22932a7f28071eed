// Tests of TTelvo / TTelvoQuery against a scripted server: requests as sent, field values
// of every type, navigation and bookmarks, waits on a running transfer, failures (server
// errors, silent server, close during a transfer), transactions on the default socket.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>

#include "client/connection/telvo_nector.h"
#include "client/dataset/telvo_query.h"
#include "client/net/ui_hook.h"
#include "protocol/errors.h"
#include "tests/client/common/fake_server.h"

namespace telvo::client {
namespace {
using namespace telvo::protocol;

using test::FakeColumn;
using test::FakeConnection;
using test::FakeRow;
using test::FakeServer;
using test::Gate;

// ID has code 8 and size 11, and NAME has code 0 and size 10. Most tests below use this two-column
// layout.
const std::vector<FakeColumn> kIdName = {{8, "ID", 11}, {0, "NAME", 10}};

// Builds rows 1..n with the names "name1", "name2" and so on, so a test can check the row position
// from either column.
std::vector<FakeRow> Numbered(int n) {
  std::vector<FakeRow> rows;
  for (int i = 1; i <= n; ++i) rows.push_back({std::to_string(i), "name" + std::to_string(i)});
  return rows;
}

// Serves every request of a connection: result sets for OPEN/OPENPART, `exec_status` for
// EXEC, "0;" for transaction commands, the close reply for CLOSE.
FakeServer::Handler Serve(std::vector<FakeColumn> cols, std::vector<FakeRow> rows,
                          long long exec_status = 7) {
  // Capturing by copy gives every connection the same columns, rows and status. Commands that are
  // not listed in the switch get no reply.
  return [=](FakeConnection& conn) {
    ParsedRequest r;
    while (conn.ReadRequest(r)) {
      switch (r.head.command) {
        case TCommand::cmOpen:
        case TCommand::cmOpenPart:
          test::SendResultSet(conn, cols, rows);
          break;
        case TCommand::cmExec:
          conn.Reply().Status(exec_status);
          break;
        case TCommand::cmTran:
        case TCommand::cmCommit:
          conn.Reply().Status(0);
          break;
        case TCommand::cmClose:
          conn.Reply().CloseReply();
          break;
        default:
          break;
      }
    }
  };
}

// Each test calls Start with its own server script. The query is linked to the connection and
// holds "select * from t" until a test replaces it.
class DataSetTest : public ::testing::Test {
 protected:
  // The server starts first because its port is needed by the connection. svNTServer makes the
  // client send CONNECT before its request, so the first recorded request is the CONNECT.
  void Start(FakeServer::Handler handler) {
    server_ = std::make_unique<FakeServer>(std::move(handler));
    db_ = std::make_unique<TTelvoNECTOR>();
    db_->SetAddress("127.0.0.1");
    db_->SetPort(server_->Port());
    db_->SetServerType(svNTServer);
    db_->SetDatabase("DEMO");
    db_->SetDBUserId("u");
    db_->SetDBPassword("p");
    query_ = std::make_unique<TTelvoQuery>();
    query_->SetDatabase(db_.get());
    query_->SQL().Add("select * from t");
  }
  // Destroys the objects in reverse order of creation: the query before the connection it points
  // to, and the server last.
  void TearDown() override {
    query_.reset();
    db_.reset();
    server_.reset();
  }

  std::unique_ptr<FakeServer> server_;
  std::unique_ptr<TTelvoNECTOR> db_;
  std::unique_ptr<TTelvoQuery> query_;
};

// Requests()[1] is the OPEN because [0] is the CONNECT that svNTServer sends first.
TEST_F(DataSetTest, BrowsesForwardAndBackward) {
  Start(Serve(kIdName, Numbered(5)));
  query_->Open();
  ASSERT_TRUE(query_->Active());
  EXPECT_TRUE(query_->Bof());
  std::vector<int> forward;
  for (; !query_->Eof(); query_->Next()) forward.push_back(query_->FieldByName("ID").AsInteger());
  EXPECT_EQ(forward, (std::vector<int>{1, 2, 3, 4, 5}));
  std::vector<int> backward;
  for (query_->Last(); !query_->Bof(); query_->Prior()) {
    backward.push_back(query_->FieldByName("id").AsInteger());
  }
  EXPECT_EQ(backward, (std::vector<int>{5, 4, 3, 2, 1}));
  EXPECT_EQ(query_->FieldByName("NAME").AsString(), "name1");
  // A step back from the end lands on the last row, then the one before it.
  query_->Last();
  query_->Next();
  EXPECT_TRUE(query_->Eof());
  EXPECT_EQ(query_->FieldByName("ID").AsInteger(), 5);
  query_->Prior();
  EXPECT_EQ(query_->FieldByName("ID").AsInteger(), 4);
  EXPECT_EQ(query_->RecordCount(), 5);
  EXPECT_EQ(server_->Requests()[1], "OPEN;;;0;\nselect * from t\r\n");
  query_->Close();
  EXPECT_FALSE(query_->Active());
}

// A result with no rows still opens, with both fields defined and null, and with Bof and Eof both
// true.
TEST_F(DataSetTest, EmptyResultOpensEmpty) {
  Start(Serve(kIdName, {}));
  query_->Open();
  EXPECT_TRUE(query_->Active());
  EXPECT_TRUE(query_->IsEmpty());
  EXPECT_TRUE(query_->Bof() && query_->Eof());
  EXPECT_EQ(query_->RecordCount(), 0);
  EXPECT_EQ(query_->FieldCount(), 2);
  EXPECT_TRUE(query_->FieldByName("ID").IsNull());
}

const std::vector<FakeColumn> kAllTypes = {
    {0, "S", 10}, {7, "SI", 11}, {8, "I", 11}, {10, "F", 20}, {14, "C", 24}, {11, "B", 1},
    {12, "DT", 30}, {4, "M", 9}, {5, "BL", 9}, {1, "BY", 4}};

// The first row shows the reading rules: the string is trimmed of spaces, and the date-time text
// reads as 0001-01-02 00:00:01.500, which GetData gives as 2 * 86400000 + 1500 ms. In the second
// row, every empty value except the string reads as NULL, and a NULL reads as 0, false or "".
TEST_F(DataSetTest, ReadsEveryFieldTypeAndNulls) {
  const std::string blob("a\0b;\n\xff", 6);
  Start(Serve(kAllTypes, {{"  text ", "-12", "2147483647", "1.5E20", "12.25", "T",
                           "00010102000001500", "memo;\nline", blob, "by"},
                          {"", "", "", "", "", "", "", "", "", ""}}));
  query_->Open();
  auto& f = *query_;
  EXPECT_EQ(f.FieldByName("S").AsString(), "text");
  EXPECT_EQ(f.FieldByName("SI").AsInteger(), -12);
  EXPECT_EQ(f.FieldByName("I").AsInteger(), 2147483647);
  EXPECT_DOUBLE_EQ(f.FieldByName("F").AsFloat(), 1.5e20);
  EXPECT_DOUBLE_EQ(f.FieldByName("C").AsCurrency(), 12.25);
  EXPECT_TRUE(f.FieldByName("B").AsBoolean());
  double msecs = 0;
  ASSERT_TRUE(f.FieldByName("DT").GetData(&msecs));
  EXPECT_EQ(msecs, 2 * 86400000.0 + 1500);
  EXPECT_EQ(f.FieldByName("DT").AsString(), "0001-01-02 00:00:01.500");
  EXPECT_EQ(f.FieldByName("M").AsString(), "memo;\nline");
  EXPECT_EQ(f.FieldByName("BL").AsString(), blob);
  EXPECT_EQ(f.FieldByName("BY").AsString(), "by");
  for (int i = 0; i < f.FieldCount(); ++i) EXPECT_FALSE(f.Fields().Fields(i).IsNull()) << i;

  f.Next();
  EXPECT_EQ(f.FieldByName("S").AsString(), "");  // a string cannot tell NULL from empty
  EXPECT_FALSE(f.FieldByName("S").IsNull());
  for (const char* name : {"SI", "I", "F", "C", "B", "DT", "M", "BL"}) {
    EXPECT_TRUE(f.FieldByName(name).IsNull()) << name;
  }
  EXPECT_EQ(f.FieldByName("I").AsInteger(), 0);
  EXPECT_FALSE(f.FieldByName("B").AsBoolean());
  EXPECT_EQ(f.FieldByName("DT").AsString(), "");

  // Field definitions: sizes for the sized types only.
  EXPECT_EQ(f.FieldDefs().Items(0).Size, 11);
  EXPECT_EQ(f.FieldDefs().Items(2).Size, 0);
  EXPECT_EQ(f.FieldDefs().Items(7).DataType, TFieldType::ftMemo);
}

// NAME is declared with size 10 but carries 40 characters. It is still read whole, and neither its
// own row nor the next one is shifted.
TEST_F(DataSetTest, OverlongValueReadsWholeAndNeighboursStay) {
  Start(Serve(kIdName, {{"1", std::string(40, 'w')}, {"2", "short"}}));
  query_->Open();
  EXPECT_EQ(query_->FieldByName("NAME").AsString(), std::string(40, 'w'));
  EXPECT_EQ(query_->FieldByName("ID").AsInteger(), 1);
  query_->Next();
  EXPECT_EQ(query_->FieldByName("NAME").AsString(), "short");
}

// MoveBy(3) from the first row lands on row 4. An empty bookmark compares after fourth. A
// hand-built bookmark beyond the six rows is not valid.
TEST_F(DataSetTest, BookmarksReturnToTheirRow) {
  Start(Serve(kIdName, Numbered(6)));
  query_->Open();
  query_->MoveBy(3);
  const TBookmark fourth = query_->GetBookmark();
  query_->First();
  const TBookmark first = query_->GetBookmark();
  query_->GotoBookmark(fourth);
  EXPECT_EQ(query_->FieldByName("ID").AsInteger(), 4);
  query_->Next();
  EXPECT_EQ(query_->FieldByName("ID").AsInteger(), 5);
  EXPECT_EQ(query_->CompareBookmarks(first, fourth), -1);
  EXPECT_EQ(query_->CompareBookmarks(fourth, first), 1);
  EXPECT_EQ(query_->CompareBookmarks({}, fourth), 1);
  EXPECT_EQ(query_->CompareBookmarks(fourth, fourth), 0);
  EXPECT_TRUE(query_->BookmarkValid(fourth));
  const TBookmark beyond = {100, 0, 0, 0};
  EXPECT_FALSE(query_->BookmarkValid(beyond));
}

// OnCalcFields runs for each record reached, so TWICE follows the current ID (2 * 2 = 4 on the
// second row). LABEL is never set, so it stays null.
TEST_F(DataSetTest, CalculatedFieldsFollowTheRecord) {
  Start(Serve(kIdName, Numbered(3)));
  query_->AddField("TWICE", TFieldType::ftInteger, 0, TFieldKind::fkCalculated);
  query_->AddField("LABEL", TFieldType::ftString, 12, TFieldKind::fkCalculated);
  query_->OnCalcFields = [](TDataSet& ds) {
    ds.FieldByName("TWICE").SetAsInteger(ds.FieldByName("ID").AsInteger() * 2);
  };
  query_->Open();
  query_->Next();
  EXPECT_EQ(query_->FieldByName("TWICE").AsInteger(), 4);
  EXPECT_TRUE(query_->FieldByName("LABEL").IsNull());  // never assigned
  EXPECT_EQ(query_->FieldByName("NAME").AsString(), "name2");
}

// OpenPart sends its two arguments into the head as given. The fake server returns both rows
// either way, and the following Open sends a plain OPEN with no page.
TEST_F(DataSetTest, OpenPartSendsThePageAndOpenSendsAllAgain) {
  Start(Serve(kIdName, Numbered(2)));
  query_->OpenPart(11, 10);
  EXPECT_EQ(query_->RecordCount(), 2);
  query_->Close();
  query_->Open();
  const auto requests = server_->Requests();
  std::vector<std::string> heads;
  for (const auto& r : requests) {
    if (r.rfind("CONNECT", 0) != 0) heads.push_back(r);
  }
  EXPECT_EQ(heads, (std::vector<std::string>{"OPENPART;11;10;0;\nselect * from t\r\n",
                                             "OPEN;;;0;\nselect * from t\r\n"}));
}

// The server's status 7 becomes RowsAffected. ExecSQL leaves the dataset inactive, and
// WaitFinished(1) returns once the first connection's handler has ended.
TEST_F(DataSetTest, ExecSQLReportsRowsAffectedAndReleasesTheSocket) {
  Start(Serve(kIdName, {}, 7));
  query_->SQL().Clear();
  query_->SQL().Add("delete from t");
  query_->ExecSQL();
  EXPECT_EQ(query_->RowsAffected(), 7);
  EXPECT_FALSE(query_->Active());
  server_->WaitFinished(1);  // the client closed its request socket
  EXPECT_EQ(server_->Requests().back(), "EXEC;;;0;\ndelete from t\r\n");
}

// The error text is raised unchanged as the exception message, and the dataset stays closed. The
// server waits for the client to close, which shows the socket is released after the error.
TEST_F(DataSetTest, ServerErrorTextBecomesTheException) {
  Start([](FakeConnection& conn) {
    if (!test::ReadConnectAndRequest(conn)) return;
    conn.Reply().Error("no such table: t");
    conn.Reply().CloseReply();
    conn.WaitClosed();
  });
  try {
    query_->Open();
    FAIL() << "opened";
  } catch (const EXDataSetException& e) {
    EXPECT_STREQ(e.what(), "no such table: t");
  }
  EXPECT_FALSE(query_->Active());
  server_->WaitFinished(1);
}

// The server is destroyed and the port set to 0, so the connect is refused. The refusal reaches
// the caller as a dataset exception that names the address and the reason.
TEST_F(DataSetTest, UnreachableServerSurfacesAsDataSetError) {
  Start(Serve(kIdName, {}));
  db_->SetPort(0);
  server_.reset();
  try {
    query_->Open();
    FAIL() << "opened";
  } catch (const EXDataSetException& e) {
    EXPECT_EQ(std::string(e.what()), "Server is not ready: 127.0.0.1:0 (Connection refused)");
  }
}

// The server reads but never answers, so only the 250 ms time-out can end the Open. The 240 ms
// bound leaves 10 ms of slack for the clock.
TEST_F(DataSetTest, SilentServerTimesOut) {
  Start([](FakeConnection& conn) { conn.WaitClosed(); });
  db_->SetTimeOut(250);
  const auto start = std::chrono::steady_clock::now();
  try {
    query_->Open();
    FAIL() << "opened";
  } catch (const EXDataSetException& e) {
    EXPECT_STREQ(e.what(), "Time Out");
  }
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(240));
  EXPECT_FALSE(query_->Active());
  server_->WaitFinished(1);
}

// The transfer is held back until the application waits for it: RecordCount must wait.
TEST_F(DataSetTest, RecordCountWaitsForTheRunningTransfer) {
  // The rows after the first are held until the client shows its wait cursor. If RecordCount
  // returned 1000 without waiting, the gate would never open and waited would stay false.
  Gate rest;
  Start([&rest](FakeConnection& conn) {
    if (!test::ReadConnectAndRequest(conn)) return;
    ResultSetWriter& out = conn.Reply();
    out.Status(2);
    for (const auto& c : kIdName) out.Column(c.code, c.name, c.size);
    out.Value("1");
    out.Value("a");
    out.EndRow();
    conn.Flush();
    rest.Wait();
    for (int i = 2; i <= 1000; ++i) {
      out.Value(std::to_string(i));
      out.Value("x");
      out.EndRow();
    }
    out.End();
    conn.WaitClosed();
  });
  std::atomic<bool> waited{false};
  const TScreenCursorProc previous = SetScreenCursorProc([&](TCursorShape shape) {
    // The exchange opens the gate only on the first crSQLWait, even if the cursor is shown several
    // times.
    if (shape == TCursorShape::crSQLWait && !waited.exchange(true)) rest.Open();
  });
  query_->Open();
  EXPECT_EQ(query_->FieldByName("ID").AsInteger(), 1);
  EXPECT_EQ(query_->RecordCount(), 1000);
  EXPECT_TRUE(waited.load());
  SetScreenCursorProc(previous);
  // Opening the gate again costs nothing when it is already open. It makes sure the server thread
  // is never left blocked if the wait cursor never appeared.
  rest.Open();
}

TEST_F(DataSetTest, CloseDuringTransferStopsAtOnce) {
  Start([](FakeConnection& conn) {
    if (!test::ReadConnectAndRequest(conn)) return;
    ResultSetWriter& out = conn.Reply();
    out.Status(2);
    for (const auto& c : kIdName) out.Column(c.code, c.name, c.size);
    out.Value("1");
    out.Value("a");
    out.EndRow();
    conn.Flush();
    conn.WaitClosed();  // never ends the stream
  });
  db_->SetTimeOut(0);  // no time-out could end the reader: only the close can
  query_->Open();
  EXPECT_EQ(query_->FieldByName("NAME").AsString(), "a");
  query_->Close();
  EXPECT_FALSE(query_->Active());
  server_->WaitFinished(1);
}

// Two datasets share the transaction's socket; an error reply inside the transaction is
// followed by the close reply, which must not be read as the next statement's status.
TEST_F(DataSetTest, TransactionSharesTheDefaultSocket) {
  // Only one connection is accepted. Its six requests are CONNECT, TRAN, OPEN, the failing OPEN at
  // r[3], EXEC and COMMIT, and Close sends no request inside the transaction.
  Start([](FakeConnection& conn) {
    ParsedRequest r;
    while (conn.ReadRequest(r)) {
      const TCommand command = r.head.command;
      if (command == TCommand::cmTran || command == TCommand::cmCommit) {
        conn.Reply().Status(0);
      } else if (command == TCommand::cmOpen && r.head.text.find("bad") != std::string::npos) {
        // The error and the close reply go out back to back. The EXEC that follows must still read
        // its own status, 3.
        conn.Reply().Error("bad statement");
        conn.Reply().CloseReply();
      } else if (command == TCommand::cmOpen) {
        test::SendResultSet(conn, kIdName, Numbered(3));
      } else if (command == TCommand::cmExec) {
        conn.Reply().Status(3);
      }
    }
  });
  TTelvoQuery second;
  second.SetDatabase(db_.get());
  second.SQL().Add("update t set name = 'x'");
  db_->StartTransaction();
  query_->Open();
  EXPECT_EQ(query_->FetchState(), kFetchDone);  // read whole before Open returned
  EXPECT_EQ(query_->RecordCount(), 3);

  TTelvoQuery bad;
  bad.SetDatabase(db_.get());
  bad.SQL().Add("select bad");
  EXPECT_THROW(bad.Open(), EXDataSetException);

  second.ExecSQL();
  EXPECT_EQ(second.RowsAffected(), 3);
  query_->Close();
  db_->Commit();
  server_->WaitFinished(1);
  EXPECT_EQ(server_->Accepted(), 1);
  const auto r = server_->Requests();
  ASSERT_EQ(r.size(), 6u);
  EXPECT_EQ(r[1], "TRAN;;;0;\n");
  EXPECT_EQ(r[2], "OPEN;;;0;\nselect * from t\r\n");
  EXPECT_EQ(r[4], "EXEC;;;0;\nupdate t set name = 'x'\r\n");
  EXPECT_EQ(r[5], "COMMIT;;;0;\n");
}

// `requests` lists every request the server reads, in order, including CONNECT and CLOSE.
struct KindCase {
  const char* name;
  std::optional<TServerType> kind;    // none: left at the default
  std::vector<std::string> requests;  // what the server reads on the connection
};

class DataSetServerKindTest : public ::testing::TestWithParam<KindCase> {};

// A connection that names only the server and the login speaks to our server (CONNECT
// first); one set to svUNIX sends no CONNECT and a CLOSE before it closes.
TEST_P(DataSetServerKindTest, SendsTheRequestsOfItsServerKind) {
  // SetHost is used here rather than SetAddress, and no server type is set unless the case gives
  // one.
  FakeServer server(Serve(kIdName, Numbered(2)));
  TTelvoNECTOR db;
  db.SetHost("127.0.0.1");
  db.SetPort(server.Port());
  db.SetDatabase("DEMO");
  db.SetDBUserId("u");
  db.SetDBPassword("p");
  if (GetParam().kind) db.SetServerType(*GetParam().kind);
  TTelvoQuery query;
  query.SetDatabase(&db);
  query.SQL().Add("select * from t");
  query.Open();
  EXPECT_EQ(query.RecordCount(), 2);
  EXPECT_EQ(query.FieldByName("NAME").AsString(), "name1");
  server.WaitFinished(1);  // the reader closed its socket at the end of the stream
  EXPECT_EQ(server.Requests(), GetParam().requests);
}

// Leaving the type unset behaves like svNTServer. svUNIX drops the CONNECT and sends a CLOSE after
// the result is read.
const KindCase kKindCases[] = {
    {"default", std::nullopt, {"CONNECT;u;p;DEMO;\n", "OPEN;;;0;\nselect * from t\r\n"}},
    {"ntserver", svNTServer, {"CONNECT;u;p;DEMO;\n", "OPEN;;;0;\nselect * from t\r\n"}},
    {"unix", svUNIX, {"OPEN;;;0;\nselect * from t\r\n", "CLOSE;;;0;\n"}},
};
INSTANTIATE_TEST_SUITE_P(Kinds, DataSetServerKindTest, ::testing::ValuesIn(kKindCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Destroying the connection while the query is open closes the query and clears its Database. A
// later Open then does nothing and raises nothing.
TEST_F(DataSetTest, ConnectionDestroyedFirstClosesAndDetaches) {
  Start(Serve(kIdName, Numbered(2)));
  query_->Open();
  db_.reset();
  EXPECT_FALSE(query_->Active());
  EXPECT_EQ(query_->Database(), nullptr);
  query_->Open();  // without a connection nothing happens
  EXPECT_FALSE(query_->Active());
}

// Both Edit and setting a field value raise, and the state stays dsBrowse, so no edit is left half
// started.
TEST_F(DataSetTest, ReadOnlyForNowRefusesEditing) {
  Start(Serve(kIdName, Numbered(1)));
  query_->Open();
  EXPECT_THROW(query_->Edit(), EDatabaseError);
  EXPECT_THROW(query_->FieldByName("ID").SetAsInteger(3), EDatabaseError);
  EXPECT_EQ(query_->State(), TDataSetState::dsBrowse);
}

}  // namespace
}  // namespace telvo::client
