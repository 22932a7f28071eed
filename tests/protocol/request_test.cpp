// Tests of requests: every typed request written as its head text and read back by the
// parser, parameter blocks across frames, the server's token rule, and malformed heads.
#include "protocol/request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/errors.h"

namespace telvo::protocol {
namespace {

// One round-trip case: a request built by a factory and the exact head text that WriteRequest must
// produce for it, which is then fed back to ParseRequest.
struct RequestCase {
  const char* name;
  Request request;
  std::string text;  // the head as it travels
};
// GoogleTest calls this to print a failing case, so only its name shows instead of the raw bytes
// of the request.
void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }

class RequestRoundTripTest : public ::testing::TestWithParam<RequestCase> {};

// Each field the parser fills must equal the one the factory set, so writer and reader are checked
// against the same text in both directions.
TEST_P(RequestRoundTripTest, WritesTheHeadAndReadsItBack) {
  const Request& sent = GetParam().request;
  EXPECT_EQ(WriteRequest(sent), GetParam().text);
  const ParsedRequest got = ParseRequest(GetParam().text);
  ASSERT_TRUE(got.head_complete);
  EXPECT_EQ(got.head.command, sent.command);
  EXPECT_EQ(got.head.word, sent.word);
  // A CONNECT head carries user, password and database in its fields and has no statement or row
  // range, so those are compared through the accessors and the rest is skipped.
  if (sent.command == TCommand::cmConnect) {
    EXPECT_EQ(got.head.User(), sent.User());
    EXPECT_EQ(got.head.Password(), sent.Password());
    EXPECT_EQ(got.head.Database(), sent.Database());
    return;
  }
  EXPECT_EQ(got.head.text, sent.text);
  EXPECT_EQ(got.head.first_row, sent.first_row);
  EXPECT_EQ(got.head.row_count, sent.row_count);
}

// A head is four ';'-ended fields and a line feed, then the statement text. In "OPENPART;11;10;0;"
// the 11 and 10 go to first_row and row_count, and the last field is the count passed last to the
// factory (2 for the EXEC case). The ';' inside "select a;b from t" is statement text, not a
// separator.
const RequestCase kRequestCases[] = {
    {"Connect", Request::Connect("scott", "tiger", "DEMO"), "CONNECT;scott;tiger;DEMO;\n"},
    {"Open", Request::Open("select a;b from t", 0), "OPEN;;;0;\nselect a;b from t"},
    {"OpenPart", Request::OpenPart(11, 10, "select 1", 0), "OPENPART;11;10;0;\nselect 1"},
    {"ExecWithParams", Request::Exec("update t set a = :a", 2), "EXEC;;;2;\nupdate t set a = :a"},
    {"ProcOpen", Request::ProcOpen("sp_who", 1), "PROCOPEN;;;1;\nsp_who"},
    {"ProcExec", Request::ProcExec("sp_who", 0), "PROCEXEC;;;0;\nsp_who"},
    {"Param", Request::Param("sp_who"), "PARAM;;;0;\nsp_who"},
    {"Tran", Request::Plain(TCommand::cmTran), "TRAN;;;0;\n"},
    {"Commit", Request::Plain(TCommand::cmCommit), "COMMIT;;;0;\n"},
    {"Rollback", Request::Plain(TCommand::cmRollback), "ROLLBACK;;;0;\n"},
    {"Close", Request::Plain(TCommand::cmClose), "CLOSE;;;0;\n"},
    {"FileInfo", Request::FileInfo("/pub", "app.exe"), "FILEINFO;;;0;\n/pub;app.exe"},
};
// Test names come from the case names, so each name must be unique and made only of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Commands, RequestRoundTripTest, ::testing::ValuesIn(kRequestCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The statement is everything after the fourth ';', with its leading line feed, so ';' and line
// feeds inside SQL reach the server unchanged.
TEST(RequestReaderTest, StatementKeepsItsLineFeedAndSemicolons) {
  const ParsedRequest got = ParseRequest("EXEC;;;0;\ninsert into t values ('a;b');\nselect 1");
  EXPECT_EQ(got.head.Statement(), "\ninsert into t values ('a;b');\nselect 1");
}

TEST(RequestReaderTest, ParamBlockCrossesFramesAndKeepsEveryByte) {
  const std::vector<ParamEntry> entries = {
      {'I', ":a", 8, "-42"}, {'U', ":b", 0, "x;y\nz"}, {'O', "@r", 10, ""}};
  const std::string block = WriteParamBlock(entries);
  // Each entry is direction;name;type;length;value; and the value is taken by its length, not by
  // separators. In "U;:b;0;5;x;y\nz;" the length 5 covers "x;y\nz". "O;@r;10;0;;" shows an empty
  // value: length 0, then the closing ';'.
  EXPECT_EQ(block, "I;:a;8;3;-42;U;:b;0;5;x;y\nz;O;@r;10;0;;");
  // Cut the block inside a token, inside a value and right after a separator.
  const ParsedRequest got = ParseRequest(
      WriteRequest(Request::Exec("select :a, :b", entries.size())),
      {block.substr(0, 3), block.substr(3, 14), block.substr(17)});
  // ASSERT stops the test before the loop could index past a short params vector.
  ASSERT_EQ(got.params.size(), entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(got.params[i].direction, entries[i].direction);
    EXPECT_EQ(got.params[i].name, entries[i].name);
    EXPECT_EQ(got.params[i].type, entries[i].type);
    EXPECT_EQ(got.params[i].value, entries[i].value);
  }
}

// CR, LF and blanks are skipped before every token, including the line feed in front of the row
// count 3.
TEST(RequestReaderTest, BlanksAndLineFeedsBeforeTokensAreSkipped) {
  const ParsedRequest got = ParseRequest("\r\n OPENPART; 2;\n3;0;\nselect 1");
  EXPECT_EQ(got.head.command, TCommand::cmOpenPart);
  EXPECT_EQ(got.head.first_row, 2);
  EXPECT_EQ(got.head.row_count, 3);
}

// Command words match case and every byte exactly: a lower-case word, an extra letter or mixed
// case all give cmUnknown instead of an error.
TEST(RequestReaderTest, CommandWordsAreExact) {
  for (const char* text : {"connect;u;p;D;\n", "OPENX;;;0;\n", "Open;;;0;\nselect 1"}) {
    EXPECT_EQ(ParseRequest(text).head.command, TCommand::cmUnknown) << text;
  }
}

// The head counts as complete once its fourth ';' has arrived; the line feed after it is not
// needed.
TEST(RequestReaderTest, IncompleteHeadIsReported) {
  EXPECT_FALSE(ParseRequest("CONNECT;u;p").head_complete);
  EXPECT_TRUE(ParseRequest("CONNECT;u;p;DB;").head_complete);
}

// A malformed request: its head, any later frames carrying a parameter block, and which of the two
// exception types it must raise.
struct BadCase {
  const char* name;
  std::string head;
  std::vector<std::string> more;
  bool protocol_error;  // else a conversion error
};
void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class RequestBadInputTest : public ::testing::TestWithParam<BadCase> {};

// The two exception types are kept apart: a field that is not a number raises EConvertError, while
// a fault in the framing of the block raises EProtocolError.
TEST_P(RequestBadInputTest, IsRefusedWithTheRightError) {
  if (GetParam().protocol_error) {
    EXPECT_THROW(ParseRequest(GetParam().head, GetParam().more), EProtocolError);
  } else {
    EXPECT_THROW(ParseRequest(GetParam().head, GetParam().more), EConvertError);
  }
}

// The first three cases put non-numeric text where a number is due. The last gives a value length
// of -5, which is refused as a protocol error and not converted.
const BadCase kBadCases[] = {
    {"FirstRowNotANumber", "OPENPART;x;10;0;\nselect 1", {}, false},
    {"CountNotANumber", "OPEN;;;two;\nselect 1", {}, false},
    {"TypeNotANumber", "EXEC;;;1;\nselect :a", {"I;a;int;1;5;"}, false},
    {"NegativeValueLength", "EXEC;;;1;\nselect :a", {"I;a;8;-5;12345;"}, true},
};
INSTANTIATE_TEST_SUITE_P(Malformed, RequestBadInputTest, ::testing::ValuesIn(kBadCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace telvo::protocol
