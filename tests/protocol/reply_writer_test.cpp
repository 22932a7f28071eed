// Tests of the reply writer against a straightforward rendering of the original routine
// (encode the whole pending text at every send), over many ways of splitting a reply.
#include "protocol/reply_writer.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "protocol/codec.h"
#include "tests/protocol/reply_reference.h"

namespace telvo::protocol {
namespace {

// Every SendResult is expected to succeed; the result is all the bytes the sink received.
std::string Write(const std::vector<std::pair<std::string, bool>>& sends) {
  StringSink sink;
  ReplyWriter writer(sink);
  for (const auto& [text, more] : sends) EXPECT_TRUE(writer.SendResult(text, more));
  return sink.out;
}

struct SplitCase {
  const char* name;
  std::vector<std::pair<std::size_t, bool>> sizes;  // text sizes of the sends, and "more"
};

class ReplyWriterSplitTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(ReplyWriterSplitTest, FramesEqualTheReferenceRoutine) {
  std::vector<std::pair<std::string, bool>> sends;
  char c = 0;
  for (auto [n, more] : GetParam().sizes) {
    std::string text;
    // A running counter fills the text, so neighbouring bytes differ and wrap after 256, making
    // any misplaced byte visible.
    for (std::size_t i = 0; i < n; ++i) text += c++;
    sends.emplace_back(text, more);
  }
  EXPECT_EQ(Write(sends), Reference(sends));
}

// Traced through Reference: 764 bytes encode to 1020 characters and leave one full frame with
// nothing to flush, while 765 bytes encode to 1021 and give a 1020-character frame plus a
// 1-character one.
const SplitCase kCases[] = {
    {"empty_flush", {{0, false}}},
    {"status", {{2, false}}},
    {"exactly_764", {{764, false}}},
    {"exactly_765", {{765, false}}},
    {"exactly_1530", {{1530, false}}},
    {"764_then_empty_flush", {{764, true}, {0, false}}},
    {"765_buffered_then_flush", {{765, true}, {4, false}}},
    {"many_small", {{10, true}, {10, true}, {700, true}, {50, true}, {3, false}}},
    {"big_single", {{20000, false}}},
    {"fill_to_764_in_two", {{500, true}, {264, false}}},
    {"fill_to_765_in_two", {{500, true}, {265, false}}},
    {"two_messages", {{800, true}, {4, false}, {2, false}}},
};
INSTANTIATE_TEST_SUITE_P(Splits, ReplyWriterSplitTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The fixed seed makes every run test the same 300 rounds; one text in four is up to 2999 bytes,
// the rest under 40, and the last send of each round is a flush.
TEST(ReplyWriterTest, RandomSplitsEqualTheReferenceRoutine) {
  std::mt19937 rng(42);
  for (int round = 0; round < 300; ++round) {
    std::vector<std::pair<std::string, bool>> sends;
    const int count = 1 + static_cast<int>(rng() % 12);
    for (int i = 0; i < count; ++i) {
      const std::size_t n = rng() % 4 == 0 ? rng() % 3000 : rng() % 40;
      std::string text(n, '\0');
      for (auto& ch : text) ch = static_cast<char>(rng());
      sends.emplace_back(text, i + 1 < count ? rng() % 5 != 0 : false);
    }
    ASSERT_EQ(Write(sends), Reference(sends)) << "round " << round;
  }
}

// A buffered send given in pieces (SendPart, then SendResult) frames exactly as the whole
// text in one send, whatever the cut: in particular a piece that leaves 764 bytes pending
// must not end a frame there.
TEST(ReplyWriterTest, SendInPiecesEqualsOneSend) {
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    // In one round in three, value gets 764 - head.size() % 765 bytes, so the pending text is 764
    // modulo 765: head 800 gives 800 % 765 = 35, a value of 729 and 1529 = 765 + 764 bytes.
    std::string head(rng() % 900, 'h'), value(rng() % 3 == 0 ? 764 - head.size() % 765 : rng() % 5000, 'v');
    for (auto& ch : value) ch = static_cast<char>(rng());
    StringSink sink;
    ReplyWriter writer(sink);
    ASSERT_TRUE(writer.SendPart(head));
    ASSERT_TRUE(writer.SendPart(value));
    ASSERT_TRUE(writer.SendResult(";", true));
    ASSERT_TRUE(writer.SendResult("EOF;", false));
    ASSERT_EQ(sink.out, Reference({{head + value + ";", true}, {"EOF;", false}})) << "round " << round;
  }
}

// While held and before anything is written, DiscardHeld drops both earlier sends, so only the
// "-1;no" reply reaches the sink.
TEST(ReplyWriterTest, DiscardHeldOnlyWhileNothingWentOut) {
  StringSink sink;
  ReplyWriter writer(sink);
  writer.Hold();
  writer.SendResult("2;", false);
  writer.SendResult(std::string(5000, 'r'), true);
  ASSERT_TRUE(writer.DiscardHeld());
  writer.SendResult("-1;no", false);
  writer.Release();
  EXPECT_EQ(sink.out, Reference({{"-1;no", false}}));

  StringSink late;
  ReplyWriter after_rows(late);
  after_rows.Hold();
  after_rows.SendResult(std::string(100000, 'r'), true);  // beyond one batch: written
  // Part of the held text has already been written, so it can no longer be discarded.
  EXPECT_FALSE(after_rows.DiscardHeld());
  EXPECT_FALSE(late.out.empty());
}

TEST(ReplyWriterTest, PendingStaysUnderOneFrame) {
  StringSink sink;
  ReplyWriter writer(sink);
  for (int i = 0; i < 1000; ++i) {
    writer.SendResult("3;abc;", true);
    // After every buffered send, less plain text stays pending than fills one 1020-character
    // frame.
    ASSERT_LT(writer.PendingPlain(), 765u);
  }
}

// A disconnected sink makes SendResult return false and receives nothing.
TEST(ReplyWriterTest, ClosedSinkSendsNothingAndReportsFalse) {
  StringSink sink;
  sink.connected = false;
  ReplyWriter writer(sink);
  EXPECT_FALSE(writer.SendResult("0;", false));
  EXPECT_TRUE(sink.out.empty());
}

// The sink accepts half of each write; for this one reply, the warning callback runs exactly once.
TEST(ReplyWriterTest, ShortWriteIsReported) {
  class ShortSink : public StringSink {
   public:
    std::size_t Write(const char*, std::size_t size) override { return size / 2; }
  } sink;
  int warnings = 0;
  ReplyWriter writer(sink, [&] { ++warnings; });
  writer.SendResult("0;", false);
  EXPECT_EQ(warnings, 1);
}

}  // namespace
}  // namespace telvo::protocol
