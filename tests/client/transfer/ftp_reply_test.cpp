// FTP reply assembly and the numbers read from replies, with the inputs that once read past
// a reply's end ("213" alone) or overflowed ("227" with numbers beyond a byte).
#include "client/transfer/ftp_reply.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace telvo::client {
namespace {

// The lines are fed in order. Code and text describe the single reply they complete, and that text
// joins its lines with CRLF.
struct AssemblyCase {
  const char* name;
  std::vector<std::string> lines;
  int code;           // of the one reply the lines complete; 0 when none
  const char* text;
};

// A line with another code, such as "200 ", does not close a 211 reply; only "211 " does. Lines
// without a three-digit code start nothing, "230-" continues a reply, and a bare "213" completes
// one with that code.
const AssemblyCase kAssembly[] = {
    {"SingleLine", {"220 Welcome"}, 220, "220 Welcome"},
    {"MultiLine", {"230-Hello", "230-more", "230 done"}, 230, "230-Hello\r\n230-more\r\n230 done"},
    {"OtherCodeInside", {"211-Features", "200 not the end", " SIZE", "211 End"}, 211,
     "211-Features\r\n200 not the end\r\n SIZE\r\n211 End"},
    {"TextOutsideAReply", {"hello", "x1 nope"}, 0, ""},
    {"UnfinishedMultiLine", {"230-Hello", "230-"}, 0, ""},
    {"CodeAlone", {"213"}, 213, "213"},
};

void PrintTo(const AssemblyCase& c, std::ostream* os) { *os << c.name; }

class ReplyAssemblyTest : public ::testing::TestWithParam<AssemblyCase> {};

TEST_P(ReplyAssemblyTest, CompletesAtTheReplysLastLine) {
  TFtpReplyAssembler replies;
  int completed = 0;
  for (const std::string& line : GetParam().lines) {
    // AddLine returns true only on the line that completes a reply, so Code and Text are checked
    // at that moment.
    if (!replies.AddLine(line)) continue;
    ++completed;
    EXPECT_EQ(replies.Code(), GetParam().code);
    EXPECT_EQ(replies.Text(), GetParam().text);
  }
  // There must be exactly one completion when a code is expected, and none otherwise.
  EXPECT_EQ(completed, GetParam().code == 0 ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(Fuzzed, ReplyAssemblyTest, ::testing::ValuesIn(kAssembly),
                         [](const auto& info) { return std::string(info.param.name); });

struct NumberCase {
  const char* reply;
  int port;
  long long size;
};

// 117 * 256 + 48 is 30000. Numbers beyond a byte, beyond 64 bits, or a list of only five give port
// 0. A bare, overflowing or negative SIZE gives 0. Both functions read every reply, so a 227 reply
// has size 0 and a 213 reply has port 0.
const NumberCase kNumbers[] = {
    {"227 Entering Passive Mode (127,0,0,1,117,48)", 117 * 256 + 48, 0},
    {"227 (127,0,0,1,4294967295,4294967295)", 0, 0},
    {"227 (1,2,3,4,99999999999999999999,1)", 0, 0},
    {"227 (1,2,3,4,5)", 0, 0},
    {"213 1048576", 0, 1048576},
    {"213", 0, 0},
    {"213 99999999999999999999", 0, 0},
    {"213 -5", 0, 0},
};

void PrintTo(const NumberCase& c, std::ostream* os) { *os << '"' << c.reply << '"'; }

class ReplyNumberTest : public ::testing::TestWithParam<NumberCase> {};

TEST_P(ReplyNumberTest, ReadsOnlyNumbersThatFit) {
  EXPECT_EQ(PassivePortOfReply(GetParam().reply), GetParam().port);
  EXPECT_EQ(SizeOfReply(GetParam().reply), GetParam().size);
}

INSTANTIATE_TEST_SUITE_P(Fuzzed, ReplyNumberTest, ::testing::ValuesIn(kNumbers));

struct LimitCase {
  const char* name;
  std::string first;       // the reply's first line
  int continuation_lines;  // "250-..." lines after it
  std::string last;        // the closing line
  const char* error;       // empty when the reply is within the limits
};

// "250 " plus kMaxReplyLineBytes - 4 bytes fills the line limit exactly, and one more byte breaks
// it. MostLines has the first line, kMaxReplyLines - 2 continuations and a last line, which makes
// kMaxReplyLines lines; OneLineTooMany has one more.
const LimitCase kLimits[] = {
    {"LongestLine", "250 " + std::string(kMaxReplyLineBytes - 4, 'x'), 0, "", ""},
    {"LineOneByteTooLong", "250 " + std::string(kMaxReplyLineBytes - 3, 'x'), 0, "",
     "Reply line longer than 4096 bytes"},
    {"MostLines", "250-start", kMaxReplyLines - 2, "250 end", ""},
    {"OneLineTooMany", "250-start", kMaxReplyLines - 1, "250 end",
     "Multi-line reply 250 longer than 500 lines"},
    {"LongLineInsideMultiLine", "250-start", 3, std::string(kMaxReplyLineBytes + 1, ' '),
     "Reply line longer than 4096 bytes"},
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class ReplyLimitTest : public ::testing::TestWithParam<LimitCase> {};

TEST_P(ReplyLimitTest, BoundsWhatAServerCanMakeTheClientHold) {
  const LimitCase& c = GetParam();
  TFtpReplyAssembler replies;
  bool complete = replies.AddLine(c.first);
  for (int i = 0; i < c.continuation_lines; ++i) complete = replies.AddLine("250-line");
  // An empty last line means the reply is only its first line.
  if (!c.last.empty()) complete = replies.AddLine(c.last);
  EXPECT_EQ(replies.Error(), c.error);
  // A reply completes exactly when no limit was broken.
  EXPECT_EQ(complete, std::string(c.error).empty());
  if (!std::string(c.error).empty()) {
    // After a fault no partial text is kept, and no later line can complete a reply.
    EXPECT_TRUE(replies.Text().empty());
    EXPECT_FALSE(replies.AddLine("200 after the fault"));  // the conversation is over
  }
}

INSTANTIATE_TEST_SUITE_P(Limits, ReplyLimitTest, ::testing::ValuesIn(kLimits),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace telvo::client
