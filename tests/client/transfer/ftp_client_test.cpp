// The FTP engine against pyftpdlib (transfers, errors, listings) and a scripted fake server
// (multi-line replies, a stalled server).
#include "client/transfer/ftp_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "tests/client/transfer/ftp_test_servers.h"
#include "tests/client/transfer/pyftpd_server.h"
#include "tests/support/free_port.h"
#include "tests/support/temp_dir.h"

namespace telvo::client {
namespace {

using telvo::test::FakeFtpServer;
using telvo::test::PyFtpServer;
using telvo::test::TempDir;

std::string ReadAll(const std::filesystem::path& f) {
  std::ifstream in(f, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
void WriteAll(const std::filesystem::path& f, const std::string& data) {
  // trunc makes a rewritten file hold only the new data.
  std::ofstream(f, std::ios::binary | std::ios::trunc).write(data.data(), static_cast<std::streamsize>(data.size()));
}

class FtpTest : public ::testing::Test {
 protected:
  // A single pyftpdlib server and temporary tree serve the whole suite. TearDownTestSuite stops
  // the server before the directory it serves is removed.
  static void SetUpTestSuite() {
    dir_ = std::make_unique<TempDir>("telvo-ftp");
    std::filesystem::create_directories(dir_->Path() / "root");
    std::filesystem::create_directories(dir_->Path() / "local");
    server_ = std::make_unique<PyFtpServer>(dir_->Path() / "root");
  }
  static void TearDownTestSuite() {
    server_.reset();
    dir_.reset();
  }
  std::filesystem::path Root() const { return dir_->Path() / "root"; }
  std::filesystem::path Local(const std::string& n) const { return dir_->Path() / "local" / n; }
  // Builds a client for the suite's server as user "tester". The default password "secret" is the
  // one that logs in. Every trace line is appended to display_.
  std::unique_ptr<TFtpClient> Client(const std::string& password = "secret") {
    auto c = std::make_unique<TFtpClient>();
    c->HostName = "127.0.0.1";
    c->Port = std::to_string(server_->Port());
    c->UserName = "tester";
    c->Password = password;
    c->OnDisplay = [this](TCustomFtpCli&, const std::string& line) { display_.push_back(line); };
    return c;
  }
  // The fixture object is new for each test, so display_ holds only the current test's trace.
  std::vector<std::string> display_;
  // One server for the suite: starting one takes a Python start-up.
  inline static std::unique_ptr<TempDir> dir_;
  inline static std::unique_ptr<PyFtpServer> server_;
};

struct TransferCase { std::string name; std::size_t size; bool passive; bool binary; };

class FtpTransfer : public FtpTest, public ::testing::WithParamInterface<TransferCase> {};

// Binary content is (i * 7 + i / 256) & 255. Text content is lowercase letters with '\n' at every
// i % 41 == 40: i = 0 gives 'a', and i = 40 gives '\n'. Text content therefore has LF line ends
// only.
std::string Content(std::size_t size, bool binary) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    s[i] = binary ? static_cast<char>((i * 7 + i / 256) & 255) : (i % 41 == 40 ? '\n' : static_cast<char>('a' + i % 26));
  return s;
}

TEST_P(FtpTransfer, PutThenGetGiveTheSameBytes) {
  const TransferCase& tc = GetParam();
  std::string data = Content(tc.size, tc.binary);
  WriteAll(Local(tc.name + ".up"), data);
  auto c = Client();
  long long last_progress = 0;
  // The last progress value must equal the file size once Put returns.
  c->OnProgress = [&](TCustomFtpCli&, long long n, bool&) { last_progress = n; };
  ASSERT_TRUE(c->Connect()) << c->ErrorMessage();
  c->Passive = tc.passive;
  c->SetBinary(tc.binary);
  ASSERT_TRUE(c->TypeSet()) << c->ErrorMessage();
  c->HostFileName = tc.name;
  c->LocalFileName = Local(tc.name + ".up").string();
  ASSERT_TRUE(c->Put()) << c->ErrorMessage();
  EXPECT_EQ(c->RequestType(), ftpPutAsync);
  EXPECT_EQ(static_cast<std::size_t>(last_progress), data.size());
  EXPECT_EQ(ReadAll(Root() / tc.name), data);  // the server stores LF text as it was
  // SIZE is asked in binary type, so the reply is the exact stored byte count. The case's own type
  // is set again before the Get.
  c->SetBinary(true);
  ASSERT_TRUE(c->TypeSet());
  ASSERT_TRUE(c->Size()) << c->ErrorMessage();
  EXPECT_EQ(c->SizeResult(), static_cast<long long>(data.size()));
  c->SetBinary(tc.binary);
  ASSERT_TRUE(c->TypeSet());
  c->LocalFileName = Local(tc.name + ".down").string();
  ASSERT_TRUE(c->Get()) << c->ErrorMessage();
  EXPECT_EQ(c->RequestType(), ftpGetAsync);
  std::string back = ReadAll(Local(tc.name + ".down"));
  ASSERT_EQ(back.size(), data.size());
  EXPECT_TRUE(back == data);
  EXPECT_TRUE(c->Quit());
  EXPECT_FALSE(c->Connected());
}

// Each size is tried in active and passive mode: an empty file, one byte, 3 MiB plus 17 bytes so
// the last block is partial, and 100000 bytes of text in ASCII type.
INSTANTIATE_TEST_SUITE_P(All, FtpTransfer, ::testing::Values(
    TransferCase{"empty_active", 0, false, true}, TransferCase{"empty_passive", 0, true, true},
    TransferCase{"one_active", 1, false, true}, TransferCase{"one_passive", 1, true, true},
    TransferCase{"big_active", 3 * 1024 * 1024 + 17, false, true},
    TransferCase{"big_passive", 3 * 1024 * 1024 + 17, true, true},
    TransferCase{"text_active", 100000, false, false},
    TransferCase{"text_passive", 100000, true, false}),
    [](const auto& info) { return info.param.name; });

// OnCommand sees only the commands sent, while display_ interleaves replies ("< ") and commands
// ("> ") in order. A second Connect on an open session fails with its own message.
TEST_F(FtpTest, TraceShowsCommandsAndReplies) {
  auto c = Client();
  std::vector<std::string> commands;
  int connected = -1;
  c->OnCommand = [&](TCustomFtpCli&, const std::string& cmd) { commands.push_back(cmd); };
  c->OnSessionConnected = [&](TCustomFtpCli&, int e) { connected = e; };
  ASSERT_TRUE(c->Connect());
  EXPECT_EQ(connected, 0);
  EXPECT_EQ(commands, (std::vector<std::string>{"USER tester", "PASS secret"}));
  ASSERT_GE(display_.size(), 5u);
  EXPECT_EQ(display_[0].substr(0, 5), "< 220");
  EXPECT_EQ(display_[1], "> USER tester");
  EXPECT_EQ(display_[2].substr(0, 5), "< 331");
  EXPECT_EQ(c->StatusCode(), 230);
  EXPECT_FALSE(c->Connect());
  EXPECT_EQ(c->ErrorMessage(), "FTP component already connected");
}

struct FailureCase { std::string name; std::string password; std::string remote; bool passive; int status; };
class FtpFailure : public FtpTest, public ::testing::WithParamInterface<FailureCase> {};
// With a wrong password the case ends at Connect, with the reply code at the start of the error
// message. Otherwise Get of a missing file fails with the case's code. Size then fails with 550
// because HostFileName still names that file.
TEST_P(FtpFailure, EndsWithTheReplyCode) {
  const FailureCase& fc = GetParam();
  auto c = Client(fc.password);
  if (fc.password != "secret") {
    EXPECT_FALSE(c->Connect());
    EXPECT_EQ(c->StatusCode(), fc.status);
    EXPECT_EQ(c->ErrorMessage().substr(0, 3), std::to_string(fc.status));
    return;
  }
  ASSERT_TRUE(c->Connect());
  c->Passive = fc.passive;
  c->HostFileName = fc.remote;
  c->LocalFileName = Local(fc.name).string();
  EXPECT_FALSE(c->Get());
  EXPECT_EQ(c->StatusCode(), fc.status);
  EXPECT_EQ(c->RequestResult(), fc.status);
  EXPECT_FALSE(c->Size());
  EXPECT_EQ(c->StatusCode(), 550);
  EXPECT_TRUE(c->Quit());  // the session survives a failed request
}
INSTANTIATE_TEST_SUITE_P(All, FtpFailure, ::testing::Values(
    FailureCase{"wrong_password", "nope", "", false, 530},
    FailureCase{"missing_active", "secret", "no_such_file", false, 550},
    FailureCase{"missing_passive", "secret", "no_such_file", true, 550}),
    [](const auto& info) { return info.param.name; });

// The remote file exists, so the failure comes only from the local path, whose directories do not
// exist.
TEST_F(FtpTest, UnopenableLocalFileEndsTheGet) {
  WriteAll(Root() / "present", "abc");
  auto c = Client();
  ASSERT_TRUE(c->Connect());
  c->HostFileName = "present";
  c->LocalFileName = (Root() / "no" / "such" / "dir" / "file").string();
  EXPECT_FALSE(c->Get());
  EXPECT_EQ(c->ErrorMessage(), "Unable to open local file " + c->LocalFileName);
}

// FreePort gives a port with nothing listening. The refusal must come back within 2 seconds and be
// reported as status 500.
TEST_F(FtpTest, RefusedConnectionEndsAtOnce) {
  auto c = Client();
  c->Port = std::to_string(telvo::test::FreePort());
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(c->Connect());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(c->StatusCode(), 500);
  EXPECT_EQ(c->ErrorMessage().substr(0, 4), "500 ");
  EXPECT_FALSE(c->Connected());
}

// Runs, in one session: MKD sub, CWD into it, PUT, RENAME, a names-only listing, a long listing in
// passive mode, and DELE. It ends with Cwd refused for an empty HostDirName.
TEST_F(FtpTest, DirectoryOperationsAndListing) {
  auto c = Client();
  ASSERT_TRUE(c->Connect());
  c->HostDirName = "sub";
  ASSERT_TRUE(c->Mkd()) << c->ErrorMessage();
  ASSERT_TRUE(c->Cwd()) << c->ErrorMessage();
  WriteAll(Local("x.txt"), "hello\n");
  c->LocalFileName = Local("x.txt").string();
  c->HostFileName = "x.txt";
  ASSERT_TRUE(c->Put());
  c->NewName = "y.txt";
  ASSERT_TRUE(c->Rename()) << c->ErrorMessage();
  // An empty HostFileName lists the current directory, which is "sub".
  c->HostFileName = "";
  c->LocalFileName = Local("ls.txt").string();
  ASSERT_TRUE(c->Ls()) << c->ErrorMessage();
  // The names-only listing holds the renamed file alone, ended by CRLF.
  EXPECT_EQ(ReadAll(Local("ls.txt")), "y.txt\r\n");
  c->Passive = true;
  c->LocalFileName = Local("dir.txt").string();
  ASSERT_TRUE(c->Dir()) << c->ErrorMessage();
  EXPECT_NE(ReadAll(Local("dir.txt")).find("y.txt"), std::string::npos);
  c->HostFileName = "y.txt";
  ASSERT_TRUE(c->Dele()) << c->ErrorMessage();
  EXPECT_FALSE(std::filesystem::exists(Root() / "sub" / "y.txt"));
  c->HostDirName = "";
  EXPECT_FALSE(c->Cwd());
  EXPECT_EQ(c->ErrorMessage(), "HostDirName emtpy");
}

// The banner is multi-line. Its continuation lines include one that starts with "220-220" and one
// that starts with spaces, yet only the "220 ready" line ends the reply. The USER reply is
// multi-line too, and each line reaches OnDisplay on its own.
TEST(FtpFakeServerTest, MultiLineRepliesAreConsumedWhole) {
  FakeFtpServer server("220-Welcome\r\n220-220 inside\r\n  text\r\n220 ready\r\n",
                       [](const std::string& cmd) -> std::string {
                         if (cmd.rfind("USER", 0) == 0) return "331-need\r\n331 password\r\n";
                         if (cmd.rfind("PASS", 0) == 0) return "230 in\r\n";
                         if (cmd.rfind("SYST", 0) == 0) return "215 UNIX\r\n";
                         return "500 ?\r\n";
                       });
  TFtpClient c;
  c.HostName = "127.0.0.1";
  c.Port = std::to_string(server.Port());
  c.UserName = "u";
  c.Password = "p";
  std::vector<std::string> display;
  c.OnDisplay = [&](TCustomFtpCli&, const std::string& l) { display.push_back(l); };
  ASSERT_TRUE(c.Connect()) << c.ErrorMessage();
  EXPECT_EQ(display, (std::vector<std::string>{
                         "< 220-Welcome", "< 220-220 inside", "<   text", "< 220 ready",
                         "> USER u", "< 331-need", "< 331 password", "> PASS p", "< 230 in"}));
  // LastResponse is the final line of the last reply.
  EXPECT_EQ(c.LastResponse(), "230 in");
}

// The fake server never answers SIZE. With Timeout = 1 the call must give up after between 0.9 and
// 3 seconds, reporting "426 Timeout".
TEST(FtpFakeServerTest, StalledServerTimesOutWith426) {
  FakeFtpServer server("220 hi\r\n", [](const std::string& cmd) -> std::string {
    if (cmd.rfind("USER", 0) == 0) return "331 pw\r\n";
    if (cmd.rfind("PASS", 0) == 0) return "230 in\r\n";
    return "";  // SIZE: never answered
  });
  TFtpClient c;
  c.HostName = "127.0.0.1";
  c.Port = std::to_string(server.Port());
  c.UserName = "u";
  c.Password = "p";
  c.Timeout = 1;
  ASSERT_TRUE(c.Connect());
  c.HostFileName = "f";
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(c.Size());
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::seconds(3));
  EXPECT_EQ(c.StatusCode(), 426);
  EXPECT_EQ(c.ErrorMessage(), "426 Timeout");
}

// A banner code other than 220 fails Connect. The banner's code becomes the status and its line
// becomes the error message.
TEST(FtpFakeServerTest, BannerOtherThan220ClosesTheConnection) {
  FakeFtpServer server("421 busy\r\n", [](const std::string&) { return std::string(); });
  TFtpClient c;
  c.HostName = "127.0.0.1";
  c.Port = std::to_string(server.Port());
  c.UserName = "u";
  c.Password = "p";
  EXPECT_FALSE(c.Connect());
  EXPECT_EQ(c.StatusCode(), 421);
  EXPECT_EQ(c.ErrorMessage(), "421 busy");
  EXPECT_FALSE(c.Connected());
}

}  // namespace
}  // namespace telvo::client
