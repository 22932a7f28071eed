// Tests of the wire vocabulary: command table, type code tables, frames and length fields.
#include "protocol/wire.h"

#include <gtest/gtest.h>

#include "protocol/codec.h"
#include "protocol/errors.h"

namespace telvo::protocol {
namespace {

// The commands have fixed numbers 0 to 14, with FILEINFO last. The loop checks that CommandWord
// and LookupCommand undo each other for all fifteen. Lookup neither folds case nor trims, so
// "open" and "OPEN " are unknown.
TEST(WireTest, CommandTableIsExactAndOrdered) {
  EXPECT_EQ(LookupCommand("DATABASE"), TCommand::cmDatabase);
  EXPECT_EQ(LookupCommand("OPENPART"), TCommand::cmOpenPart);
  EXPECT_EQ(LookupCommand("FILEINFO"), TCommand::cmFileInfo);
  EXPECT_EQ(static_cast<int>(LookupCommand("FILEINFO")), 14);
  EXPECT_EQ(LookupCommand("open"), TCommand::cmUnknown);
  EXPECT_EQ(LookupCommand("OPEN "), TCommand::cmUnknown);
  EXPECT_EQ(LookupCommand(""), TCommand::cmUnknown);
  for (int i = 0; i < 15; ++i) {
    EXPECT_EQ(LookupCommand(CommandWord(static_cast<TCommand>(i))), static_cast<TCommand>(i));
  }
}

// A field type and the wire code it is written as.
struct WriteCase {
  TFieldType type;
  int code;
};
class FieldTypeToWireTest : public ::testing::TestWithParam<WriteCase> {};
TEST_P(FieldTypeToWireTest, WritesCode) {
  EXPECT_EQ(FieldTypeToWire(GetParam().type), GetParam().code);
}
// Several types share one code: Integer and Word write 8, and Date, Time and DateTime all write
// 12. String, BCD, AutoInc and Unknown all write 0.
const WriteCase kWriteCases[] = {
    {TFieldType::ftSmallint, 7}, {TFieldType::ftInteger, 8},  {TFieldType::ftWord, 8},
    {TFieldType::ftBoolean, 11}, {TFieldType::ftFloat, 10},   {TFieldType::ftCurrency, 14},
    {TFieldType::ftDate, 12},    {TFieldType::ftTime, 12},    {TFieldType::ftDateTime, 12},
    {TFieldType::ftBytes, 1},    {TFieldType::ftVarBytes, 3}, {TFieldType::ftBlob, 5},
    {TFieldType::ftGraphic, 5},  {TFieldType::ftMemo, 4},     {TFieldType::ftFmtMemo, 4},
    {TFieldType::ftString, 0},   {TFieldType::ftBCD, 0},      {TFieldType::ftAutoInc, 0},
    {TFieldType::ftUnknown, 0},
};
INSTANTIATE_TEST_SUITE_P(All, FieldTypeToWireTest, ::testing::ValuesIn(kWriteCases));

struct ReadCase {
  int code;
  TFieldType type;
};
class WireToFieldTypeTest : public ::testing::TestWithParam<ReadCase> {};
TEST_P(WireToFieldTypeTest, ReadsCode) {
  EXPECT_EQ(WireToFieldType(GetParam().code), GetParam().type) << GetParam().code;
}
// Reading groups codes into fewer types: 0, 2, 18 and 19 read as strings, and 9, 10, 16, 17 and 20
// as floats. 21 and 127 are unknown, but 136 (128+8) reads like 8, as an integer.
const ReadCase kReadCases[] = {
    {0, TFieldType::ftString},   {2, TFieldType::ftString},    {18, TFieldType::ftString},
    {19, TFieldType::ftString},  {1, TFieldType::ftBytes},     {3, TFieldType::ftBytes},
    {4, TFieldType::ftMemo},     {5, TFieldType::ftBlob},      {6, TFieldType::ftSmallint},
    {7, TFieldType::ftSmallint}, {8, TFieldType::ftInteger},   {11, TFieldType::ftBoolean},
    {12, TFieldType::ftDateTime}, {13, TFieldType::ftDateTime}, {14, TFieldType::ftCurrency},
    {15, TFieldType::ftCurrency}, {9, TFieldType::ftFloat},    {10, TFieldType::ftFloat},
    {16, TFieldType::ftFloat},   {17, TFieldType::ftFloat},    {20, TFieldType::ftFloat},
    {21, TFieldType::ftUnknown}, {127, TFieldType::ftUnknown}, {128 + 8, TFieldType::ftInteger},
};
INSTANTIATE_TEST_SUITE_P(All, WireToFieldTypeTest, ::testing::ValuesIn(kReadCases));

// The four digits count the bytes that follow them: 1 for ".", 5 for "Pbcd.". kMaxRequestPlain
// plain bytes reach 9999, and one more byte throws instead of overflowing the field.
TEST(WireTest, MakeFrameWritesFourDigitLength) {
  EXPECT_EQ(MakeFrame(""), "0001.");
  EXPECT_EQ(MakeFrame("abc"), "0005Pbcd.");
  const std::string max(kMaxRequestPlain, 'q');
  EXPECT_EQ(MakeFrame(max).substr(0, 4), "9999");
  EXPECT_THROW(MakeFrame(max + "q"), EProtocolError);
}

// Exactly four ASCII digits are needed: a blank, a sign, three or five digits, or empty text all
// throw.
TEST(WireTest, LengthFieldMustBeFourDigits) {
  EXPECT_EQ(ParseLengthField("0000"), 0);
  EXPECT_EQ(ParseLengthField("1020"), 1020);
  EXPECT_EQ(ParseLengthField("9999"), 9999);
  for (const char* bad : {"12a4", " 123", "-123", "123", "12345", ""}) {
    EXPECT_THROW(ParseLengthField(bad), EProtocolError) << bad;
  }
  // The control byte is shown escaped in hex in the message, so the log stays readable.
  try {
    ParseLengthField("ab\x01" "d");
  } catch (const EProtocolError& e) {
    EXPECT_STREQ(e.what(), "'ab\\x1d' is not a valid frame length");
  }
}

// Only the first letter counts, so "Output" reads as output. Empty or unknown letters give
// ptUnknown, whose code is 9.
TEST(WireTest, DirectionLettersAndCodes) {
  EXPECT_EQ(ParamTypeFromLetter("I"), TParamType::ptInput);
  EXPECT_EQ(ParamTypeFromLetter("Output"), TParamType::ptOutput);
  EXPECT_EQ(ParamTypeFromLetter("U"), TParamType::ptInputOutput);
  EXPECT_EQ(ParamTypeFromLetter("x"), TParamType::ptUnknown);
  EXPECT_EQ(ParamTypeFromLetter(""), TParamType::ptUnknown);
  EXPECT_EQ(ParamTypeCode(TParamType::ptUnknown), 9);
  EXPECT_EQ(ParamTypeCode(TParamType::ptResult), 3);
}

}  // namespace
}  // namespace telvo::protocol
