// TLS between the client library and the real server program, with a CA made for the run:
// which clients each Mode serves or refuses, certificates that must be refused and why, a
// peer that stops half-way through its handshake, client certificates, configuration
// errors at start, and the version check's FILEINFO over TLS.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "client/connection/telvo_nector.h"
#include "client/transfer/telvo_ver.h"
#include "protocol/errors.h"
#include "protocol/request.h"
#include "protocol/wire.h"
#include "tests/harness/telvo_server_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tls_pki.h"
#include "tools/raw_client.h"

namespace telvo::test {
namespace {

using client::TTlsClientOptions;
using tools::RawClient;

// Written to Server.ini as FirstFrameTimeout; the log text expected in the handshake test contains
// "400 ms", so the two must change together.
constexpr int kFirstFrameMs = 400;
constexpr int kAwaitMs = 10000;  // safety net for awaited events, never a pacing sleep
// WriteDemoConfig gives id 2 the name 'name2', which every successful query expects.
constexpr const char* kQuery = "select name from t where id = 2";

// Built by position; later tests set ca_file, cert_file, key_file, max_version and server_name by
// name on copies of it.
TTlsClientOptions TrustingTestCa() {
  return TTlsClientOptions{true, TestPki::Shared().CaCert().string(), "127.0.0.1", "", ""};
}

// The exception text of f, or "(no exception)".
template <class F>
std::string Failure(F&& f) {
  // Only std::exception is caught; a failed gtest ASSERT inside f returns from the lambda without
  // throwing, so it shows as "(no exception)".
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no exception)";
}

// A demo server with the given [TLS] section (and a short first-frame limit).
class TlsServer {
 public:
  explicit TlsServer(const std::string& tls_section, const std::string& more = "") {
    // Two slots and five rows; Start throws with the server's output if the server never prints
    // its listening line.
    WriteDemoConfig(dir_.Path(), 2, 5);
    WriteFile(dir_ / "Server.ini", "[Options]\nFirstFrameTimeout=" +
                                       std::to_string(kFirstFrameMs) + "\n" + tls_section + more);
    server_.Start();
  }
  int Port() const { return server_.Port(); }
  // The server's log of failures caught while serving.
  std::string Log() const {
    std::ifstream in(dir_ / "TelvoSvr.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  // dir_ is declared before server_, so the folder exists when the server is built and outlives
  // the server's destructor, which kills the process.
  TempDir dir_{"telvo-tls"};
  TelvoServerProcess server_{dir_.Path()};
};

std::string QueryName(int port, const TTlsClientOptions* tls) {
  // Each call opens a new connection and logs in, so it also shows that the server is still
  // accepting.
  RawClient c(port, kAwaitMs, tls);
  c.Connect("u", "p", "DEMO");
  const tools::RawResult r = c.Open(kQuery);
  // "(no row)" avoids indexing an empty result.
  return r.rows.empty() ? "(no row)" : r.rows[0][0];
}

// ---- which clients each Mode serves --------------------------------------------------

struct ModeCase {
  const char* name;
  const char* mode;
  bool plain_served;
  bool tls_served;
};
void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

class TlsModeTest : public ::testing::TestWithParam<ModeCase> {};

TEST_P(TlsModeTest, ServesAndRefusesByMode) {
  const ModeCase& c = GetParam();
  TlsServer server(TlsSection(c.mode));
  const TTlsClientOptions tls = TrustingTestCa();
  if (c.tls_served) {
    EXPECT_EQ(QueryName(server.Port(), &tls), "name2");
  } else {
    // A refused TLS client must get a message that mentions TLS.
    EXPECT_NE(Failure([&] { QueryName(server.Port(), &tls); }).find("TLS"), std::string::npos);
  }
  if (c.plain_served) {
    EXPECT_EQ(QueryName(server.Port(), nullptr), "name2");
  } else {
    // Under require, a plain client's login gets a refusal frame, then the close reply, and then
    // the connection is closed.
    RawClient plain(server.Port(), kAwaitMs);
    plain.Connect("u", "p", "DEMO");
    EXPECT_EQ(plain.ReadFrame(),
              "-1;This server accepts TLS connections only: enable TLS in the client (UseTLS)");
    EXPECT_EQ(plain.ReadFrame(), protocol::kCloseReply);
    EXPECT_TRUE(plain.WaitClosed(kAwaitMs));
  }
  // Whatever was refused, the server goes on serving.
  EXPECT_EQ(QueryName(server.Port(), c.tls_served ? &tls : nullptr), "name2");
}

// off serves plain clients only, allow serves both kinds, and require serves TLS clients only.
const ModeCase kModeCases[] = {
    {"Off", "off", true, false},
    {"Allow", "allow", true, true},
    {"Require", "require", false, true},
};
INSTANTIATE_TEST_SUITE_P(Modes, TlsModeTest, ::testing::ValuesIn(kModeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- protocol versions ------------------------------------------------------------------

struct VersionCase {
  const char* name;
  const char* server_min;      // MinVersion in [TLS]; "" : not set
  const char* client_max;      // TTlsClientOptions::max_version
  const char* version;         // negotiated, nullptr: refused
  const char* failure;         // part of the refusal's text
};
void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.name; }

class TlsVersionTest : public ::testing::TestWithParam<VersionCase> {};

TEST_P(TlsVersionTest, NegotiatesAndResumes) {
  const VersionCase& c = GetParam();
  // A MinVersion line is added only when the case sets one, and it lands in the [TLS] section
  // written just before it.
  TlsServer server(TlsSection("require"),
                   *c.server_min ? std::string("MinVersion=") + c.server_min + "\n" : std::string());
  TTlsClientOptions tls = TrustingTestCa();
  tls.max_version = c.client_max;
  tls.server_name = "127.0.0.1";
  if (c.version == nullptr) {
    // A refused case must fail on every connection, so only one attempt is made before returning.
    EXPECT_NE(Failure([&] { QueryName(server.Port(), &tls); }).find(c.failure), std::string::npos);
    return;
  }
  // A fresh port keys a fresh session, so the first connection is a full handshake and
  // every later one resumes.
  for (int i = 0; i < 3; ++i) {
    RawClient client(server.Port(), kAwaitMs, &tls);
    EXPECT_EQ(client.TlsVersion(), c.version);
    // Only the first of the three connections makes a full handshake.
    EXPECT_EQ(client.TlsResumed(), i > 0) << "connection " << i;
    client.Connect("u", "p", "DEMO");
    EXPECT_EQ(client.Open(kQuery).rows.at(0).at(0), "name2");
  }
}

// With neither side setting a version, TLSv1.2 is negotiated; a client left at its default against
// a server that requires 1.3 is told to raise TLSMaxVersion, and "1.4" is rejected as not 1.2 or
// 1.3.
const VersionCase kVersionCases[] = {
    {"DefaultClient", "", "", "TLSv1.2", nullptr},
    {"Tls12Client", "1.2", "1.2", "TLSv1.2", nullptr},
    {"Tls13Client", "", "1.3", "TLSv1.3", nullptr},
    {"Tls13Server", "1.3", "1.3", "TLSv1.3", nullptr},
    {"Tls12ClientTls13Server", "1.3", "", nullptr, "set TLSMaxVersion to 1.3"},
    {"UnknownClientVersion", "", "1.4", nullptr, "TLS: TLSMaxVersion '1.4' is not 1.2 or 1.3"},
};
INSTANTIATE_TEST_SUITE_P(Versions, TlsVersionTest, ::testing::ValuesIn(kVersionCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the connection component's certificate check ------------------------------------

struct VerifyCase {
  const char* name;
  bool other_ca;
  const char* server_name;  // "" : the connection's Address
  bool verify;
  const char* failure;      // nullptr: connects
};
void PrintTo(const VerifyCase& c, std::ostream* os) { *os << c.name; }

class TlsVerifyTest : public ::testing::TestWithParam<VerifyCase> {
 protected:
  // One server serves every certificate case, started once for the suite and stopped when the
  // reset destroys it.
  static void SetUpTestSuite() { server_ = std::make_unique<TlsServer>(TlsSection("require")); }
  static void TearDownTestSuite() { server_.reset(); }
  static std::unique_ptr<TlsServer> server_;
};
std::unique_ptr<TlsServer> TlsVerifyTest::server_;

TEST_P(TlsVerifyTest, ChecksTheServerCertificate) {
  const VerifyCase& c = GetParam();
  const TestPki& pki = TestPki::Shared();
  client::TTelvoNECTOR db;
  db.SetAddress("127.0.0.1");
  db.SetPort(server_->Port());
  db.SetDatabase("DEMO");
  db.SetDBUserId("u");
  db.SetDBPassword("p");
  db.SetUseTLS(true);
  db.SetTLSVerifyPeer(c.verify);
  // The server's certificate does not chain to the other CA, which is why the WrongCa case fails
  // with "unable to get local issuer certificate".
  db.SetTLSCAFile((c.other_ca ? pki.OtherCaCert() : pki.CaCert()).string());
  db.SetTLSServerName(c.server_name);
  if (c.failure == nullptr) {
    const int handle = db.Connect();
    ASSERT_GE(handle, 0);
    // The connection is usable: the server runs a statement sent over it.
    (void)db.Send(handle, protocol::WriteRequest(
                        protocol::Request::Exec("update t set name = name where id = 2", 0)));
    EXPECT_EQ(client::TTelvoNECTOR::GetResult(db.Receive(handle)), 1);
    db.Disconnect(handle);
    return;
  }
  try {
    (void)db.Connect();
    FAIL() << "connected";
  } catch (const client::ETelvoNECTORException& e) {
    // The message is compared in full, not searched for a part.
    EXPECT_STREQ(e.what(), c.failure);
  }
}

const VerifyCase kVerifyCases[] = {
    {"TrustedCaAndAddress", false, "", true, nullptr},
    {"TrustedCaAndHostName", false, "localhost", true, nullptr},
    {"WrongCa", true, "", true,
     "TLS: certificate verify failed: unable to get local issuer certificate"},
    {"WrongHostName", false, "db.example.com", true,
     "TLS: certificate verify failed: hostname mismatch"},
    {"WrongAddress", false, "127.0.0.2", true,
     "TLS: certificate verify failed: IP address mismatch"},
    {"WrongCaWithoutVerification", true, "db.example.com", false, nullptr},
};
INSTANTIATE_TEST_SUITE_P(Certificates, TlsVerifyTest, ::testing::ValuesIn(kVerifyCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- a peer that stops in the middle of its handshake --------------------------------

int ConnectRaw(int port) {
  // A blocking plain TCP socket to loopback that speaks no TLS; -1 when the connect fails.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Milliseconds until the server closes fd (recv reads its end), or -1 after kAwaitMs.
long MsUntilClosed(int fd) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  pollfd p{fd, POLLIN, 0};
  // Incoming bytes are read and thrown away; recv returning 0 (orderly close) or less (an error
  // such as a reset) ends the wait, while a poll that times out or fails gives -1.
  while (::poll(&p, 1, kAwaitMs) > 0) {
    char sink[256];
    if (::recv(fd, sink, sizeof sink, 0) <= 0) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    }
  }
  return -1;
}

TEST(TlsHandshakeTest, StalledHandshakeIsDroppedWhileOthersAreServed) {
  TlsServer server(TlsSection("allow"));
  // A TLS record header announcing a ClientHello that never comes.
  const int stalled = ConnectRaw(server.Port());
  ASSERT_GE(stalled, 0);
  const unsigned char header[] = {0x16, 0x03, 0x01, 0x01, 0x00, 0x01};
  // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE.
  ASSERT_EQ(::send(stalled, header, sizeof header, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof header));
  // A peer that starts its handshake and then hangs up.
  const int quitter = ConnectRaw(server.Port());
  ASSERT_GE(quitter, 0);
  ASSERT_EQ(::send(quitter, header, sizeof header, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof header));
  ::close(quitter);

  const TTlsClientOptions tls = TrustingTestCa();
  // Both kinds of client are served while the stalled connection is still open, so the stall does
  // not block accepting.
  EXPECT_EQ(QueryName(server.Port(), &tls), "name2");
  EXPECT_EQ(QueryName(server.Port(), nullptr), "name2");

  // Measured only after the queries above, while the server's limit ran from the connect, so the
  // bound checked below is loose.
  const long ms = MsUntilClosed(stalled);
  ::close(stalled);
  ASSERT_GE(ms, 0) << "the stalled handshake was never dropped";
  EXPECT_LE(ms, kFirstFrameMs + 2000);
  // The "400 ms" in the expected text is kFirstFrameMs.
  EXPECT_NE(server.Log().find("closed: no complete first request within 400 ms"), std::string::npos)
      << server.Log();
  // The server still serves after dropping the stalled peer.
  EXPECT_EQ(QueryName(server.Port(), &tls), "name2");
}

// ---- client certificates ---------------------------------------------------------------

TEST(TlsClientCertificateTest, RequiredWhenTheServerHasACaFile) {
  // The second argument to TlsSection makes this server refuse clients without a certificate, as
  // the checks below show.
  TlsServer server(TlsSection("require", true));
  TTlsClientOptions without = TrustingTestCa();
  const std::string refused = Failure([&] { QueryName(server.Port(), &without); });
  // The client names the reason: the server asked for a certificate.
  EXPECT_NE(refused.find("TLS: the server asks for a client certificate and none is set"), std::string::npos)
      << refused;
  // Over TLS 1.3 the server checks after the handshake and its alert says the same, unless
  // the client's request crosses the server's close and the reset overtakes the alert.
  TTlsClientOptions without13 = without;
  without13.max_version = "1.3";
  // Either message is accepted, because with TLS 1.3 the outcome depends on whether the alert or
  // the reset arrives first.
  const std::string refused13 = Failure([&] { QueryName(server.Port(), &without13); });
  EXPECT_TRUE(refused13.find("TLS: the server asks for a client certificate and none is set "
                             "(tlsv13 alert certificate required)") != std::string::npos ||
              refused13.find("TLS: Connection reset by peer") != std::string::npos)
      << refused13;
  TTlsClientOptions with = TrustingTestCa();
  with.cert_file = TestPki::Shared().ClientCert().string();
  with.key_file = TestPki::Shared().ClientKey().string();
  EXPECT_EQ(QueryName(server.Port(), &with), "name2");
  // The accept thread logged the refusal before it could take this later connection.
  EXPECT_NE(server.Log().find("TLS handshake failed: peer did not return a certificate"),
            std::string::npos)
      << server.Log();
  // Presents the other CA's own certificate and key as the client certificate.
  TTlsClientOptions foreign = TrustingTestCa();  // a certificate the server's CA did not sign
  foreign.cert_file = TestPki::Shared().OtherCaCert().string();
  // The key file is taken from the same folder as the other CA's certificate.
  foreign.key_file = (TestPki::Shared().OtherCaCert().parent_path() / "other-ca.key").string();
  EXPECT_NE(Failure([&] { QueryName(server.Port(), &foreign); }).find("TLS"), std::string::npos);
  // The refused foreign certificate does not stop the server from serving a signed one.
  EXPECT_EQ(QueryName(server.Port(), &with), "name2");
}

// The connection component presents its certificate: a signed one is served, none or one
// of another CA is refused with the reason.
struct NectorCertCase {
  const char* name;
  bool signed_cert, foreign_cert;
  const char* failure;  // nullptr: served; else a part of the message
};
void PrintTo(const NectorCertCase& c, std::ostream* os) { *os << c.name; }

class TlsNectorCertificateTest : public ::testing::TestWithParam<NectorCertCase> {
 protected:
  static void SetUpTestSuite() {
    // One shared server for all cases, with the same client-certificate setting as in the test
    // above.
    server_ = std::make_unique<TlsServer>(TlsSection("require", true));
  }
  static void TearDownTestSuite() { server_.reset(); }
  static std::unique_ptr<TlsServer> server_;
};
std::unique_ptr<TlsServer> TlsNectorCertificateTest::server_;

TEST_P(TlsNectorCertificateTest, PresentsTheClientCertificate) {
  const NectorCertCase& c = GetParam();
  const TestPki& pki = TestPki::Shared();
  client::TTelvoNECTOR db;
  // Host takes "address:port" in one string, where the certificate cases set the address and the
  // port separately.
  db.SetHost("127.0.0.1:" + std::to_string(server_->Port()));
  db.SetDatabase("DEMO");
  db.SetDBUserId("u");
  db.SetDBPassword("p");
  db.SetUseTLS(true);
  db.SetTLSCAFile(pki.CaCert().string());
  // Signed certificate, a foreign one, or none at all when both flags are false.
  if (c.signed_cert) {
    db.SetTLSCertFile(pki.ClientCert().string());
    db.SetTLSKeyFile(pki.ClientKey().string());
  } else if (c.foreign_cert) {
    db.SetTLSCertFile(pki.OtherCaCert().string());
    db.SetTLSKeyFile((pki.OtherCaCert().parent_path() / "other-ca.key").string());
  }
  // A failed ASSERT inside the lambda only returns from it, so gtest records the failure while
  // outcome reads "(no exception)".
  const std::string outcome = Failure([&] {
    const int handle = db.Connect();
    ASSERT_GE(handle, 0);
    const std::string request = protocol::WriteRequest(protocol::Request::Open(kQuery, 0));
    ASSERT_GT(db.Send(handle, request), 0);
    ASSERT_EQ(client::TTelvoNECTOR::GetResult(db.Receive(handle)), 1);
    db.Disconnect(handle);
  });
  if (c.failure == nullptr) {
    EXPECT_EQ(outcome, "(no exception)");
  } else {
    // Only a part of the message is required.
    EXPECT_NE(outcome.find(c.failure), std::string::npos) << outcome;
  }
}

const NectorCertCase kNectorCertCases[] = {
    {"Signed", true, false, nullptr},
    {"None", false, false, "TLS: the server asks for a client certificate and none is set"},
    {"OtherCa", false, true, "TLS"},
};
INSTANTIATE_TEST_SUITE_P(ClientCertificates, TlsNectorCertificateTest,
                         ::testing::ValuesIn(kNectorCertCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- configuration errors at start ----------------------------------------------------

struct ConfigCase {
  const char* name;
  const char* tls_section;  // {cert}, {key} and {client_key} name the test PKI's files
  const char* message;
};
void PrintTo(const ConfigCase& c, std::ostream* os) { *os << c.name; }

std::string WithPkiFiles(std::string text) {
  const TestPki& pki = TestPki::Shared();
  // Every occurrence of each mark is replaced, for {cert}, {key} and {client_key} in that order.
  for (const auto& [mark, file] : {std::pair{"{cert}", pki.ServerCert()},
                                   std::pair{"{key}", pki.ServerKey()},
                                   std::pair{"{client_key}", pki.ClientKey()}}) {
    for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark)) {
      // mark is a const char*, so its length comes from a string_view.
      text.replace(at, std::string_view(mark).size(), file.string());
    }
  }
  return text;
}

class TlsConfigTest : public ::testing::TestWithParam<ConfigCase> {};

TEST_P(TlsConfigTest, RefusesToStart) {
  // Each case gets its own folder, with one slot and one row, and a Server.ini that holds only the
  // case's text, with no first-frame limit.
  TempDir dir("telvo-tls-config");
  WriteDemoConfig(dir.Path(), 1, 1);
  WriteFile(dir / "Server.ini", WithPkiFiles(GetParam().tls_section));
  TelvoServerProcess server(dir.Path());
  // Start throws with the server's output when it exits or does not listen; the case's message
  // must appear somewhere in that text.
  const std::string failure = Failure([&] { server.Start(); });
  EXPECT_NE(failure.find(GetParam().message), std::string::npos) << failure;
}

// UnknownKey shows that keys in [TLS] are checked even with Mode=off.
const ConfigCase kConfigCases[] = {
    {"BadMode", "[TLS]\nMode=sometimes\n", "TLS Mode 'sometimes' is not one of off, allow, require"},
    {"MissingCertificate", "[TLS]\nMode=require\nCertFile=/nonexistent/server.pem\nKeyFile={key}\n",
     "Can't read the TLS certificate '/nonexistent/server.pem'"},
    {"NoKey", "[TLS]\nMode=allow\nCertFile={cert}\n", "TLS is enabled but KeyFile is not set"},
    {"KeyOfAnotherCertificate", "[TLS]\nMode=require\nCertFile={cert}\nKeyFile={client_key}\n",
     "does not match the certificate"},
    {"UnreadableKey", "[TLS]\nMode=require\nCertFile={cert}\nKeyFile=/nonexistent/server.key\n",
     "Can't read the TLS key '/nonexistent/server.key': No such file or directory"},
    {"UnknownKey", "[TLS]\nMode=off\nCipher=any\n", "unknown TLS key Cipher"},
    {"BadMinVersion", "[TLS]\nMode=require\nCertFile={cert}\nKeyFile={key}\nMinVersion=1.1\n",
     "TLS MinVersion '1.1' is not 1.2 or 1.3"},
};
INSTANTIATE_TEST_SUITE_P(Config, TlsConfigTest, ::testing::ValuesIn(kConfigCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the version check's FILEINFO -----------------------------------------------------

TEST(TlsFileInfoTest, VersionCheckAsksOverTls) {
  TempDir files("telvo-tls-files");
  // "twelve bytes" is 12 characters, which is the size the query must report.
  WriteFile(files / "a.txt", "twelve bytes");
  // The virtual root maps "/" to the temporary folder, so "a.txt" names the file written above.
  TlsServer server(TlsSection("require"), "[Virtual Roots]\n/=" + files.Path().string() + ",\n");
  const TTlsClientOptions tls = TrustingTestCa();
  const client::TRemoteFileInfo info =
      client::QueryFileInfo("127.0.0.1", server.Port(), "", "a.txt", &tls);
  EXPECT_EQ(info.kind, client::TRemoteFileKind::rfFile);
  EXPECT_EQ(info.size, 12);
  TTlsClientOptions wrong = tls;
  // Only the CA is swapped, so the refusal comes from the certificate check, with "FILEINFO: " in
  // front of the TLS message.
  wrong.ca_file = TestPki::Shared().OtherCaCert().string();
  EXPECT_EQ(Failure([&] { client::QueryFileInfo("127.0.0.1", server.Port(), "", "a.txt", &wrong); }),
            "FILEINFO: TLS: certificate verify failed: unable to get local issuer certificate");
}

}  // namespace
}  // namespace telvo::test
