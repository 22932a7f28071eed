// The FILEINFO reply as the file-transfer component reads it, and the remote and local
// names it builds: kinds, trimmed fields, short and error replies.
#include <gtest/gtest.h>

#include <string>

#include "client/transfer/telvo_ver.h"

namespace telvo::client {
namespace {

// Holds one FILEINFO reply and its expected parse; date, time and size are compared only when the
// kind is rfFile.
struct ReplyCase {
  const char* name;
  std::string reply;
  TRemoteFileKind kind;
  const char* date;
  const char* time;
  std::int64_t size;
};

class ReplyTable : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(ReplyTable, Parses) {
  const ReplyCase& c = GetParam();
  const TRemoteFileInfo info = ParseFileInfoReply(c.reply);
  EXPECT_EQ(info.kind, c.kind);
  // The first character of the reply is expected back as `letter` for every kind, including
  // directory, not-found and special.
  EXPECT_EQ(info.letter, c.reply[0]);
  if (c.kind == TRemoteFileKind::rfFile) {
    EXPECT_EQ(info.date, c.date);
    EXPECT_EQ(info.time, c.time);
    EXPECT_EQ(info.size, c.size);
  }
}

// The cases show a 30-character layout: a kind letter, three more characters, an 8-digit date, a
// 6-digit time and a 12-character size. For example "FNNN" + "20240131" + "235958" +
// "000000001234" gives size 1234. Leading blanks in the size are accepted, and anything after a
// NUL that follows the 30 characters is ignored.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ReplyTable,
    ::testing::Values(
        ReplyCase{"File", "FNNN20240131235958000000001234", TRemoteFileKind::rfFile, "20240131",
                  "235958", 1234},
        ReplyCase{"EmptyFile", "FNNN20000101000000000000000000", TRemoteFileKind::rfFile,
                  "20000101", "000000", 0},
        ReplyCase{"Blanks", "FNNN20240131235958        1234", TRemoteFileKind::rfFile,
                  "20240131", "235958", 1234},
        ReplyCase{"TrailingAfterNul", std::string("FNNN20240131235958000000000042\0xyz", 34),
                  TRemoteFileKind::rfFile, "20240131", "235958", 42},
        ReplyCase{"Directory", std::string(1, 'D').append(29, 'N'), TRemoteFileKind::rfDirectory, "", "", 0},
        ReplyCase{"NotFound", std::string(30, 'N'), TRemoteFileKind::rfNotFound, "", "", 0},
        ReplyCase{"Special", "SNNN20240131235958000000000001", TRemoteFileKind::rfSpecial, "", "",
                  0}),
    [](const auto& info) { return std::string(info.param.name); });

// message_part only has to appear somewhere in the exception text.
struct BadCase {
  const char* name;
  std::string reply;
  const char* message_part;
};

class BadReplyTable : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadReplyTable, IsAClearError) {
  const BadCase& c = GetParam();
  try {
    ParseFileInfoReply(c.reply);
    FAIL() << "no exception";
  } catch (const ETelvoFtpException& e) {
    EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
  }
}

// The reply is measured only up to its first NUL. "CutByNul" is 31 bytes long, but its NUL sits at
// index 8, so the error reports 8 characters; 29 characters is still one short of the 30 needed. A
// "-1;" reply is expected to surface the server's text after it, and a size field of all N is its
// own error.
INSTANTIATE_TEST_SUITE_P(
    Short, BadReplyTable,
    ::testing::Values(BadCase{"Empty", "", "too short: 0 characters"},
                      BadCase{"OneLetter", "F", "too short: 1 characters"},
                      BadCase{"TwentyNine", std::string(29, 'N'), "too short: 29"},
                      BadCase{"CutByNul", std::string("FNNN2024\0" "0131235958000000001234", 31),
                              "too short: 8"},
                      BadCase{"ErrorReply", "-1;Check your Server Type!!", "Check your Server Type"},
                      BadCase{"NoSize", "FNNN20240131235958NNNNNNNNNNNN", "no file size"}),
    [](const auto& info) { return std::string(info.param.name); });

struct NameCase {
  const char* path;
  const char* file;
  const char* expected;
};

class RemoteNameTable : public ::testing::TestWithParam<NameCase> {};

TEST_P(RemoteNameTable, Joins) {
  EXPECT_EQ(RemoteFileName(GetParam().path, GetParam().file), GetParam().expected);
}

// Exactly one slash joins path and file whether or not the file starts with one, and an empty path
// yields a name under the root.
INSTANTIATE_TEST_SUITE_P(Names, RemoteNameTable,
                         ::testing::Values(NameCase{"/pub", "a.txt", "/pub/a.txt"},
                                           NameCase{"/pub", "/a.txt", "/pub/a.txt"},
                                           NameCase{"", "a.txt", "/a.txt"}));

// A trailing slash on the local path is not doubled.
TEST(LocalName, GetsOneSlash) {
  EXPECT_EQ(LocalFileName("/tmp/x", "a.txt"), "/tmp/x/a.txt");
  EXPECT_EQ(LocalFileName("/tmp/x/", "a.txt"), "/tmp/x/a.txt");
}

TEST(Component, Defaults) {
  TTelvoVer ver;
  EXPECT_FALSE(ver.Binary());
  EXPECT_FALSE(ver.VerCheck());
  EXPECT_EQ(ver.Port(), 0);
  EXPECT_EQ(ver.FtpPort(), 21);
  EXPECT_EQ(ver.Timeout(), 5000);
}

// Expects SendFile to check the local file before any network step, so the error must be
// sFileDoesNotExist rather than a connection failure.
TEST(Component, SendingAMissingFileFailsBeforeConnecting) {
  TTelvoVer ver;
  ver.SetHost("127.0.0.1");
  ver.SetFtpPort(1);  // nothing may be tried on it
  ver.SetLocalPath("/nonexistent-telvo-dir");
  ver.SetLocalFile("x.bin");
  try {
    const bool sent = ver.SendFile();
    FAIL() << "no exception, SendFile gave " << sent;
  } catch (const ETelvoFtpException& e) {
    EXPECT_EQ(std::string(e.what()), sFileDoesNotExist);
  }
}

}  // namespace
}  // namespace telvo::client
