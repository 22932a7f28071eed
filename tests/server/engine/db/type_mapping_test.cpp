// Pure conversions of the drivers: declared SQLite types and PostgreSQL OIDs to field
// types, database value texts to protocol value texts, error codes.
#include <gtest/gtest.h>

#include "protocol/errors.h"
#include "server/engine/db/error_codes.h"
#include "server/engine/db/pg_types.h"
#include "server/engine/db/sqlite_driver.h"
#include "server/engine/db/text_values.h"

namespace telvo::server::db {
using namespace telvo::protocol;
namespace {

// A test name from any text: letters and digits kept, the index keeps names unique.
std::string CaseName(std::size_t index, std::string_view text) {
  // Builds a name gtest accepts from the case index and the text's ASCII letters and digits. For
  // example, index 3 with "VARCHAR(40)" gives "3_VARCHAR40", and the empty declaration at index 21
  // gives "21_".
  std::string name = std::to_string(index) + "_";
  for (char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) name += c;
  }
  return name;
}

struct DeclCase {
  const char* decl;
  TFieldType type;
  // The length taken from the declaration, such as 40 for VARCHAR(40), or 0 when there is none.
  int declared;
  // False when the mapper does not recognise the declaration. Type and declared are then left
  // unchecked.
  bool known;
};

// Matching ignores case ("bigint") and spaces inside the parentheses ("nvarchar( 12 )" gives 12).
// VARCHAR without a length becomes a memo, not a string. The empty and JSON declarations are
// unknown.
const DeclCase kDeclCases[] = {
    {"INTEGER", TFieldType::ftInteger, 0, true},       {"bigint", TFieldType::ftInteger, 0, true},
    {"SMALLINT", TFieldType::ftSmallint, 0, true},     {"VARCHAR(40)", TFieldType::ftString, 40, true},
    {"nvarchar( 12 )", TFieldType::ftString, 12, true}, {"CHARACTER(3)", TFieldType::ftString, 3, true},
    {"VARCHAR", TFieldType::ftMemo, 0, true},          {"TEXT", TFieldType::ftMemo, 0, true},
    {"CLOB", TFieldType::ftMemo, 0, true},             {"BLOB", TFieldType::ftBlob, 0, true},
    {"REAL", TFieldType::ftFloat, 0, true},            {"DOUBLE PRECISION", TFieldType::ftFloat, 0, true},
    {"FLOAT", TFieldType::ftFloat, 0, true},           {"NUMERIC(10,2)", TFieldType::ftBCD, 0, true},
    {"DECIMAL", TFieldType::ftBCD, 0, true},           {"MONEY", TFieldType::ftCurrency, 0, true},
    {"BOOLEAN", TFieldType::ftBoolean, 0, true},       {"DATE", TFieldType::ftDate, 0, true},
    {"TIME", TFieldType::ftTime, 0, true},             {"DATETIME", TFieldType::ftDateTime, 0, true},
    {"TIMESTAMP", TFieldType::ftDateTime, 0, true},    {"", TFieldType::ftMemo, 0, false},
    {"JSON", TFieldType::ftMemo, 0, false},
};

class SqliteDeclTest : public ::testing::TestWithParam<DeclCase> {};
TEST_P(SqliteDeclTest, Maps) {
  const SqliteColumnType t = MapSqliteDeclaredType(GetParam().decl);
  EXPECT_EQ(t.known, GetParam().known);
  // For unknown declarations only the known flag is compared.
  if (GetParam().known) {
    EXPECT_EQ(t.type, GetParam().type);
    EXPECT_EQ(t.declared, GetParam().declared);
  }
}
INSTANTIATE_TEST_SUITE_P(All, SqliteDeclTest, ::testing::ValuesIn(kDeclCases),
                         [](const auto& info) { return CaseName(info.index, info.param.decl); });

struct PgTypeCase {
  PgOid oid;
  // -1 where the column has no type modifier.
  int typmod;
  TFieldType type;
  int size;
};

// Varchar with a modifier maps to a string but without one to a memo, the same split as SQLite's
// VARCHAR with and without a length. int8 maps to the same field type as int4.
const PgTypeCase kPgTypeCases[] = {
    {kPgInt4, -1, TFieldType::ftInteger, 11},     {kPgInt8, -1, TFieldType::ftInteger, 11},
    {kPgInt2, -1, TFieldType::ftSmallint, 11},    {kPgVarchar, 24, TFieldType::ftString, 20},
    {kPgVarchar, -1, TFieldType::ftMemo, 9},      {kPgBpchar, 5, TFieldType::ftString, 1},
    {kPgText, -1, TFieldType::ftMemo, 9},         {kPgFloat8, -1, TFieldType::ftFloat, 20},
    {kPgMoney, -1, TFieldType::ftCurrency, 24},   {kPgNumeric, 655366, TFieldType::ftBCD, 30},
    {kPgBool, -1, TFieldType::ftBoolean, 1},      {kPgDate, -1, TFieldType::ftDate, 30},
    {kPgTime, -1, TFieldType::ftTime, 30},        {kPgTimestampTz, -1, TFieldType::ftDateTime, 30},
    {kPgBytea, -1, TFieldType::ftBlob, 9},        {kPgUuid, -1, TFieldType::ftString, 36},
    {kPgInterval, -1, TFieldType::ftMemo, 9},
};

class PgTypeTest : public ::testing::TestWithParam<PgTypeCase> {};
TEST_P(PgTypeTest, Maps) {
  const PgColumnType t = MapPgColumnType(GetParam().oid, GetParam().typmod);
  EXPECT_EQ(t.type, GetParam().type);
  EXPECT_EQ(t.size, GetParam().size);
}
INSTANTIATE_TEST_SUITE_P(All, PgTypeTest, ::testing::ValuesIn(kPgTypeCases),
                         [](const auto& info) { return CaseName(info.index, FieldTypeName(info.param.type)); });

struct PgValueCase {
  PgValueKind kind;
  std::string text;
  std::string expected;  // empty with bad == true: EConvertError
  bool bad = false;
};

// Floats are cut to 15 significant digits ("0.30000000000000004" gives "0.3", and 16 digits switch
// to exponent form) and use an upper-case E with no plus sign. Money loses its symbol and
// grouping, and parentheses mean negative. Dates and times become yyyymmddhhnnsszzz, with
// 1899-12-30 as the date of a bare time. Infinity, BC and five-digit years throw. Bytea is read in
// both hex and escape form, and an odd number of hex digits throws.
const PgValueCase kPgValueCases[] = {
    {PgValueKind::kBoolean, "t", "T"},
    {PgValueKind::kBoolean, "f", "F"},
    {PgValueKind::kFloat, "0.30000000000000004", "0.3"},
    {PgValueKind::kFloat, "1e+20", "1E20"},
    {PgValueKind::kFloat, "-Infinity", "-INF"},
    {PgValueKind::kFloat, "abc", "", true},
    {PgValueKind::kFloat, "-0.000125", "-0.000125"},
    {PgValueKind::kFloat, "0.00001", "1E-5"},
    {PgValueKind::kFloat, "123456789012345", "123456789012345"},
    {PgValueKind::kFloat, "1234567890123456", "1.23456789012346E15"},
    {PgValueKind::kFloat, "0.1234567890123456", "0.123456789012346"},
    {PgValueKind::kFloat, "NaN", "NAN"},
    {PgValueKind::kFloat, "0.0001", "0.0001"},
    {PgValueKind::kFloat, "2.50", "2.5"},
    {PgValueKind::kFloat, "-0", "-0"},
    {PgValueKind::kMoney, "$1,234.56", "1234.56"},
    {PgValueKind::kMoney, "-$0.50", "-0.5"},
    {PgValueKind::kMoney, "($5.00)", "-5"},
    {PgValueKind::kDate, "2024-02-29", "20240229000000000"},
    {PgValueKind::kDate, "infinity", "", true},
    {PgValueKind::kDate, "0044-03-15 BC", "", true},
    {PgValueKind::kDate, "10000-01-01", "", true},
    {PgValueKind::kTime, "13:05:09.999999", "18991230130509000"},
    {PgValueKind::kTime, "24:00:00", "18991231000000000"},
    {PgValueKind::kTime, "07:30:00+02", "18991230073000000"},
    {PgValueKind::kTimestamp, "2024-02-29 13:05:09.123+05:30", "20240229130509000"},
    {PgValueKind::kTimestamp, "2024-02-29T13:05:09", "20240229130509000"},
    {PgValueKind::kTimestamp, "12345-01-01 00:00:00", "", true},
    {PgValueKind::kTimestamp, "2024-02-29 13:05:09 BC", "", true},
    {PgValueKind::kBytea, "\\x00ff41", std::string("\0\xff" "A", 3)},
    {PgValueKind::kBytea, "a\\\\b\\001", std::string("a\\b\x01", 4)},
    {PgValueKind::kBytea, "\\x0", "", true},
};

class PgValueTest : public ::testing::TestWithParam<PgValueCase> {};
TEST_P(PgValueTest, ValueText) {
  // out starts with a prefix, so the check proves the text is appended rather than written over
  // out. On a throw the content of out is not checked.
  std::string out = "prefix:";
  if (GetParam().bad) {
    EXPECT_THROW(AppendPgValueText(GetParam().kind, GetParam().text, "col", out), EConvertError);
  } else {
    AppendPgValueText(GetParam().kind, GetParam().text, "col", out);
    EXPECT_EQ(out, "prefix:" + GetParam().expected);
  }
}
INSTANTIATE_TEST_SUITE_P(All, PgValueTest, ::testing::ValuesIn(kPgValueCases),
                         [](const auto& info) { return CaseName(info.index, info.param.text); });

struct IsoCase {
  const char* text;
  bool ok;
  bool has_date, has_time;
  // Year, month, day, hour, minute, second and milliseconds. A fourth fraction digit is dropped
  // (".1234" gives 123), and a bare time gets 1899-12-30 as its date.
  DateTimeParts parts;
};

// The day is checked against its month, leap years included (2024-02-30 and 2023-02-29 fail).
// 24:00:00 passes but 24:00:01 does not. Trailing text, a dot with no digits, and the empty text
// are all refused.
const IsoCase kIsoCases[] = {
    {"2024-02-29", true, true, false, {2024, 2, 29, 0, 0, 0, 0}},
    {"2024-02-29 13:05:09.1234", true, true, true, {2024, 2, 29, 13, 5, 9, 123}},
    {"2024-02-29T13:05", true, true, true, {2024, 2, 29, 13, 5, 0, 0}},
    {"13:05:09Z", true, false, true, {1899, 12, 30, 13, 5, 9, 0}},
    {"24:00:00", true, false, true, {1899, 12, 30, 24, 0, 0, 0}},
    {"2024-02-30", false, false, false, {}},
    {"2023-02-29 10:00:00", false, false, false, {}},
    {"24:00:01", false, false, false, {}},
    {"13:60:00", false, false, false, {}},
    {"2024-02-29 13:05:09 garbage", false, false, false, {}},
    {"13:05:09.", false, false, false, {}},
    {"", false, false, false, {}},
};

class IsoTest : public ::testing::TestWithParam<IsoCase> {};
TEST_P(IsoTest, Parses) {
  IsoDateTime v;
  ASSERT_EQ(ParseIsoDateTime(GetParam().text, v), GetParam().ok);
  // After a failed parse v is not checked.
  if (!GetParam().ok) return;
  EXPECT_EQ(v.has_date, GetParam().has_date);
  EXPECT_EQ(v.has_time, GetParam().has_time);
  EXPECT_EQ(v.parts, GetParam().parts);
}
INSTANTIATE_TEST_SUITE_P(All, IsoTest, ::testing::ValuesIn(kIsoCases),
                         [](const auto& info) { return CaseName(info.index, info.param.text); });

TEST(TextValuesTest, JulianDayNumbers) {
  DateTimeParts p;
  ASSERT_TRUE(JulianDayToParts(2460369.5, p));  // 2024-02-29 00:00
  EXPECT_EQ(p, (DateTimeParts{2024, 2, 29, 0, 0, 0, 0}));
  ASSERT_TRUE(JulianDayToParts(2415018.75, p));  // 1899-12-30 06:00
  EXPECT_EQ(p, (DateTimeParts{1899, 12, 30, 6, 0, 0, 0}));
  // A value far outside any calendar is refused rather than converted.
  EXPECT_FALSE(JulianDayToParts(-1e300, p));
}

TEST(TextValuesTest, IsoTextForBinding) {
  std::string s;
  // The mode picks which parts are written. With 0 ms the date-time form has no fraction, while in
  // the time form 7 ms is padded to ".007".
  AppendIsoText(DateTimeParts{2024, 2, 29, 13, 5, 9, 0}, DateTimeMode::dmDateTime, s);
  EXPECT_EQ(s, "2024-02-29 13:05:09");
  s.clear();
  AppendIsoText(DateTimeParts{2024, 2, 29, 13, 5, 9, 7}, DateTimeMode::dmTime, s);
  EXPECT_EQ(s, "13:05:09.007");
  s.clear();
  AppendIsoText(DateTimeParts{2024, 2, 29, 13, 5, 9, 7}, DateTimeMode::dmDate, s);
  EXPECT_EQ(s, "2024-02-29");
}

TEST(ErrorCodesTest, SqlStateRoundTripsAndNeverHitsEngineCodes) {
  // Each state survives the trip to a numeric code and back, letters included ("42P01"), and none
  // of them maps onto kGeneralSqlError.
  for (const char* state : {"00000", "23505", "42P01", "57P01", "XX000"}) {
    EXPECT_EQ(SqlStateFromCode(SqlStateCode(state)), state);
    EXPECT_NE(SqlStateCode(state), kGeneralSqlError);
  }
  // A lost connection yields two entries: the general SQL error first, then the driver's own code,
  // 7.
  const EDatabaseError e = LostConnectionError(7, "gone");
  ASSERT_EQ(e.Errors().size(), 2u);
  EXPECT_EQ(e.FirstErrorCode(), kGeneralSqlError);
  EXPECT_EQ(e.Errors()[1].code, 7);
  // Line breaks and tabs become single spaces, and the trailing newline disappears.
  EXPECT_EQ(OneLine("server closed\n\tthe connection\n"), "server closed the connection");
}

}  // namespace
}  // namespace telvo::server::db
