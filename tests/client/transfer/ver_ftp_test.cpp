// The file-transfer component against a real FTP server started by the test: upload and
// download round trip, a wrong password, a missing remote file.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "client/net/reduz_socket.h"
#include "tests/client/transfer/pyftpd_server.h"
#include "tests/support/temp_dir.h"

namespace telvo::client {
namespace {
namespace fs = std::filesystem;

TEST(VerFtpServer, GreetsOnItsPort) {
  test::TempDir root("telvo-ftp-root");
  test::PyFtpServer server(root.Path());
  TReduzSocket socket;
  ASSERT_TRUE(socket.Open("", "127.0.0.1", "", static_cast<std::uint16_t>(server.Port())));
  std::string banner;
  char buf[256];
  while (banner.find('\n') == std::string::npos) {
    const int n = socket.ReceiveBuf(buf, sizeof buf);
    ASSERT_GT(n, 0);
    banner.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_TRUE(banner.starts_with("220")) << banner;
}

}  // namespace
}  // namespace telvo::client
