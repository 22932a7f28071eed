// Translation of ":NAME" markers into PostgreSQL's $n markers and ODBC's "?" markers.
#include "server/engine/db/sql_markers.h"

#include <gtest/gtest.h>

namespace telvo::server::db {
namespace {

// names lists each bound name in the order of the numbers it was given, so names[0] is $1.
struct MarkerCase {
  const char* name;
  const char* sql;
  const char* text;
  std::vector<std::string> names;
};

// The first use of a name takes the next number, later uses in any case reuse it, and names keeps
// the first spelling. Text in quotes, in line comments, in nested block comments and in dollar
// quotes stays as it is. :: casts and the slice [1:2] are not markers. In the Positional case, $1
// and $2 keep their numbers and are listed by name, so :a gets $3.
const MarkerCase kCases[] = {
    {"Simple", "SELECT * FROM t WHERE a = :a", "SELECT * FROM t WHERE a = $1", {"a"}},
    {"AtEnd", "x=:last", "x=$1", {"last"}},
    {"RepeatedAnyCaseReusesNumber", "SELECT :a, :b, :A", "SELECT $1, $2, $1", {"a", "b"}},
    {"CastKept", "SELECT a::int, :v::text FROM t", "SELECT a::int, $1::text FROM t", {"v"}},
    {"SingleQuotedLiteral", "SELECT ':a', 'it''s :b', :c", "SELECT ':a', 'it''s :b', $1", {"c"}},
    {"EscapeString", "SELECT E'\\' :x', :y", "SELECT E'\\' :x', $1", {"y"}},
    {"QuotedIdentifier", "SELECT \":a\" FROM t WHERE b = :b", "SELECT \":a\" FROM t WHERE b = $1", {"b"}},
    {"LineComment", "SELECT 1 -- :a\n, :b", "SELECT 1 -- :a\n, $1", {"b"}},
    {"NestedBlockComment", "SELECT /* :a /* :b */ :c */ :d", "SELECT /* :a /* :b */ :c */ $1", {"d"}},
    {"DollarQuoted", "SELECT $$ :a $$, $tag$ :b $x$ $tag$, :c", "SELECT $$ :a $$, $tag$ :b $x$ $tag$, $1", {"c"}},
    {"PositionalDollarKeepsItsNumber", "SELECT $1, :a, $2 FROM t", "SELECT $1, $3, $2 FROM t", {"$1", "$2", "a"}},
    // Beyond any database's parameter count: text, so that no one can make the server number
    // (and allocate) billions of names.
    {"PositionalBeyondTheLimit", "SELECT $65536, $99999999999999999999, :a", "SELECT $65536, $99999999999999999999, $1", {"a"}},
    {"IdentifierWithDollar", "SELECT a$b, :c", "SELECT a$b, $1", {"c"}},
    {"ArraySliceWithNumber", "SELECT arr[1:2] FROM t", "SELECT arr[1:2] FROM t", {}},
    {"QuotedMarkerName", "SELECT :\"two words\"", "SELECT $1", {"two words"}},
    {"UnterminatedLiteral", "SELECT ':a", "SELECT ':a", {}},
    {"LoneColon", "SELECT 1 :", "SELECT 1 :", {}},
    {"NonAsciiName", "SELECT :\xc3\xa9t\xc3\xa9", "SELECT $1", {"\xc3\xa9t\xc3\xa9"}},
    {"MultiLine", "SELECT a\nFROM t\nWHERE b = :b\n  AND c = :c", "SELECT a\nFROM t\nWHERE b = $1\n  AND c = $2", {"b", "c"}},
};

class MarkerTest : public ::testing::TestWithParam<MarkerCase> {};

TEST_P(MarkerTest, Translates) {
  const TranslatedSql t = TranslateMarkers(GetParam().sql);
  EXPECT_EQ(t.text, GetParam().text);
  EXPECT_EQ(t.names, GetParam().names);
}

INSTANTIATE_TEST_SUITE_P(All, MarkerTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Same as MarkerCase plus the rules for the database's quoting.
struct QuestionCase {
  const char* name;
  const char* sql;
  MarkerRules rules;
  const char* text;
  std::vector<std::string> names;
};

// Every use becomes its own "?" and its own names entry in the spelling used, so a and A both
// appear. Backquotes quote even with the default rules. With the rules {true, true} of the MySQL
// cases, a backslash escapes the next quote inside both '...' and "...".
const QuestionCase kQuestionCases[] = {
    {"RepeatedNameOncePerUse", "SELECT :a, :b, :A", {}, "SELECT ?, ?, ?", {"a", "b", "A"}},
    {"StandardLiteralsCommentsAndCasts", "SELECT ':a', \":b\", x::int, :c -- :d", {}, "SELECT ':a', \":b\", x::int, ? -- :d", {"c"}},
    // The client reads `...` as quoted whatever the database, so the server must too.
    {"BackquotesQuoteEverywhere", "SELECT `:a`, :b", {}, "SELECT `:a`, ?", {"b"}},
    {"MySqlBackquotedName", "SELECT `odd:a`, :b", {true, true}, "SELECT `odd:a`, ?", {"b"}},
    {"MySqlBackslashEscape", "SELECT 'it\\' :a', \"q\\\" :b\", :c", {true, true}, "SELECT 'it\\' :a', \"q\\\" :b\", ?", {"c"}},
};

class QuestionMarkTest : public ::testing::TestWithParam<QuestionCase> {};

TEST_P(QuestionMarkTest, Translates) {
  const TranslatedSql t = TranslateMarkersToQuestionMarks(GetParam().sql, GetParam().rules);
  EXPECT_EQ(t.text, GetParam().text);
  EXPECT_EQ(t.names, GetParam().names);
}

INSTANTIATE_TEST_SUITE_P(All, QuestionMarkTest, ::testing::ValuesIn(kQuestionCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace telvo::server::db
