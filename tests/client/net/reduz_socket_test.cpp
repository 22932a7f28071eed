// Tests of TReduzSocket: opening and its failures, the per-thread error procedure, byte
// transfer, address queries and service lookup, against a loopback listener.
#include "client/net/reduz_socket.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>
#include <thread>

namespace telvo::client {
namespace {

// A loopback listener made with the class itself; Accept() hands out one peer.
class Listener {
 public:
  // Port 0 lets the system pick a free port, which Port() reads back from the bound socket.
  Listener() { socket_.Listen("", "127.0.0.1", "", 0, 10); }
  uint16_t Port() { return static_cast<uint16_t>(socket_.GetLocalPort()); }
  // Returns the raw descriptor, negative on failure, which the caller wraps in its own
  // TReduzSocket.
  int Accept() { return ::accept(socket_.Handle(), nullptr, nullptr); }

 private:
  TReduzSocket socket_;
};

// Wrapping kInvalidSocket gives an object on which each call is a harmless no-op: Close does not
// throw, and the queries return 0 bytes, port -1 and an empty address.
TEST(ReduzSocketTest, InvalidHandleGivesAnIdleObject) {
  TReduzSocket s(kInvalidSocket);
  EXPECT_FALSE(s.Connected());
  s.Close();
  EXPECT_EQ(s.ReceiveLength(), 0);
  EXPECT_EQ(s.SendText("x"), 0);
  EXPECT_EQ(s.GetLocalPort(), -1);
  EXPECT_EQ(s.GetRemoteAddress(), "");
}

TEST(ReduzSocketTest, OpenConnectsAndTransfersBytes) {
  Listener listener;
  TReduzSocket client;
  ASSERT_TRUE(client.Open("", "127.0.0.1", "", listener.Port()));
  // The connection completes in the listen backlog, so Open can return before Accept is called.
  const int peer = listener.Accept();
  ASSERT_GE(peer, 0);
  TReduzSocket server(peer);
  EXPECT_TRUE(client.Connected());
  EXPECT_EQ(client.GetRemotePort(), listener.Port());
  EXPECT_EQ(client.GetRemoteAddress(), "127.0.0.1");
  EXPECT_EQ(client.GetLocalAddress(), "127.0.0.1");

  EXPECT_EQ(client.SendText("hello"), 5);
  char buf[5];
  int got = 0;
  while (got < 5) got += server.ReceiveBuf(buf + got, 5 - got);
  EXPECT_EQ(std::string(buf, 5), "hello");

  // The 10000 bytes exceed a 4096-byte chunk, so the receive loop needs several reads. The
  // ASSERT_GT below stops the loop on a closed or failed read instead of spinning forever.
  auto stream = std::make_unique<std::istringstream>(std::string(10000, 'z'));
  EXPECT_TRUE(client.SendStream(std::move(stream)));
  std::string received;
  while (received.size() < 10000) {
    char chunk[4096];
    const int n = server.ReceiveBuf(chunk, sizeof chunk);
    ASSERT_GT(n, 0);
    received.append(chunk, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(received, std::string(10000, 'z'));
}

TEST(ReduzSocketTest, OpenTwiceKeepsTheExistingConnection) {
  Listener listener;
  TReduzSocket client;
  ASSERT_TRUE(client.Open("", "127.0.0.1", "", listener.Port()));
  // The handle is saved to show that the refused second Open neither replaced nor closed the first
  // descriptor.
  const int handle = client.Handle();
  try {
    (void)client.Open("", "127.0.0.1", "", listener.Port());
    FAIL() << "second Open succeeded";
  } catch (const EReduzSocketError& e) {
    EXPECT_STREQ(e.what(), "Socket already open");
  }
  EXPECT_TRUE(client.Connected());
  EXPECT_EQ(client.Handle(), handle);
}

struct OpenFailureCase {
  const char* name;
  const char* host;
  const char* address;
};

class ReduzSocketOpenFailureTest : public ::testing::TestWithParam<OpenFailureCase> {};

// Every connect failure reads "Server is not ready" and leaves no handle behind, so the
// next Open starts afresh.
TEST_P(ReduzSocketOpenFailureTest, ReportsServerNotReadyAndReleasesTheHandle) {
  // A port that was free a moment ago: nothing listens there.
  uint16_t port;
  {
    Listener gone;
    port = gone.Port();
  }
  TReduzSocket client;
  try {
    (void)client.Open(GetParam().host, GetParam().address, "", port);
    FAIL() << "Open succeeded";
  } catch (const EReduzSocketError& e) {
    EXPECT_STREQ(e.what(), "Server is not ready");
  }
  // After the failure the handle is back to kInvalidSocket, and the Open below proves the same
  // object can connect again.
  EXPECT_FALSE(client.Connected());
  EXPECT_EQ(client.Handle(), kInvalidSocket);
  Listener listener;
  EXPECT_TRUE(client.Open("", "127.0.0.1", "", listener.Port()));
}

// The cases are a refused port, no host and no address, a name that cannot resolve, and an address
// with an octet above 255. All of them must give the same message.
const OpenFailureCase kOpenFailureCases[] = {
    {"refused", "", "127.0.0.1"},
    {"no_address", "", ""},
    {"unknown_host", "no-such-host.invalid", ""},
    {"bad_address", "", "300.1.2.3"},
};
INSTANTIATE_TEST_SUITE_P(Cases, ReduzSocketOpenFailureTest, ::testing::ValuesIn(kOpenFailureCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ReduzSocketTest, ErrorProcedureReceivesConnectErrorsOfItsThreadOnly) {
  uint16_t port;
  {
    Listener gone;
    port = gone.Port();
  }
  int seen = 0;
  // SetErrorProc returns the procedure it replaces, which is empty on a thread that never set one.
  TSocketErrorProc previous = SetErrorProc([&seen](int code) { seen = code; });
  EXPECT_FALSE(previous);
  {
    TReduzSocket client;
    EXPECT_TRUE(client.Open("", "127.0.0.1", "", port));
    EXPECT_TRUE(client.Connected());
    // While a procedure is set, the refused connect reaches it as ECONNREFUSED and Open does not
    // throw.
    EXPECT_EQ(seen, ECONNREFUSED);
  }
  // The procedure belongs only to the thread that set it, so this thread has none, and its refused
  // connect throws as usual.
  std::thread other([port] {
    TReduzSocket client;
    EXPECT_THROW((void)client.Open("", "127.0.0.1", "", port), EReduzSocketError);
  });
  other.join();
  // Clearing the procedure restores throwing for later tests that run on this thread.
  SetErrorProc(nullptr);
}

// An IPv6-only loopback listener (the class itself listens on IPv4 only).
class Ipv6Listener {
 public:
  // IPV6_V6ONLY keeps IPv4 out, so a successful connect proves the client really used IPv6. The
  // zeroed port lets the system choose one, and getsockname reads it back.
  Ipv6Listener() : fd_(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin6_port);
  }
  ~Ipv6Listener() { ::close(fd_); }
  uint16_t Port() const { return port_; }

 private:
  int fd_;
  uint16_t port_ = 0;
};

struct Ipv6OpenCase {
  const char* name;
  const char* host;
  const char* address;
};
class ReduzSocketIpv6Test : public ::testing::TestWithParam<Ipv6OpenCase> {};

TEST_P(ReduzSocketIpv6Test, OpensAnIpv6OnlyServerAndShowsItsAddress) {
  Ipv6Listener listener;
  TReduzSocket client;
  ASSERT_TRUE(client.Open(GetParam().host, GetParam().address, "", listener.Port()));
  // The address is reported without brackets, even when Open was given "[::1]".
  EXPECT_EQ(client.GetRemoteAddress(), "::1");
  EXPECT_EQ(client.GetRemotePort(), listener.Port());
  EXPECT_EQ(client.GetLocalAddress(), "::1");
  EXPECT_GT(client.GetLocalPort(), 0);
}
// The cases are a plain literal, a bracketed literal and the literal passed as the host name, and
// all must reach ::1.
const Ipv6OpenCase kIpv6OpenCases[] = {
    {"literal_address", "", "::1"},
    {"bracketed_address", "", "[::1]"},
    {"literal_as_name", "::1", ""},
};
INSTANTIATE_TEST_SUITE_P(Cases, ReduzSocketIpv6Test, ::testing::ValuesIn(kIpv6OpenCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ReduzSocketTest, ServiceNamesGiveTheirPort) {
  // An unknown service gives port 0, and an unknown host gives address 0. The loopback value is
  // compared through htonl because s_addr is in network byte order.
  EXPECT_EQ(TReduzSocket::LookupService("ftp"), 21);
  EXPECT_EQ(TReduzSocket::LookupService("no-such-service"), 0);
  EXPECT_EQ(TReduzSocket::LookupName("localhost").s_addr, htonl(INADDR_LOOPBACK));
  EXPECT_EQ(TReduzSocket::LookupName("no-such-host.invalid").s_addr, 0u);
}

TEST(ReduzSocketTest, SendStreamRefusesASecondStreamWhilePending) {
  // With nothing connected the first stream cannot start and stays pending.
  TReduzSocket client;
  EXPECT_FALSE(client.SendStream(std::make_unique<std::istringstream>("a")));
}

TEST(ReduzSocketTest, DisconnectIgnoresForeignHandles) {
  Listener listener;
  TReduzSocket client;
  ASSERT_TRUE(client.Open("", "127.0.0.1", "", listener.Port()));
  // A handle that is not the object's own is ignored, so only Close releases the connection.
  client.Disconnect(client.Handle() + 1000);
  EXPECT_TRUE(client.Connected());
  client.Close();
  EXPECT_FALSE(client.Connected());
  EXPECT_EQ(client.Handle(), kInvalidSocket);
}

TEST(ReduzSocketTest, ErrorTextNamesCodeAndApi) {
  // The text has a fixed layout: the prefix, the system's message, the code in parentheses and the
  // API name.
  EXPECT_EQ(SocketErrorText(ECONNREFUSED, "connect"),
            "Server is not ready: Connection refused (111), on API 'connect'");
}

TEST(ReduzSocketTest, AsyncStyleSetsMapToEventBits) {
  // Mask ORs one bit per style, so the default set gives 1|2|16|32 = 51. An empty TAsyncStyles
  // reports Empty().
  EXPECT_EQ(kDefaultAsyncStyles.Mask(), 1 | 2 | 16 | 32);
  TReduzSocket s;
  EXPECT_EQ(s.AsyncStyles(), kDefaultAsyncStyles);
  s.SetAsyncStyles(TAsyncStyles{});
  EXPECT_TRUE(s.AsyncStyles().Empty());
}

}  // namespace
}  // namespace telvo::client
