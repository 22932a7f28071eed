// The marker name rule that the client's parameter scan and the server's binding share.
#include <gtest/gtest.h>

#include "protocol/sql_markers.h"

namespace telvo::protocol {
namespace {

// A marker case: the colon's index in the text, the expected name, how many bytes after the colon
// belong to the marker, and whether the name was quoted.
struct Case {
  const char* text;
  std::size_t colon;
  const char* name;  // nullptr: no marker
  std::size_t consumed;
  bool quoted;
};

// The consumed count counts bytes, not characters: the escaped multibyte name takes 5, and the
// quoted name takes 11 with its two quotes. A name ends at '.', '$', a tab, ',' or a blank. An
// unclosed or empty quote, a colon followed by a blank, another colon, the end or a digit, yields
// no marker.
constexpr Case kCases[] = {
    {":a", 0, "a", 1, false},
    {"=:a+1", 1, "a", 1, false},
    {"(:id)", 1, "id", 2, false},
    {":x_1,", 0, "x_1", 3, false},
    {":_y z", 0, "_y", 2, false},
    {":\xc3\xa9t\xc3\xa9 ", 0, "\xc3\xa9t\xc3\xa9", 5, false},
    {":\"two words\" x", 0, "two words", 11, true},
    {":\"open", 0, nullptr, 0, false},
    {":\"\"", 0, nullptr, 0, false},
    {"a[1:2]", 3, nullptr, 0, false},
    {": a", 0, nullptr, 0, false},
    {"x:", 1, nullptr, 0, false},
    {"::int", 0, nullptr, 0, false},
    {":a.b", 0, "a", 1, false},
    {":a$b", 0, "a", 1, false},
    {":a\tb", 0, "a", 1, false},
};

class ScanMarkerNameTest : public ::testing::TestWithParam<Case> {};

TEST_P(ScanMarkerNameTest, ReadsTheName) {
  const Case& c = GetParam();
  const MarkerName m = ScanMarkerName(c.text, c.colon);
  // Without an expected name, only consumed == 0 is checked; name and quoted are not looked at.
  if (!c.name) {
    EXPECT_EQ(m.consumed, 0u) << c.text;
    return;
  }
  EXPECT_EQ(m.name, c.name) << c.text;
  EXPECT_EQ(m.consumed, c.consumed) << c.text;
  EXPECT_EQ(m.quoted, c.quoted) << c.text;
}

INSTANTIATE_TEST_SUITE_P(Cases, ScanMarkerNameTest, ::testing::ValuesIn(kCases));

}  // namespace
}  // namespace telvo::protocol
