// Tests of the socket objects and the component's properties: error texts, the send and
// receive failure paths with their hooks, activation failures, and values that may not
// change while the component listens.
#include "server/net/connection_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <ostream>

#include "net_test_support.h"
#include "protocol/errors.h"
#include "server/net/server_socket.h"

namespace telvo::server {
namespace {

using testing::FdCountNow;

// A connected pair: the object under test owns one end, the test the other.
struct SocketPair {
  // Same pair as the connection tests, but TDCustomWinSocket takes only the descriptor.
  SocketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    socket = std::make_unique<TDCustomWinSocket>(fds[0]);
    peer.Reset(fds[1]);
  }
  std::unique_ptr<TDCustomWinSocket> socket;
  UniqueFd peer;
};

// Same exact text expectation, including the number 98 for EADDRINUSE.
TEST(WinSocketTest, ErrorTextNamesSystemTextCodeAndApi) {
  EXPECT_EQ(SocketErrorText(EADDRINUSE, "bind"),
            "Windows socket error: Address already in use (98), on API 'bind'");
}

// ReceiveBuf(nullptr, -1) is the ready-byte count: 3 after "abc" arrives, 0 for both count and
// read once the peer is closed.
TEST(WinSocketTest, ReadyCountIsZeroOncePeerClosed) {
  SocketPair pair;
  ASSERT_EQ(::send(pair.peer.Get(), "abc", 3, 0), 3);
  EXPECT_EQ(pair.socket->ReceiveBuf(nullptr, -1), 3);
  char buffer[3];
  EXPECT_EQ(pair.socket->ReceiveBuf(buffer, 3), 3);
  pair.peer.Reset();
  EXPECT_EQ(pair.socket->ReceiveBuf(nullptr, -1), 0);
  EXPECT_EQ(pair.socket->ReceiveBuf(buffer, 3), 0);
}

// hook_clears_code makes the error hook set the code it receives to 0.
struct SendFailureCase {
  const char* name;
  bool hook_clears_code;
};
void PrintTo(const SendFailureCase& c, std::ostream* os) { *os << c.name; }
class SendFailureTest : public ::testing::TestWithParam<SendFailureCase> {};
// The send fails with EPIPE and OnErrorEvent sees eeSend and EPIPE; when the hook leaves the code,
// SendBuf raises EXSocketError, when it clears it, SendBuf returns -1 with no raise. Either way
// the socket then disconnects.
TEST_P(SendFailureTest, HookSeesErrorThenSocketIsDisconnected) {
  SocketPair pair;
  pair.peer.Reset();
  std::vector<TSocketEvent> events;
  // These start at values the send failure does not use, so the later checks show the hook really
  // ran with the send's event and code.
  TErrorEvent seen_event = eeGeneral;
  int seen_code = 0;
  pair.socket->OnSocketEvent = [&](TDCustomWinSocket*, TSocketEvent e) { events.push_back(e); };
  // Event and code arrive by reference, which is what lets the hook change the code and so decide
  // whether SendBuf raises.
  pair.socket->OnErrorEvent = [&](TDCustomWinSocket*, TErrorEvent& e, int& code) {
    seen_event = e;
    seen_code = code;
    if (GetParam().hook_clears_code) code = 0;
  };
  if (GetParam().hook_clears_code) {
    EXPECT_EQ(pair.socket->SendBuf("x", 1), -1);
  } else {
    try {
      pair.socket->SendBuf("x", 1);
      ADD_FAILURE() << "send on a closed pair did not raise";
    } catch (const EXSocketError& e) {
      EXPECT_EQ(std::string(e.what()), SocketErrorText(EPIPE, "send"));
    }
  }
  EXPECT_EQ(seen_event, eeSend);
  EXPECT_EQ(seen_code, EPIPE);
  EXPECT_FALSE(pair.socket->Connected());
  EXPECT_EQ(pair.socket->SocketHandle(), kInvalidSocket);
  // Exactly one socket event, seDisconnect, may fire during the whole failure path.
  EXPECT_EQ(events, std::vector<TSocketEvent>{seDisconnect});
  EXPECT_EQ(pair.socket->SendBuf("x", 1), 0);  // not connected: nothing sent, no raise
}
// Raises keeps the code; HookClearsCode zeroes it.
const SendFailureCase kSendFailureCases[] = {{"Raises", false}, {"HookClearsCode", true}};
INSTANTIATE_TEST_SUITE_P(Hooks, SendFailureTest, ::testing::ValuesIn(kSendFailureCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Shutdown must make a receive on another thread return 0, whether or not it has already blocked;
// result starts at 99 and is read only after the join.
TEST(WinSocketTest, ShutdownUnblocksAReceiveInAnotherThread) {
  SocketPair pair;
  int result = 99;
  std::thread reader([&] {
    char c;
    result = pair.socket->ReceiveBuf(&c, 1);
  });
  // Whether the reader is already blocked or not, shutdown makes its receive return 0.
  pair.socket->Shutdown();
  reader.join();
  EXPECT_EQ(result, 0);
}

// Like the listener test, but the server type is also refused while active.
TEST(ServerSocketTest, ValuesCannotChangeWhileActive) {
  TTelvoSocket server;
  server.SetServerType(stThreadBlocking);
  server.SetThreadCount(0);
  server.SetAddress("127.0.0.1");
  server.SetService("");
  server.SetActive(true);
  ASSERT_TRUE(server.Active());
  const int port = server.Port();
  EXPECT_NO_THROW(server.SetPort(port));
  const auto expect_refused = [](const std::function<void()>& change) {
    try {
      change();
      ADD_FAILURE() << "change while active was accepted";
    } catch (const EXSocketError& e) {
      EXPECT_EQ(std::string(e.what()), kCantChangeWhileActive);
    }
  };
  expect_refused([&] { server.SetPort(port + 1); });
  expect_refused([&] { server.SetService("ftp"); });
  expect_refused([&] { server.SetServerType(stNonBlocking); });
  try {
    // Socket() is the component's own listening socket, already open, so a further Listen on it
    // must raise kCantListenOnOpenSocket.
    server.Socket()->Listen("", "127.0.0.1", "", 0, 5);
    ADD_FAILURE() << "Listen on an open socket was accepted";
  } catch (const EXSocketError& e) {
    EXPECT_EQ(std::string(e.what()), kCantListenOnOpenSocket);
  }
  EXPECT_TRUE(server.Active());
  // Once inactive, the same port and service changes are accepted, and "ftp" after "FTP" is no
  // change because case is ignored.
  server.SetActive(false);
  EXPECT_FALSE(server.Active());
  EXPECT_NO_THROW(server.SetPort(port + 1));
  EXPECT_NO_THROW(server.SetService("FTP"));
  EXPECT_NO_THROW(server.SetService("ftp"));  // same name in another case: no change
  EXPECT_EQ(server.Service(), "FTP");
}

// An unknown service or an address with octet 300 must fail SetActive(true) and leave the
// component inactive.
TEST(ServerSocketTest, UnknownServiceOrAddressFailsInsteadOfBindingElsewhere) {
  TTelvoSocket server;
  server.SetServerType(stThreadBlocking);
  server.SetThreadCount(0);
  server.SetService("no-such-service-here");
  EXPECT_THROW(server.SetActive(true), EXSocketError);
  EXPECT_FALSE(server.Active());
  server.SetService("");
  server.SetAddress("127.0.0.300");
  EXPECT_THROW(server.SetActive(true), EXSocketError);
  EXPECT_FALSE(server.Active());
}

// type is the second component's server type; port_taken reuses the first component's bound port;
// message is the exact error text.
struct ActivationFailureCase {
  const char* name;
  TServerType type;
  bool port_taken;
  std::string message;
};
void PrintTo(const ActivationFailureCase& c, std::ostream* os) { *os << c.name; }
class ActivationFailureTest : public ::testing::TestWithParam<ActivationFailureCase> {};
TEST_P(ActivationFailureTest, FailsClearlyAndLeavesNothingOpen) {
  TTelvoSocket first;
  first.SetServerType(stThreadBlocking);
  first.SetThreadCount(0);
  first.SetAddress("127.0.0.1");
  first.SetActive(true);
  TTelvoSocket second;
  // Counts are taken before the second component is configured, so they measure only what the
  // failing activation leaves open.
  const int fds_before = FdCountNow();
  const int threads_before = testing::ThreadCountNow();

  second.SetServerType(GetParam().type);
  second.SetThreadCount(0);
  second.SetAddress("127.0.0.1");
  if (GetParam().port_taken) second.SetPort(first.BoundPort());
  int listens = 0, disconnects = 0;
  // OnListen and OnDisconnect are counted to check which events the failed activation reports.
  second.OnListen = [&](TObject*, TDCustomWinSocket*) { ++listens; };
  second.OnDisconnect = [&](TObject*, TDCustomWinSocket*) { ++disconnects; };
  try {
    second.SetActive(true);
    ADD_FAILURE() << "activation succeeded";
  } catch (const EXSocketError& e) {
    EXPECT_EQ(std::string(e.what()), GetParam().message);
  }
  EXPECT_FALSE(second.Active());
  EXPECT_EQ(second.BoundPort(), 0);
  // A failed activation reports exactly one disconnect; listens may be 0 or 1.
  EXPECT_EQ(disconnects, 1);
  EXPECT_LE(listens, 1);
  EXPECT_EQ(FdCountNow(), fds_before);
  EXPECT_EQ(testing::ThreadCountNow(), threads_before);

  // The component stays usable after the failure.
  second.SetServerType(stThreadBlocking);
  // The type has just been reset to stThreadBlocking, since the NonBlockingType case would fail
  // again; port 0 picks a free port for the retry.
  second.SetPort(0);
  EXPECT_NO_THROW(second.SetActive(true));
  EXPECT_NE(second.BoundPort(), 0);
}
// NonBlockingType expects kNotificationsUnavailable: that server type cannot be activated here,
// even on a free port.
const ActivationFailureCase kActivationFailureCases[] = {
    {"PortInUse", stThreadBlocking, true, SocketErrorText(EADDRINUSE, "bind")},
    {"NonBlockingType", stNonBlocking, false, std::string(kNotificationsUnavailable)},
};
INSTANTIATE_TEST_SUITE_P(Failures, ActivationFailureTest,
                         ::testing::ValuesIn(kActivationFailureCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace telvo::server
