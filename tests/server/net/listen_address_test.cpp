// The listener's addresses: both families on one socket by default, a given list of
// addresses (each family only where named), a listen address that cannot be bound failing
// the activation without leaving anything open, and peer address texts (an IPv4 client
// of the dual-stack socket reads as a dotted quad, never as ::ffff:a.b.c.d).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "net_test_support.h"
#include "server/net/client_connection.h"
#include "server/net/listener.h"

namespace telvo::server {
namespace {

using testing::FdCountNow;

// A socket address of the literal (IPv4 or IPv6) at port.
sockaddr_storage Literal(const std::string& host, int port) {
  sockaddr_storage addr{};
  auto& v4 = reinterpret_cast<sockaddr_in&>(addr);
  auto& v6 = reinterpret_cast<sockaddr_in6&>(addr);
  if (::inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<uint16_t>(port));
  } else {
    EXPECT_EQ(::inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr), 1) << host;
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(static_cast<uint16_t>(port));
  }
  return addr;
}

// 0 when a TCP connection to host:port is made, else the errno of the refusal.
int ConnectError(const std::string& host, int port) {
  const sockaddr_storage addr = Literal(host, port);
  UniqueFd fd(::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const socklen_t len = addr.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  return ::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), len) == 0 ? 0 : errno;
}

struct AddressTextCase {
  const char* name;
  std::string literal;   // IPv4 or IPv6
  std::string expected;
};
void PrintTo(const AddressTextCase& c, std::ostream* os) { *os << c.name; }
class AddressTextTest : public ::testing::TestWithParam<AddressTextCase> {};

TEST_P(AddressTextTest, ShowsTheHostPartAsLogsAndLockOutsKeepIt) {
  const sockaddr_storage addr = Literal(GetParam().literal, 8888);
  EXPECT_EQ(AddressText(reinterpret_cast<const sockaddr*>(&addr)), GetParam().expected);
}
const AddressTextCase kAddressTextCases[] = {
    {"Ipv4", "192.0.2.10", "192.0.2.10"},
    {"Ipv6Loopback", "::1", "::1"},
    {"Ipv6Compressed", "2001:0db8:0000:0000:0000:0000:0000:0007", "2001:db8::7"},
    {"V4MappedIsDottedQuad", "::ffff:127.0.0.1", "127.0.0.1"},
    {"V4MappedOtherAddress", "::ffff:10.1.2.3", "10.1.2.3"},
    {"V4CompatibleStaysIpv6", "::10.1.2.3", "::10.1.2.3"},
};
INSTANTIATE_TEST_SUITE_P(Texts, AddressTextTest, ::testing::ValuesIn(kAddressTextCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AddressTextTest, OtherFamiliesHaveNoText) {
  sockaddr_un local{};
  local.sun_family = AF_UNIX;
  EXPECT_EQ(AddressText(reinterpret_cast<const sockaddr*>(&local)), "");
  EXPECT_EQ(AddressText(nullptr), "");
}

struct ListenCase {
  const char* name;
  std::vector<std::string> listen;   // the listener's addresses; empty: the default
  std::vector<std::string> reached;  // hosts that connect, with the peer text each shows
  std::vector<std::string> refused;  // hosts whose connection is refused
};
void PrintTo(const ListenCase& c, std::ostream* os) { *os << c.name; }
class ListenAddressTest : public ::testing::TestWithParam<ListenCase> {};

TEST_P(ListenAddressTest, ReachableExactlyOnTheNamedFamilies) {
  testing::HookCallbacks hooks;
  Listener server(hooks);
  server.SetThreadCount(0);
  server.SetListenAddresses(GetParam().listen);
  std::mutex lock;
  std::condition_variable accepted;
  std::vector<std::string> peers;
  hooks.client_accepted = [&](ClientConnection& client) {
    std::lock_guard guard(lock);
    peers.push_back(client.RemoteAddress());
    accepted.notify_all();
  };
  server.Activate();
  const int port = server.BoundPort();
  ASSERT_NE(port, 0);
  for (const std::string& host : GetParam().reached) {
    EXPECT_EQ(ConnectError(host, port), 0) << host;
  }
  for (const std::string& host : GetParam().refused) {
    EXPECT_EQ(ConnectError(host, port), ECONNREFUSED) << host;
  }
  std::unique_lock guard(lock);
  const std::size_t n = GetParam().reached.size();
  EXPECT_TRUE(accepted.wait_for(guard, testing::kAwait, [&] { return peers.size() >= n; }));
  std::vector<std::string> expected = GetParam().reached;
  std::sort(expected.begin(), expected.end());
  std::sort(peers.begin(), peers.end());
  EXPECT_EQ(peers, expected);
}
const ListenCase kListenCases[] = {
    {"DefaultTakesBothFamilies", {}, {"127.0.0.1", "::1"}, {}},
    {"Ipv4Only", {"127.0.0.1"}, {"127.0.0.1"}, {"::1"}},
    {"Ipv6Only", {"::1"}, {"::1"}, {"127.0.0.1"}},
    {"BracketedIpv6", {"[::1]"}, {"::1"}, {"127.0.0.1"}},
    {"BothNamed", {"::1", "127.0.0.1"}, {"127.0.0.1", "::1"}, {}},
};
INSTANTIATE_TEST_SUITE_P(Addresses, ListenAddressTest, ::testing::ValuesIn(kListenCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ListenAddressFailureTest, AnAddressThatCannotBeBoundFailsTheWholeActivation) {
  // [::1]:P is taken, so "127.0.0.1,::1" on P can get its first address only.
  UniqueFd taken(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_storage addr = Literal("::1", 0);
  ASSERT_EQ(::bind(taken.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(sockaddr_in6)), 0);
  ASSERT_EQ(::listen(taken.Get(), 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(taken.Get(), reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port);

  testing::HookCallbacks hooks;
  Listener server(hooks);
  server.SetThreadCount(0);
  server.SetPort(port);
  server.SetListenAddresses({"127.0.0.1", "::1"});
  const int fds_before = FdCountNow();
  try {
    server.Activate();
    ADD_FAILURE() << "activation succeeded";
  } catch (const EXSocketError& e) {
    EXPECT_EQ(std::string(e.what()), SocketErrorText(EADDRINUSE, "bind"));
  }
  EXPECT_FALSE(server.Active());
  EXPECT_EQ(FdCountNow(), fds_before);
  EXPECT_EQ(ConnectError("127.0.0.1", port), ECONNREFUSED);

  server.SetListenAddresses({"127.0.0.1", "not-an-address"});
  server.SetPort(0);
  EXPECT_THROW(server.Activate(), EXSocketError);
  EXPECT_EQ(FdCountNow(), fds_before);
}

}  // namespace
}  // namespace telvo::server
