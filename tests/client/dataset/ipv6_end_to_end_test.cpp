// TTelvoNECTOR over both address families against real server programs: IPv4 and IPv6
// literals, a name, bracketed IPv6 entries of a host list (moving on from an address that
// refuses), a server that listens on one family only, and TLS whose certificate names ::1.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>

#include "client/connection/telvo_nector.h"
#include "client/dataset/telvo_query.h"
#include "client/net/failures.h"
#include "tests/harness/telvo_server_process.h"
#include "tests/support/free_port.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tls_pki.h"

namespace telvo::client {
namespace {

// A demo server with `rows` rows in t and this Server.ini.
class FamilyServer {
 public:
  FamilyServer(int rows, const std::string& server_ini) {
    test::WriteDemoConfig(dir_.Path(), 2, rows);
    test::WriteFile(dir_ / "Server.ini", server_ini);
    process_ = std::make_unique<test::TelvoServerProcess>(dir_.Path());
    process_->Start({"--quiet"});
  }
  int Port() const { return process_->Port(); }

 private:
  test::TempDir dir_{"telvo-ipv6"};
  std::unique_ptr<test::TelvoServerProcess> process_;
};

// Placeholders of a host text: PORT is the server's port, DEAD a port nobody listens on.
std::string Expand(std::string text, int port, int dead) {
  for (const auto& [key, value] : {std::pair<std::string, int>{"PORT", port}, {"DEAD", dead}}) {
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key)) {
      text.replace(at, key.size(), std::to_string(value));
    }
  }
  return text;
}

int Count(TTelvoNECTOR& db) {
  TTelvoQuery q;
  q.SetDatabase(&db);
  q.SQL().Add("select count(*) as n from t");
  q.Open();
  return q.FieldByName("n").AsInteger();
}

struct HostCase {
  const char* name;
  const char* listen;  // [Options] line of the server
  const char* host;    // the connection's Host, with PORT / DEAD
  bool reached;
};
void PrintTo(const HostCase& c, std::ostream* os) { *os << c.name; }

class NectorHostTest : public ::testing::TestWithParam<HostCase> {};

TEST_P(NectorHostTest, ConnectsThroughEveryFamilyTheServerListensOn) {
  const HostCase& c = GetParam();
  FamilyServer server(4, std::string("[Options]\n") + c.listen + "\n");
  TTelvoNECTOR db;
  db.SetHost(Expand(c.host, server.Port(), test::FreePort()));
  db.SetPort(server.Port());
  db.SetDatabase("DEMO");
  db.SetDBUserId("u");
  db.SetDBPassword("p");
  db.SetTimeOut(5000);
  db.SetConnectTimeout(2000);
  if (c.reached) {
    EXPECT_EQ(Count(db), 4);
    return;
  }
  try {
    Count(db);
    ADD_FAILURE() << "connected through " << c.host;
  } catch (const telvo::Exception& e) {
    EXPECT_NE(std::string(e.what()).find("Server is not ready"), std::string::npos) << e.what();
    EXPECT_NE(dynamic_cast<const EConnectionLost*>(&e), nullptr) << e.what();
  }
}

const HostCase kHostCases[] = {
    {"Ipv4Literal", "", "127.0.0.1", true},
    {"Ipv6Literal", "", "::1", true},
    {"Name", "", "localhost", true},
    {"BracketedWithPort", "", "[::1]:PORT", true},
    {"ListMovesOnToIpv6", "", "127.0.0.1:DEAD,[::1]:PORT", true},
    {"ListMovesOnFromIpv6", "", "[::1]:DEAD,127.0.0.1:PORT", true},
    {"Ipv6OnlyServerByName", "Listen=::1", "localhost:PORT,[::1]:PORT", true},
    {"Ipv6OnlyServerRefusesIpv4", "Listen=::1", "127.0.0.1", false},
    {"Ipv4OnlyServerRefusesIpv6", "Listen=127.0.0.1", "[::1]:PORT", false},
};
INSTANTIATE_TEST_SUITE_P(Hosts, NectorHostTest, ::testing::ValuesIn(kHostCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The certificate names 127.0.0.1, ::1 and localhost: an IPv6 literal is checked against
// its IP entries, not sent as a host name.
TEST(NectorIpv6TlsTest, VerifiesTheServerCertificateForAnIpv6Literal) {
  FamilyServer server(3, test::TlsSection("require"));
  for (const char* host : {"::1", "[::1]"}) {
    SCOPED_TRACE(host);
    TTelvoNECTOR db;
    db.SetHost(host);
    db.SetPort(server.Port());
    db.SetDatabase("DEMO");
    db.SetDBUserId("u");
    db.SetDBPassword("p");
    db.SetUseTLS(true);
    db.SetTLSCAFile(test::TestPki::Shared().CaCert().string());
    EXPECT_EQ(Count(db), 3);
  }
}

}  // namespace
}  // namespace telvo::client
