// Tests of the frame decoder: frames arriving in pieces of every size, bad length fields,
// the router's look at a first frame, and skipping a known frame.
#include "protocol/frame_decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/errors.h"
#include "protocol/wire.h"

namespace telvo::protocol {
namespace {

// Frames of every length class: empty, short, one full reply frame, the largest request.
std::vector<std::string> Texts() {
  // Texts() is called twice, once to build the stream and once as the expected result, so it must
  // give the same list in the same order each time; the 764 and 765 byte texts sit on either side
  // of the point where the codec's encoded length crosses 1020 characters (EncodedLength(764) is
  // 1020, EncodedLength(765) is 1021).
  return {"", "3;", std::string(764, 'a'), std::string(765, 'b'),
          std::string(kMaxRequestPlain, 'c'), "EOF;"};
}

struct PieceCase {
  const char* name;
  std::size_t piece;  // bytes fed at a time; 0: everything at once
};
// Gtest uses this PrintTo overload to print the parameter, so failure messages show the case name
// instead of the struct's raw bytes.
void PrintTo(const PieceCase& c, std::ostream* os) { *os << c.name; }

class FramePieceTest : public ::testing::TestWithParam<PieceCase> {};

TEST_P(FramePieceTest, YieldsEveryFrameWholeWhateverThePieces) {
  std::string stream;
  for (const auto& t : Texts()) stream += MakeFrame(t);
  FrameDecoder decoder;
  std::vector<std::string> got;
  std::string plain;
  // A piece of 0 becomes the whole stream, so "Whole" runs the loop once.
  const std::size_t piece = GetParam().piece == 0 ? stream.size() : GetParam().piece;
  // substr clamps the last piece to what is left: a 10-byte stream fed 3 at a time gives pieces at
  // 0, 3, 6 and 9, the last of one byte.
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    const std::string_view bytes = std::string_view(stream).substr(at, piece);
    // Half through Room/Commit as a socket would, half through Feed.
    if ((at / piece) % 2 == 0) {
      decoder.Feed(bytes);
    } else {
      // Room is asked for 100 bytes more than are copied, so Commit of a smaller count than the
      // room offered is covered too.
      bytes.copy(decoder.Room(bytes.size() + 100), bytes.size());
      decoder.Commit(static_cast<long>(bytes.size()));
    }
    while (decoder.Next(plain)) got.push_back(plain);
    // After draining, anything still buffered is a partial frame, so Missing must report a
    // positive count.
    if (decoder.Buffered() > 0) {
      EXPECT_GT(decoder.Missing(), 0u);
    }
  }
  EXPECT_EQ(got, Texts());
  EXPECT_EQ(decoder.Buffered(), 0u);
  // With nothing buffered, Missing asks for just the length field.
  EXPECT_EQ(decoder.Missing(), kFrameLengthDigits);
}

// Pieces of 1, 3, 4 and 5 bytes split or straddle the four-digit length field; 1023 falls at no
// boundary, and 12000 spans several frames.
const PieceCase kPieceCases[] = {
    {"OneByte", 1}, {"ThreeBytes", 3}, {"FourBytes", 4}, {"FiveBytes", 5},
    {"OddThousand", 1023}, {"LargerThanAFrame", 12000}, {"Whole", 0},
};
// The case name becomes the test name, so each name must be unique and a valid identifier.
INSTANTIATE_TEST_SUITE_P(Pieces, FramePieceTest, ::testing::ValuesIn(kPieceCases),
                         [](const auto& info) { return std::string(info.param.name); });

// "12ab" is a length field with letters; Next throws, and the following call must start at the
// next frame.
TEST(FrameDecoderTest, BadLengthThrowsAndDropsItsFourBytes) {
  FrameDecoder decoder;
  decoder.Feed("12ab" + MakeFrame("OPEN;;;0;"));
  std::string plain;
  EXPECT_THROW(decoder.Next(plain), EProtocolError);
  ASSERT_TRUE(decoder.Next(plain));
  EXPECT_EQ(plain, "OPEN;;;0;");
}

// Found by fuzz/frame_decoder: nothing fed to a fresh decoder copied from a null buffer
// (undefined behaviour that the asan preset's UBSan reports).
TEST(FrameDecoderTest, NothingFedToAFreshDecoderIsNothing) {
  FrameDecoder decoder;
  decoder.Feed("");
  std::string plain;
  EXPECT_FALSE(decoder.Next(plain));
  EXPECT_EQ(decoder.Buffered(), 0u);
  // The decoder stays usable after the empty feed.
  decoder.Feed(MakeFrame("3;"));
  ASSERT_TRUE(decoder.Next(plain));
  EXPECT_EQ(plain, "3;");
}

// After 2 bytes, 2 of the four length digits are missing; once 6 bytes are in, the length is known
// and Missing counts the rest of the frame.
TEST(FrameDecoderTest, MissingCountsTheBytesTheFrameLacks) {
  FrameDecoder decoder;
  const std::string frame = MakeFrame("hello");
  decoder.Feed(frame.substr(0, 2));
  EXPECT_EQ(decoder.Missing(), 2u);
  decoder.Feed(frame.substr(2, 4));
  EXPECT_EQ(decoder.Missing(), frame.size() - 6);
  std::string plain;
  EXPECT_FALSE(decoder.Next(plain));
  decoder.Feed(frame.substr(6));
  EXPECT_EQ(decoder.Missing(), 0u);
  EXPECT_TRUE(decoder.Next(plain));
  EXPECT_EQ(plain, "hello");
}

// Only the first 5 bytes are buffered at first, so no match is possible; after the skip, the next
// buffered frame is "3;", which differs, so a second SkipIf leaves it for Next.
TEST(FrameDecoderTest, SkipIfDropsOnlyTheExactFrame) {
  const std::string close = MakeFrame(kCloseReply);
  FrameDecoder decoder;
  decoder.Feed(close.substr(0, 5));
  EXPECT_FALSE(decoder.SkipIf(close));  // not all there yet
  decoder.Feed(close.substr(5) + MakeFrame("3;"));
  EXPECT_TRUE(decoder.SkipIf(close));
  EXPECT_FALSE(decoder.SkipIf(close));
  std::string plain;
  ASSERT_TRUE(decoder.Next(plain));
  EXPECT_EQ(plain, "3;");
}

struct MeasureCase {
  const char* name;
  std::string bytes;
  FrameExtent::State state;
  std::size_t size;
};
void PrintTo(const MeasureCase& c, std::ostream* os) { *os << c.name; }

class FrameMeasureTest : public ::testing::TestWithParam<MeasureCase> {};

// Measure is static and reads only the given bytes, so it can inspect a first frame without a
// decoder.
TEST_P(FrameMeasureTest, TellsStateAndSizeWithoutConsuming) {
  const FrameExtent e = FrameDecoder::Measure(GetParam().bytes);
  EXPECT_EQ(e.state, GetParam().state);
  EXPECT_EQ(e.size, GetParam().size);
  // An error text is set exactly when the state is kBadLength.
  EXPECT_EQ(e.error.empty(), e.state != FrameExtent::State::kBadLength);
}

// Size stays 0 until four digits are seen, and then counts the length field plus the payload:
// "0005abc" is 4 + 5 = 9 though incomplete, "0001.0001." measures only its first frame (5), and
// 9999 payload bytes give 10003; a non-digit is rejected as soon as it appears, even before four
// bytes arrive.
const MeasureCase kMeasureCases[] = {
    {"Nothing", "", FrameExtent::State::kIncomplete, 0},
    {"TwoDigits", "00", FrameExtent::State::kIncomplete, 0},
    {"LetterBeforeFourBytes", "0a", FrameExtent::State::kBadLength, 0},
    {"SignInLength", "-001x", FrameExtent::State::kBadLength, 0},
    {"BlankInFront", " 012", FrameExtent::State::kBadLength, 0},
    {"PayloadShort", "0005abc", FrameExtent::State::kIncomplete, 9},
    {"PayloadWhole", "0005abcde", FrameExtent::State::kComplete, 9},
    {"MoreThanOneFrame", "0001.0001.", FrameExtent::State::kComplete, 5},
    {"EmptyPayload", "0000", FrameExtent::State::kComplete, 4},
    {"LargestFrame", "9999" + std::string(9999, 'x'), FrameExtent::State::kComplete, 10003},
    {"Connect", MakeFrame("CONNECT;u;p;DB;\n"), FrameExtent::State::kComplete,
     MakeFrame("CONNECT;u;p;DB;\n").size()},
};
INSTANTIATE_TEST_SUITE_P(FirstFrames, FrameMeasureTest, ::testing::ValuesIn(kMeasureCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace telvo::protocol
