// Tests of reading a connection's first request: when the peeked bytes form a whole
// frame (the router's look through the frame decoder), and what command, alias and user
// the router sees in it.
#include "server/net/first_request.h"

#include <gtest/gtest.h>

#include <ostream>

#include "protocol/frame_decoder.h"
#include "protocol/wire.h"

namespace telvo::server {
namespace {

using protocol::FrameDecoder;
using protocol::FrameExtent;
using protocol::MakeFrame;

struct FrameCase {
  const char* name;
  std::string received;
  FrameExtent::State state;
  std::size_t frame_size;
};
void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.name; }
class FirstFrameLookTest : public ::testing::TestWithParam<FrameCase> {};
TEST_P(FirstFrameLookTest, Classifies) {
  const FrameExtent extent = FrameDecoder::Measure(GetParam().received);
  EXPECT_EQ(extent.state, GetParam().state);
  EXPECT_EQ(extent.size, GetParam().frame_size);
  EXPECT_EQ(extent.error.empty(), GetParam().state != FrameExtent::State::kBadLength);
}
const FrameCase kFrameCases[] = {
    {"Nothing", "", FrameExtent::State::kIncomplete, 0},
    {"TwoDigits", "00", FrameExtent::State::kIncomplete, 0},
    {"LetterBeforeFourBytes", "0a", FrameExtent::State::kBadLength, 0},
    {"SignInLength", "-001x", FrameExtent::State::kBadLength, 0},
    {"PayloadShort", "0005abc", FrameExtent::State::kIncomplete, 9},
    {"PayloadWhole", "0005abcde", FrameExtent::State::kComplete, 9},
    {"MoreThanOneFrame", "0001.0001.", FrameExtent::State::kComplete, 5},
    {"EmptyPayload", "0000", FrameExtent::State::kComplete, 4},
    {"LargestFrame", "9999" + std::string(9999, 'x'), FrameExtent::State::kComplete, 10003},
};
INSTANTIATE_TEST_SUITE_P(Frames, FirstFrameLookTest, ::testing::ValuesIn(kFrameCases),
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
    {"LineFeedBeforeCommand", "\nCONNECT;u;p;A;\n", TFirstRequestKind::kRefused, "", ""},
    {"CrLfBeforeFileInfo", "\r\nFILEINFO;;;0;\nroot;file", TFirstRequestKind::kRefused, "", ""},
};
INSTANTIATE_TEST_SUITE_P(Requests, ParseFirstRequestTest, ::testing::ValuesIn(kParseCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ParseFirstRequestTest, KeepsTheCommandAsSentForTheRefusal) {
  EXPECT_EQ(ParseFirstRequest(MakeFrame("OPEN;;;0;\nselect 1")).command, "OPEN");
  EXPECT_EQ(ParseFirstRequest(MakeFrame(" CONNECT;u;p;A;\n")).command, " CONNECT");
  EXPECT_EQ(ParseFirstRequest(MakeFrame("CONNECT")).command, "");
}

TEST(ParseFirstRequestTest, GarbagePayloadIsRefusedNotFatal) {
  const std::string frame = "0012" + std::string("\x01\xff;;;;\n\n;;;;", 12);
  EXPECT_EQ(ParseFirstRequest(frame).kind, TFirstRequestKind::kRefused);
  EXPECT_EQ(ParseFirstRequest("00").kind, TFirstRequestKind::kRefused);
}

}  // namespace
}  // namespace telvo::server
