// Tests of the token reader: tokens and counted values crossing frame boundaries, the
// server's blank skipping, free text, and malformed lengths.
#include "protocol/message_reader.h"

#include <gtest/gtest.h>

#include <deque>

#include "protocol/errors.h"

namespace telvo::protocol {
namespace {

// The source pops one queued frame per call and returns an empty string once the queue is empty;
// the lambda captures this, so Frames must outlive the reader using it.
struct Frames {
  std::deque<std::string> queue;
  MessageReader::FrameSource Source() {
    return [this] {
      if (queue.empty()) return std::string();
      std::string s = queue.front();
      queue.pop_front();
      return s;
    };
  }
};

// Reset supplies the first frame, "3;CO"; the reader pulls the queued frames as text runs out, so
// "CO"+"N", "4"+"2" and "EO"+"F" join into single tokens, and NextToken is false once the source
// is empty.
TEST(MessageReaderTest, TokensCrossFrameBoundaries) {
  Frames f{{"N;4", "2;", "EO", "F;"}};
  MessageReader r(f.Source(), false);
  r.Reset("3;CO");
  std::string t;
  ASSERT_TRUE(r.NextToken(t));
  EXPECT_EQ(t, "3");
  ASSERT_TRUE(r.NextToken(t));
  EXPECT_EQ(t, "CON");
  ASSERT_TRUE(r.NextToken(t));
  EXPECT_EQ(t, "42");
  ASSERT_TRUE(r.NextToken(t));
  EXPECT_EQ(t, "EOF");
  EXPECT_FALSE(r.NextToken(t));
}

// The count 6 takes "a;" from the first text and "b;\nc" from the next frame, semicolons and line
// feed included; "0;;" yields an empty value, and the EOF token ends the values with eof set.
TEST(MessageReaderTest, CountedValuesKeepSeparatorsAndLineFeeds) {
  Frames f{{"b;\nc;", "0;;EOF;"}};
  MessageReader r(f.Source(), false);
  r.Reset("6;a;");
  std::string v;
  bool eof = false;
  ASSERT_TRUE(r.NextCountedValue(v, &eof));
  EXPECT_EQ(v, "a;b;\nc");
  ASSERT_TRUE(r.NextCountedValue(v, &eof));
  EXPECT_EQ(v, "");
  EXPECT_FALSE(r.NextCountedValue(v, &eof));
  EXPECT_TRUE(eof);
}

TEST(MessageReaderTest, ServerFlavourSkipsBlanksBeforeTokens) {
  // With a null source, each reader sees only the text given to Reset.
  MessageReader server(nullptr, true), client(nullptr, false);
  server.Reset(" \r\nOPEN;");
  client.Reset(" \r\nOPEN;");
  std::string a, b;
  ASSERT_TRUE(server.NextToken(a));
  ASSERT_TRUE(client.NextToken(b));
  EXPECT_EQ(a, "OPEN");
  EXPECT_EQ(b, " \r\nOPEN");
}

// TakeFreeText(true) keeps the line feed after the last token, and false drops it; text with no
// line feed is returned whole.
TEST(MessageReaderTest, FreeTextTakesRestFromFirstLineFeed) {
  MessageReader r(nullptr, true);
  r.Reset("OPEN;;;0;\nselect ';'\nfrom t;");
  std::string t;
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(r.NextToken(t));
  EXPECT_EQ(r.TakeFreeText(true), "\nselect ';'\nfrom t;");
  EXPECT_TRUE(r.Empty());
  r.Reset("PARAM;;;0;\nmyproc");
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(r.NextToken(t));
  EXPECT_EQ(r.TakeFreeText(false), "myproc");
  r.Reset("nolinefeed");
  EXPECT_EQ(r.TakeFreeText(false), "nolinefeed");
}

TEST(MessageReaderTest, BadLengthsAreProtocolErrors) {
  // A negative length, letters, an empty length and one too large for a number all throw.
  for (const char* text : {"-1;x;", "abc;x;", ";x;", "99999999999999;"}) {
    MessageReader r(nullptr, false);
    r.Reset(text);
    std::string v;
    EXPECT_THROW(r.NextCountedValue(v), EProtocolError) << text;
  }
}

// Only 3 of the 10 declared bytes arrive before the source runs dry; the reader answers false
// instead of throwing.
TEST(MessageReaderTest, ValueLongerThanWhatArrivesEndsFalse) {
  Frames f{{"abc"}};
  MessageReader r(f.Source(), false);
  r.Reset("10;");
  std::string v;
  EXPECT_FALSE(r.NextCountedValue(v));
}

// 20000 frames, each holding one whole counted value; the values run from 100 to 999, so each has
// the three bytes its count declares.
TEST(MessageReaderTest, LongStreamOfSmallFramesStaysCorrect) {
  Frames f;
  std::string expected;
  for (int i = 0; i < 20000; ++i) f.queue.push_back("3;" + std::to_string(100 + i % 900) + ";");
  MessageReader r(f.Source(), false);
  r.Reset("");
  std::string v;
  int n = 0;
  while (r.NextCountedValue(v)) {
    ASSERT_EQ(v, std::to_string(100 + n % 900));
    ++n;
  }
  EXPECT_EQ(n, 20000);
}

}  // namespace
}  // namespace telvo::protocol
