// Tests of replies: the writer's sends against the framing reference (which element is
// buffered and which flushes decides where frames are cut), the reader over those frames,
// and the reading of status replies.
#include "protocol/result_set.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "protocol/frame_decoder.h"
#include "tests/protocol/reply_reference.h"

namespace telvo::protocol {
namespace {

using Sends = std::vector<std::pair<std::string, bool>>;

// The reply frames' plain texts, in order.
std::deque<std::string> Frames(const std::string& bytes) {
  // The whole byte string is fed at once. Next returns false when no complete frame is left, so a
  // trailing partial frame is silently dropped.
  FrameDecoder decoder;
  decoder.Feed(bytes);
  std::deque<std::string> frames;
  std::string plain;
  while (decoder.Next(plain)) frames.push_back(plain);
  return frames;
}

// The writer's calls are compared with the reference built from the expected sends, then read back
// through ResultSetReader to check that both sides agree on every frame cut.
TEST(ResultSetWriterTest, ResultSetIsFramedAsItsSendsDemand) {
  StringSink sink;
  ReplyWriter out(sink);
  ResultSetWriter w(out);
  const std::string big(800, 'x');  // a value larger than one frame
  ASSERT_TRUE(w.Status(2));
  ASSERT_TRUE(w.Column(8, "ID", 11));
  ASSERT_TRUE(w.Column(0, "NAME", 40));
  w.Value("1");
  w.Value("a;b\nc");
  ASSERT_TRUE(w.EndRow());
  w.Value("2");
  w.Null();
  ASSERT_TRUE(w.EndRow());
  w.Value("3");
  w.Value(big);
  ASSERT_TRUE(w.EndRow());
  ASSERT_TRUE(w.End());
  // Each pair is a send's text and whether it flushes: the status "2;" waits in the buffer, and
  // every header and row flushes. A row is "1;" followed by length;text; for each value, so
  // "1;1;5;a;b\nc;" holds "1" and the five bytes "a;b\nc". A NULL is written "0;;", the same as an
  // empty string.
  EXPECT_EQ(sink.out, Reference(Sends{{"2;", false},
                                      {"8;ID;11;0;", true},
                                      {"0;NAME;40;0;", true},
                                      {"1;1;5;a;b\nc;", true},
                                      {"1;2;0;;", true},
                                      {"1;3;800;" + big + ";", true},
                                      {"EOF;", false}}));

  // The first frame is the status reply and is not part of the result set. The next frame starts
  // the reader, and the rest are pulled through the callback.
  std::deque<std::string> frames = Frames(sink.out);
  ASSERT_EQ(frames.front(), "2;");
  frames.pop_front();
  const std::string first = frames.front();
  frames.pop_front();
  // The callback returns an empty string once the frames run out, which the reader takes as the
  // stream having ended.
  ResultSetReader r([&frames]() -> std::string {
    if (frames.empty()) return {};
    std::string f = frames.front();
    frames.pop_front();
    return f;
  });
  r.Begin(first);
  HeaderTokens h;
  // HeaderTokens keeps the type code, name and third field as text, here "8", "ID" and "11" from
  // "8;ID;11;0;".
  ASSERT_TRUE(r.NextHeader(h));
  EXPECT_EQ(h.type, "8");
  EXPECT_EQ(h.name, "ID");
  EXPECT_EQ(h.third, "11");
  ASSERT_TRUE(r.NextHeader(h));
  EXPECT_EQ(h.name, "NAME");
  std::vector<std::string> values;
  std::string v;
  ResultSetReader::Item item;
  while ((item = r.NextValue(v)) == ResultSetReader::Item::kValue) values.push_back(v);
  EXPECT_EQ(item, ResultSetReader::Item::kEnd);
  // Because NULL and empty are written alike, the NULL of row two comes back as "".
  EXPECT_EQ(values, (std::vector<std::string>{"1", "a;b\nc", "2", "", "3", big}));
}

// Output values are written without the "1;" row marker, so Value("42") becomes "2;42;".
// Descriptions and their EOF are only buffered, so they travel as one frame that the error reply's
// send flushes.
TEST(ResultSetWriterTest, OutputSectionAndDescriptionsAreFramedAsTheirSendsDemand) {
  StringSink sink;
  ReplyWriter out(sink);
  ResultSetWriter w(out);
  w.Status(2);
  w.OutputHeader(8, "@total");
  w.OutputHeader(0, "@name");
  w.Value("42");
  w.EndRow();
  w.Null();
  w.EndRow();
  w.End();
  w.Status(2);
  w.Description(8, "@a", 0);
  w.Description(0, "@b", 1);
  w.EndDescriptions();
  w.Error("no such table");
  w.CloseReply();
  // The error reply "-1;no such table" has no closing ';', and the close reply is the fixed
  // "0000000;".
  EXPECT_EQ(sink.out, Reference(Sends{{"2;", false},
                                      {"8;@total;0;0;", true},
                                      {"0;@name;0;0;", true},
                                      {"2;42;", true},
                                      {"0;;", true},
                                      {"EOF;", false},
                                      {"2;", false},
                                      {"8;@a;0;0;0;@b;1;0;EOF;", false},
                                      {"-1;no such table", false},
                                      {"0000000;", false}}));

  // Read back as a client reads them: status, headers, values, end marker.
  std::deque<std::string> frames = Frames(sink.out);
  // One callback serves both the test and the reader, so the status frames the test takes here are
  // never seen by the reader.
  auto next = [&frames]() -> std::string {
    if (frames.empty()) return {};
    std::string f = frames.front();
    frames.pop_front();
    return f;
  };
  ResultSetReader r(next);
  EXPECT_EQ(SplitStatus(next()).number, "2");
  r.Begin(next());
  HeaderTokens h;
  ASSERT_TRUE(r.NextHeader(h));
  EXPECT_EQ(h.name, "@total");
  ASSERT_TRUE(r.NextHeader(h));
  EXPECT_EQ(h.name, "@name");
  std::string v;
  ASSERT_EQ(r.NextValue(v), ResultSetReader::Item::kValue);
  EXPECT_EQ(v, "42");
  ASSERT_EQ(r.NextValue(v), ResultSetReader::Item::kValue);
  EXPECT_EQ(v, "");
  // The output section has no row markers, so after its two values the end marker is read directly
  // with NextEnd.
  EXPECT_EQ(r.NextEnd(v), ResultSetReader::Item::kEnd);
  EXPECT_EQ(SplitStatus(next()).number, "2");
  r.Begin(next());
  ASSERT_TRUE(r.NextHeader(h));
  EXPECT_EQ(h.name, "@a");
  EXPECT_EQ(h.third, "0");
  ASSERT_TRUE(r.NextHeader(h));
  EXPECT_EQ(h.name, "@b");
  EXPECT_EQ(h.third, "1");
  // Descriptions carry no values, so the end marker follows the last header right away.
  EXPECT_EQ(r.NextEnd(v), ResultSetReader::Item::kEnd);
  const std::string error = next();
  EXPECT_EQ(SplitStatus(error).number, "-1");
  EXPECT_EQ(SplitStatus(error).message, "no such table");
}

// Frames for one reader run: the first opens it through Begin, the rest are served by the
// callback. Items lists what successive NextValue calls must return.
struct ValueCase {
  const char* name;
  std::vector<std::string> frames;
  std::vector<ResultSetReader::Item> items;
};
void PrintTo(const ValueCase& c, std::ostream* os) { *os << c.name; }

class ResultSetReaderTest : public ::testing::TestWithParam<ValueCase> {};

TEST_P(ResultSetReaderTest, ReadsValuesUntilTheStreamEnds) {
  // The copy starts after the first frame, which Begin takes, so the callback cannot hand that
  // frame out a second time.
  std::deque<std::string> frames(GetParam().frames.begin() + 1, GetParam().frames.end());
  ResultSetReader r([&frames]() -> std::string {
    if (frames.empty()) return {};
    std::string f = frames.front();
    frames.pop_front();
    return f;
  });
  r.Begin(GetParam().frames.front());
  std::string v;
  for (const auto expected : GetParam().items) EXPECT_EQ(r.NextValue(v), expected);
}

using Item = ResultSetReader::Item;
// In the cut case the length "10" is split as "1" and "0;", the value "abcdefghij" spans two
// frames, and "EOF;" arrives in two pieces. A length of 3 with only "ab" and no more frames gives
// kEndedEarly. A frame starting "-1;" where a length is due is taken as a refusal, while "-2"
// inside a frame is a bad length. A twelve-digit length and a leading blank are also refused.
const ValueCase kValueCases[] = {
    {"EndMarker", {"1;a;EOF;"}, {Item::kValue, Item::kEnd}},
    {"CutInsideLengthAndValue", {"1", "0;abcde", "fghij;EOF", ";"}, {Item::kValue, Item::kEnd}},
    {"StreamStopsEarly", {"3;ab"}, {Item::kEndedEarly}},
    {"NegativeLength", {"-2;x;"}, {Item::kBadLength}},
    {"ErrorReplyWhereALengthIsDue", {"1;a;", "-1;Value of column b is 9 bytes; beyond"},
     {Item::kValue, Item::kRefused}},
    {"LetterLength", {"1x;x;"}, {Item::kBadLength}},
    {"TwelveDigitLength", {"100000000000;x;"}, {Item::kBadLength}},
    {"BlankBeforeLength", {" 1;x;"}, {Item::kBadLength}},
};
INSTANTIATE_TEST_SUITE_P(Streams, ResultSetReaderTest, ::testing::ValuesIn(kValueCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct StatusCase {
  const char* name;
  std::string reply;
  bool has_separator;
  std::string number, message;
};
void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class StatusReplyTest : public ::testing::TestWithParam<StatusCase> {};

// Only the first ';' splits the reply, so later ones, as in the error text, stay in the message.
// Blanks around the number and a trailing CR LF are dropped. Text with no ';' gives empty parts,
// even when it is "EOF".
TEST_P(StatusReplyTest, SplitsAtTheFirstSeparator) {
  const StatusReply s = SplitStatus(GetParam().reply);
  EXPECT_EQ(s.has_separator, GetParam().has_separator);
  EXPECT_EQ(s.number, GetParam().number);
  EXPECT_EQ(s.message, GetParam().message);
}

const StatusCase kStatusCases[] = {
    {"Count", "3;", true, "3", ""},
    {"Error", "-1;near \"x\": syntax error; at 1", true, "-1", "near \"x\": syntax error; at 1"},
    {"CloseReply", "0000000;", true, "0000000", ""},
    {"Blanks", " 7 ;\r\n", true, "7", ""},
    {"NoSeparator", "EOF", false, "", ""},
    {"Empty", "", false, "", ""},
};
INSTANTIATE_TEST_SUITE_P(Replies, StatusReplyTest, ::testing::ValuesIn(kStatusCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace telvo::protocol
