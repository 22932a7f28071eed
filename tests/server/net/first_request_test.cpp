// Tests of reading a connection's first request: when the peeked bytes form a whole
// frame, and what command, alias and user the router sees in it.
#include "server/net/first_request.h"

#include <gtest/gtest.h>

#include <ostream>

#include "protocol/wire.h"

namespace telvo::server {
namespace {

struct FrameCase {
  const char* name;
  std::string received;
  TFirstFrameState state;
  std::size_t frame_size;
};
void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.name; }
class CheckFirstFrameTest : public ::testing::TestWithParam<FrameCase> {};
TEST_P(CheckFirstFrameTest, Classifies) {
  const TFirstFrameCheck check = CheckFirstFrame(GetParam().received);
  EXPECT_EQ(check.state, GetParam().state);
  EXPECT_EQ(check.frame_size, GetParam().frame_size);
  EXPECT_EQ(check.error.empty(), GetParam().state != TFirstFrameState::kBadLength);
}
const FrameCase kFrameCases[] = {
    {"Nothing", "", TFirstFrameState::kIncomplete, 0},
    {"TwoDigits", "00", TFirstFrameState::kIncomplete, 0},
    {"LetterBeforeFourBytes", "0a", TFirstFrameState::kBadLength, 0},
    {"SignInLength", "-001x", TFirstFrameState::kBadLength, 0},
    {"PayloadShort", "0005abc", TFirstFrameState::kIncomplete, 9},
    {"PayloadWhole", "0005abcde", TFirstFrameState::kComplete, 9},
    {"MoreThanOneFrame", "0001.0001.", TFirstFrameState::kComplete, 5},
    {"EmptyPayload", "0000", TFirstFrameState::kComplete, 4},
    {"LargestFrame", "9999" + std::string(9999, 'x'), TFirstFrameState::kComplete, 10003},
};
INSTANTIATE_TEST_SUITE_P(Frames, CheckFirstFrameTest, ::testing::ValuesIn(kFrameCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct ParseCase {
  const char* name;
  std::string plain;
  TFirstRequestKind kind;
  std::string alias;
  std::string user;
};
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }
class ParseFirstRequestTest : public ::testing::TestWithParam<ParseCase> {};
TEST_P(ParseFirstRequestTest, ReadsRoutingFields) {
  const TFirstRequest request = ParseFirstRequest(MakeFrame(GetParam().plain));
  EXPECT_EQ(request.kind, GetParam().kind);
  EXPECT_EQ(request.alias, GetParam().alias);
  EXPECT_EQ(request.user, GetParam().user);
}

TEST(ParseFirstRequestTest, KeepsThePasswordForTheLoginCheck) {
  EXPECT_EQ(ParseFirstRequest(MakeFrame("CONNECT;u;s;e;c;r;\n")).password, "s");
  EXPECT_EQ(ParseFirstRequest(MakeFrame("CONNECT;u;p w;A;\n")).password, "p w");
  EXPECT_EQ(ParseFirstRequest(MakeFrame("CONNECT;u;p")).password, "");
}
const ParseCase kParseCases[] = {
    {"Connect", "CONNECT;scott;tiger;Sales;\n", TFirstRequestKind::kConnect, "Sales", "scott"},
    {"LowerCaseCommandRefused", "connect;u;p;A;\n", TFirstRequestKind::kRefused, "", ""},
    {"LowerCaseFileInfoRefused", "fileinfo;;;0;\nroot;file", TFirstRequestKind::kRefused, "", ""},
    {"AliasKeepsCase", "CONNECT;User;p;sAlEs;\n", TFirstRequestKind::kConnect, "sAlEs", "User"},
    {"BlanksBeforeTokensSkipped", "CONNECT;\r\n u; p;\n A;\n", TFirstRequestKind::kConnect, "A",
     "u"},
    {"EmptyFields", "CONNECT;;;;\n", TFirstRequestKind::kConnect, "", ""},
    {"FileInfo", "FILEINFO;;;0;\nroot;file", TFirstRequestKind::kFileInfo, "", ""},
    {"OtherCommand", "OPEN;;;0;\nselect 1", TFirstRequestKind::kRefused, "", ""},
    {"RunsOutBeforeAlias", "CONNECT;u;p", TFirstRequestKind::kRefused, "", ""},
    {"NoSeparatorAtAll", "CONNECT", TFirstRequestKind::kRefused, "", ""},
    {"Empty", "", TFirstRequestKind::kRefused, "", ""},
    {"BlankBeforeCommand", " CONNECT;u;p;A;\n", TFirstRequestKind::kRefused, "", ""},
};
INSTANTIATE_TEST_SUITE_P(Requests, ParseFirstRequestTest, ::testing::ValuesIn(kParseCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ParseFirstRequestTest, GarbagePayloadIsRefusedNotFatal) {
  const std::string frame = "0012" + std::string("\x01\xff;;;;\n\n;;;;", 12);
  EXPECT_EQ(ParseFirstRequest(frame).kind, TFirstRequestKind::kRefused);
  EXPECT_EQ(ParseFirstRequest("00").kind, TFirstRequestKind::kRefused);
}

}  // namespace
}  // namespace telvo::server
