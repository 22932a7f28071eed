// The version check against the real Telvo server: a current local copy is not fetched, a
// changed one is, and the remote kinds that cannot be downloaded are refused. The FTP leg is
// stood in for by a copy from the server's root, counted, so the check alone is under test.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "client/transfer/telvo_ver.h"
#include "tests/harness/telvo_server_process.h"
#include "tests/support/free_port.h"
#include "tests/support/temp_dir.h"

namespace telvo::client {
namespace {
namespace fs = std::filesystem;

// Downloads by copying from the folder the server's virtual root "/" names.
class TCopyingVer : public TTelvoVer {
 public:
  explicit TCopyingVer(fs::path root) : root_(std::move(root)) {}
  int downloads = 0;

 protected:
  bool Download(const std::string& remote, const std::string& local) override {
    ++downloads;
    fs::copy_file(root_ / fs::path(remote).relative_path(), local,
                  fs::copy_options::overwrite_existing);
    return true;
  }

 private:
  fs::path root_;
};

class VersionCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_);
    fs::create_directories(local_);
    test::WriteDemoConfig(config_.Path(), 1, 1);
    test::WriteFile(config_ / "Server.ini", "[Virtual Roots]\n/=" + root_.string() + ",\n");
    server_.Start();
  }

  void Configure(TCopyingVer& ver, const std::string& host_file) {
    ver.SetHost("127.0.0.1");
    ver.SetPort(server_.Port());
    ver.SetVerCheck(true);
    ver.SetHostPath("");
    ver.SetHostFile(host_file);
    ver.SetLocalPath(local_.string());
    ver.SetLocalFile(host_file);
  }

  static std::string Message(TTelvoVer& ver) {
    try {
      return ver.ReceiveFile() ? "(no exception, true)" : "(no exception, false: " + ver.LastError() + ")";
    } catch (const ETelvoFtpException& e) {
      return e.what();
    }
  }

  test::TempDir config_{"telvo-ver-cfg"};
  test::TempDir files_{"telvo-ver-files"};
  fs::path root_ = files_ / "root";
  fs::path local_ = files_ / "local";
  test::TelvoServerProcess server_{config_.Path()};
};

TEST_F(VersionCheck, CurrentCopyIsSkippedAndChangedCopyIsFetched) {
  test::WriteFile(root_ / "a.txt", "first version");
  TCopyingVer ver(root_);
  Configure(ver, "a.txt");

  ASSERT_TRUE(ver.ReceiveFile());
  EXPECT_FALSE(ver.Skipped());
  EXPECT_EQ(ver.downloads, 1);

  ASSERT_TRUE(ver.ReceiveFile());
  EXPECT_TRUE(ver.Skipped());
  EXPECT_EQ(ver.downloads, 1);

  test::WriteFile(root_ / "a.txt", "second, longer version");
  ASSERT_TRUE(ver.ReceiveFile());
  EXPECT_FALSE(ver.Skipped());
  EXPECT_EQ(ver.downloads, 2);
  std::ifstream in(local_ / "a.txt");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "second, longer version");
}

TEST_F(VersionCheck, LocalCopyOfOtherSizeIsFetched) {
  test::WriteFile(root_ / "b.txt", "remote");
  test::WriteFile(local_ / "b.txt", "local, stale");
  TCopyingVer ver(root_);
  Configure(ver, "b.txt");
  ASSERT_TRUE(ver.ReceiveFile());
  EXPECT_EQ(ver.downloads, 1);
}

struct KindCase {
  const char* name;
  const char* host_file;
  std::string_view message;
};

class RemoteKinds : public VersionCheck, public ::testing::WithParamInterface<KindCase> {};

TEST_P(RemoteKinds, AreRefusedWithoutDownload) {
  fs::create_directories(root_ / "dir");
  TCopyingVer ver(root_);
  Configure(ver, GetParam().host_file);
  EXPECT_EQ(Message(ver), GetParam().message);
  EXPECT_EQ(ver.downloads, 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, RemoteKinds,
                         ::testing::Values(KindCase{"Missing", "missing.txt", sFileIsNotExist},
                                           KindCase{"Directory", "dir", sCantDownloadDirectory}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(VersionCheck, PathTooLongForOneFrameIsRefusedBeforeSending) {
  TCopyingVer ver(root_);
  Configure(ver, std::string(8000, 'x'));
  const std::string message = Message(ver);
  EXPECT_NE(message.find("too long"), std::string::npos) << message;
  EXPECT_EQ(ver.downloads, 0);
}

TEST_F(VersionCheck, LongPathReachesTheServerWhole) {
  // Far longer than the 1024 characters one piece of a split request held: the server must
  // see the whole name, or it would answer about a cut prefix instead of this file.
  std::string name;
  for (int i = 0; i < 7; ++i) name += std::string(200, char('a' + i)) + "/";
  fs::create_directories(root_ / name);
  name += "file.txt";
  test::WriteFile(root_ / name, "deep");
  fs::create_directories(local_ / fs::path(name).parent_path());
  TCopyingVer ver(root_);
  Configure(ver, name);
  ASSERT_TRUE(ver.ReceiveFile());
  EXPECT_EQ(ver.downloads, 1);
  ASSERT_TRUE(ver.ReceiveFile());
  EXPECT_TRUE(ver.Skipped());
}

TEST_F(VersionCheck, SemicolonInHostPathIsRefused) {
  // "/a;b" + "c" would reach the server as path "/a", file "b;c": another file.
  fs::create_directories(root_ / "a");
  test::WriteFile(root_ / "b;c", "other");
  TCopyingVer ver(root_);
  Configure(ver, "c");
  ver.SetHostPath("/a;b");
  EXPECT_NE(Message(ver).find("must not contain"), std::string::npos);
  EXPECT_EQ(ver.downloads, 0);
}

TEST_F(VersionCheck, NoServerIsCantConnect) {
  TCopyingVer ver(root_);
  Configure(ver, "a.txt");
  ver.SetPort(test::FreePort());
  EXPECT_EQ(Message(ver), sCantConnectToServer);
}

TEST_F(VersionCheck, NoLocalNameIsRefused) {
  TCopyingVer ver(root_);
  Configure(ver, "a.txt");
  ver.SetLocalPath("");
  ver.SetLocalFile("");
  EXPECT_EQ(Message(ver), sLocalFileNotSet);
}

}  // namespace
}  // namespace telvo::client
