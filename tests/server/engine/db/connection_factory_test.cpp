// Creating connections from aliases: every unusable alias is a clear EDatabaseError before
// anything is opened.
#include <gtest/gtest.h>

#include "server/engine/db/alias_config.h"
#include "server/engine/db/engine.h"
#include "server/engine/db/error_codes.h"
#include "tests/support/temp_dir.h"

namespace telvo::server::db {
namespace {

// Each row sets the INI text written as Aliases.ini, the alias to create and the expected first
// error code, and its name becomes the gtest case suffix.
struct FactoryCase {
  const char* name;
  const char* ini;
  const char* alias;
  int code;  // 0: created
};

// The SqliteRelativeToConfigFolder case asks for alias "a" with Driver=sqlite against section [A]
// and expects success, so alias and driver names must match case-insensitively; Path=. names the
// temp folder itself and must count as a missing database; the Postgres case with Port=1 must
// succeed because creation never connects.
const FactoryCase kCases[] = {
    {"UnknownAlias", "[A]\nDriver=SQLITE\nPath=a.db\n", "B", kErrUnknownAlias},
    {"UnknownDriver", "[A]\nDriver=ORACLE\n", "A", kErrUnknownDriver},
    {"NoDriver", "[A]\nPath=a.db\n", "A", kErrUnknownDriver},
    {"SqliteWithoutPath", "[A]\nDriver=SQLITE\n", "A", kErrBadSettings},
    {"SqliteMissingFile", "[A]\nDriver=SQLITE\nPath=missing.db\n", "A", kErrDatabaseMissing},
    {"SqliteFolderIsNoFile", "[A]\nDriver=SQLITE\nPath=.\n", "A", kErrDatabaseMissing},
    {"SqliteRelativeToConfigFolder", "[A]\nDriver=sqlite\nPath=a.db\n", "a", 0},
    {"SqliteJournalModeEndsAtComment", "[A]\nDriver=SQLITE\nPath=a.db\nJournalMode=WAL;DROP\n", "A", 0},
    {"SqliteJournalModeNotAWord", "[A]\nDriver=SQLITE\nPath=a.db\nJournalMode=\"WAL x\"\n", "A", kErrBadSettings},
    {"PgPortNotANumber", "[P]\nDriver=POSTGRESQL\nPort=54x\n", "P", kErrBadSettings},
    {"PgPortOutOfRange", "[P]\nDriver=POSTGRESQL\nPort=70000\n", "P", kErrBadSettings},
    {"PgBadOptions", "[P]\nDriver=POSTGRESQL\nOptions=nosuchkeyword=1\n", "P", kErrBadSettings},
    {"PgCreatedWithoutConnecting", "[P]\nDriver=POSTGRESQL\nHost=127.0.0.1\nPort=1\nOptions=sslmode=disable\n", "P", 0},
};

class FactoryTest : public ::testing::TestWithParam<FactoryCase> {};

TEST_P(FactoryTest, CreatesOrExplains) {
  test::TempDir dir;
  // Each case writes an empty a.db next to Aliases.ini, so aliases with Path=a.db pass the
  // existence check only if the path is resolved against the config folder and not the working
  // directory.
  test::WriteFile(dir / "a.db", "");
  test::WriteFile(dir / "Aliases.ini", GetParam().ini);
  const AliasConfig config = AliasConfig::Load(dir / "Aliases.ini");
  if (GetParam().code == 0) {
    auto conn = CreateConnection(config, GetParam().alias, "user", "pw");
    ASSERT_NE(conn, nullptr);
    // Creation only builds the connection; opening is a separate step, so it must come back
    // unconnected.
    EXPECT_FALSE(conn->Connected());
    EXPECT_EQ(conn->UserName(), "user");
    return;
  }
  try {
    CreateConnection(config, GetParam().alias, "user", "pw");
    // This is reached only when creation did not throw, which fails an error case; exceptions
    // other than EDatabaseError escape and gtest reports them as errors.
    FAIL() << "created";
  } catch (const EDatabaseError& e) {
    EXPECT_EQ(e.FirstErrorCode(), GetParam().code) << e.what();
    EXPECT_FALSE(std::string(e.what()).empty());
  }
}

// Test names come from the name field, so each must be unique and a valid gtest identifier.
INSTANTIATE_TEST_SUITE_P(All, FactoryTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The path is absolute here, and the file is removed between creation and Open, so existence must
// be checked again at Open.
TEST(FactoryTest, SqliteFileDeletedAfterCreationFailsAtOpen) {
  test::TempDir dir;
  test::WriteFile(dir / "a.db", "");
  test::WriteFile(dir / "Aliases.ini", "[A]\nDriver=SQLITE\nPath=" + (dir / "a.db").string() + "\n");
  auto conn = CreateConnection(AliasConfig::Load(dir / "Aliases.ini"), "A", "u", "");
  std::filesystem::remove(dir / "a.db");
  try {
    conn->Open();
    FAIL() << "opened";
  } catch (const EDatabaseError& e) {
    EXPECT_EQ(e.FirstErrorCode(), kErrDatabaseMissing);
  }
  // SQLite would create a missing file when opened with a create flag, so this checks that Open
  // refuses instead.
  EXPECT_FALSE(std::filesystem::exists(dir / "a.db"));  // never created behind the caller's back
}

}  // namespace
}  // namespace telvo::server::db
