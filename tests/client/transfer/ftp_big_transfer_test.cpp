// A 20 MB binary file holding every byte value, put and got back through TFtpClient against
// pyftpdlib in passive mode, compared byte for byte.
#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "client/transfer/ftp_client.h"
#include "tests/client/transfer/pyftpd_server.h"
#include "tests/support/temp_dir.h"

namespace telvo::client {
namespace {

// Reads the whole file as bytes. If the file cannot be opened, the result is an empty string.
std::string ReadFile(const std::filesystem::path& f) {
  std::ifstream in(f, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every byte value, in an order that is not a plain 0..255 cycle, 20 MB long.
std::string EveryByte(std::size_t size) {
  std::string s(size, '\0');
  // Because 131 is odd, each run of 256 consecutive i takes all 256 byte values, and i / 4096
  // shifts the pattern every 4096 bytes. For example, i = 1 gives 131, i = 2 gives 262 & 255 = 6,
  // and i = 4096 gives (536576 + 1) & 255 = 1.
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + i / 4096) & 255);
  return s;
}

TEST(FtpBigTransfer, TwentyMegabytesOfEveryByteValueComeBackUnchanged) {
  test::TempDir dir("telvo-ftp-big");
  std::filesystem::create_directories(dir.Path() / "root");
  test::PyFtpServer server(dir.Path() / "root");
  const std::string data = EveryByte(20u * 1024 * 1024);
  const auto up = dir.Path() / "big.up";
  const auto down = dir.Path() / "big.down";
  // The temporary stream is flushed and closed at the end of this statement, before Put reads the
  // file.
  std::ofstream(up, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));

  TFtpClient c;
  c.HostName = "127.0.0.1";
  c.Port = std::to_string(server.Port());
  c.UserName = test::PyFtpServer::kUser;
  c.Password = test::PyFtpServer::kPassword;
  ASSERT_TRUE(c.Connect()) << c.ErrorMessage();
  c.Passive = true;
  // Binary type is sent with TypeSet before any transfer, so neither direction converts line
  // endings.
  c.SetBinary(true);
  ASSERT_TRUE(c.TypeSet()) << c.ErrorMessage();
  c.HostFileName = "big.bin";
  c.LocalFileName = up.string();
  ASSERT_TRUE(c.Put()) << c.ErrorMessage();
  // The stored copy's size is checked before the get, so a short upload fails here rather than at
  // the comparison.
  ASSERT_EQ(std::filesystem::file_size(dir.Path() / "root" / "big.bin"), data.size());
  c.LocalFileName = down.string();
  ASSERT_TRUE(c.Get()) << c.ErrorMessage();
  EXPECT_TRUE(c.Quit());

  const std::string back = ReadFile(down);
  ASSERT_EQ(back.size(), data.size());
  // `first_diff` starts at the size, meaning "no difference". On a mismatch the failure message
  // reports the offset of the first differing byte.
  std::size_t first_diff = data.size();
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (back[i] != data[i]) {
      first_diff = i;
      break;
    }
  }
  EXPECT_EQ(first_diff, data.size()) << "first differing byte";
  // The stored copy is compared too, which tells whether a difference came in on the way up or on
  // the way down.
  EXPECT_TRUE(ReadFile(dir.Path() / "root" / "big.bin") == data);
}

}  // namespace
}  // namespace telvo::client
