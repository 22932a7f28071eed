// The event-driven socket: send chunks, connect refusals, line mode, resets and errors.
#include "client/transfer/wsocket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace telvo::client {
namespace {

// Pumps the thread's loop until cond holds or 5 s pass.
bool PumpUntil(const std::function<bool()>& cond) {
  // The condition is tested before every pump, so one that already holds returns true without
  // running the loop; each ProcessMessages call is where the callbacks of every socket on this
  // thread actually run.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!cond()) {
    // The deadline is looked at only after the condition has failed, so a condition met on the
    // last pass still wins; callers wrap the result in ASSERT_TRUE.
    if (std::chrono::steady_clock::now() > deadline) return false;
    EventLoop::ForThisThread().ProcessMessages(10);
  }
  return true;
}

// A listening socket and one accepted peer, both on this thread.
struct Pair {
  // client is not connected here; each test calls client.Connect and pumps until peer has been
  // accepted.
  TWSocket server, client;
  std::unique_ptr<TWSocket> peer;
  // Port "0" lets the system pick a free port; Listen must come first, because GetSockName can
  // only read back the chosen number once the socket is bound.
  Pair() {
    server.Addr = "127.0.0.1";
    server.Port = "0";
    // Runs only inside a pump, so peer stays null until the loop has run after the client
    // connects; a second incoming connection would replace peer.
    server.OnSessionAvailable = [this](TWSocket& s, int) {
      peer = std::make_unique<TWSocket>();
      peer->Dup(s.Accept());
    };
    server.Listen();
    int port = 0;
    server.GetSockName(&port);
    client.Addr = "127.0.0.1";
    client.Port = std::to_string(port);
  }
};

// A size of 0 gives a 1514-byte buffer: writing 2000 bytes stores 1514, a further write stores 0,
// reading 1000 leaves 514 to peek at.
TEST(TBufferTest, SizeZeroMeans1514AndCountsReturnToZero) {
  TBuffer b(0);
  EXPECT_EQ(b.BufSize(), 1514);
  std::string big(2000, 'x');
  EXPECT_EQ(b.Write(big.data(), 2000), 1514);
  EXPECT_EQ(b.Write("y", 1), 0);
  char out[1514];
  EXPECT_EQ(b.Read(out, 1000), 1000);
  const char* p = nullptr;
  EXPECT_EQ(b.Peek(&p), 514);
  // Once the last 514 bytes are removed, both counts go back to 0 instead of staying at 1514, so
  // the emptied buffer starts again from its beginning.
  b.Remove(514);
  EXPECT_EQ(b.WrCount(), 0);
  EXPECT_EQ(b.RdCount(), 0);
  EXPECT_EQ(b.Peek(&p), 0);
}

// After "abcdef" is written and "ab" read, the 4 pending bytes sit at offset 2; the resize must
// carry them over in order and at the front.
TEST(TBufferTest, ResizeKeepsPendingBytes) {
  TBuffer b(10);
  b.Write("abcdef", 6);
  char c[2];
  b.Read(c, 2);
  b.SetBufSize(20);
  const char* p = nullptr;
  ASSERT_EQ(b.Peek(&p), 4);
  EXPECT_EQ(std::string(p, 4), "cdef");
  EXPECT_EQ(b.BufSize(), 20);
}

// 4000 = 1460 + 1460 + 1080: the send buffer cuts queued data into chunks of at most 1460 bytes,
// and the last chunk takes the remainder.
TEST(TWSocketTest, FourThousandBytesMakeThreeChunks) {
  TWSocket s;
  std::string data(4000, 'a');
  s.PutDataInSendBuffer(data.data(), 4000);
  EXPECT_EQ(s.QueuedChunkSizes(), (std::vector<int>{1460, 1460, 1080}));
}

struct RefusalCase { std::string addr, port, proto, message; };
class ConnectRefusal : public ::testing::TestWithParam<RefusalCase> {};
// Each case leaves one of Addr, Port or Proto empty; Connect must throw at once, before any loop
// pump, and what() must equal the message exactly.
TEST_P(ConnectRefusal, Throws) {
  TWSocket s;
  s.Addr = GetParam().addr;
  s.Port = GetParam().port;
  s.Proto = GetParam().proto;
  try {
    s.Connect();
    FAIL() << "no exception";
  } catch (const ESocketException& e) {
    EXPECT_EQ(std::string(e.what()), GetParam().message);
  }
}
INSTANTIATE_TEST_SUITE_P(All, ConnectRefusal, ::testing::Values(
    RefusalCase{"127.0.0.1", "", "tcp", "Connect: No Port Specified"},
    RefusalCase{"", "21", "tcp", "Connect: No IP Address Specified"},
    RefusalCase{"127.0.0.1", "21", "", "Connect: No Protocol Specified"}));

// No pump runs between the two calls, so the second Connect meets a socket that the first has
// already moved out of wsClosed.
TEST(TWSocketTest, ConnectWhileInUseIsRefused) {
  Pair p;
  p.client.Connect();
  EXPECT_THROW(p.client.Connect(), ESocketException);
}

TEST(TWSocketTest, ConnectSendReceiveAndStates) {
  Pair p;
  std::vector<std::pair<TSocketState, TSocketState>> changes;
  // Records each transition as (old state, new state), in the order the socket reports them.
  p.client.OnChangeState = [&](TWSocket&, TSocketState a, TSocketState b) { changes.push_back({a, b}); };
  int connected = -1;
  bool sent = false;
  p.client.OnSessionConnected = [&](TWSocket&, int e) { connected = e; };
  p.client.OnDataSent = [&](TWSocket&, int) { sent = true; };
  p.client.Connect();
  // Both need the loop: connected becomes 0 (no error) when the client's connect completes, and
  // peer is set when the server accepts.
  ASSERT_TRUE(PumpUntil([&] { return connected == 0 && p.peer != nullptr; }));
  std::string received;
  p.peer->OnDataAvailable = [&](TWSocket& s, int) { received += s.ReceiveStr(); };
  std::string data(100000, 'z');
  // The full 100000 is returned at once: bytes the socket cannot take yet stay queued and go out
  // while the loop pumps.
  EXPECT_EQ(p.client.SendStr(data), 100000);
  ASSERT_TRUE(PumpUntil([&] { return received.size() == data.size() && sent; }));
  EXPECT_EQ(received, data);
  p.client.Close();
  // Connect passes through wsOpened before wsConnecting, and Close, called without a pump, still
  // reports the step from wsConnected to wsClosed.
  EXPECT_EQ(changes, (std::vector<std::pair<TSocketState, TSocketState>>{
                         {wsClosed, wsOpened}, {wsOpened, wsConnecting},
                         {wsConnecting, wsConnected}, {wsConnected, wsClosed}}));
}

// The port is bound and then freed, so nothing accepts there; the refusal must come to
// OnSessionConnected as ECONNREFUSED, not as an exception.
TEST(TWSocketTest, RefusedConnectReportsErrorInSessionConnected) {
  TWSocket probe;
  probe.Addr = "127.0.0.1";
  probe.Port = "0";
  probe.Listen();
  int port = 0;
  probe.GetSockName(&port);
  probe.Close();  // nothing listens there now
  TWSocket s;
  s.Addr = "127.0.0.1";
  s.Port = std::to_string(port);
  // -1 marks "not called yet", since 0 means a connect that succeeded.
  int error = -1;
  s.OnSessionConnected = [&](TWSocket&, int e) { error = e; };
  s.Connect();
  ASSERT_TRUE(PumpUntil([&] { return error != -1; }));
  EXPECT_EQ(error, ECONNREFUSED);
  EXPECT_EQ(s.State(), wsClosed);
}

TEST(TWSocketTest, TwoLinesInOnePacketFireTwice) {
  Pair p;
  p.client.LingerOnOff = wsLingerOff;  // a graceful close, so the peer sees an orderly end
  p.client.Connect();
  ASSERT_TRUE(PumpUntil([&] { return p.peer != nullptr && p.client.State() == wsConnected; }));
  // Line mode is set on the accepted peer before any data is sent, so every byte arriving
  // afterwards is split at line ends.
  p.peer->SetLineMode(true);
  std::vector<std::string> lines;
  p.peer->OnDataAvailable = [&](TWSocket& s, int) { lines.push_back(s.ReceiveStr()); };
  // One send of three parts: two complete lines, each handed out with its "\r\n" kept, and a
  // partial "thr" that stays buffered.
  p.client.SendStr("one\r\ntwo\r\nthr");
  ASSERT_TRUE(PumpUntil([&] { return lines.size() == 2; }));
  EXPECT_EQ(lines, (std::vector<std::string>{"one\r\n", "two\r\n"}));
  int closed = -1;
  // An orderly close reports error 0.
  p.peer->OnSessionClosed = [&](TWSocket&, int e) { closed = e; };
  p.client.Close();
  ASSERT_TRUE(PumpUntil([&] { return closed == 0; }));
  EXPECT_EQ(lines.back(), "thr");  // the partial line is handed out when the peer leaves
}

// 150 bytes with no line end pass the limit of 100; the handler gets the whole pending count, and
// the buffer is emptied.
TEST(TWSocketTest, LineLimitEmptiesTheBuffer) {
  Pair p;
  p.client.Connect();
  ASSERT_TRUE(PumpUntil([&] { return p.peer != nullptr && p.client.State() == wsConnected; }));
  p.peer->SetLineMode(true);
  p.peer->LineLimit = 100;
  int exceeded = 0;
  std::vector<std::string> lines;
  p.peer->OnLineLimitExceeded = [&](TWSocket&, int count, bool&) { exceeded = count; };
  p.peer->OnDataAvailable = [&](TWSocket& s, int) { lines.push_back(s.ReceiveStr()); };
  p.client.SendStr(std::string(150, 'q'));
  ASSERT_TRUE(PumpUntil([&] { return exceeded > 0; }));
  // 150 and not 100: the count is the full run received, not the limit.
  EXPECT_EQ(exceeded, 150);
  p.client.SendStr("ok\r\n");
  ASSERT_TRUE(PumpUntil([&] { return !lines.empty(); }));
  // The line holds only "ok\r\n", so the 150 'q' bytes were discarded and not put in front of it.
  EXPECT_EQ(lines[0], "ok\r\n");
}

TEST(TWSocketTest, ResetDuringSendEndsInSessionClosed) {
  Pair p;
  p.client.Connect();
  ASSERT_TRUE(PumpUntil([&] { return p.peer != nullptr && p.client.State() == wsConnected; }));
  int closed = -1;
  p.client.OnSessionClosed = [&](TWSocket&, int e) { closed = e; };
  p.peer->LingerOnOff = wsLingerOn;
  p.peer->LingerTimeout = 0;
  // SO_LINGER {on, 0 seconds} makes close discard unread data and reset the connection, on top of
  // the component's own linger settings.
  linger l{1, 0};
  ::setsockopt(p.peer->Handle(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  p.client.SendStr("x");
  p.peer->Close();  // unread data + linger 0: the peer resets
  // 1 MiB per call.
  std::string chunk(1 << 20, 'r');
  ASSERT_TRUE(PumpUntil([&] {
    // Sends again on every pump while still connected, so writes keep going until one meets the
    // reset; a single small send might not hit it.
    if (closed == -1 && p.client.State() == wsConnected) p.client.SendStr(chunk);
    return closed != -1;
  }));
  EXPECT_EQ(closed, ECONNRESET);
  EXPECT_EQ(p.client.State(), wsClosed);
}

// Without an OnError handler, a send on an unconnected socket throws; once a handler is set,
// SendStr returns -1 and passes ENOTCONN to the handler instead.
TEST(TWSocketTest, SendWhenNotConnectedThrowsOrGoesToOnError) {
  TWSocket s;
  try {
    s.SendStr("x");
    FAIL();
  } catch (const ESocketException& e) {
    // rfind with position 0 tests only for a prefix, so anything after "Send\r\n" is allowed.
    EXPECT_EQ(std::string(e.what()).rfind("Error " + std::to_string(ENOTCONN) + " in function Send\r\n", 0), 0u);
  }
  int error = 0;
  s.OnError = [&](TWSocket&, int e) { error = e; };
  EXPECT_EQ(s.SendStr("x"), -1);
  EXPECT_EQ(error, ENOTCONN);
}

// The handler reads at most 10 bytes per event, so 35 bytes need at least 4 reads (10+10+10+5);
// with wsoNoReceiveLoop the socket must fire again while data remains.
TEST(TWSocketTest, NoReceiveLoopReadsOncePerEvent) {
  Pair p;
  p.client.Connect();
  ASSERT_TRUE(PumpUntil([&] { return p.peer != nullptr && p.client.State() == wsConnected; }));
  p.peer->ComponentOptions = wsoNoReceiveLoop;
  std::string got;
  int calls = 0;
  p.peer->OnDataAvailable = [&](TWSocket& s, int) {
    ++calls;
    char c[10];
    int n = s.Receive(c, sizeof c);
    if (n > 0) got.append(c, static_cast<std::size_t>(n));
  };
  p.client.SendStr(std::string(35, 'k'));
  ASSERT_TRUE(PumpUntil([&] { return got.size() == 35; }));
  // At least 4 rather than exactly 4, because TCP may split the 35 bytes over more events.
  EXPECT_GE(calls, 4);
}

}  // namespace
}  // namespace telvo::client
