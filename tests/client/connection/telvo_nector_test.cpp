// Tests of TTelvoNECTOR against a scripted server: connect requests by server kind,
// framing, time-outs and closed peers, status replies, transactions and property rules.
#include "client/connection/telvo_nector.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "protocol/codec.h"
#include "tests/client/common/fake_server.h"

namespace telvo::client {
namespace {
using namespace telvo::protocol;

using test::FakeConnection;
using test::FakeServer;

// A connection to the fake server; without a kind, the server kind stays at its default.
std::unique_ptr<TTelvoNECTOR> MakeConnection(const FakeServer& server,
                                             std::optional<TServerType> kind) {
  // User "u", password "p" and database "DEMO" are what the expected connect request
  // "CONNECT;u;p;DEMO;\n" carries; the address and port point at the fake server.
  auto c = std::make_unique<TTelvoNECTOR>();
  c->SetAddress("127.0.0.1");
  c->SetPort(server.Port());
  if (kind) c->SetServerType(*kind);
  c->SetDatabase("DEMO");
  c->SetDBUserId("u");
  c->SetDBPassword("p");
  return c;
}

// Reads every request until the client closes.
void Drain(FakeConnection& conn) { conn.WaitClosed(); }

TEST(TelvoNectorTest, PublishedDefaults) {
  TTelvoNECTOR c;
  EXPECT_EQ(c.Host(), "");
  EXPECT_EQ(c.Port(), 0);
  EXPECT_EQ(c.Address(), "");
  EXPECT_EQ(c.Service(), "");
  EXPECT_EQ(c.Database(), "");
  // With no kind set, the connection behaves as svNTServer, which the "default" connect case also
  // expects.
  EXPECT_EQ(c.ServerType(), svNTServer);
  EXPECT_EQ(c.DatabaseType(), dtOracle);
  EXPECT_EQ(c.TimeOut(), 5000);
  // Starts true, so a false value after a failed connect shows that the failure changed it.
  EXPECT_TRUE(c.CatalogLookup());
  EXPECT_FALSE(c.InTransaction());
  EXPECT_FALSE(c.Connected(c.DefaultHandle()));
}

// One server kind and every request the server reads from connect until the client closes, in
// order.
struct ConnectCase {
  const char* name;
  std::optional<TServerType> kind;    // none: the default
  std::vector<std::string> requests;  // what the server reads until the close
};

class TelvoNectorConnectTest : public ::testing::TestWithParam<ConnectCase> {};

// Connect returns a handle that Disconnect takes back; WaitFinished(1) waits until the server's
// handler for that one connection has returned, so Requests() is complete when it is compared.
TEST_P(TelvoNectorConnectTest, SendsTheConnectAndCloseRequestsOfItsServerKind) {
  FakeServer server(Drain);
  auto c = MakeConnection(server, GetParam().kind);
  const int h = c->Connect();
  ASSERT_GE(h, 0);
  EXPECT_TRUE(c->Connected(h));
  EXPECT_TRUE(c->CatalogLookup());
  c->Disconnect(h);
  EXPECT_FALSE(c->Connected(h));
  server.WaitFinished(1);
  EXPECT_EQ(server.Requests(), GetParam().requests);
}

// svUNIX expects only a close request with empty user and password fields and a zero, while the
// default, svNTServer and svWAS kinds each send one CONNECT request with the login fields
// separated by semicolons.
const ConnectCase kConnectCases[] = {
    {"default", std::nullopt, {"CONNECT;u;p;DEMO;\n"}},
    {"unix", svUNIX, {"CLOSE;;;0;\n"}},
    {"ntserver", svNTServer, {"CONNECT;u;p;DEMO;\n"}},
    {"was", svWAS, {"CONNECT;u;p;DEMO;\n"}},
};
// The lambda names each instantiated test after its case, so a failure reads as Kinds/…/unix and
// not as a number.
INSTANTIATE_TEST_SUITE_P(Kinds, TelvoNectorConnectTest, ::testing::ValuesIn(kConnectCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TelvoNectorTest, ConnectRefusedLeavesNoSocket) {
  // The port of a server that is destroyed before the connect, so that nothing listens there and
  // the connect is refused.
  int port;
  {
    FakeServer gone(Drain);
    port = gone.Port();
  }
  TTelvoNECTOR c;
  c.SetAddress("127.0.0.1");
  c.SetPort(port);
  try {
    (void)c.Connect();
    FAIL() << "connect succeeded";
  } catch (const EReduzSocketError& e) {
    // The address tried and why it failed follow the fixed text.
    EXPECT_EQ(std::string(e.what()),
              "Server is not ready: 127.0.0.1:" + std::to_string(port) + " (Connection refused)");
  }
  // A refused connect leaves CatalogLookup false, though it starts true and a successful connect
  // leaves it true.
  EXPECT_FALSE(c.CatalogLookup());
}

// A semicolon separates the fields of a request line, so a user id containing one is refused
// before any socket is opened: the server accepts no connection at all.
TEST(TelvoNectorTest, ConnectRejectsSeparatorsInTheLogin) {
  FakeServer server(Drain);
  auto c = MakeConnection(server, svNTServer);
  c->SetDBUserId("a;b");
  EXPECT_THROW((void)c->Connect(), ETelvoNECTORException);
  EXPECT_EQ(server.Accepted(), 0);
}

// The first frame has a length field of "0000" and an empty body, which Receive returns as "", not
// as a missing reply.
TEST(TelvoNectorTest, ReceiveDecodesFramesIncludingEmptyOnes) {
  FakeServer server([](FakeConnection& conn) {
    std::string f;
    conn.ReadFrame(f);
    conn.SendRaw("0000");
    // One write, so that both frames reach the client's buffer with one read.
    conn.SendRaw(MakeFrame("3;") + MakeFrame("-1;first"));
    Drain(conn);
  });
  auto c = MakeConnection(server, svNTServer);
  const int h = c->Connect();
  EXPECT_EQ(c->Receive(h), "");
  EXPECT_EQ(c->Receive(h), "3;");
  // The second frame is buffered or on its way: the socket counts as readable. A zero wait
  // would assume its bytes had already arrived, which a slow run (sanitizers) need not see.
  EXPECT_TRUE(c->WaitForData(h, 5000, wtRead));
  EXPECT_EQ(c->Receive(h), "-1;first");
  c->Disconnect(h);
}

// Raw reads take the bytes that framed reads left buffered, and only as many as asked for.
TEST(TelvoNectorTest, ReadnHandsOutBufferedBytesBeforeTheNextFrame) {
  FakeServer server([](FakeConnection& conn) {
    std::string f;
    conn.ReadFrame(f);
    // A frame, three raw bytes, then another frame, all in one write, so the raw bytes follow the
    // first frame in the client's read buffer.
    conn.SendRaw(MakeFrame("3;") + "raw" + MakeFrame("4;"));
    Drain(conn);
  });
  auto c = MakeConnection(server, svNTServer);
  const int h = c->Connect();
  EXPECT_EQ(c->Receive(h), "3;");
  std::string raw;
  char buffer[3];
  // Readn may hand out fewer bytes than asked for, so the loop reads until it has three or
  // WaitForData gives up after 5000 ms.
  while (raw.size() < 3 && c->WaitForData(h, 5000, wtRead)) {
    const int n = c->Readn(h, buffer, 3 - static_cast<int>(raw.size()));
    raw.append(buffer, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(raw, "raw");
  // The frame after the raw bytes still decodes, so Readn took exactly three bytes and left the
  // next length field in the buffer.
  EXPECT_EQ(c->Receive(h), "4;");
  c->Disconnect(h);
}

TEST(TelvoNectorTest, ClosedPeerEndsAReadAtOnceEvenWithoutTimeOut) {
  FakeServer server([](FakeConnection& conn) {
    std::string f;
    conn.ReadFrame(f);
    // The handler returns after this, which closes the connection in the middle of a length field.
    conn.SendRaw("00");  // half a length field, then the end
  });
  auto c = MakeConnection(server, svNTServer);
  c->SetTimeOut(0);  // no time-out could end the read: only the closed peer can
  const int h = c->Connect();
  try {
    c->Receive(h);
    FAIL() << "read succeeded";
  } catch (const ETelvoNECTORException& e) {
    EXPECT_STREQ(e.what(), "Server closed the connection");
  }
  c->Disconnect(h);
}

// With a 200 ms time-out and a server that never replies, Receive must fail with "Time Out" after
// at least about that long.
TEST(TelvoNectorTest, SilentServerTimesOutAndTheSocketIsShutDown) {
  FakeServer server(Drain);
  auto c = MakeConnection(server, svNTServer);
  c->SetTimeOut(200);
  const int h = c->Connect();
  const auto start = std::chrono::steady_clock::now();
  try {
    c->Receive(h);
    FAIL() << "read succeeded";
  } catch (const ETelvoNECTORException& e) {
    EXPECT_STREQ(e.what(), "Time Out");
  }
  // 190 ms rather than 200 leaves 10 ms of slack for the clock in the comparison.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(190));
  // A late reply could be taken for the next request's answer: the server sees the end.
  server.WaitFinished(1);
  c->Disconnect(h);
}

TEST(TelvoNectorTest, MalformedLengthFieldIsAnErrorNotAHang) {
  FakeServer server([](FakeConnection& conn) {
    std::string f;
    conn.ReadFrame(f);
    // "12x4" is not a number, so the length field is rejected with EProtocolError at once instead
    // of waiting for more bytes.
    conn.SendRaw("12x4abcd");
    Drain(conn);
  });
  auto c = MakeConnection(server, svNTServer);
  const int h = c->Connect();
  // WaitFinished(1) then shows that the client also ended the connection after the protocol error.
  EXPECT_THROW(c->Receive(h), EProtocolError);
  server.WaitFinished(1);
  c->Disconnect(h);
}

TEST(TelvoNectorTest, RequestLongerThanOneFrameIsRefused) {
  FakeServer server(Drain);
  auto c = MakeConnection(server, svNTServer);
  const int h = c->Connect();
  // One byte over kMaxRequestPlain is refused; exactly kMaxRequestPlain goes out, and Send returns
  // the bytes written: a 4-byte length field plus EncodedLength of the payload.
  EXPECT_THROW((void)c->Send(h, std::string(kMaxRequestPlain + 1, 'x')), EProtocolError);
  EXPECT_EQ(c->Send(h, std::string(kMaxRequestPlain, 'x')),
            static_cast<int>(EncodedLength(kMaxRequestPlain) + 4));
  c->Disconnect(h);
}

// One reply line and either the status GetResult must return or the text its exception must carry.
struct ResultCase {
  const char* name;
  const char* reply;
  int status;           // when no error
  const char* error;    // expected message, or null
};

class TelvoNectorResultTest : public ::testing::TestWithParam<ResultCase> {};

TEST_P(TelvoNectorResultTest, ReadsStatusOrRaises) {
  const ResultCase& c = GetParam();
  if (!c.error) {
    EXPECT_EQ(TTelvoNECTOR::GetResult(c.reply), c.status);
    return;
  }
  try {
    (void)TTelvoNECTOR::GetResult(c.reply);
    FAIL() << "no error for " << c.reply;
  } catch (const ETelvoNECTORException& e) {
    EXPECT_STREQ(e.what(), c.error);
  }
}

// The status is the number before the first semicolon, with blanks around it ignored, so "  3; "
// gives 3; -1 marks an error whose text is everything after the first semicolon, semicolons
// included ("-1;a;b" gives "a;b"); a line that is not a number, or has no semicolon, raises the
// format error.
const ResultCase kResultCases[] = {
    {"count", "3;", 3, nullptr},
    {"blanks", "  3; ", 3, nullptr},
    {"close_reply", "0000000;", 0, nullptr},
    {"server_error", "-1;no such table: x", 0, "no such table: x"},
    {"error_with_semicolons", "-1;a;b", 0, "a;b"},
    {"not_a_number", "x;", 0, "VornServer Error: Result format is not correct"},
    {"no_semicolon", "3", 0, "VornServer Error: Result format is not correct"},
};
INSTANTIATE_TEST_SUITE_P(Replies, TelvoNectorResultTest, ::testing::ValuesIn(kResultCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Answers TRAN, COMMIT and ROLLBACK with "0;" until the close; TRAN with the error reply
// tran_error when one is given.
FakeServer::Handler TransactionServer(const std::string& tran_error = {}) {
  // Any request not matched below, such as CONNECT, gets no reply; the connect tests show that
  // Connect succeeds without one.
  return [tran_error](FakeConnection& conn) {
    ParsedRequest r;
    while (conn.ReadRequest(r)) {
      switch (r.head.command) {
        case TCommand::cmTran:
          if (tran_error.empty()) {
            conn.Reply().Status(0);
          } else {
            conn.Reply().Error(tran_error);
          }
          break;
        case TCommand::cmCommit:
        case TCommand::cmRollback:
          conn.Reply().Status(0);
          break;
        default:
          break;
      }
    }
  };
}

// StartTransaction opens the default socket itself, without an earlier Connect; Commit closes it
// again, as the Connected check after it shows.
TEST(TelvoNectorTest, TransactionRunsOnTheDefaultSocket) {
  FakeServer server(TransactionServer());
  auto c = MakeConnection(server, svNTServer);
  c->StartTransaction();
  EXPECT_TRUE(c->InTransaction());
  EXPECT_TRUE(c->Connected(c->DefaultHandle()));
  // Inside the transaction every connect answers with the default socket.
  EXPECT_EQ(c->Connect(), c->DefaultHandle());
  try {
    c->StartTransaction();
    FAIL() << "second transaction started";
  } catch (const ETelvoNECTORException& e) {
    EXPECT_STREQ(e.what(), "A user transaction is already in progress");
  }
  c->Commit();
  EXPECT_FALSE(c->InTransaction());
  EXPECT_FALSE(c->Connected(c->DefaultHandle()));
  server.WaitFinished(1);
  EXPECT_EQ(server.Requests(),
            (std::vector<std::string>{"CONNECT;u;p;DEMO;\n", "TRAN;;;0;\n", "COMMIT;;;0;\n"}));
  // One accepted connection proves that the Connect inside the transaction reused the default
  // socket and did not open another.
  EXPECT_EQ(server.Accepted(), 1);
}

TEST(TelvoNectorTest, RollbackEndsTheTransaction) {
  FakeServer server(TransactionServer());
  auto c = MakeConnection(server, svNTServer);
  c->StartTransaction();
  c->Rollback();
  EXPECT_FALSE(c->InTransaction());
  server.WaitFinished(1);
  EXPECT_EQ(server.Requests().back(), "ROLLBACK;;;0;\n");
}

// The server answers TRAN with an error, so StartTransaction raises that text and must not leave
// InTransaction set.
TEST(TelvoNectorTest, FailedTransactionStartClearsTheFlag) {
  FakeServer server(TransactionServer("cannot begin"));
  auto c = MakeConnection(server, svNTServer);
  try {
    c->StartTransaction();
    FAIL() << "transaction started";
  } catch (const ETelvoNECTORException& e) {
    EXPECT_STREQ(e.what(), "cannot begin");
  }
  EXPECT_FALSE(c->InTransaction());
}

// Commit on a connection that never connected is refused with the not-active message, and nothing
// is sent.
TEST(TelvoNectorTest, CommitWithoutTransactionIsRefused) {
  TTelvoNECTOR c;
  try {
    c.Commit();
    FAIL() << "commit ran";
  } catch (const ETelvoNECTORException& e) {
    EXPECT_STREQ(e.what(), "TelvoNECTOR is not active");
  }
}

// The default socket is open from StartTransaction until Rollback; during that time only a value
// equal to the current one is accepted.
TEST(TelvoNectorTest, PropertiesAreFrozenWhileTheDefaultSocketIsOpen) {
  FakeServer server(TransactionServer());
  auto c = MakeConnection(server, svNTServer);
  c->StartTransaction();
  c->TableNameCache().emplace_back("T1");
  c->SetDatabase("DEMO");  // the same value: allowed, and the caches are cleared
  EXPECT_TRUE(c->TableNameCache().empty());
  try {
    c->SetDatabase("OTHER");
    FAIL() << "changed while active";
  } catch (const ETelvoNECTORException& e) {
    EXPECT_STREQ(e.what(), "Can't change value while TelvoNECTOR is active");
  }
  EXPECT_EQ(c->Database(), "DEMO");
  c->Rollback();
  c->SetDatabase("OTHER");
  EXPECT_EQ(c->Database(), "OTHER");
}

// Handles that were never handed out, large or negative, are ignored, and the open connection
// stays connected.
TEST(TelvoNectorTest, DisconnectOfUnknownHandlesDoesNothing) {
  FakeServer server(Drain);
  auto c = MakeConnection(server, svNTServer);
  const int h = c->Connect();
  c->Disconnect(h + 100);
  c->Disconnect(-1);
  EXPECT_TRUE(c->Connected(h));
  c->Disconnect(h);
}

// Stands in for a dataset attached to the connection, recording only whether it has been closed.
class FakeDataSet : public TXDataSetLink {
 public:
  bool LinkActive() const override { return active; }
  void LinkClose() override { active = false; }
  bool active = true;
};

// Adding a twice counts it once, so the count is 2; destroying the connection closes a, which was
// active, while b was already inactive.
TEST(TelvoNectorTest, DestructionClosesAttachedDatasets) {
  FakeDataSet a, b;
  b.active = false;
  {
    TTelvoNECTOR c;
    c.AddXDataSet(&a);
    c.AddXDataSet(&a);
    c.AddXDataSet(&b);
    EXPECT_EQ(c.DataSetCount(), 2);
  }
  EXPECT_FALSE(a.active);
}

}  // namespace
}  // namespace telvo::client
