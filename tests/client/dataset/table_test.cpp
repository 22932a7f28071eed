// TTelvoTable: the generated select of every database kind, and against the real server on
// a SQLite alias the server-side filter and order, key search, ReadOnly, and the
// catalogue's table and procedure names with the connection's caches.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "client/connection/telvo_nector.h"
#include "client/dataset/telvo_query.h"
#include "client/dataset/telvo_table.h"
#include "client/net/ui_hook.h"
#include "protocol/errors.h"
#include "tests/client/common/live_server.h"

namespace telvo::client {
namespace {

bool Contains(const TStringList& list, const std::string& name) {
  const auto& lines = list.Lines();
  return std::find(lines.begin(), lines.end(), name) != lines.end();
}

// Records the message boxes shown while it lives.
class MessageBoxCapture {
 public:
  // Installs a hook that appends each shown text and caption, and keeps the hook it replaced. The
  // destructor puts the old hook back, so the capture only covers boxes shown while the object
  // lives.
  MessageBoxCapture()
      : saved_(SetMessageBoxProc([this](std::string_view text, std::string_view caption,
                                        TMsgIcon) {
          texts_.emplace_back(text);
          captions_.emplace_back(caption);
        })) {}
  ~MessageBoxCapture() { SetMessageBoxProc(saved_); }
  const std::vector<std::string>& Texts() const { return texts_; }
  const std::vector<std::string>& Captions() const { return captions_; }

 private:
  TMessageBoxProc saved_;
  std::vector<std::string> texts_, captions_;
};

// ---- The generated select, no server ------------------------------------------------------

struct SelectCase {
  const char* label;
  TDatabaseType type;
  const char* table;
  const char* filter;
  bool filtered;
  const char* index;
  const char* text;
};

// The cases show the rules. Oracle adds "ROWID" after table.* and SQLite adds "ROWID AS ROWID",
// while Sybase and PostgreSQL select * alone. A where line appears only when Filtered is true and
// the filter is not empty. A trailing ";" in the index names adds no empty column to the order by.
constexpr SelectCase kSelectCases[] = {
    {"OracleOrder", dtOracle, "EMP", "", false, "DEPTNO;ENAME",
     "select EMP.*, ROWID from EMP\r\n order by DEPTNO,ENAME\r\n"},
    {"OracleFiltered", dtOracle, "EMP", "SAL > 1000", true, "",
     "select EMP.*, ROWID from EMP\r\nwhere SAL > 1000\r\n"},
    {"OracleFilterIgnoredUnfiltered", dtOracle, "EMP", "SAL > 1000", false, "",
     "select EMP.*, ROWID from EMP\r\n"},
    {"OracleFilteredEmptyFilter", dtOracle, "EMP", "", true, "",
     "select EMP.*, ROWID from EMP\r\n"},
    {"OracleTrailingSeparator", dtOracle, "EMP", "", false, "DEPTNO;",
     "select EMP.*, ROWID from EMP\r\n order by DEPTNO\r\n"},
    {"SybaseAll", dtSybase, "titles", "price > 10", true, "title_id",
     "select * from titles\r\nwhere price > 10\r\n order by title_id\r\n"},
    {"SQLiteRowId", dtSQLite, "t", "id > 2", true, "name;id",
     "select t.*, ROWID AS ROWID from t\r\nwhere id > 2\r\n order by name,id\r\n"},
    {"PostgreSQLPlain", dtPostgreSQL, "public.items", "", false, "a;b",
     "select * from public.items\r\n order by a,b\r\n"},
};

class GeneratedSelectTest : public ::testing::TestWithParam<SelectCase> {};

// Only the database type is set, with no address, and GeneratedSQL is read without Open, so this
// test never touches a server.
TEST_P(GeneratedSelectTest, BuildsTheLines) {
  const SelectCase& c = GetParam();
  TTelvoNECTOR db;
  db.SetDatabaseType(c.type);
  TTelvoTable table;
  table.SetDatabase(&db);
  table.SetTableName(c.table);
  table.SetFilter(c.filter);
  table.SetFiltered(c.filtered);
  table.SetIndexFieldNames(c.index);
  EXPECT_EQ(table.GeneratedSQL().Text(), c.text);
}

INSTANTIATE_TEST_SUITE_P(Dialects, GeneratedSelectTest, ::testing::ValuesIn(kSelectCases),
                         [](const auto& info) { return std::string(info.param.label); });

// SetIndex with a name replaces the field-name list, so afterwards IndexFieldNames reads empty.
TEST(TableProperties, IndexFieldNamesReadEmptyUntilSet) {
  TTelvoTable table;
  EXPECT_EQ(table.GetIndexFieldNames(), "");
  table.SetIndexFieldNames("A;B");
  EXPECT_EQ(table.IndexFieldNames(), "A;B");
  table.SetIndex("C", false);
  EXPECT_EQ(table.IndexFieldNames(), "");
}

// Open does nothing, without raising, when either the table name or the Database is missing.
TEST(TableProperties, NothingOpensWithoutNameOrDatabase) {
  TTelvoNECTOR db;
  TTelvoTable table;
  table.SetDatabase(&db);
  table.Open();  // no table name: nothing is sent
  EXPECT_FALSE(table.Active());
  TTelvoTable detached;
  detached.SetTableName("t");
  detached.Open();  // no Database
  EXPECT_FALSE(detached.Active());
  TStringList names;
  names.Add("stale");
  // The list is emptied even though nothing can be fetched, so a stale entry never survives a call
  // made without a Database.
  detached.GetTableNames("T", names);
  EXPECT_EQ(names.Count(), 0);
}

// ---- Against the SQLite demo --------------------------------------------------------------

class TableTest : public ::testing::Test {
 protected:
  // Runs once for the suite on its own connection. It creates kt and the view kv on the shared
  // demo server, with each statement run by a fresh query through ExecSQL.
  static void SetUpTestSuite() {
    TTelvoNECTOR db;
    test::PointAt(db, test::SharedDemoPort());
    db.SetDatabaseType(dtSQLite);
    for (const char* sql :
         {"drop table if exists kt", "create table kt(a INTEGER, b VARCHAR(10), id INTEGER)",
          // Stored out of key order, so that the order by is what sorts them.
          "insert into kt values (3, 'c', 5), (1, 'z', 2), (2, 'a', 3), (1, 'x', 1), (3, 'b', 4)",
          "drop view if exists kv", "create view kv as select a, b from kt"}) {
      TTelvoQuery q;
      q.SetDatabase(&db);
      q.SQL().Add(sql);
      q.ExecSQL();
    }
  }
  void SetUp() override {
    test::PointAt(db_, test::SharedDemoPort());
    db_.SetDatabaseType(dtSQLite);
    table_.SetDatabase(&db_);
  }

  // Like Ids in the other suites: it reads the named integer column from First to Eof and leaves
  // the cursor at Eof.
  std::vector<int> Column(const char* name) {
    std::vector<int> out;
    for (table_.First(); !table_.Eof(); table_.Next()) out.push_back(table_.FieldByName(name).AsInteger());
    return out;
  }

  TTelvoNECTOR db_;
  TTelvoTable table_;
};

// The table edits its rows: an edit and an insert with a blob written through a stream go
// to the server at once; cached edits and a delete go with CommitUpdates.
TEST_F(TableTest, EditsInsertsBlobsAndCachedUpdatesReachTheServer) {
  // The table gets its own fresh contents here, so the edits below cannot leak into the tables
  // other tests read.
  for (const char* sql : {"drop table if exists et",
                          "create table et(id INTEGER, name VARCHAR(10), data BLOB)",
                          "insert into et values (1, 'one', null), (2, 'two', null)"}) {
    TTelvoQuery q;
    q.SetDatabase(&db_);
    q.SQL().Add(sql);
    q.ExecSQL();
  }
  // Six bytes that include a NUL, 0xff and ";". The hex check at the end, 610062FF3B63, shows that
  // they arrive unchanged.
  const std::string blob("a\0b\xff;c", 6);
  table_.SetTableName("et");
  table_.SetIndexFieldNames("id");
  table_.Open();
  // The column was created as "id" but is looked up here as "ID", and later "NAME" and "DATA", so
  // field lookup by name does not depend on case here.
  ASSERT_TRUE(table_.Locate("ID", {int64_t{2}}, 0));
  table_.Edit();
  table_.FieldByName("NAME").SetAsString("deux");
  table_.Post();
  table_.Append();
  table_.FieldByName("ID").SetAsInteger(3);
  table_.FieldByName("NAME").SetAsString("three");
  {
    // The stream lives in its own block, so it is released before Post is called.
    auto stream = table_.CreateBlobStream(table_.FieldByName("DATA"), TBlobStreamMode::bmWrite);
    stream->Write(blob.data(), static_cast<int>(blob.size()));
  }
  table_.Post();
  // The new row is edited again before any reopen: it must be found by its new identity.
  table_.Edit();
  table_.FieldByName("NAME").SetAsString("three!");
  table_.Post();
  table_.Close();

  // Cached updates are switched on between Close and Open. From here the delete and the edit wait
  // for CommitUpdates, unlike the edits above.
  table_.SetCachedUpdates(true);
  table_.Open();
  ASSERT_EQ(table_.RecordCount(), 3);
  table_.First();
  // Ordered by id, the first row is id 1. It is deleted, leaving ids 2 and 3 after the commit.
  table_.Delete();  // id 1
  ASSERT_TRUE(table_.Locate("ID", {int64_t{3}}, 0));
  table_.Edit();
  table_.FieldByName("NAME").SetAsString("trois");
  table_.Post();
  table_.CommitUpdates();
  table_.Close();

  // A separate query reads the table back, so the check goes to the server rather than to the
  // table's own buffer.
  TTelvoQuery check;
  check.SetDatabase(&db_);
  check.SQL().Add("select id, name, hex(data) from et order by id");
  check.Open();
  ASSERT_EQ(check.RecordCount(), 2);
  check.First();
  EXPECT_EQ(check.FieldByName("name").AsString(), "deux");
  check.Next();
  EXPECT_EQ(check.FieldByName("name").AsString(), "trois");
  EXPECT_EQ(check.FieldByName("hex(data)").AsString(), "610062FF3B63");
}

// Table t on the demo server has five rows and three columns. The SQLite select adds ROWID, yet
// the field count stays at three.
TEST_F(TableTest, OpensWithoutTheRowIdAsAField) {
  table_.SetTableName("t");
  table_.Open();
  ASSERT_TRUE(table_.Active());
  EXPECT_EQ(table_.RecordCount(), 5);
  EXPECT_EQ(table_.FieldCount(), 3);
  EXPECT_EQ(table_.FindField("ROWID"), nullptr);
  EXPECT_EQ(table_.FieldByName("name").AsString(), "name1");
}

// Changing Filtered or Filter on an active table reopens it with a new where line. The rows come
// from the server each time, never from filtering the rows already loaded.
TEST_F(TableTest, FilterRunsOnTheServerAndFilteredReopens) {
  table_.SetTableName("t");
  table_.SetFilter("id > 2");
  table_.SetFiltered(true);
  table_.Open();
  EXPECT_EQ(Column("id"), (std::vector<int>{3, 4, 5}));
  table_.SetFiltered(false);
  ASSERT_TRUE(table_.Active());
  EXPECT_EQ(table_.RecordCount(), 5);
  table_.SetFiltered(true);
  table_.SetFilter("id <= 2");
  ASSERT_TRUE(table_.Active());
  EXPECT_EQ(Column("id"), (std::vector<int>{1, 2}));
}

// kt is stored out of order. Ordered by (a,b) it reads ids 1 to 5. Ordered by b alone it reads
// a=3, b=4, c=5, x=1, z=2, which gives 3, 4, 5, 1, 2.
TEST_F(TableTest, IndexFieldNamesReopensInTheNewOrder) {
  table_.SetTableName("kt");
  table_.SetIndexFieldNames("a;b");
  table_.Open();
  EXPECT_EQ(Column("id"), (std::vector<int>{1, 2, 3, 4, 5}));
  table_.SetIndexFieldNames("b");
  ASSERT_TRUE(table_.Active());
  EXPECT_EQ(Column("id"), (std::vector<int>{3, 4, 5, 1, 2}));
}

// One key search on kt. When `b` is null only field a is set, so with index "a;b" the second key
// field stays empty.
struct KeyCase {
  const char* label;
  const char* index;
  int a;
  const char* b;  // nullptr: a one-field key on a
  bool nearest;
  bool found;
  int id;  // the row's id afterwards
};

// kt in (a, b) order: (1,x)=1 (1,z)=2 (2,a)=3 (3,b)=4 (3,c)=5. Searches start on row id 4.
constexpr KeyCase kKeyCases[] = {
    {"ExactTwoFields", "a;b", 2, "a", false, true, 3},
    {"ExactSecondOfEqualFirst", "a;b", 1, "z", false, true, 2},
    {"ExactOneField", "a", 2, nullptr, false, true, 3},
    {"ExactFirstMatchesAlone", "a;b", 1, "a", false, false, 4},
    {"ExactSecondMatchesAlone", "a;b", 2, "b", false, false, 4},
    {"ExactAbsent", "a", 7, nullptr, false, false, 4},
    {"NearestBetween", "a;b", 1, "y", true, true, 2},
    {"NearestPastEqualFirst", "a;b", 1, "zz", true, true, 3},
    {"NearestBeforeAll", "a;b", 0, "", true, true, 1},
    {"NearestBeyondAll", "a;b", 9, "a", true, true, 5},
    {"NearestOneField", "a", 2, nullptr, true, true, 3},
};

class TableKeyTest : public TableTest, public ::testing::WithParamInterface<KeyCase> {};

// The cursor is first put on id 4, so a failed search can be seen to leave it there.
TEST_P(TableKeyTest, FindsTheKey) {
  const KeyCase& c = GetParam();
  table_.SetTableName("kt");
  table_.SetIndexFieldNames(c.index);
  table_.Open();
  // Traced cases: (1,"a") matches on a but not on b, so it fails and stays on 4. (1,"zz") sorts
  // past (1,z), so the nearest row is (2,a)=3. (0,"") sorts before everything, giving id 1.
  // (9,"a") sorts past everything, giving id 5.
  ASSERT_TRUE(table_.Locate("id", {TVariant(int64_t{4})}, 0));
  table_.SetKey();
  EXPECT_TRUE(table_.KeyEditing());
  table_.FieldByName("a").SetAsInteger(c.a);
  if (c.b) table_.FieldByName("b").SetAsString(c.b);
  // While the key is edited, reads see the key.
  EXPECT_EQ(table_.FieldByName("a").AsInteger(), c.a);
  EXPECT_EQ(c.nearest ? table_.GotoNearest() : table_.GotoKey(), c.found);
  EXPECT_FALSE(table_.KeyEditing());
  EXPECT_EQ(table_.FieldByName("id").AsInteger(), c.id);
}

INSTANTIATE_TEST_SUITE_P(Keys, TableKeyTest, ::testing::ValuesIn(kKeyCases),
                         [](const auto& info) { return std::string(info.param.label); });

// EditKey brings back the key of the last search, while SetKey clears it. SetIndexField copies a
// value from another dataset's field into the key: it gives b = "z", so the key (1,z) finds id 2.
TEST_F(TableTest, EditKeyKeepsTheKeyAndIndexFieldsCopyValues) {
  table_.SetTableName("kt");
  table_.SetIndexFieldNames("a;b");
  table_.Open();
  table_.SetKey();
  table_.FieldByName("a").SetAsInteger(3);
  table_.FieldByName("b").SetAsString("c");
  ASSERT_TRUE(table_.GotoKey());
  EXPECT_EQ(table_.FieldByName("id").AsInteger(), 5);
  table_.EditKey();  // the key of the last search is still there
  EXPECT_EQ(table_.FieldByName("b").AsString(), "c");
  table_.FieldByName("b").SetAsString("b");
  ASSERT_TRUE(table_.GotoKey());
  EXPECT_EQ(table_.FieldByName("id").AsInteger(), 4);
  table_.SetKey();  // cleared
  EXPECT_TRUE(table_.FieldByName("a").IsNull());
  ASSERT_EQ(table_.GetIndexFieldCount(), 2);
  EXPECT_EQ(table_.GetIndexField(1).FieldName(), "b");
  table_.FieldByName("a").SetAsInteger(1);
  TTelvoQuery other;
  other.SetDatabase(&db_);
  other.SQL().Add("select 'z' as b");
  other.Open();
  table_.SetIndexField(1, other.FieldByName("b"));
  ASSERT_TRUE(table_.GotoKey());
  EXPECT_EQ(table_.FieldByName("id").AsInteger(), 2);
}

// SetName supplies the "Table1:" prefix of the message. Raising the exception also ends key
// editing, so no search state is left behind.
TEST_F(TableTest, IndexFieldOutOfRangeRaisesAndEndsKeyEditing) {
  table_.SetName("Table1");
  table_.SetTableName("kt");
  table_.SetIndexFieldNames("a");
  table_.Open();
  table_.SetKey();
  try {
    table_.GetIndexField(1);
    FAIL() << "no exception";
  } catch (const EXDataSetException& e) {
    EXPECT_STREQ(e.what(), "Table1: Field index out of range.");
  }
  EXPECT_FALSE(table_.KeyEditing());
}

// The unknown field is reported by message box, with its name upper-cased and the leading space
// dropped, rather than by an exception. With true the call leaves no key editing and no index
// fields. With false the key being edited and its single field stay as they were. Each call shows
// one box.
TEST_F(TableTest, UnknownKeyFieldIsShownAndLeavesTheSearchState) {
  table_.SetTableName("kt");
  table_.SetIndexFieldNames("a");
  table_.Open();
  MessageBoxCapture boxes;
  table_.SetKeyBuffer("a; nope", true);
  EXPECT_FALSE(table_.KeyEditing());
  EXPECT_EQ(table_.GetIndexFieldCount(), 0);
  table_.SetKey();
  ASSERT_TRUE(table_.KeyEditing());
  table_.FieldByName("a").SetAsInteger(2);
  table_.SetKeyBuffer("b;nope", false);  // the key and its fields stay as they were
  EXPECT_TRUE(table_.KeyEditing());
  ASSERT_EQ(table_.GetIndexFieldCount(), 1);
  EXPECT_EQ(table_.FieldByName("a").AsInteger(), 2);
  ASSERT_EQ(boxes.Texts().size(), 2u);
  EXPECT_EQ(boxes.Texts()[0], "NOPE is not exist");
  EXPECT_EQ(boxes.Captions()[0], "Error");
}

// ReadOnly can change only while the table is closed. While it is open, the setter raises and the
// flag keeps its value. Every editing call raises and leaves the state at dsBrowse.
TEST_F(TableTest, ReadOnlyOnlyWhileInactiveAndRefusesEditing) {
  table_.SetTableName("t");
  table_.SetReadOnly(true);
  EXPECT_TRUE(table_.ReadOnly());
  table_.Open();
  EXPECT_FALSE(table_.CanModify());
  EXPECT_THROW(table_.SetReadOnly(false), EDatabaseError);
  EXPECT_TRUE(table_.ReadOnly());
  EXPECT_THROW(table_.Edit(), EDatabaseError);
  EXPECT_THROW(table_.Insert(), EDatabaseError);
  EXPECT_THROW(table_.Append(), EDatabaseError);
  EXPECT_THROW(table_.Delete(), EDatabaseError);
  EXPECT_EQ(table_.State(), TDataSetState::dsBrowse);
  EXPECT_EQ(table_.RecordCount(), 5);
  table_.Close();
  table_.SetReadOnly(false);
  EXPECT_FALSE(table_.ReadOnly());
}

// The first call queries the catalogue, lists views as well as tables, and fills the table cache
// with exactly the returned list. The second call is answered from the cache.
TEST_F(TableTest, TableNamesFromTheCatalogueThenFromTheCache) {
  TStringList names;
  table_.GetTableNames("T", names);
  EXPECT_TRUE(Contains(names, "t"));
  EXPECT_TRUE(Contains(names, "kt"));
  EXPECT_TRUE(Contains(names, "kv"));  // views too
  EXPECT_EQ(db_.TableNameCache(), names.Lines());
  // A name only the cache knows shows that the second call sends nothing.
  db_.TableNameCache().emplace_back("only_cached");
  TStringList again;
  table_.GetTableNames("T", again);
  EXPECT_TRUE(Contains(again, "only_cached"));
  // A connection setting, even an equal one, empties the caches.
  db_.SetDBPassword(db_.DBPassword());
  EXPECT_TRUE(db_.TableNameCache().empty());
  TStringList fresh;
  table_.GetTableNames("T", fresh);
  EXPECT_FALSE(Contains(fresh, "only_cached"));
  EXPECT_TRUE(Contains(fresh, "t"));
}

// Listing the names uses the open connection without closing the table or disturbing its rows.
TEST_F(TableTest, TableNamesWhileTheTableIsOpen) {
  table_.SetTableName("t");
  table_.Open();
  TStringList names;
  table_.GetTableNames("T", names);
  EXPECT_TRUE(Contains(names, "t"));
  EXPECT_EQ(table_.RecordCount(), 5);
}

// No procedure names come back for SQLite. The stale entry is cleared and the procedure cache
// stays empty.
TEST_F(TableTest, SQLiteHasNoProcedures) {
  TStringList names;
  names.Add("stale");
  table_.GetTableNames("P", names);
  EXPECT_EQ(names.Count(), 0);
  EXPECT_TRUE(db_.ProcNameCache().empty());
}

// Nothing listens on port 1, so Connect fails within the two-second time-out and clears
// CatalogLookup. After that GetTableNames returns an empty list without raising.
TEST(TableCatalogue, ClearedLookupFlagGivesAnEmptyList) {
  TTelvoNECTOR db;
  db.SetDatabaseType(dtSQLite);
  test::PointAt(db, 1);  // nothing listens there: the connect fails and clears the flag
  db.SetTimeOut(2000);
  EXPECT_THROW((void)db.Connect(), Exception);
  ASSERT_FALSE(db.CatalogLookup());
  TTelvoTable table;
  table.SetDatabase(&db);
  TStringList names;
  table.GetTableNames("T", names);
  EXPECT_EQ(names.Count(), 0);
}

}  // namespace
}  // namespace telvo::client
