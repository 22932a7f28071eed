// The headless server on both address families, over real TCP: reachable on 127.0.0.1 and
// ::1 by default, on the named families only with [Options] Listen=, every client shown
// in the log by the address it came from (an IPv4 client as a dotted quad, also when the
// dual-stack socket took it), and a Listen= value that is no address stopping the start.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "protocol/errors.h"
#include "tests/harness/telvo_server_process.h"
#include "tests/support/temp_dir.h"
#include "tools/raw_client.h"

namespace telvo::test {
using namespace telvo::tools;
namespace {

constexpr int kAwaitMs = 10000;  // safety net for an awaited log line

struct Reached {
  std::string host;  // what the client connects to
  std::string shown; // the address the server logs for it
};

struct FamilyCase {
  const char* name;
  std::string listen;            // the [Options] line; empty: the default
  std::vector<Reached> reached;
  std::vector<std::string> refused;
};
void PrintTo(const FamilyCase& c, std::ostream* os) { *os << c.name; }

class AddressFamilyTest : public ::testing::TestWithParam<FamilyCase> {
 protected:
  void Start(const std::string& listen_line) {
    WriteDemoConfig(dir_.Path(), 2, 5);
    WriteFile(dir_ / "Server.ini", "[Options]\n" + listen_line + "\nAuthFailureDelay=10\n");
    server_ = std::make_unique<TelvoServerProcess>(dir_.Path());
    server_->Start({"--quiet"});
  }
  std::string LogText() const { return server_->LogText(); }
  bool AwaitLog(const std::string& text) const { return server_->AwaitLog(text, kAwaitMs); }

  TempDir dir_{"ipv6"};
  std::unique_ptr<TelvoServerProcess> server_;
};

TEST_P(AddressFamilyTest, ServesAndLogsEachClientByItsAddress) {
  Start(GetParam().listen);
  const int port = server_->Port();
  for (const Reached& r : GetParam().reached) {
    SCOPED_TRACE(r.host);
    {
      RawClient c(r.host, port);
      c.Connect("u", "p", "DEMO");
      EXPECT_EQ(c.Open("select count(*) from t").rows.at(0).at(0), "5");
    }
    // A refused login is logged with the client's address.
    RawClient bad(r.host, port);
    bad.Send("CONNECT;u;wrong;DEMO;\n");
    EXPECT_EQ(bad.ReadFrame(), "-1;Database is not valid");
    EXPECT_TRUE(AwaitLog("on alias 'DEMO' from " + r.shown + ": wrong password")) << LogText();
  }
  for (const std::string& host : GetParam().refused) {
    try {
      RawClient c(host, port);
      ADD_FAILURE() << "connected to " << host;
    } catch (const telvo::Exception& e) {
      EXPECT_NE(std::string(e.what()).find("Connection refused"), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(LogText().find("::ffff:"), std::string::npos) << LogText();
}

const FamilyCase kFamilyCases[] = {
    {"Default", "", {{"127.0.0.1", "127.0.0.1"}, {"::1", "::1"}, {"localhost", "127.0.0.1"}}, {}},
    {"Ipv4Only", "Listen=127.0.0.1", {{"127.0.0.1", "127.0.0.1"}}, {"::1"}},
    {"Ipv6Only", "Listen=[::1]", {{"::1", "::1"}}, {"127.0.0.1"}},
    {"BothNamed", "Listen=127.0.0.1,::1", {{"::1", "::1"}, {"127.0.0.1", "127.0.0.1"}}, {}},
};
INSTANTIATE_TEST_SUITE_P(Listen, AddressFamilyTest, ::testing::ValuesIn(kFamilyCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ListenConfigTest, AValueThatIsNoAddressStopsTheStartNamingTheLine) {
  TempDir dir("ipv6-bad");
  WriteDemoConfig(dir.Path(), 1, 1);
  WriteFile(dir / "Server.ini", "[Options]\nListen=127.0.0.1,db.example.com\n");
  TelvoServerProcess server(dir.Path());
  EXPECT_THROW(server.Start(), telvo::Exception);  // never listens
  EXPECT_NE(server.Output().find("Server.ini line 2: Listen=127.0.0.1,db.example.com: "
                                 "'db.example.com' is not an IPv4 or IPv6 address"),
            std::string::npos)
      << server.Output();
  server.Stop();
}

}  // namespace
}  // namespace telvo::test
