// The statements generated from the update log, per server and database dialect: the text,
// the count the request head announces and the value block entries, without a server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/dataset/cached_updates.h"
#include "client/dataset/param_block.h"

namespace telvo::client {
namespace {

using protocol::TFieldType;

// One expected statement per case: kind picks the statement ('U' update, 'D' delete, 'I' insert),
// key becomes the dialect's key columns, and names and values are the value block entries in
// order. The key is sometimes written in lower case ("b") and still selects column B.
struct SqlCase {
  const char* label;
  char kind;
  TServerType server;
  TDatabaseType database;
  std::vector<std::string> key;
  std::string text;
  int count;
  std::vector<std::string> names;
  std::vector<std::string> values;
};

// Columns A (string), B (integer) and the hidden ROWID (Oracle, SQLite) or M (memo).
std::vector<TCachedColumn> ColumnsOf(TDatabaseType database) {
  // These three dialects carry a memo column M as the third column; the others carry ROWID, which
  // the expected texts keep out of Set and Insert and use only as :RID in the Where clause.
  if (database == dtSybase || database == dtPostgreSQL || database == dtMySQL) {
    return {{"A", TFieldType::ftString}, {"B", TFieldType::ftInteger}, {"M", TFieldType::ftMemo}};
  }
  return {{"A", TFieldType::ftString}, {"B", TFieldType::ftInteger}, {"ROWID", TFieldType::ftString}};
}

// The row image holds the values before the change; the cursor row the new ones.
const std::vector<std::string> kOld = {"old", "1", "AAAB"};
// ROWID is the same in both images, so the expected :RID value does not depend on which image it
// is read from.
const std::vector<std::string> kNew = {"new", "2", "AAAB"};
// The memo images, used for the same three databases that ColumnsOf gives a column M.
const std::vector<std::string> kOldMemo = {"old", "1", "memo"};
const std::vector<std::string> kNewMemo = {"new", "2", "memo2"};

// Update takes its Set values from the new image and its Where values from the old one; delete and
// insert read only the old one. The suffix on a Where marker is the column's 1-based position: B
// is the second column, so it becomes :B_2 even when it is the only key. It needs the suffix
// because :B is already taken by the Set list. Without a key, PostgreSQL compares with IS NOT
// DISTINCT FROM and MySQL with <=>. Memo column M never enters a Where clause.
const SqlCase kCases[] = {
    {"OracleUpdateUnix", 'U', svUNIX, dtOracle, {},
     "Update T Set A = :A, B = :B   Where ROWID = :RID", 3, {":A", ":B", ":RID"}, {"new", "2", "AAAB"}},
    {"OracleDeleteUnix", 'D', svUNIX, dtOracle, {}, "Delete from T Where ROWID = :RID", 1,
     {":RID"}, {"AAAB"}},
    // The value goes under the name its marker has, also toward the NT server.
    {"OracleDeleteNT", 'D', svNTServer, dtOracle, {}, "Delete from T Where ROWID = :RID", 1,
     {"RID"}, {"AAAB"}},
    {"OracleInsertUnix", 'I', svUNIX, dtOracle, {}, "Insert Into T (A, B  ) Values (:A, :B  )", 2,
     {":A", ":B"}, {"old", "1"}},
    {"SybaseUpdateNT", 'U', svNTServer, dtSybase, {},
     "Update T Set A = :A, B = :B, M = :M Where A = :A_1 and B = :B_2", 5,
     {"A", "B", "M", "A_1", "B_2"}, {"new", "2", "memo2", "old", "1"}},
    {"SybaseUpdateUnix", 'U', svUNIX, dtSybase, {},
     "Update T Set A = :A, B = :B, M = :M Where A = :A_1 and B = :B_2", 5,
     {"@A", "@B", "@M", "@A_1", "@B_2"}, {"new", "2", "memo2", "old", "1"}},
    {"SybaseDelete", 'D', svNTServer, dtSybase, {}, "Delete from T Where A = :A and B = :B", 2,
     {"A", "B"}, {"old", "1"}},
    {"SybaseInsert", 'I', svNTServer, dtSybase, {}, "Insert Into T (A, B, M) Values (:A, :B, :M)",
     3, {"A", "B", "M"}, {"old", "1", "memo"}},
    {"SQLiteUpdate", 'U', svNTServer, dtSQLite, {},
     "Update T Set A = :A, B = :B   Where ROWID = :RID", 3, {"A", "B", "RID"}, {"new", "2", "AAAB"}},
    {"SQLiteDelete", 'D', svNTServer, dtSQLite, {}, "Delete from T Where ROWID = :RID", 1, {"RID"},
     {"AAAB"}},
    {"SQLiteInsert", 'I', svNTServer, dtSQLite, {}, "Insert Into T (A, B  ) Values (:A, :B  )", 2,
     {"A", "B"}, {"old", "1"}},
    {"PgUpdateByKey", 'U', svNTServer, dtPostgreSQL, {"b"},
     "Update T Set A = :A, B = :B, M = :M Where B = :B_2", 4, {"A", "B", "M", "B_2"},
     {"new", "2", "memo2", "1"}},
    {"PgDeleteByKey", 'D', svNTServer, dtPostgreSQL, {"B"}, "Delete from T Where B = :B", 1, {"B"},
     {"1"}},
    {"PgUpdateWithoutKey", 'U', svNTServer, dtPostgreSQL, {},
     "Update T Set A = :A, B = :B, M = :M Where A IS NOT DISTINCT FROM :A_1 and B IS NOT "
     "DISTINCT FROM :B_2",
     5, {"A", "B", "M", "A_1", "B_2"}, {"new", "2", "memo2", "old", "1"}},
    {"PgDeleteWithoutKey", 'D', svNTServer, dtPostgreSQL, {},
     "Delete from T Where A IS NOT DISTINCT FROM :A and B IS NOT DISTINCT FROM :B", 2, {"A", "B"},
     {"old", "1"}},
    {"PgInsert", 'I', svNTServer, dtPostgreSQL, {"B"}, "Insert Into T (A, B, M) Values (:A, :B, :M)",
     3, {"A", "B", "M"}, {"old", "1", "memo"}},
    {"MySqlUpdateByKey", 'U', svNTServer, dtMySQL, {"b"},
     "Update T Set A = :A, B = :B, M = :M Where B = :B_2", 4, {"A", "B", "M", "B_2"},
     {"new", "2", "memo2", "1"}},
    {"MySqlDeleteWithoutKey", 'D', svNTServer, dtMySQL, {},
     "Delete from T Where A <=> :A and B <=> :B", 2, {"A", "B"}, {"old", "1"}},
};

// No fixture state; each case builds its statement from scratch.
class CachedSqlTest : public ::testing::TestWithParam<SqlCase> {};

TEST_P(CachedSqlTest, TextCountAndValues) {
  const SqlCase& c = GetParam();
  // Fields the case does not set keep the dialect's defaults.
  TUpdateDialect dialect;
  dialect.server = c.server;
  dialect.database = c.database;
  dialect.key_columns = c.key;
  // The same test as in ColumnsOf, so the value images line up with the columns: three values for
  // three columns.
  const bool memo = c.database == dtSybase || c.database == dtPostgreSQL || c.database == dtMySQL;
  const TCachedStatement st = BuildCachedStatement(
      c.kind, "T", ColumnsOf(c.database), memo ? kNewMemo : kNew, memo ? kOldMemo : kOld, dialect);
  EXPECT_EQ(st.text, c.text);
  EXPECT_EQ(st.count, c.count);
  // ASSERT rather than EXPECT, so the loop below never indexes past c.names or c.values.
  ASSERT_EQ(st.values.size(), c.names.size());
  for (std::size_t i = 0; i < st.values.size(); ++i) {
    // Every entry is sent with direction 'I'.
    EXPECT_EQ(st.values[i].direction, 'I');
    EXPECT_EQ(st.values[i].name, c.names[i]) << i;
    EXPECT_EQ(st.values[i].value, c.values[i]) << i;
  }
}

// Each instance is named after its case label, e.g.
// Dialects/CachedSqlTest.TextCountAndValues/PgInsert.
INSTANTIATE_TEST_SUITE_P(Dialects, CachedSqlTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(CachedSqlValueTest, EmptyTextsTravelAsNullAndDatesInParameterForm) {
  const std::vector<TCachedColumn> columns = {{"S", TFieldType::ftString},
                                              {"D", TFieldType::ftDate},
                                              {"T", TFieldType::ftTime},
                                              {"DT", TFieldType::ftDateTime},
                                              {"B", TFieldType::ftInteger}};
  // dialect.server is left at its default, and the expected wire types below are those for
  // svNTServer.
  TUpdateDialect dialect;
  dialect.database = dtPostgreSQL;
  dialect.key_columns = {"B"};
  // An insert reads the old image, so the new image can be empty. The date takes the first 8 of
  // its 17 digits ("20240229"), the time takes digits 9 to 14 ("131415"), and the datetime passes
  // unchanged.
  const TCachedStatement st = BuildCachedStatement(
      'I', "T", columns, {}, {"", "20240229000000000", "00000000131415000", "20240229131415000", "7"},
      dialect);
  ASSERT_EQ(st.values.size(), 5u);
  EXPECT_EQ(st.values[0].value, "");
  // The empty string column S gets the same wire type as the real integer B checked at the end.
  EXPECT_EQ(st.values[0].type, ParamWireType(TFieldType::ftInteger, svNTServer));
  EXPECT_EQ(st.values[1].value, "20240229");
  EXPECT_EQ(st.values[2].value, "131415");
  EXPECT_EQ(st.values[3].value, "20240229131415000");
  EXPECT_EQ(st.values[4].type, ParamWireType(TFieldType::ftInteger, svNTServer));
}

}  // namespace
}  // namespace telvo::client
