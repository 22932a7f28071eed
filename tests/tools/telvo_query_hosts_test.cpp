// telvo-query over a host list against real servers: a server that is down or refuses the
// login is passed over for the next one, a malformed list or no reachable server is a clear
// error with a failing exit status; a client certificate for a server that asks for one.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/harness/telvo_server_process.h"
#include "tests/support/free_port.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tls_pki.h"

namespace telvo::test {
namespace {

// A demo server (alias DEMO, user u) with its own password and Server.ini.
class QueryServer {
 public:
  QueryServer(const std::string& password, const std::string& server_ini) {
    WriteDemoConfig(dir_.Path(), 1, 3);
    WriteFile(dir_ / "Property.ini", "Active=True, Database=DEMO, UserID=u, Password=" + password +
                                         ", #ofDatabase=1\nPort=0\nAuto=1\n");
    WriteFile(dir_ / "Server.ini", server_ini);
    process_ = std::make_unique<TelvoServerProcess>(dir_.Path());
    process_->Start();
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(process_->Port()); }
  int Port() const { return process_->Port(); }

 private:
  TempDir dir_{"telvo-query-hosts"};
  std::unique_ptr<TelvoServerProcess> process_;
};

constexpr const char* kQuickRefusals = "[Options]\nAuthFailureDelay=10\nAuthFailureLimit=0\n";

class TelvoQueryHostsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<TempDir>("telvo-query-hosts-runs");
    live_ = std::make_unique<QueryServer>("p", kQuickRefusals);
    refusing_ = std::make_unique<QueryServer>("other", kQuickRefusals);
  }
  static void TearDownTestSuite() {
    live_.reset();
    refusing_.reset();
    dir_.reset();
  }

  struct Outcome {
    int status;
    std::string output;  // stdout and stderr
  };
  // Runs telvo-query with the demo login (password p) and these arguments.
  static Outcome Query(std::vector<std::string> args) {
    static int run = 0;
    const std::filesystem::path log = *dir_ / ("run" + std::to_string(++run) + ".log");
    std::vector<std::string> argv = {TELVO_QUERY_BIN, "-u", "u", "--password", "p", "-d", "DEMO",
                                     "--format", "csv"};
    argv.insert(argv.end(), args.begin(), args.end());
    const int status = RunProcess(argv, log);
    return Outcome{status, FileTail(log)};
  }

  static std::string Dead() { return "127.0.0.1:" + std::to_string(FreePort()); }

  static std::unique_ptr<TempDir> dir_;
  static std::unique_ptr<QueryServer> live_, refusing_;
};

std::unique_ptr<TempDir> TelvoQueryHostsTest::dir_;
std::unique_ptr<QueryServer> TelvoQueryHostsTest::live_, TelvoQueryHostsTest::refusing_;

TEST_F(TelvoQueryHostsTest, FirstServerDownIsPassedOver) {
  const Outcome r = Query({"--host", Dead() + "," + live_->Address(), "select name from t where id = 2"});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("name\nname2\n"), std::string::npos) << r.output;
}

// The refusal arrives with the first statement's reply; nothing ran, so the statement goes
// to the next server, and the session stays there.
TEST_F(TelvoQueryHostsTest, FirstServerRefusingTheLoginIsPassedOver) {
  const std::string script = ShellQuote(TELVO_QUERY_BIN) +
                             " -u u --password p -d DEMO --format csv --host " +
                             refusing_->Address() + "," + live_->Address() +
                             " <<'EOF'\nbegin;\ninsert into t values(50, 'moved', 1);\n"
                             "select name from t where id = 50;\nrollback;\nEOF";
  const std::filesystem::path log = *dir_ / "refused.log";
  EXPECT_EQ(RunProcess({"sh", "-c", script}, log), 0) << FileTail(log);
  EXPECT_NE(FileTail(log).find("name\nmoved\n"), std::string::npos) << FileTail(log);
}

struct FailureCase {
  const char* name;
  const char* hosts;  // "DEAD" and "LIVE" stand for those servers' addresses
  const char* message;
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

const FailureCase kFailureCases[] = {
    {"EmptyEntry", "LIVE,,DEAD", "telvo-query: Invalid host list entry ''"},
    {"PortOutOfRange", "LIVE,127.0.0.1:70000", "Invalid host list entry '127.0.0.1:70000'"},
    {"UnclosedBracket", "[::1:8888", "Invalid host list entry '[::1:8888'"},
    {"NoServerAnswers", "DEAD,DEAD", "telvo-query: Server is not ready: 127.0.0.1:"},
    // The refusal says more than the unreachable server after it.
    {"RefusedThenNoServer", "REFUSING,DEAD", "Database is not valid"},
};

class TelvoQueryHostFailureTest : public TelvoQueryHostsTest,
                                  public ::testing::WithParamInterface<FailureCase> {};

TEST_P(TelvoQueryHostFailureTest, FailsWithTheReason) {
  std::string hosts = GetParam().hosts;
  const auto fill = [&hosts](const std::string& word, const std::function<std::string()>& address) {
    for (auto at = hosts.find(word); at != std::string::npos; at = hosts.find(word)) {
      hosts.replace(at, word.size(), address());
    }
  };
  fill("LIVE", [] { return live_->Address(); });
  fill("REFUSING", [] { return refusing_->Address(); });
  fill("DEAD", Dead);
  const Outcome r = Query({"--host", hosts, "select 1"});
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find(GetParam().message), std::string::npos) << r.output;
}

INSTANTIATE_TEST_SUITE_P(Hosts, TelvoQueryHostFailureTest, ::testing::ValuesIn(kFailureCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The server listens on both families: IPv6 literals, bracketed list entries and names all
// reach it.
struct FamilyCase {
  const char* name;
  const char* hosts;  // "PORT" stands for the live server's port, "DEAD" for a dead address
};
void PrintTo(const FamilyCase& c, std::ostream* os) { *os << c.name; }

const FamilyCase kFamilyCases[] = {
    {"Ipv6Literal", "::1"},
    {"BracketedIpv6WithPort", "[::1]:PORT"},
    {"Name", "localhost:PORT"},
    {"DeadIpv4ThenIpv6", "DEAD,[::1]:PORT"},
    {"DeadIpv6ThenIpv4", "[::1]:1,127.0.0.1:PORT"},
};

class TelvoQueryFamilyTest : public TelvoQueryHostsTest,
                             public ::testing::WithParamInterface<FamilyCase> {};

TEST_P(TelvoQueryFamilyTest, ReachesTheServerOverEitherFamily) {
  std::string hosts = GetParam().hosts;
  for (auto at = hosts.find("PORT"); at != std::string::npos; at = hosts.find("PORT")) {
    hosts.replace(at, 4, std::to_string(live_->Port()));
  }
  if (const auto at = hosts.find("DEAD"); at != std::string::npos) hosts.replace(at, 4, Dead());
  const Outcome r = Query({"--host", hosts, "--port", std::to_string(live_->Port()),
                           "select name from t where id = 3"});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("name\nname3\n"), std::string::npos) << r.output;
}

INSTANTIATE_TEST_SUITE_P(Families, TelvoQueryFamilyTest, ::testing::ValuesIn(kFamilyCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A server with [TLS] CAFile takes the client certificate its CA signed and refuses a
// client without one.
TEST_F(TelvoQueryHostsTest, ClientCertificateForAServerThatAsksForOne) {
  const TestPki& pki = TestPki::Shared();
  QueryServer server("p", TlsSection("require", true));
  const std::vector<std::string> tls = {"--host", server.Address(), "--tls", "--tls-ca",
                                        pki.CaCert().string()};
  std::vector<std::string> with = tls;
  with.insert(with.end(), {"--tls-cert", pki.ClientCert().string(), "--tls-key",
                           pki.ClientKey().string(), "select name from t where id = 3"});
  const Outcome accepted = Query(with);
  EXPECT_EQ(accepted.status, 0) << accepted.output;
  EXPECT_NE(accepted.output.find("name\nname3\n"), std::string::npos) << accepted.output;

  std::vector<std::string> without = tls;
  without.push_back("select 1");
  const Outcome refused = Query(without);
  EXPECT_EQ(refused.status, 1) << refused.output;
  EXPECT_NE(refused.output.find("TLS: the server asks for a client certificate and none is set"),
            std::string::npos)
      << refused.output;
}

}  // namespace
}  // namespace telvo::test
