// telvo-query's display: values by column type, and the three output formats.
#include <gtest/gtest.h>

#include <sstream>

#include "protocol/wire.h"
#include "tools/query_output.h"

namespace telvo::tools {
namespace {

using protocol::TFieldType;

// shown is std::nullopt when the value is expected to be NULL; an empty string there means an
// empty text value.
struct ValueCase {
  TFieldType type;
  std::string wire;
  std::optional<std::string> shown;
};

// Date and time wire values are 17 digits, year to second and then milliseconds; the time case
// carries the date 1899-12-30, which is not shown, and milliseconds appear only when they are not
// zero.
const ValueCase kValueCases[] = {
    // One wire type for dates, times and date-times.
    {TFieldType::ftDate, "20240301000000000", "2024-03-01"},
    {TFieldType::ftTime, "18991230130500000", "13:05:00"},
    {TFieldType::ftDateTime, "20240301130500000", "2024-03-01 13:05:00"},
    {TFieldType::ftDateTime, "20240301130500250", "2024-03-01 13:05:00.250"},
    {TFieldType::ftBoolean, "T", "true"},
    {TFieldType::ftBoolean, "F", "false"},
    {TFieldType::ftInteger, "-9007199254740993", "-9007199254740993"},
    {TFieldType::ftFloat, "1.5E20", "1.5E20"},
    {TFieldType::ftInteger, "", std::nullopt},   // NULL
    {TFieldType::ftDate, "", std::nullopt},
    {TFieldType::ftString, "", ""},              // text: empty stays empty
    {TFieldType::ftBlob, std::string("\x01\xff", 2), "\\x01ff"},
    {TFieldType::ftDate, "not a date", "not a date"},  // shown as it came
};

class DisplayValueTest : public ::testing::TestWithParam<ValueCase> {};

TEST_P(DisplayValueTest, ShowsTheValueReadably) {
  const ValueCase& c = GetParam();
  // The field type goes through FieldTypeToWire, so DisplayValue is called with the same type code
  // a server result carries.
  EXPECT_EQ(DisplayValue(protocol::FieldTypeToWire(c.type), c.wire), c.shown);
}

INSTANTIATE_TEST_SUITE_P(Values, DisplayValueTest, ::testing::ValuesIn(kValueCases));

RawResult Sample() {
  RawResult r;
  r.columns = {{protocol::FieldTypeToWire(TFieldType::ftInteger), "id", 4},
               {protocol::FieldTypeToWire(TFieldType::ftString), "name", 20},
               {protocol::FieldTypeToWire(TFieldType::ftDate), "day", 8}};
  // The second row holds a comma, double quotes and a tab, which each format must quote or escape,
  // and an empty date that stands for NULL.
  r.rows = {{"1", "Zoë", "20240301000000000"}, {"22", "a, \"b\"\tc", ""}};
  return r;
}

struct FormatCase {
  OutputFormat format;
  std::string expected;
};

// In the table format, id is right-aligned and the other columns are left-aligned; widths are
// counted in characters, so Zoë pads like a three-letter name and the last column has no padding;
// CSV doubles quotes, and TSV writes the tab as \t.
const FormatCase kFormatCases[] = {
    {OutputFormat::kTable,
     " id | name     | day\n"
     "----+----------+-----------\n"
     "  1 | Zoë      | 2024-03-01\n"
     " 22 | a, \"b\"\tc | NULL\n"
     "(2 rows)\n"},
    {OutputFormat::kCsv, "id,name,day\n1,Zoë,2024-03-01\n22,\"a, \"\"b\"\"\tc\",\n"},
    {OutputFormat::kTsv, "id\tname\tday\n1\tZoë\t2024-03-01\n22\ta, \"b\"\\tc\t\n"},
};

class WriteResultTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(WriteResultTest, WritesTheWholeResult) {
  std::ostringstream out;
  // Sample() is built again for each format, so no case can see changes made by another.
  WriteResult(out, Sample(), GetParam().format);
  EXPECT_EQ(out.str(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Formats, WriteResultTest, ::testing::ValuesIn(kFormatCases));

}  // namespace
}  // namespace telvo::tools
