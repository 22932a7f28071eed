// FTP servers that misbehave: endless replies, a stranger on the active data port, a file
// that does not match its SIZE, a transfer cut part-way. Each must end in a clear failure,
// never in a stored file reported as downloaded or in memory that grows with the flood.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "client/net/failures.h"
#include "client/transfer/ftp_client.h"
#include "client/transfer/telvo_ver.h"
#include "tests/client/transfer/ftp_test_servers.h"
#include "tests/support/temp_dir.h"

namespace telvo::client {
namespace {
namespace fs = std::filesystem;
using test::FakeFtpServer;

// Returns the whole file as bytes. A file that cannot be opened reads as empty, so a missing
// download fails the content check instead of throwing.
std::string ReadAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Loops because send may write only part of the bytes. MSG_NOSIGNAL makes a closed peer return an
// error instead of raising SIGPIPE. Returns false on any error or zero-byte send, which includes
// an SO_SNDTIMEO timeout.
bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Connects from `from` to the data port that "PORT h1,h2,h3,h4,p1,p2" names; -1 on failure.
int ConnectToPort(const std::string& port_command, const char* from) {
  unsigned h[4], p[2];
  // All six numbers must parse, or no connection is tried.
  if (std::sscanf(port_command.c_str(), "PORT %u,%u,%u,%u,%u,%u", &h[0], &h[1], &h[2], &h[3], &p[0],
                  &p[1]) != 6) {
    return -1;
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &local.sin_addr);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  // The port is p1 * 256 + p2, so 117,48 gives 30000.
  remote.sin_port = htons(static_cast<std::uint16_t>(p[0] * 256 + p[1]));
  remote.sin_addr.s_addr = htonl(h[0] << 24 | h[1] << 16 | h[2] << 8 | h[3]);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// True when the peer closes (or resets) fd within a few seconds.
bool ClosedByPeer(int fd) {
  pollfd p{fd, POLLIN, 0};
  char c;
  // Data from the peer, instead of end-of-file or a reset, counts as not closed, and so do five
  // seconds of silence.
  return ::poll(&p, 1, 5000) == 1 && ::recv(fd, &c, 1, 0) <= 0;
}

// The replies of a plain login; empty for any other command.
std::string Login(const std::string& cmd) {
  if (cmd.starts_with("USER")) return "331 password\r\n";
  if (cmd.starts_with("PASS")) return "230 in\r\n";
  if (cmd.starts_with("TYPE")) return "200 type\r\n";
  if (cmd.starts_with("PORT")) return "200 port\r\n";
  if (cmd.starts_with("QUIT")) return "221 bye\r\n";
  // Any other command gets no reply, which the fake server treats as silence.
  return "";
}

struct FloodCase {
  const char* name;
  std::string chunk;  // sent again and again as the reply to USER
  const char* error;
};

void PrintTo(const FloodCase& c, std::ostream* os) { *os << c.name; }

std::string Repeated(std::string_view piece, std::size_t times) {
  std::string s;
  for (std::size_t i = 0; i < times; ++i) s.append(piece);
  return s;
}

// Each chunk is either 65536 bytes with no CRLF or 4000 continuation lines of 18 bytes. Both go
// far past the 4096-byte line limit and the 500-line reply limit that the expected errors name.
const FloodCase kFloods[] = {
    {"EndlessLine", std::string(65536, 'x'), "500 Reply line longer than 4096 bytes"},
    {"EndlessLineAfterCode", "331 " + std::string(65532, 'y'), "500 Reply line longer than 4096 bytes"},
    {"EndlessMultiLine", Repeated("331-more to come\r\n", 4000),
     "500 Multi-line reply 331 longer than 500 lines"},
};

class ReplyFlood : public ::testing::TestWithParam<FloodCase> {};

TEST_P(ReplyFlood, EndsTheSessionWithAClearError) {
  const std::string chunk = GetParam().chunk;
  std::atomic<long long> sent{0};
  FakeFtpServer server("220 flood\r\n", [&](const std::string& cmd, int fd) -> std::string {
    if (!cmd.starts_with("USER")) return Login(cmd);
    timeval limit{5, 0};  // a client that stops reading must not hang the test
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    while (sent < (256LL << 20) && SendAll(fd, chunk)) sent += static_cast<long long>(chunk.size());
    return "";
  });
  TFtpClient c;
  c.HostName = "127.0.0.1";
  c.Port = std::to_string(server.Port());
  c.UserName = "u";
  c.Password = "p";
  const auto start = std::chrono::steady_clock::now();
  // Connect must fail within five seconds, report the reply limit as a protocol failure, and leave
  // far less than 64 MiB sent.
  EXPECT_FALSE(c.Connect());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(c.ErrorMessage(), GetParam().error);
  EXPECT_EQ(c.FailureKind(), ffProtocol);
  EXPECT_FALSE(c.Connected());
  EXPECT_LT(sent.load(), 64LL << 20);  // the client stopped reading long before
}

INSTANTIATE_TEST_SUITE_P(Replies, ReplyFlood, ::testing::ValuesIn(kFloods),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ActiveDataConnection, OnlyTheServersAddressMayConnect) {
  std::string port_command;
  std::atomic<bool> stranger_refused{false};
  FakeFtpServer server("220 hi\r\n", [&](const std::string& cmd, int fd) -> std::string {
    // The last PORT command is kept so the RETR handler can open data connections to the address
    // it names.
    if (cmd.starts_with("PORT")) port_command = cmd;
    if (!cmd.starts_with("RETR")) return Login(cmd);
    SendAll(fd, "150 opening\r\n");
    // The stranger connects first. The client must close that connection, and its FORGED bytes
    // must not reach the stored file.
    const int stranger = ConnectToPort(port_command, "127.0.0.2");
    if (stranger >= 0) {
      SendAll(stranger, "FORGED");
      stranger_refused = ClosedByPeer(stranger);
      ::close(stranger);
    }
    const int data = ConnectToPort(port_command, "127.0.0.1");
    if (data < 0) return "425 no data connection\r\n";
    SendAll(data, "GENUINE");
    ::close(data);
    return "226 done\r\n";
  });
  test::TempDir local("telvo-ftp-active");
  TFtpClient c;
  c.HostName = "127.0.0.1";
  c.Port = std::to_string(server.Port());
  c.UserName = "u";
  c.Password = "p";
  c.Timeout = 5;
  std::vector<std::string> display;
  c.OnDisplay = [&](TCustomFtpCli&, const std::string& line) { display.push_back(line); };
  ASSERT_TRUE(c.Connect()) << c.ErrorMessage();
  c.HostFileName = "f.bin";
  c.LocalFileName = (local / "f.bin").string();
  ASSERT_TRUE(c.Get()) << c.ErrorMessage();
  // Three checks must all hold: the stranger was closed, only the genuine bytes were stored, and
  // the refusal appeared as a display line naming both addresses.
  EXPECT_TRUE(stranger_refused.load());
  EXPECT_EQ(ReadAll(local / "f.bin"), "GENUINE");
  EXPECT_NE(std::find(display.begin(), display.end(),
                      "! Data connection from 127.0.0.2 refused: the server is 127.0.0.1"),
            display.end());
}

// A download through the component from a server whose data does not match its SIZE.
struct SizeCase {
  const char* name;
  long long announced;  // the SIZE answer
  long long sent;       // bytes on the data connection
  bool cut;             // the server drops the control connection instead of "226"
  int outcome;          // 0 success, 1 false (LastError), 2 EConnectionLost
  const char* message;
};

void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

// In Fewer, 600 of 1,000 bytes followed by 226 throws EConnectionLost with a 451 text. In More,
// 1,500 bytes against 1,000 returns false with a 451 LastError. In CutByServer, 2 MiB of 5 MiB
// followed by a dropped control connection throws with a 421 text.
constexpr SizeCase kSizes[] = {
    {"Exact", 100000, 100000, false, 0, ""},
    {"Fewer", 1000, 600, false, 2, "451 Data connection closed after 600 of 1,000 bytes"},
    {"More", 1000, 1500, false, 1, "451 Received more than the 1,000 bytes announced"},
    {"CutByServer", 5242880, 2097152, true, 2,
     "421 Control connection closed after 2,097,152 of 5,242,880 bytes"},
};

class SizeMismatch : public ::testing::TestWithParam<SizeCase> {};

TEST_P(SizeMismatch, NeverReportsSuccess) {
  const SizeCase& sc = GetParam();
  std::string port_command;
  FakeFtpServer server("220 hi\r\n", [&](const std::string& cmd, int fd) -> std::string {
    if (cmd.starts_with("PORT")) port_command = cmd;
    if (cmd.starts_with("SIZE")) return "213 " + std::to_string(sc.announced) + "\r\n";
    if (!cmd.starts_with("RETR")) return Login(cmd);
    // A 125 reply goes out before the data connection is opened, as from a server whose data
    // channel is already open.
    SendAll(fd, "125 Data connection already open; transfer starting.\r\n");
    const int data = ConnectToPort(port_command, "127.0.0.1");
    if (data < 0) return "425 no data connection\r\n";
    std::string bytes(static_cast<std::size_t>(sc.sent), 'd');
    SendAll(data, bytes);
    // Wait for the client to have read everything: it closes its side after our end.
    ::shutdown(data, SHUT_WR);
    ClosedByPeer(data);
    ::close(data);
    if (!sc.cut) return "226 Transfer complete\r\n";
    ::shutdown(fd, SHUT_RDWR);
    return "";
  });
  test::TempDir local("telvo-ftp-size");
  TTelvoVer ver;
  ver.SetHost("127.0.0.1");
  ver.SetFtpPort(server.Port());
  ver.SetUserID("u");
  ver.SetPassword("p");
  ver.SetBinary(true);
  ver.SetHostFile("f.bin");
  ver.SetLocalPath(local.Path().string());
  ver.SetLocalFile("f.bin");
  try {
    const bool ok = ver.ReceiveFile();
    // Returning without an exception is wrong in the cases that expect EConnectionLost, so the
    // test stops here and reports what was returned.
    ASSERT_NE(sc.outcome, 2) << "no exception; returned " << ok << ": " << ver.LastError();
    EXPECT_EQ(ok, sc.outcome == 0) << ver.LastError();
    EXPECT_EQ(ver.LastError(), sc.message);
    if (ok) {
      // On success the stored file must hold exactly the bytes that were sent.
      EXPECT_EQ(fs::file_size(local / "f.bin"), static_cast<std::uintmax_t>(sc.sent));
    }
  } catch (const EConnectionLost& e) {
    EXPECT_EQ(sc.outcome, 2) << e.Text();
    EXPECT_EQ(std::string(e.Text()), sc.message);
    // The exception must report that RETR was sent and its reply had begun, so a retry is not
    // safe. It must also be an ETelvoFtpException, so callers that catch that type see it.
    EXPECT_TRUE(e.RequestSent());
    EXPECT_TRUE(e.ReplyStarted());
    EXPECT_FALSE(e.RetrySafe());
    EXPECT_NE(dynamic_cast<const ETelvoFtpException*>(&e), nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P(Downloads, SizeMismatch, ::testing::ValuesIn(kSizes),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace telvo::client
