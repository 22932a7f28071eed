// Aliases.ini: sections in order, keys, comments, quoted values, and malformed lines.
#include "server/engine/db/alias_config.h"

#include <gtest/gtest.h>

#include "protocol/errors.h"
#include "tests/support/temp_dir.h"

namespace telvo::server::db {
namespace {

TEST(AliasConfigTest, ReadsSectionsKeysAndComments) {
  // Mixes CR LF and LF endings and opens with three escaped bytes ahead of a comment line. ';' and
  // '#' start comments at a line's start or after a value. Section names are trimmed, and a quoted
  // value keeps its ';' but loses its quotes.
  const AliasConfig c = AliasConfig::Parse(
      "\xEF\xBB\xBF; demo aliases\r\n"
      "[Sales]\r\n"
      "Driver = SQLITE   ; the local file\r\n"
      "Path=data/sales.db\r\n"
      "\r\n"
      "# PostgreSQL\n"
      "[  Stock  ]\n"
      "driver=POSTGRESQL\n"
      "Host=127.0.0.1 # loopback\n"
      "Options=\"application_name=a;b sslmode=disable\"  ; quoted keeps ';'\n"
      "Empty=\n",
      "/etc/telvo/Aliases.ini");
  // Names keep the case and order in which they were written, while Find and Get match regardless
  // of case.
  EXPECT_EQ(c.AliasNames(), (std::vector<std::string>{"Sales", "Stock"}));
  const AliasInfo* sales = c.Find("SALES");
  ASSERT_NE(sales, nullptr);
  EXPECT_EQ(sales->driver, "SQLITE");
  EXPECT_EQ(sales->Get("path"), "data/sales.db");
  // base_dir is the folder of the file name given to Parse, not the working folder.
  EXPECT_EQ(sales->base_dir, std::filesystem::path("/etc/telvo"));
  const AliasInfo* stock = c.Find("stock");
  ASSERT_NE(stock, nullptr);
  EXPECT_EQ(stock->driver, "POSTGRESQL");
  EXPECT_EQ(stock->Get("Host"), "127.0.0.1");
  EXPECT_EQ(stock->Get("Options"), "application_name=a;b sslmode=disable");
  // A key set to nothing gives "", not the fallback; only a missing key gets the fallback.
  EXPECT_EQ(stock->Get("Empty", "x"), "");
  EXPECT_EQ(stock->Get("Missing", "fallback"), "fallback");
  EXPECT_EQ(c.Find("Other"), nullptr);
}

struct BadCase {
  const char* name;
  const char* text;
  int line;
};

// Line numbers count from 1 and include comment lines. Duplicate aliases and keys are found
// regardless of case.
const BadCase kBadCases[] = {
    {"KeyBeforeSection", "; c\nDriver=SQLITE\n", 2},
    {"NoEquals", "[A]\nDriver SQLITE\n", 2},
    {"EmptyKey", "[A]\n=x\n", 2},
    {"UnclosedSection", "[A]\nDriver=SQLITE\n[B\n", 3},
    {"EmptySection", "[ ]\n", 1},
    {"DuplicateAlias", "[A]\n[a]\n", 2},
    {"DuplicateKey", "[A]\nPath=x\npath=y\n", 3},
    {"UnterminatedQuote", "[A]\nOptions=\"abc\n", 2},
    {"TextAfterSection", "[A] x\n", 1},
};

class AliasConfigBadLineTest : public ::testing::TestWithParam<BadCase> {};

TEST_P(AliasConfigBadLineTest, NamesFileAndLine) {
  try {
    AliasConfig::Parse(GetParam().text, "conf/Aliases.ini");
    FAIL() << "accepted";
  } catch (const EConfigError& e) {
    // The message must carry "file:line:" for the failing line.
    EXPECT_NE(std::string(e.what()).find("conf/Aliases.ini:" + std::to_string(GetParam().line) + ":"),
              std::string::npos)
        << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(All, AliasConfigBadLineTest, ::testing::ValuesIn(kBadCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AliasConfigTest, MissingFileHasNoAliasesAndUnreadableFileFails) {
  test::TempDir dir;
  // A missing file gives an empty configuration, not an error.
  EXPECT_TRUE(AliasConfig::Load(dir / "Aliases.ini").AliasNames().empty());
  test::WriteFile(dir / "Aliases.ini", "[A]\nDriver=SQLITE\n");
  const AliasConfig c = AliasConfig::Load(dir / "Aliases.ini");
  ASSERT_NE(c.Find("A"), nullptr);
  EXPECT_EQ(c.Find("A")->base_dir, dir.Path());
  // A folder in place of the file cannot be read.
  std::filesystem::create_directory(dir / "Folder.ini");
  EXPECT_THROW(AliasConfig::Load(dir / "Folder.ini"), EConfigError);
}

}  // namespace
}  // namespace telvo::server::db
