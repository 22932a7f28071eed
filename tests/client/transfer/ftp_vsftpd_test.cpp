// TFtpClient against vsftpd: a login and a small put/get round trip in passive and in active
// mode. vsftpd runs standalone on 127.0.0.1 with a configuration the test writes; its one
// virtual user "tester" / "secret" is checked by a PAM service file of the test's own (which
// needs root) over a password file of its own (pam_pwdfile), mapped onto the system user
// "ftp" that the vsftpd package creates. When any of
// that is missing, or the daemon does not come up, the test is skipped with the reason.
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "client/transfer/ftp_client.h"
#include "tests/client/transfer/ftp_test_servers.h"
#include "tests/support/free_port.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace telvo::client {
namespace {

constexpr const char* kVsftpd = "/usr/sbin/vsftpd";
constexpr const char* kPamPwdfile = "/lib/x86_64-linux-gnu/security/pam_pwdfile.so";

std::string ReadFile(const std::filesystem::path& f) {
  std::ifstream in(f, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A PAM service that lets "tester" in with the password "secret" and nobody else, checked
// against a password file of the test's own. Removed in the destructor.
class PamService {
 public:
  explicit PamService(const std::filesystem::path& dir)
      : path_("/etc/pam.d/telvo-vsftpd-test-" + std::to_string(::getpid())) {
    const auto passwords = dir / "ftp-passwd";
    std::ofstream(passwords) << "tester:$1$telvo$m1XeSU1aVOFxa1STGuWmU1\n";  // md5-crypt of "secret"
    std::ofstream out(path_);
    out << "auth required pam_pwdfile.so pwdfile=" << passwords.string() << "\n"
           "account required pam_permit.so\n"
           "session required pam_permit.so\n";
    ok_ = static_cast<bool>(out) && std::filesystem::exists(kPamPwdfile);
  }
  ~PamService() {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  PamService(const PamService&) = delete;
  PamService& operator=(const PamService&) = delete;
  bool Ok() const { return ok_; }
  std::string Name() const { return path_.filename().string(); }

 private:
  std::filesystem::path path_;
  bool ok_ = false;
};

// vsftpd on a free port serving root; Up() is false when it did not listen within 10 s.
class VsftpdServer {
 public:
  VsftpdServer(const std::filesystem::path& dir, const std::filesystem::path& root,
               const std::string& pam_service) {
    std::filesystem::create_directories(dir / "empty");
    for (int attempt = 0; attempt < 3 && !up_; ++attempt) {
      port_ = test::FreePort();
      const int passive = test::FreePort();
      const auto conf = dir / "vsftpd.conf";
      {
        std::ofstream out(conf);
        out << "listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\n"
            << "listen_port=" << port_ << "\nbackground=NO\n"
            << "anonymous_enable=NO\nlocal_enable=YES\nwrite_enable=YES\n"
            << "guest_enable=YES\nguest_username=ftp\nvirtual_use_local_privs=YES\n"
            << "local_root=" << root.string() << "\npam_service_name=" << pam_service << "\n"
            << "userlist_enable=NO\ncheck_shell=NO\nxferlog_enable=NO\n"
            << "pasv_enable=YES\npasv_address=127.0.0.1\npasv_min_port=" << passive
            << "\npasv_max_port=" << passive + 10 << "\n"
            << "port_enable=YES\nconnect_from_port_20=NO\n"
            << "seccomp_sandbox=NO\nsecure_chroot_dir=" << (dir / "empty").string() << "\n";
      }
      std::vector<std::string> args = {kVsftpd, conf.string()};
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      const std::string log = (dir / "vsftpd.out").string();
      posix_spawn_file_actions_t fa;
      posix_spawn_file_actions_init(&fa);
      posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      posix_spawn_file_actions_adddup2(&fa, 1, 2);
      const int rc = posix_spawn(&pid_, kVsftpd, &fa, nullptr, argv.data(), environ);
      posix_spawn_file_actions_destroy(&fa);
      if (rc != 0) {
        pid_ = -1;
        output_ = "cannot start " + std::string(kVsftpd);
        return;
      }
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!up_ && std::chrono::steady_clock::now() < deadline) {
        if (test::CanConnect(port_)) {
          up_ = true;
          break;
        }
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {  // exited: port taken or bad set-up
          pid_ = -1;
          break;
        }
        ::poll(nullptr, 0, 20);
      }
      if (!up_) {
        output_ = ReadFile(log);
        Stop();
      }
    }
  }
  ~VsftpdServer() { Stop(); }
  VsftpdServer(const VsftpdServer&) = delete;
  VsftpdServer& operator=(const VsftpdServer&) = delete;
  bool Up() const { return up_; }
  int Port() const { return port_; }
  const std::string& Output() const { return output_; }

 private:
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  pid_t pid_ = -1;
  int port_ = 0;
  bool up_ = false;
  std::string output_;
};

TEST(FtpVsftpd, LoginAndRoundTripInPassiveAndActiveMode) {
  if (::access(kVsftpd, X_OK) != 0) GTEST_SKIP() << "vsftpd is not installed (scripts/deps installs it)";
  if (::geteuid() != 0) GTEST_SKIP() << "vsftpd test needs root for its PAM service file";
  const passwd* ftp_user = ::getpwnam("ftp");
  if (ftp_user == nullptr) GTEST_SKIP() << "no system user 'ftp' for vsftpd's virtual user";
  test::TempDir dir("telvo-vsftpd");
  PamService pam(dir.Path());
  if (!pam.Ok()) GTEST_SKIP() << "no PAM service for vsftpd (scripts/deps installs libpam-pwdfile)";
  const auto root = dir.Path() / "root";
  std::filesystem::create_directories(root);
  ASSERT_EQ(::chown(root.c_str(), ftp_user->pw_uid, ftp_user->pw_gid), 0);
  ::chmod(dir.Path().c_str(), 0755);
  VsftpdServer server(dir.Path(), root, pam.Name());
  if (!server.Up()) GTEST_SKIP() << "vsftpd did not come up: " << server.Output();

  for (const bool passive : {true, false}) {
    SCOPED_TRACE(passive ? "passive" : "active");
    const std::string name = passive ? "pasv.bin" : "port.bin";
    std::string data(100 * 1024 + 3, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 13) & 255);
    const auto up = dir.Path() / (name + ".up");
    const auto down = dir.Path() / (name + ".down");
    std::ofstream(up, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));

    TFtpClient c;
    c.HostName = "127.0.0.1";
    c.Port = std::to_string(server.Port());
    c.UserName = "tester";
    c.Password = "secret";
    ASSERT_TRUE(c.Connect()) << c.ErrorMessage();
    c.Passive = passive;
    c.SetBinary(true);
    ASSERT_TRUE(c.TypeSet()) << c.ErrorMessage();
    c.HostFileName = name;
    c.LocalFileName = up.string();
    ASSERT_TRUE(c.Put()) << c.ErrorMessage();
    EXPECT_TRUE(ReadFile(root / name) == data);
    c.LocalFileName = down.string();
    ASSERT_TRUE(c.Get()) << c.ErrorMessage();
    EXPECT_TRUE(c.Quit());
    const std::string back = ReadFile(down);
    ASSERT_EQ(back.size(), data.size());
    EXPECT_TRUE(back == data);
  }

  // Only the right user with the right password gets in.
  for (const auto& [user, password] : {std::pair{"bob", "secret"}, std::pair{"tester", "wrong"}}) {
    SCOPED_TRACE(std::string(user) + "/" + password);
    TFtpClient stranger;
    stranger.HostName = "127.0.0.1";
    stranger.Port = std::to_string(server.Port());
    stranger.UserName = user;
    stranger.Password = password;
    EXPECT_FALSE(stranger.Connect());
    EXPECT_EQ(stranger.StatusCode(), 530) << stranger.ErrorMessage();
  }
}

}  // namespace
}  // namespace telvo::client
