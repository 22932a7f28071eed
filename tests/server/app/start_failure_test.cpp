// A headless start that cannot serve its configuration ends by itself with a non-zero
// status and says why, on stderr and in the log: no server that looks alive but listens
// nowhere.
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "server/net/unique_fd.h"
#include "tests/harness/telvo_server_process.h"
#include "tests/support/temp_dir.h"

namespace telvo::test {
namespace {

constexpr const char* kEntry = "Active=True, Database=DEMO, UserID=u, Password=p, #ofDatabase=";
constexpr const char* kBusyPort = "{BUSY}";  // replaced by a port another socket listens on

struct StartCase {
  const char* name;
  std::string property_ini;
  std::vector<std::string> args;
  unsigned long descriptor_limit;  // 0: inherited
  std::vector<std::string> said;   // in the output and in the log
};
void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

const StartCase kStartCases[] = {
    {"Empty", "", {"--quiet"}, 0, {"has no active database entry"}},
    {"Truncated", std::string(kEntry).substr(0, 40), {"--quiet"}, 0,
     {"Property.ini line 1: the key \"Password=\" is missing"}},
    {"NoPort", std::string(kEntry) + "1\nAuto=1\n", {"--quiet"}, 0, {"No port is set in Property.ini"}},
    {"Junk", "\x7f\x01{\"not\": \"ini\"}\nPORT\nAutomatic\n", {"--quiet"}, 0,
     {"has no active database entry"}},
    {"CountNotANumber", std::string(kEntry) + "x\nPort=0\nAuto=1\n", {"--quiet"}, 0,
     {"Property.ini line 1: 'x' is not a valid integer value"}},
    {"Port99999", std::string(kEntry) + "1\nPort=99999\nAuto=1\n", {"--quiet"}, 0,
     {"Property.ini line 2: '99999' is not a valid port"}},
    {"SlotsBeyondTheDescriptorLimit", std::string(kEntry) + "100000\nPort=0\nAuto=1\n",
     {"--quiet", "--port", "0"}, 4096,
     {"#ofDatabase asks for 100000 slots",
      "descriptor limit (RLIMIT_NOFILE) of 4096",
      "(2 x 100000 = 200000) + a client connection per slot, within [Options] MaxClients (1000) + "
      "a reserve for logs and files (64)"}},
    {"PortInUse", std::string(kEntry) + "1\nPort=" + kBusyPort + "\nAuto=1\n", {"--quiet"}, 0,
     {"Address already in use"}},
};

class StartFailureTest : public ::testing::TestWithParam<StartCase> {};

TEST_P(StartFailureTest, EndsWithNonZeroStatusAndSaysWhy) {
  const StartCase& c = GetParam();
  TempDir dir("start_failure");
  WriteDemoConfig(dir.Path(), 1, 1);
  // Holds a port for the whole test, for the case that needs one taken.
  server::UniqueFd busy(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(busy.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(busy.Get(), 1), 0);
  socklen_t length = sizeof addr;
  ASSERT_EQ(::getsockname(busy.Get(), reinterpret_cast<sockaddr*>(&addr), &length), 0);
  std::string property = c.property_ini;
  if (const auto at = property.find(kBusyPort); at != std::string::npos) {
    property.replace(at, std::string(kBusyPort).size(), std::to_string(ntohs(addr.sin_port)));
  }
  WriteFile(dir / "Property.ini", property);

  TelvoServerProcess server(dir.Path());
  server.SetDescriptorLimit(c.descriptor_limit);
  EXPECT_EQ(server.RunToExit(c.args), 1) << server.Output();
  std::ifstream in(dir / "TelvoSvr.log");
  const std::string log((std::istreambuf_iterator<char>(in)), {});
  for (const std::string& text : c.said) {
    EXPECT_NE(server.Output().find(text), std::string::npos) << server.Output();
    EXPECT_NE(log.find(text), std::string::npos) << log;
  }
  EXPECT_NE(server.Output().find("Telvo Server is not connected"), std::string::npos)
      << server.Output();
}

INSTANTIATE_TEST_SUITE_P(Configurations, StartFailureTest, ::testing::ValuesIn(kStartCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The default Server.ini (MaxClients=1000) under a small descriptor limit: the server starts
// and serves with the client limit lowered to what the limit leaves, and says so.
TEST(StartUnderSmallDescriptorLimit, LowersMaxClientsInsteadOfRefusing) {
  TempDir dir("small_limit");
  WriteDemoConfig(dir.Path(), 2, 1);
  TelvoServerProcess server(dir.Path());
  server.SetDescriptorLimit(256);
  server.Start({"--log-stderr"});
  // 256 - 2 slots x 2 - the reserve of 64 (no status endpoint).
  EXPECT_EQ(server.WaitForLine("[Options] MaxClients lowered from 1000 to ").substr(0, 4), "188:");
  EXPECT_EQ(server.Stop(), 0) << server.Output();
}

}  // namespace
}  // namespace telvo::test
