// Tests of value texts: server writers and sizes, the parameter value reader with its
// date-time modes, and the client routines.
#include "protocol/value_text.h"

#include <gtest/gtest.h>

#include <cmath>

#include "protocol/errors.h"

namespace telvo::protocol {
namespace {

struct FloatCase {
  double value;
  const char* text;
};
class FloatTextTest : public ::testing::TestWithParam<FloatCase> {};
// Fifteen significant digits with an upper-case E and no '+' or padding. 123456789012345 has 15
// digits and stays plain, but 1e15 needs 16 and turns into "1E15". 0.0001 stays plain, while
// 0.00001 becomes "1E-5". The last case rounds to 15 digits.
TEST_P(FloatTextTest, GeneralFormatFifteenDigits) {
  EXPECT_EQ(FloatText(GetParam().value), GetParam().text);
}
const FloatCase kFloatCases[] = {
    {0, "0"},           {1.5, "1.5"},          {-2.25, "-2.25"},
    {0.1, "0.1"},       {1.0 / 3, "0.333333333333333"},
    {1e20, "1E20"},     {1.5e-7, "1.5E-7"},    {123456789012345.0, "123456789012345"},
    {1e15, "1E15"},     {0.0001, "0.0001"},    {0.00001, "1E-5"},
    {-1.23456789012345678e-100, "-1.23456789012346E-100"},
};
INSTANTIATE_TEST_SUITE_P(All, FloatTextTest, ::testing::ValuesIn(kFloatCases));

// The text is 17 digits: year, month, day, hour, minute, second, then milliseconds. DateTimeParts
// with only hour and minute set writes the date 18991230, so that is its default date.
TEST(ValueTextTest, TimestampFormsOfDateTimeAndTimeOnly) {
  std::string s;
  AppendTimestampText(DateTimeParts{2024, 2, 29, 13, 5, 9, 123}, s);
  EXPECT_EQ(s, "20240229130509000");  // milliseconds always "000"
  s.clear();
  AppendTimestampText(DateTimeParts{2024, 2, 29, 0, 0, 0, 0}, s);
  EXPECT_EQ(s, "20240229000000000");
  s.clear();
  DateTimeParts time_only;
  time_only.hour = 7;
  time_only.minute = 30;
  AppendTimestampText(time_only, s);
  EXPECT_EQ(s, "18991230073000000");
}

// SQLite takes any length in a declared type: a header never carries one that clients
// must refuse.
TEST(ValueTextTest, DeclaredSizesStayWithinWhatClientsAccept) {
  // Sizes above kMaxDeclaredSize are cut to it, and negative ones become 0.
  EXPECT_EQ(DeclaredSize(TFieldType::ftString, 300000000), kMaxDeclaredSize);
  EXPECT_EQ(DeclaredSize(TFieldType::ftBytes, kMaxDeclaredSize + 1), kMaxDeclaredSize);
  EXPECT_EQ(DeclaredSize(TFieldType::ftString, -5), 0);
}

// String and byte types keep the declared size. Every other type shown gets a fixed width whatever
// size is passed: 4 becomes 11 for integers, 2 becomes 1 for booleans.
TEST(ValueTextTest, DeclaredSizes) {
  EXPECT_EQ(DeclaredSize(TFieldType::ftString, 40), 40);
  EXPECT_EQ(DeclaredSize(TFieldType::ftVarBytes, 16), 16);
  EXPECT_EQ(DeclaredSize(TFieldType::ftInteger, 4), 11);
  EXPECT_EQ(DeclaredSize(TFieldType::ftBoolean, 2), 1);
  EXPECT_EQ(DeclaredSize(TFieldType::ftFloat, 8), 20);
  EXPECT_EQ(DeclaredSize(TFieldType::ftCurrency, 8), 24);
  EXPECT_EQ(DeclaredSize(TFieldType::ftMemo, 0), 9);
  EXPECT_EQ(DeclaredSize(TFieldType::ftDateTime, 8), 30);
  EXPECT_EQ(DeclaredSize(TFieldType::ftBCD, 8), 30);
}

// One date-time text read in one mode, and either the parts it must give or, when ok is false, an
// EConvertError.
struct DateCase {
  const char* text;
  DateTimeMode mode;
  bool ok;
  DateTimeParts expected;
};
class ReadDateTimeTest : public ::testing::TestWithParam<DateCase> {};
TEST_P(ReadDateTimeTest, Reads) {
  const auto& c = GetParam();
  if (!c.ok) {
    EXPECT_THROW(ReadDateTime(c.text, c.mode), EConvertError) << c.text;
    return;
  }
  EXPECT_EQ(ReadDateTime(c.text, c.mode), c.expected) << c.text;
}
constexpr auto D = DateTimeMode::dmDate;
constexpr auto T = DateTimeMode::dmTime;
constexpr auto DT = DateTimeMode::dmDateTime;
// dmDate reads only the first 8 digits and checks the calendar, so 20230229 fails because 2023 is
// not a leap year. dmTime takes 9 or 6 digits, sets the date to 1899-12-30, and fails on hour 24
// or letters. dmDateTime accepts 17, 14, 8 or 6 digits: the 8-digit form is a date with time zero
// and the 6-digit form a time on 1899-12-30, while 13 digits and the empty text fail.
const DateCase kDateCases[] = {
    {"20240229", D, true, {2024, 2, 29, 0, 0, 0, 0}},
    {"20240229235959999", D, true, {2024, 2, 29, 0, 0, 0, 0}},  // only the date part counts
    {"20230229", D, false, {}},
    {"2024", D, false, {}},
    {"235959999", T, true, {1899, 12, 30, 23, 59, 59, 999}},
    {"235959", T, true, {1899, 12, 30, 23, 59, 59, 0}},         // no milliseconds
    {"245959000", T, false, {}},
    {"12ab56000", T, false, {}},
    {"20240229130509123", DT, true, {2024, 2, 29, 13, 5, 9, 123}},
    {"20240229130509", DT, true, {2024, 2, 29, 13, 5, 9, 0}},
    {"20240229", DT, true, {2024, 2, 29, 0, 0, 0, 0}},          // a client's date-only value
    {"130509", DT, true, {1899, 12, 30, 13, 5, 9, 0}},          // a client's time-only value
    {"2024022913050", DT, false, {}},
    {"", DT, false, {}},
};
INSTANTIATE_TEST_SUITE_P(All, ReadDateTimeTest, ::testing::ValuesIn(kDateCases));

// An empty integer text reads as NULL, not 0. Only the exact "T" is true for booleans; "t", "True"
// and "" are all false. Floats need '.' as the decimal point. The last argument decides whether a
// currency keeps its text or is turned into a number. The blob is built with an explicit length of
// 2 so that its NUL byte is kept.
TEST(ValueTextTest, ParamValueReaderByFieldType) {
  using K = ParamValue::Kind;
  EXPECT_EQ(ReadParamValue(TFieldType::ftInteger, "-42", false).integer, -42);
  EXPECT_THROW(ReadParamValue(TFieldType::ftInteger, "4x", false), EConvertError);
  EXPECT_EQ(ReadParamValue(TFieldType::ftInteger, "", false).kind, K::kNull);
  for (const char* f : {"F", "t", "True", ""}) {
    EXPECT_FALSE(ReadParamValue(TFieldType::ftBoolean, f, false).boolean) << f;
  }
  EXPECT_TRUE(ReadParamValue(TFieldType::ftBoolean, "T", false).boolean);
  EXPECT_DOUBLE_EQ(ReadParamValue(TFieldType::ftFloat, "2.5E3", false).number, 2500);
  EXPECT_THROW(ReadParamValue(TFieldType::ftFloat, "2,5", false), EConvertError);
  const ParamValue cur_stmt = ReadParamValue(TFieldType::ftCurrency, "12.34", false);
  EXPECT_EQ(cur_stmt.kind, K::kCurrency);
  EXPECT_FALSE(cur_stmt.currency_as_text);
  EXPECT_DOUBLE_EQ(cur_stmt.number, 12.34);
  const ParamValue cur_proc = ReadParamValue(TFieldType::ftCurrency, "12.34", true);
  EXPECT_TRUE(cur_proc.currency_as_text);
  EXPECT_EQ(cur_proc.text, "12.34");
  EXPECT_EQ(ReadParamValue(TFieldType::ftString, "a;b\n", false).text, "a;b\n");
  EXPECT_EQ(ReadParamValue(TFieldType::ftBlob, std::string("\0\1", 2), false).kind, K::kBlob);
  EXPECT_EQ(ReadParamValue(TFieldType::ftMemo, "m", false).kind, K::kMemo);
  EXPECT_THROW(ReadParamValue(TFieldType::ftDate, "2024", false), EConvertError);
}

struct AtoiCase {
  const char* text;
  int32_t value;
};
class AtoiTest : public ::testing::TestWithParam<AtoiCase> {};
// Leading blanks are skipped and reading stops at the first non-digit. No digits at all, as in "",
// "ab" or "-", give 0.
TEST_P(AtoiTest, Converts) { EXPECT_EQ(atoi(GetParam().text), GetParam().value); }
const AtoiCase kAtoiCases[] = {
    {"  -12", -12}, {"12ab", 12}, {"ab", 0}, {"", 0}, {"-", 0}, {"007", 7},
};
INSTANTIATE_TEST_SUITE_P(All, AtoiTest, ::testing::ValuesIn(kAtoiCases));

// Empty or non-numeric text gives 0 instead of an error.
TEST(ValueTextTest, AtofNeverFails) {
  EXPECT_EQ(atof(""), 0);
  EXPECT_EQ(atof("x"), 0);
  EXPECT_DOUBLE_EQ(atof("-1.25"), -1.25);
  EXPECT_DOUBLE_EQ(atof("1E20"), 1e20);
}

// Each value must read back bit for bit, which FloatText's 15 digits cannot do for 1.0 / 3. Yet
// 0.1 and 1e20 keep their short forms.
TEST(ValueTextTest, FloatToStrExReadsBack) {
  for (double v : {0.1, 1.0 / 3, 123456789.125, -2.5e-30, 1e300, 0.0}) {
    EXPECT_EQ(atof(FloatToStrEx(v)), v) << FloatToStrEx(v);
  }
  EXPECT_EQ(FloatToStrEx(0.1), "0.1");
  EXPECT_EQ(FloatToStrEx(1e20), "1E20");
}

// 1899-12-30 maps to Date kDateDelta and 0001-01-01 to Date 1. Time is milliseconds since
// midnight: 13:05:09.123 gives ((13*60+5)*60+9)*1000+123 = 47109123. A 16-digit text yields an
// empty TTimeStamp without throwing, while a letter or month 13 throws.
TEST(ValueTextTest, TimeStampReaderAndWriterAgree) {
  const TTimeStamp ts = TimeStampFromMWFormat("18991230000000000");
  EXPECT_EQ(ts.Date, kDateDelta);
  EXPECT_EQ(ts.Time, 0);
  EXPECT_EQ(TimeStampFromMWFormat("00010101000000000").Date, 1);
  const TTimeStamp t2 = TimeStampFromMWFormat("20240229130509123  ");  // blanks trimmed
  EXPECT_EQ(t2.Time, ((13 * 60 + 5) * 60 + 9) * 1000 + 123);
  EXPECT_EQ(TimeStampToMWFormat(t2), "20240229130509123");
  EXPECT_EQ(TimeStampFromMWFormat("2024022913050912"), TTimeStamp{});  // 16 digits
  EXPECT_THROW(TimeStampFromMWFormat("2024022913050912x"), EConvertError);
  EXPECT_THROW(TimeStampFromMWFormat("20241329130509123"), EConvertError);
  EXPECT_THROW(DateTimeFromMWFormat("123"), EConvertError);
}

// The double counts days from 1899-12-30, with the time as a fraction of a day: 1899-12-31 12:00
// is 1.5. Before day zero the time fraction is subtracted, so 1899-12-29 06:00 is -1 - 0.25 =
// -1.25.
TEST(ValueTextTest, DateTimeRoundTripsThroughMWFormat) {
  for (const char* text : {"20240229130509123", "18991230000000000", "18000101235959999",
                           "99991231120000001", "19700101000000000"}) {
    EXPECT_EQ(DateTimeToMWFormat(DateTimeFromMWFormat(text)), text);
  }
  EXPECT_DOUBLE_EQ(DateTimeFromMWFormat("18991231120000000"), 1.5);
  EXPECT_DOUBLE_EQ(DateTimeFromMWFormat("18991229060000000"), -1.25);
}

// GetToken skips the leading blank, upper-cases the token, and reports the character that ended
// it: ';' between names, '\0' at the end of the text.
TEST(ValueTextTest, GetTokenSplitsNameLists) {
  const char* p = "name; city";
  std::string token;
  char term = 0;
  p = GetToken(p, token, term);
  EXPECT_EQ(token, "NAME");
  EXPECT_EQ(term, ';');
  p = GetToken(p, token, term);
  EXPECT_EQ(token, "CITY");
  EXPECT_EQ(term, '\0');
  EXPECT_STREQ(stpblk(" \t\r\nx"), "x");
}

}  // namespace
}  // namespace telvo::protocol
