// Tests of the text codec: worked examples, lengths at frame boundaries, all byte values,
// group-wise decoding of split texts and tolerance of foreign characters.
#include "protocol/codec.h"

#include <gtest/gtest.h>

#include <string>

namespace telvo::protocol {
namespace {

struct CodecCase {
  std::string plain;
  std::string encoded;
};

class CodecExampleTest : public ::testing::TestWithParam<CodecCase> {};

TEST_P(CodecExampleTest, EncodesAndDecodes) {
  const auto& c = GetParam();
  EXPECT_EQ(Base64Encode(c.plain), c.encoded);
  EXPECT_EQ(Base64Decode(c.encoded), c.plain);
}

const CodecCase kCases[] = {
    {"abc", "Pbcd."},
    {"ab", "Nbc."},
    {"a", "Jb."},
    {"", "."},
    {std::string("\0\0\0", 3), "2222."},
    {"\xff\xff\xff", "----."},
};
INSTANTIATE_TEST_SUITE_P(Examples, CodecExampleTest, ::testing::ValuesIn(kCases));

TEST(CodecTest, EncodedLengthMatchesOutputAroundFrameSizes) {
  for (std::size_t n : {0u, 1u, 2u, 3u, 763u, 764u, 765u, 766u, 7497u, 7498u, 7499u}) {
    const std::string plain(n, 'x');
    EXPECT_EQ(Base64Encode(plain).size(), EncodedLength(n)) << n;
  }
  EXPECT_EQ(EncodedLength(765), 1021u);
  EXPECT_EQ(EncodedLength(764), 1020u);
  EXPECT_EQ(EncodedLength(7498), 9999u);
  EXPECT_EQ(EncodedLength(7499), 10000u);
}

TEST(CodecTest, EveryByteValueRoundTrips) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (std::size_t shift = 0; shift < 3; ++shift) {  // every byte in every group position
    const std::string plain = all.substr(shift) + all.substr(0, shift);
    EXPECT_EQ(Base64Decode(Base64Encode(plain)), plain);
  }
}

TEST(CodecTest, TextCutAtGroupBoundaryDecodesWithoutTerminator) {
  const std::string plain = "The quick brown fox jumps!";  // 26 bytes
  const std::string enc = Base64Encode(plain);
  for (std::size_t cut = 0; cut + 4 <= enc.size(); cut += 4) {
    EXPECT_EQ(Base64Decode(enc.substr(0, cut)), plain.substr(0, cut / 4 * 3)) << cut;
    // Frame by frame decoding of a split text gives the whole.
    EXPECT_EQ(Base64Decode(enc.substr(0, cut)) + Base64Decode(enc.substr(cut)), plain);
  }
}

TEST(CodecTest, IgnoresEverythingAfterTerminator) {
  EXPECT_EQ(Base64Decode("Pbcd.xyz"), "abc");
  EXPECT_EQ(Base64Decode(".Pbcd"), "");
}

TEST(CodecTest, ForeignCharactersDecodeWithTopBitAndNeverStop) {
  // "0" is not in the alphabet: as data it yields a byte >= 128, as a lead no top bits.
  const std::string out = Base64Decode("P0cd.");
  ASSERT_EQ(out.size(), 3u);
  EXPECT_GE(static_cast<unsigned char>(out[0]), 128);
  EXPECT_EQ(out[1], 'b');  // symbol c with lead bits 01
  const std::string lead = Base64Decode("0bcd");
  ASSERT_EQ(lead.size(), 3u);
  EXPECT_EQ(lead, std::string({char(33), char(34), char(35)}));
}

}  // namespace
}  // namespace telvo::protocol
