// Tests of reading a connection's first request: what command, alias and user the router
// sees in it. (When peeked bytes form a whole frame is the frame decoder's, tested with it.)
#include "server/net/first_request.h"

#include <gtest/gtest.h>

#include <ostream>

#include "protocol/wire.h"

namespace telvo::server {
namespace {

using protocol::MakeFrame;

// plain is the payload before MakeFrame wraps it; kind, alias and user are what the parser must
// return for it.
struct ParseCase {
  const char* name;
  std::string plain;
  TFirstRequestKind kind;
  std::string alias;
  std::string user;
};
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }
class ParseFirstRequestTest : public ::testing::TestWithParam<ParseCase> {};
// Each case is framed, parsed and compared on kind, alias and user; refused cases also expect
// empty alias and user.
TEST_P(ParseFirstRequestTest, ReadsRoutingFields) {
  const TFirstRequest request = ParseFirstRequest(MakeFrame(GetParam().plain));
  EXPECT_EQ(request.kind, GetParam().kind);
  EXPECT_EQ(request.alias, GetParam().alias);
  EXPECT_EQ(request.user, GetParam().user);
}

// The password is the second field, kept exactly as sent, blanks included; fields after the alias
// are ignored. When the alias field never arrives, the password is empty even though "p" was sent.
TEST(ParseFirstRequestTest, KeepsThePasswordForTheLoginCheck) {
  EXPECT_EQ(ParseFirstRequest(MakeFrame("CONNECT;u;s;e;c;r;\n")).password, "s");
  EXPECT_EQ(ParseFirstRequest(MakeFrame("CONNECT;u;p w;A;\n")).password, "p w");
  EXPECT_EQ(ParseFirstRequest(MakeFrame("CONNECT;u;p")).password, "");
}
// The command must match exactly, uppercase and at the very start; blanks, CR and LF are skipped
// before later fields only. The alias keeps its case, and fewer fields than the alias position is
// refused.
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

// The command is kept as sent, including a leading blank, for the refusal text; with no separator
// at all it is empty.
TEST(ParseFirstRequestTest, KeepsTheCommandAsSentForTheRefusal) {
  EXPECT_EQ(ParseFirstRequest(MakeFrame("OPEN;;;0;\nselect 1")).command, "OPEN");
  EXPECT_EQ(ParseFirstRequest(MakeFrame(" CONNECT;u;p;A;\n")).command, " CONNECT");
  EXPECT_EQ(ParseFirstRequest(MakeFrame("CONNECT")).command, "");
}

// A frame whose 12-byte payload is not a readable request, and a two-byte input too short to be a
// whole frame, must both yield kRefused rather than an error.
TEST(ParseFirstRequestTest, GarbagePayloadIsRefusedNotFatal) {
  const std::string frame = "0012" + std::string("\x01\xff;;;;\n\n;;;;", 12);
  EXPECT_EQ(ParseFirstRequest(frame).kind, TFirstRequestKind::kRefused);
  EXPECT_EQ(ParseFirstRequest("00").kind, TFirstRequestKind::kRefused);
}

}  // namespace
}  // namespace telvo::server
