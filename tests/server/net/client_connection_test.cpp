// Tests of client connections and the listener's properties: error texts, the send and
// receive failure paths, activation failures, and values that may not change while the
// listener listens.
#include "server/net/client_connection.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <ostream>

#include "net_test_support.h"
#include "protocol/errors.h"
#include "server/net/listen_socket.h"
#include "server/net/listener.h"

namespace telvo::server {
namespace {

using testing::FdCountNow;

// A connected pair: the connection under test owns one end, the test the other.
struct SocketPair {
  // Hands fds[0] to the connection (with nullptr as its second argument) and fds[1] to peer, so
  // tests make the connection's other side go away by resetting peer.
  SocketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    socket = std::make_unique<ClientConnection>(fds[0], nullptr);
    peer.Reset(fds[1]);
  }
  std::unique_ptr<ClientConnection> socket;
  UniqueFd peer;
};

// Pins the exact message layout: the system's text for the code, the number in parentheses (98 is
// EADDRINUSE on Linux, so this expectation holds only where that is its value), then the API name
// in quotes.
TEST(ClientConnectionTest, ErrorTextNamesSystemTextCodeAndApi) {
  EXPECT_EQ(SocketErrorText(EADDRINUSE, "bind"),
            "Windows socket error: Address already in use (98), on API 'bind'");
}

// ReceiveBuf(nullptr, -1) reports how many bytes are ready without reading them: 3 once the peer
// has sent "abc", and the following 3-byte read then takes them all.
TEST(ClientConnectionTest, ReadyCountIsZeroOncePeerClosed) {
  SocketPair pair;
  ASSERT_EQ(::send(pair.peer.Get(), "abc", 3, 0), 3);
  EXPECT_EQ(pair.socket->ReceiveBuf(nullptr, -1), 3);
  char buffer[3];
  EXPECT_EQ(pair.socket->ReceiveBuf(buffer, 3), 3);
  // Closing the test's end gives the connection end of stream, so both the ready count and a real
  // read give 0, not an error.
  pair.peer.Reset();
  EXPECT_EQ(pair.socket->ReceiveBuf(nullptr, -1), 0);
  EXPECT_EQ(pair.socket->ReceiveBuf(buffer, 3), 0);
}

// A send to a closed peer fails with EPIPE; the connection must raise EXSocketError carrying
// SocketErrorText(EPIPE, "send") and then close itself, so afterwards it is not connected and its
// handle is kInvalidSocket.
TEST(ClientConnectionTest, SendFailureRaisesThenConnectionIsClosed) {
  SocketPair pair;
  // Closing the peer before sending ensures the send has no one to deliver to.
  pair.peer.Reset();
  try {
    pair.socket->SendBuf("x", 1);
    ADD_FAILURE() << "send on a closed pair did not raise";
  } catch (const EXSocketError& e) {
    EXPECT_EQ(std::string(e.what()), SocketErrorText(EPIPE, "send"));
  }
  EXPECT_FALSE(pair.socket->Connected());
  EXPECT_EQ(pair.socket->SocketHandle(), kInvalidSocket);
  EXPECT_EQ(pair.socket->SendBuf("x", 1), 0);  // not connected: nothing sent, no raise
}

// result starts at 99 so a reader that never stored its receive result cannot pass as 0.
TEST(ClientConnectionTest, ShutdownUnblocksAReceiveInAnotherThread) {
  SocketPair pair;
  int result = 99;
  std::thread reader([&] {
    char c;
    result = pair.socket->ReceiveBuf(&c, 1);
  });
  // Whether the reader is already blocked or not, shutdown makes its receive return 0.
  pair.socket->Shutdown();
  // The join must come before the check, because result is written on the reader thread and
  // joining is what makes that write visible here.
  reader.join();
  EXPECT_EQ(result, 0);
}

// Port() is read after Activate; setting that same value while active is no change and is
// accepted, while a different port or service raises kCantChangeWhileActive.
TEST(ListenerTest, ValuesCannotChangeWhileActive) {
  testing::HookCallbacks hooks;
  Listener server(hooks);
  server.SetThreadCount(0);
  server.SetAddress("127.0.0.1");
  server.SetService("");
  server.Activate();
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
  // A separate ListenSocket called twice with the same arguments: the first call opens it, the
  // second finds it already open and must raise kCantListenOnOpenSocket.
  try {
    ListenSocket socket;
    socket.Listen("", "127.0.0.1", "", 0, 5);
    socket.Listen("", "127.0.0.1", "", 0, 5);
    ADD_FAILURE() << "Listen on an open socket was accepted";
  } catch (const EXSocketError& e) {
    EXPECT_EQ(std::string(e.what()), kCantListenOnOpenSocket);
  }
  // Neither the refused changes nor the other socket's failure may deactivate the listener.
  EXPECT_TRUE(server.Active());
  server.Deactivate();
  EXPECT_FALSE(server.Active());
  EXPECT_NO_THROW(server.SetPort(port + 1));
  EXPECT_NO_THROW(server.SetService("FTP"));
  // Service names compare without regard to case, so "ftp" after "FTP" is no change and the stored
  // text stays "FTP".
  EXPECT_NO_THROW(server.SetService("ftp"));  // same name in another case: no change
  EXPECT_EQ(server.Service(), "FTP");
}

// An unknown service name and a literal with an octet of 300 must each make Activate raise and
// leave the listener inactive, instead of falling back to another port or address.
TEST(ListenerTest, UnknownServiceOrAddressFailsInsteadOfBindingElsewhere) {
  testing::HookCallbacks hooks;
  Listener server(hooks);
  server.SetThreadCount(0);
  server.SetService("no-such-service-here");
  EXPECT_THROW(server.Activate(), EXSocketError);
  EXPECT_FALSE(server.Active());
  // Clearing the service makes the second failure come from the address alone.
  server.SetService("");
  server.SetAddress("127.0.0.300");
  EXPECT_THROW(server.Activate(), EXSocketError);
  EXPECT_FALSE(server.Active());
}

// address is what the second listener is given; port_taken makes it reuse the first listener's
// bound port; message is the exact expected error text.
struct ActivationFailureCase {
  const char* name;
  const char* address;
  bool port_taken;
  std::string message;
};
// Lets gtest print a case by its name in failure output.
void PrintTo(const ActivationFailureCase& c, std::ostream* os) { *os << c.name; }
class ActivationFailureTest : public ::testing::TestWithParam<ActivationFailureCase> {};
TEST_P(ActivationFailureTest, FailsClearlyAndLeavesNothingOpen) {
  testing::HookCallbacks hooks;
  Listener first(hooks);
  first.SetThreadCount(0);
  first.SetAddress("127.0.0.1");
  first.Activate();
  Listener second(hooks);
  // Descriptor and thread counts are taken after both listeners exist but before the failing
  // activation, so the later equality checks cover only what that activation leaves behind.
  const int fds_before = FdCountNow();
  const int threads_before = testing::ThreadCountNow();

  second.SetThreadCount(0);
  second.SetAddress(GetParam().address);
  // Reusing the port the first listener holds makes the second one's bind fail with EADDRINUSE.
  if (GetParam().port_taken) second.SetPort(first.BoundPort());
  try {
    second.Activate();
    ADD_FAILURE() << "activation succeeded";
  } catch (const EXSocketError& e) {
    EXPECT_EQ(std::string(e.what()), GetParam().message);
  }
  EXPECT_FALSE(second.Active());
  EXPECT_EQ(second.BoundPort(), 0);
  EXPECT_EQ(FdCountNow(), fds_before);
  EXPECT_EQ(testing::ThreadCountNow(), threads_before);

  // The listener stays usable after the failure.
  second.SetAddress("127.0.0.1");
  // Port 0 lets the system choose a free port, so a non-zero BoundPort proves the same object
  // activates after its earlier failure.
  second.SetPort(0);
  EXPECT_NO_THROW(second.Activate());
  EXPECT_NE(second.BoundPort(), 0);
}
// BadAddress expects the address-validation text rather than a bind error, so the bad literal is
// rejected before any bind.
const ActivationFailureCase kActivationFailureCases[] = {
    {"PortInUse", "127.0.0.1", true, SocketErrorText(EADDRINUSE, "bind")},
    {"BadAddress", "127.0.0.300", false, "Invalid IPv4 or IPv6 address '127.0.0.300'"},
};
INSTANTIATE_TEST_SUITE_P(Failures, ActivationFailureTest,
                         ::testing::ValuesIn(kActivationFailureCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace telvo::server
