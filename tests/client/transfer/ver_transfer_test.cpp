// The file-transfer component against a real FTP server started by the test: upload and
// download round trip, a wrong password, a missing remote file, and the version check with
// the real Telvo server in front of the same folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>
#include <fstream>
#include <memory>
#include <string>

#include "client/net/ui_hook.h"
#include "client/transfer/ftp_form.h"
#include "client/transfer/telvo_ftp.h"
#include "client/transfer/telvo_ver.h"
#include "tests/client/transfer/ftp_test_servers.h"
#include "tests/client/transfer/pyftpd_server.h"
#include "tests/client/transfer/ver_fixture.h"
#include "tests/harness/telvo_server_process.h"
#include "tests/support/temp_dir.h"

namespace telvo::client {
namespace {
namespace fs = std::filesystem;

// Reads in binary so bytes come back unchanged. A file that cannot be opened yields an empty
// string.
std::string ReadAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// A fixed byte pattern. Because 131 is odd, every 256 consecutive bytes hold all 256 values,
// including CR (13, at i = 2), LF and NUL, so any text-mode conversion in a binary transfer would
// alter the data.
std::string SomeBytes(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) % 256);
  return s;
}

using Transfer = test::VerFixture;

// Installs a window that records what it shows and a message box that records what it says,
// for the life of the object.
class WindowSpy {
 public:
  struct Box {
    std::string text, caption;
  };

  WindowSpy() {
    // Keeps the factory and message-box hook it replaces and restores them in the destructor. A
    // test that installs another factory while a spy lives still gets the pre-spy factory back at
    // the end.
    previous_factory_ = SetFtpFormViewFactory([this] { return std::make_unique<View>(this); });
    previous_box_ = SetMessageBoxProc([this](std::string_view text, std::string_view caption, TMsgIcon) {
      boxes.push_back({std::string(text), std::string(caption)});
    });
  }
  ~WindowSpy() {
    SetFtpFormViewFactory(std::move(previous_factory_));
    SetMessageBoxProc(std::move(previous_box_));
  }
  bool SawCaption(const std::string& caption) const {
    for (const auto& s : states) {
      if (s.caption == caption) return true;
    }
    return false;
  }

  // Each Update is appended in call order, so back() is the window's final state.
  std::vector<TFtpFormState> states;
  std::vector<Box> boxes;
  int windows = 0;

 private:
  class View final : public TFtpFormView {
   public:
    // Counted on construction, so `windows` is the number of windows the component asked the
    // factory for.
    explicit View(WindowSpy* spy) : spy_(spy) { ++spy_->windows; }
    void Update(const TFtpFormState& state, TFtpFormChange) override { spy_->states.push_back(state); }

   private:
    WindowSpy* spy_;
  };
  TFtpFormViewFactory previous_factory_;
  TMessageBoxProc previous_box_;
};

TEST_F(Transfer, UploadThenDownloadRoundTrip) {
  // 300 KiB, so the transfer spans many reads and progress reports.
  const std::string data = SomeBytes(300 * 1024);
  test::WriteFile(local_ / "data.bin", data);
  TTelvoVer up;
  Configure(up, "data.bin");
  std::int64_t last_position = -1, last_size = -1;
  // Only the last report is kept; after a complete transfer, both the position and the size must
  // equal the file length.
  up.SetOnProgress([&](std::int64_t position, std::int64_t size) {
    last_position = position;
    last_size = size;
  });
  ASSERT_TRUE(up.SendFile()) << up.LastError();
  EXPECT_EQ(ReadAll(root_ / "data.bin"), data);
  EXPECT_EQ(last_size, static_cast<std::int64_t>(data.size()));
  EXPECT_EQ(last_position, static_cast<std::int64_t>(data.size()));

  TTelvoVer down;
  Configure(down, "data.bin");
  // Downloads under another name, so the comparison reads bytes that came through RETR and not the
  // original upload source.
  down.SetLocalFile("copy.bin");
  last_position = last_size = -1;
  down.SetOnProgress([&](std::int64_t position, std::int64_t size) {
    last_position = position;
    last_size = size;
  });
  ASSERT_TRUE(down.ReceiveFile()) << down.LastError();
  EXPECT_EQ(ReadAll(local_ / "copy.bin"), data);
  EXPECT_EQ(last_size, static_cast<std::int64_t>(data.size()));
  EXPECT_EQ(last_position, static_cast<std::int64_t>(data.size()));
}

TEST_F(Transfer, TextModeRoundTrip) {
  test::WriteFile(local_ / "t.txt", "line one\nline two\n");
  TTelvoVer up;
  Configure(up, "t.txt");
  // Text mode on both legs; with LF-only input, the round trip is expected to give back the same
  // text.
  up.SetBinary(false);
  ASSERT_TRUE(up.SendFile()) << up.LastError();
  TTelvoVer down;
  Configure(down, "t.txt");
  down.SetBinary(false);
  down.SetLocalFile("t-copy.txt");
  ASSERT_TRUE(down.ReceiveFile()) << down.LastError();
  EXPECT_EQ(ReadAll(local_ / "t-copy.txt"), "line one\nline two\n");
}

TEST_F(Transfer, WrongPasswordFailsWithTheServersMessage) {
  test::WriteFile(root_ / "a.txt", "a");
  TTelvoVer ver;
  Configure(ver, "a.txt");
  ver.SetPassword("wrong");
  // Installed before ReceiveFile, so the login failure's message box is captured.
  WindowSpy spy;
  EXPECT_FALSE(ver.ReceiveFile());
  EXPECT_NE(ver.LastError().find("530"), std::string::npos) << ver.LastError();
  EXPECT_FALSE(fs::exists(local_ / "a.txt"));
  // The failure is also shown, once, in the error box.
  ASSERT_EQ(spy.boxes.size(), 1u);
  EXPECT_EQ(spy.boxes[0].caption, "에러");
  // The box shows exactly the text that LastError reports.
  EXPECT_EQ(spy.boxes[0].text, ver.LastError());
}

TEST_F(Transfer, MissingRemoteFileFails) {
  TTelvoVer ver;
  Configure(ver, "missing.txt");
  EXPECT_FALSE(ver.ReceiveFile());
  EXPECT_NE(ver.LastError().find("550"), std::string::npos) << ver.LastError();
}

TEST_F(Transfer, EmptyLocalFileIsNotSent) {
  test::WriteFile(local_ / "empty.txt", "");
  TTelvoVer ver;
  Configure(ver, "empty.txt");
  // An empty local file makes SendFile return false without creating anything remotely.
  EXPECT_FALSE(ver.SendFile());
  EXPECT_FALSE(fs::exists(root_ / "empty.txt"));
}

TEST_F(Transfer, WindowFollowsTheDownload) {
  const std::string data = SomeBytes(200 * 1024);
  fs::create_directories(root_ / "sub");
  test::WriteFile(root_ / "sub" / "w.bin", data);
  WindowSpy spy;
  TTelvoVer ver;
  Configure(ver, "w.bin");
  // The remote field is expected to show only the file name, while the RETR caption carries the
  // full joined path.
  ver.SetHostPath("/sub");
  ASSERT_TRUE(ver.ReceiveFile()) << ver.LastError();
  EXPECT_EQ(spy.windows, 1);
  ASSERT_FALSE(spy.states.empty());
  const TFtpFormState& last = spy.states.back();
  EXPECT_TRUE(last.visible);
  EXPECT_EQ(last.remote, "w.bin");
  EXPECT_EQ(last.local, (local_ / "w.bin").string());
  const std::string total = std::to_string(data.size());
  EXPECT_EQ(last.progress_max, static_cast<std::int64_t>(data.size()));
  // The final size text shows transferred and total bytes, both equal to the file length.
  EXPECT_EQ(last.file_size, total + " / " + total + " Bytes");
  EXPECT_TRUE(spy.SawCaption("Session Connected: 0"));
  EXPECT_TRUE(spy.SawCaption("RETR /sub/w.bin"));
  EXPECT_TRUE(spy.SawCaption((local_ / "w.bin").string() + " - 100% 완료됨"));
  EXPECT_TRUE(spy.SawCaption("Done: 226"));
  EXPECT_TRUE(spy.boxes.empty());
}

TEST_F(Transfer, WindowThatCannotBeCreatedStopsBeforeConnecting) {
  test::WriteFile(local_ / "x.txt", "x");
  WindowSpy spy;
  // Overrides the spy's factory during the spy's life. The spy keeps counting boxes, and its
  // destructor still restores the factory that was in place before the spy.
  SetFtpFormViewFactory([]() -> std::unique_ptr<TFtpFormView> { throw std::runtime_error("no display"); });
  TTelvoVer ver;
  Configure(ver, "x.txt");
  ver.SetFtpPort(1);  // nothing listens there: reaching for it would fail differently
  EXPECT_FALSE(ver.SendFile());
  EXPECT_EQ(ver.LastError(), "FTP Form 생성 에러!");
  ASSERT_EQ(spy.boxes.size(), 1u);
  EXPECT_EQ(spy.boxes[0].text, "FTP Form 생성 에러!");
  EXPECT_EQ(spy.boxes[0].caption, "에러");
}

TEST_F(Transfer, VersionCheckSkipsCurrentCopyWithoutFtp) {
  test::TempDir config("telvo-ver-cfg");
  test::WriteDemoConfig(config.Path(), 1, 1);
  // The Telvo server's virtual root "/" points at the folder pyftpdlib serves, so the version
  // check and the FTP download see the same file.
  test::WriteFile(config / "Server.ini", "[Virtual Roots]\n/=" + root_.string() + ",\n");
  test::TelvoServerProcess telvo(config.Path());
  telvo.Start();
  test::WriteFile(root_ / "v.txt", "version one");

  TTelvoVer ver;
  Configure(ver, "v.txt");
  ver.SetVerCheck(true);
  // Port is the Telvo server used for the version check; the FTP leg keeps the port Configure set.
  ver.SetPort(telvo.Port());
  ASSERT_TRUE(ver.ReceiveFile()) << ver.LastError();
  EXPECT_FALSE(ver.Skipped());
  EXPECT_EQ(ReadAll(local_ / "v.txt"), "version one");

  ftp_.reset();  // a current copy must not need the FTP server at all
  ASSERT_TRUE(ver.ReceiveFile()) << ver.LastError();
  EXPECT_TRUE(ver.Skipped());

  ftp_ = std::make_unique<test::PyFtpServer>(root_);
  // The new pyftpdlib instance may listen on another port, so the component is repointed.
  ver.SetFtpPort(ftp_->Port());
  // The longer text changes the file's size, so the check must find the local copy out of date.
  test::WriteFile(root_ / "v.txt", "version two, longer");
  ASSERT_TRUE(ver.ReceiveFile()) << ver.LastError();
  EXPECT_FALSE(ver.Skipped());
  EXPECT_EQ(ReadAll(local_ / "v.txt"), "version two, longer");
}

// Each case gives the RETR reply line and how many gets, and thus RETRs, it should cause.
struct RetryCase {
  const char* name;
  const char* retr_reply;
  int attempts;
};

class GetRetries : public ::testing::TestWithParam<RetryCase> {};

// A 426 abort leaves the session usable, so the get is tried again, three times in all;
// any other failure ends it at once.
TEST_P(GetRetries, OnlyAfter426) {
  std::atomic<int> retrs{0};
  const std::string retr_reply = GetParam().retr_reply;
  test::FakeFtpServer fake("220 fake\r\n", [&](const std::string& line) -> std::string {
    if (line.starts_with("USER")) return "331 password\r\n";
    if (line.starts_with("PASS")) return "230 in\r\n";
    if (line.starts_with("TYPE")) return "200 type\r\n";
    // SIZE always answers 5, so GetSizeRemote succeeds whatever the name.
    if (line.starts_with("SIZE")) return "213 5\r\n";
    if (line.starts_with("PORT")) return "200 port\r\n";
    if (line.starts_with("RETR")) {
      ++retrs;
      return retr_reply + "\r\n";
    }
    if (line.starts_with("QUIT")) return "221 bye\r\n";
    return "502 no\r\n";
  });
  test::TempDir local("telvo-ver-retry");
  TTelvoFtpSession ftp;
  ftp.SetTimeout(5);
  ASSERT_TRUE(ftp.ConnectFTP("127.0.0.1", std::to_string(fake.Port()), "u", "p"))
      << ftp.ErrorMessage();
  ASSERT_TRUE(ftp.SetBinary(true)) << ftp.ErrorMessage();
  ASSERT_TRUE(ftp.GetSizeRemote("/x.bin")) << ftp.ErrorMessage();
  // "426 Transfer aborted" is expected to cause three RETRs and "550 No such file" only one.
  EXPECT_FALSE(ftp.GetFile("/x.bin", (local / "x.bin").string()));
  EXPECT_EQ(ftp.GetAttempts(), GetParam().attempts);
  EXPECT_EQ(retrs.load(), GetParam().attempts);
  EXPECT_FALSE(ftp.ErrorMessage().empty());
  // After either failure the session still accepts QUIT.
  EXPECT_TRUE(ftp.QuitFTP()) << ftp.ErrorMessage();
}

INSTANTIATE_TEST_SUITE_P(Replies, GetRetries,
                         ::testing::Values(RetryCase{"Aborted", "426 Transfer aborted", 3},
                                           RetryCase{"Missing", "550 No such file", 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// A control server that takes any number of logins in turn and never answers RETR, so each
// get ends on the client's inactivity limit. Counts logins and RETRs.
class StallingFtpServer {
 public:
  StallingFtpServer() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // sin_port is zero from the value initialisation, so bind takes any free loopback port;
    // getsockname then reads back the port it chose.
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listen_fd_, 4) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw Exception("stalling server: cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  // Run polls every 20 ms, so it sees stop_ and returns soon enough for the join.
  ~StallingFtpServer() {
    stop_ = true;
    thread_.join();
    ::close(listen_fd_);
  }
  int Port() const { return port_; }
  std::atomic<int> logins{0}, retrs{0};

 private:
  void Run() {
    // One client connection at a time; accepting a new one closes the old one, which is how each
    // fresh login is served.
    int conn = -1;
    std::string in;
    while (!stop_) {
      std::vector<pollfd> fds{{listen_fd_, POLLIN, 0}};
      if (conn >= 0) fds.push_back({conn, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      // A pending connection takes priority; buffered partial input from the old connection is
      // dropped.
      if (fds[0].revents & POLLIN) {
        if (conn >= 0) ::close(conn);
        conn = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        in.clear();
        Send(conn, "220 stall\r\n");
        continue;
      }
      char buf[256];
      const ssize_t n = ::read(conn, buf, sizeof buf);
      // End of file or a read error closes the connection and goes back to waiting for a new one.
      if (n <= 0) {
        ::close(conn);
        conn = -1;
        continue;
      }
      in.append(buf, static_cast<std::size_t>(n));
      // Only complete CRLF-ended lines are handled; a partial line stays in `in` until the rest
      // arrives.
      for (auto eol = in.find("\r\n"); eol != std::string::npos; eol = in.find("\r\n")) {
        const std::string line = in.substr(0, eol);
        in.erase(0, eol + 2);
        if (line.starts_with("USER")) Send(conn, "331 pw\r\n");
        else if (line.starts_with("PASS")) {
          // Counted on PASS, so `logins` is the number of completed logins, reconnects included.
          ++logins;
          Send(conn, "230 in\r\n");
        }
        else if (line.starts_with("TYPE")) Send(conn, "200 type\r\n");
        else if (line.starts_with("SIZE")) Send(conn, "213 5\r\n");
        else if (line.starts_with("PORT")) Send(conn, "200 port\r\n");
        else if (line.starts_with("RETR")) ++retrs;  // silence
        else if (line.starts_with("QUIT")) Send(conn, "221 bye\r\n");
        else Send(conn, "502 no\r\n");
      }
    }
    if (conn >= 0) ::close(conn);
  }
  static void Send(int fd, const std::string& text) {
    if (::write(fd, text.data(), text.size()) < 0) {
      // the client went away; its next connection is served afresh
    }
  }
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(GetRetry, InactivityAbortLogsInAgainThreeAttemptsInAll) {
  StallingFtpServer stall;
  test::TempDir local("telvo-ver-stall");
  TTelvoFtpSession ftp;
  // A short inactivity limit keeps the three stalled RETRs quick.
  ftp.SetTimeout(1);
  ASSERT_TRUE(ftp.ConnectFTP("127.0.0.1", std::to_string(stall.Port()), "u", "p"))
      << ftp.ErrorMessage();
  ASSERT_TRUE(ftp.SetBinary(true));
  ASSERT_TRUE(ftp.GetSizeRemote("/x.bin"));
  EXPECT_FALSE(ftp.GetFile("/x.bin", (local / "x.bin").string()));
  EXPECT_EQ(ftp.GetAttempts(), 3);
  EXPECT_EQ(stall.retrs.load(), 3);
  // Three logins are the first connect plus one new login before each of the two retries. The
  // final error text is "426 Timeout", the same code that leads to a retry.
  EXPECT_EQ(stall.logins.load(), 3);
  EXPECT_EQ(ftp.ErrorMessage(), "426 Timeout");
}

}  // namespace
}  // namespace telvo::client
