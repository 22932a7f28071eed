// Editing against the real server program: posts and deletes sent at once and cached,
// commit and cancel, the log's edge cases (two edits, update then delete, renumbering), a
// change by a second connection that makes the commit fail and roll back, 64-bit and small
// integers, on SQLite (rows found by ROWID) and PostgreSQL (by primary key, or by every
// column without one).
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client/connection/telvo_nector.h"
#include "client/dataset/telvo_query.h"
#include "client/net/ui_hook.h"
#include "tests/client/common/live_server.h"
#include "tests/support/mariadb_server.h"

namespace telvo::client {
namespace {

// The smallest dataset that edits: it names its table and reads it ordered by k, with the
// hidden ROWID where the database finds rows by it.
class EditTable : public TTelvo {
 public:
  // The dataset never opens itself; callers set options such as CachedUpdates first and then call
  // OpenTable.
  explicit EditTable(std::string table) : table_(std::move(table)) {}
  ~EditTable() override { Close(); }
  std::string UpdateTableName() const override { return table_; }
  void OpenTable() {
    // Only SQLite reads the hidden ROWID. PostgreSQL and MySQL rows are found by primary key, or
    // by every column when there is none.
    const bool rowid = Database()->DatabaseType() == dtSQLite;
    SQLList().Clear();
    SQLList().Add("select *" + std::string(rowid ? ", ROWID" : "") + " from " + table_ +
                  " order by k");
    SetSQLKind(skOpen);
    SetReduzQueryMode(TReduzQueryMode::All);
    SetHiddenRowId(rowid);
    // All properties are set before SetActive(true), which opens the dataset with them.
    SetActive(true);
  }

 private:
  std::string table_;
};

class EditFixture {
 protected:
  // Uses a fresh query per statement and ExecSQL, for statements that return no rows.
  void Exec(TTelvoNECTOR& db, const std::string& sql) {
    TTelvoQuery q;
    q.SetDatabase(&db);
    q.SQL().Add(sql);
    q.ExecSQL();
  }
  // Every row of the table as "k|s|n|big", ordered by k.
  std::vector<std::string> ServerRows(TTelvoNECTOR& db, const std::string& table) {
    TTelvoQuery q;
    q.SetDatabase(&db);
    q.SQL().Add("select k, s, n, big from " + table + " order by k");
    q.Open();
    std::vector<std::string> rows;
    for (; !q.Eof(); q.Next()) rows.push_back(RowText(q));
    return rows;
  }
  static std::string RowText(TDataSet& ds) {
    return ds.FieldByName("k").AsString() + "|" + ds.FieldByName("s").AsString() + "|" +
           ds.FieldByName("n").AsString() + "|" + ds.FieldByName("big").AsString();
  }
  // Moves the cursor to First, so the caller's position is lost.
  static std::vector<std::string> CursorRows(TDataSet& ds) {
    std::vector<std::string> rows;
    ds.First();
    for (; !ds.Eof(); ds.Next()) rows.push_back(RowText(ds));
    return rows;
  }
  // Walks the rows in order. FAIL() returns only from this helper, so the calling test goes on
  // with the cursor at Eof.
  static void Seek(TDataSet& ds, int k) {
    for (ds.First(); !ds.Eof(); ds.Next()) {
      if (ds.FieldByName("k").AsInteger() == k) return;
    }
    FAIL() << "no row " << k;
  }
  // n always equals k and big is 2^40, which is why expected rows read like
  // "50|five|50|1099511627776".
  static void SetRow(TDataSet& ds, int k, const std::string& s) {
    ds.FieldByName("k").SetAsInteger(k);
    ds.FieldByName("s").SetAsString(s);
    ds.FieldByName("n").SetAsInteger(k);
    ds.FieldByName("big").SetAsLargeInt(int64_t{1} << 40);
  }
};

// Runs against SQLite (true) or PostgreSQL (false).
class CachedUpdatesTest : public ::testing::TestWithParam<bool>, public EditFixture {
 protected:
  // A function-local static: one PostgreSQL server is started on first use and shared by every
  // later PostgreSQL test.
  static std::unique_ptr<test::PgTelvoServer>& Pg() {
    static std::unique_ptr<test::PgTelvoServer> pg;
    return pg;
  }
  void Point(TTelvoNECTOR& db) {
    if (GetParam()) {
      test::PointAt(db, test::SharedDemoPort());
      db.SetDatabaseType(dtSQLite);
    } else {
      if (!Pg()) Pg() = std::make_unique<test::PgTelvoServer>(2);
      test::PointAtPg(db, Pg()->Port());
      db.SetDatabaseType(dtPostgreSQL);
    }
  }
  void SetUp() override {
    Point(db_);
    Exec(db_, "drop table if exists e");
    // The table is rebuilt for each test so every test starts from kInitial. Only PostgreSQL gets
    // a primary key; SQLite finds rows by ROWID.
    Exec(db_, std::string("create table e(k integer") + (GetParam() ? "" : " primary key") +
                  ", s varchar(20), n smallint, big bigint)");
    // For k = 1..4 this inserts (k*10, 'rk', k, k*1000), e.g. k = 2 gives "20|r2|2|2000".
    for (int k = 1; k <= 4; ++k) {
      Exec(db_, "insert into e values(" + std::to_string(k * 10) + ", 'r" + std::to_string(k) +
                    "', " + std::to_string(k) + ", " + std::to_string(k * 1000) + ")");
    }
    // The table is created but not opened, so a test can switch on cached updates or add fields
    // before OpenTable.
    table_ = std::make_unique<EditTable>("e");
    table_->SetDatabase(&db_);
  }
  // Destroying the table runs Close while db_ still exists.
  void TearDown() override { table_.reset(); }

  TTelvoNECTOR db_;
  std::unique_ptr<EditTable> table_;
};

const std::vector<std::string> kInitial = {"10|r1|1|1000", "20|r2|2|2000", "30|r3|3|3000",
                                           "40|r4|4|4000"};

// Four rows, plus one appended, minus one deleted, keeps RecordCount at 4.
TEST_P(CachedUpdatesTest, EachChangeIsSentAtOnceWithoutCachedUpdates) {
  table_->OpenTable();
  Seek(*table_, 20);
  table_->Edit();
  table_->FieldByName("s").SetAsString("two");
  table_->Post();
  EXPECT_TRUE(table_->UpdateLog().Empty());
  table_->Append();
  SetRow(*table_, 50, "five");
  table_->Post();
  Seek(*table_, 30);
  table_->Delete();
  EXPECT_TRUE(table_->UpdateLog().Empty());
  const std::vector<std::string> want = {"10|r1|1|1000", "20|two|2|2000", "40|r4|4|4000",
                                         "50|five|50|1099511627776"};
  EXPECT_EQ(ServerRows(db_, "e"), want);
  EXPECT_EQ(CursorRows(*table_), want);
  EXPECT_EQ(table_->RecordCount(), 4);
}

// Must be set before OpenTable, like the other tests that cache.
TEST_P(CachedUpdatesTest, CommitSendsTheLogInOneGo) {
  table_->SetCachedUpdates(true);
  table_->OpenTable();
  Seek(*table_, 20);
  table_->Edit();
  table_->FieldByName("s").SetAsString("first");
  table_->Post();
  table_->Edit();
  table_->FieldByName("s").SetAsString("second");
  table_->FieldByName("n").SetAsInteger(-7);
  // 2^53+1, which a double cannot hold exactly, so the value has to travel as a 64-bit integer.
  table_->FieldByName("big").SetAsLargeInt(INT64_C(9007199254740993));
  table_->Post();
  // Two edits of one row: one entry, holding the values before the first.
  EXPECT_EQ(table_->UpdateLog().LogText(), std::vector<std::string>{"U1"});
  // Entry 0, column 1 (s): the value before the first edit, not "first".
  EXPECT_EQ(table_->UpdateLog().ImageValue(0, 1), "r2");
  // A row inserted before it renumbers it.
  table_->First();
  table_->Insert();
  SetRow(*table_, 5, "zero");
  table_->Post();
  // Entries name row positions: k=20 was at index 1, and the row inserted at the front moves it to
  // 2.
  EXPECT_EQ(table_->UpdateLog().LogText(), (std::vector<std::string>{"U2", "I0"}));
  Seek(*table_, 40);
  table_->Delete();
  // The rows are now 5, 10, 20, 30, 40, so k=40 sits at index 4.
  EXPECT_EQ(table_->UpdateLog().LogText(), (std::vector<std::string>{"U2", "I0", "D4"}));
  EXPECT_EQ(ServerRows(db_, "e"), kInitial);  // nothing sent yet
  table_->CommitUpdates();
  EXPECT_TRUE(table_->UpdateLog().Empty());
  const std::vector<std::string> want = {"5|zero|5|1099511627776", "10|r1|1|1000",
                                         "20|second|-7|9007199254740993", "30|r3|3|3000"};
  EXPECT_EQ(ServerRows(db_, "e"), want);
  EXPECT_EQ(CursorRows(*table_), want);
  // The commit's transaction is closed once it finishes.
  EXPECT_FALSE(db_.InTransaction());
}

TEST_P(CachedUpdatesTest, UpdateThenDeleteLogsOneDeleteWithTheOldValues) {
  table_->SetCachedUpdates(true);
  table_->OpenTable();
  Seek(*table_, 30);
  table_->Edit();
  table_->FieldByName("s").SetAsString("changed");
  table_->Post();
  table_->Delete();
  // Row k=30 sits at index 2. The delete replaces the update, and the image keeps "r3", not
  // "changed".
  EXPECT_EQ(table_->UpdateLog().LogText(), std::vector<std::string>{"D2"});
  EXPECT_EQ(table_->UpdateLog().ImageValue(0, 1), "r3");
  table_->CommitUpdates();
  EXPECT_EQ(ServerRows(db_, "e"),
            (std::vector<std::string>{"10|r1|1|1000", "20|r2|2|2000", "40|r4|4|4000"}));
}

TEST_P(CachedUpdatesTest, CancelRestoresRowsAndCount) {
  table_->SetCachedUpdates(true);
  table_->OpenTable();
  table_->Append();
  SetRow(*table_, 60, "six");
  table_->Post();
  Seek(*table_, 10);
  table_->Edit();
  table_->FieldByName("s").SetAsString("one");
  table_->Post();
  Seek(*table_, 20);
  table_->Delete();
  table_->First();
  table_->Insert();
  SetRow(*table_, 1, "new");
  table_->Post();
  Seek(*table_, 30);
  table_->Delete();
  // The count is 4 + 1 - 1 + 1 - 1 = 4, and CancelUpdates leaves it at 4 with the original rows.
  EXPECT_EQ(table_->RecordCount(), 4);
  table_->CancelUpdates();
  EXPECT_TRUE(table_->UpdateLog().Empty());
  EXPECT_EQ(table_->RecordCount(), 4);
  EXPECT_EQ(CursorRows(*table_), kInitial);
  EXPECT_EQ(ServerRows(db_, "e"), kInitial);
}

TEST_P(CachedUpdatesTest, InsertedThenDeletedRowNeverReachesTheServer) {
  table_->SetCachedUpdates(true);
  table_->OpenTable();
  table_->Append();
  SetRow(*table_, 70, "gone");
  table_->Post();
  table_->Delete();
  // The append and the delete cancel out, leaving no entry, so the commit sends nothing.
  EXPECT_TRUE(table_->UpdateLog().Empty());
  table_->CommitUpdates();
  EXPECT_EQ(ServerRows(db_, "e"), kInitial);
}

TEST_P(CachedUpdatesTest, ChangeByAnotherConnectionFailsTheCommitAndRollsBack) {
  table_->SetCachedUpdates(true);
  table_->OpenTable();
  Seek(*table_, 10);
  table_->Edit();
  table_->FieldByName("s").SetAsString("mine");
  table_->Post();
  Seek(*table_, 30);
  table_->Edit();
  table_->FieldByName("s").SetAsString("mine too");
  table_->Post();
  TTelvoNECTOR other;
  Point(other);
  // The second connection deletes k=30 after both edits were logged, so the commit's update of
  // that row finds nothing.
  Exec(other, "delete from e where k = 30");
  try {
    table_->CommitUpdates();
    FAIL() << "the commit went through";
  } catch (const EXDataSetException& e) {
    EXPECT_STREQ(e.what(), "Record was changed or deleted by another user");
  }
  EXPECT_FALSE(db_.InTransaction());
  EXPECT_TRUE(table_->UpdateLog().Empty());
  // After the failure the cursor shows the original rows, row 30 included, though the server no
  // longer has it.
  EXPECT_EQ(CursorRows(*table_), kInitial);
  // The first update, accepted before the failure, was rolled back with the rest.
  EXPECT_EQ(ServerRows(db_, "e"),
            (std::vector<std::string>{"10|r1|1|1000", "20|r2|2|2000", "40|r4|4|4000"}));
}

TEST_P(CachedUpdatesTest, ImmediateUpdateOfAVanishedRowFails) {
  table_->OpenTable();
  Seek(*table_, 20);
  TTelvoNECTOR other;
  Point(other);
  Exec(other, "delete from e where k = 20");
  table_->Edit();
  table_->FieldByName("s").SetAsString("lost?");
  // Without cached updates, Post reaches the server at once and throws there. The dataset returns
  // to browse state with its rows unchanged.
  EXPECT_THROW(table_->Post(), EXDataSetException);
  EXPECT_EQ(table_->State(), TDataSetState::dsBrowse);
  EXPECT_EQ(CursorRows(*table_), kInitial);
}

// Fields the application declares as word (unsigned 16-bit) edit like the others.
TEST_P(CachedUpdatesTest, WordFieldsEdit) {
  // Fields declared before opening set the types; big becomes ftWord and n ftSmallint. 65535 and
  // -32768 are the ends of their 16-bit ranges.
  table_->AddField("k", TFieldType::ftInteger, 0, TFieldKind::fkData);
  table_->AddField("s", TFieldType::ftString, 20, TFieldKind::fkData);
  table_->AddField("n", TFieldType::ftSmallint, 0, TFieldKind::fkData);
  table_->AddField("big", TFieldType::ftWord, 0, TFieldKind::fkData);
  table_->OpenTable();
  Seek(*table_, 40);
  table_->Edit();
  table_->FieldByName("big").SetAsInteger(65535);
  table_->FieldByName("n").SetAsInteger(-32768);
  table_->Post();
  EXPECT_EQ(table_->FieldByName("big").AsInteger(), 65535);
  EXPECT_EQ(ServerRows(db_, "e").back(), "40|r4|-32768|65535");
}

// True names the instance SQLite and false PostgreSQL.
INSTANTIATE_TEST_SUITE_P(Databases, CachedUpdatesTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "SQLite" : "PostgreSQL"; });

// PostgreSQL without a primary key: rows are found by all their columns, NULLs included.
class PgWithoutKeyTest : public ::testing::Test, public EditFixture {};

TEST_F(PgWithoutKeyTest, RowsAreFoundByEveryColumn) {
  test::PgTelvoServer server;
  TTelvoNECTOR db;
  test::PointAtPg(db, server.Port());
  db.SetDatabaseType(dtPostgreSQL);
  Exec(db, "drop table if exists nk");
  Exec(db, "create table nk(k integer, s varchar(20), n smallint, big bigint)");
  // Row 1 has a NULL s, so finding it by every column has to match NULL against NULL. It reads
  // back as the empty field in "1||11|1".
  Exec(db, "insert into nk values(1, null, 1, 1), (2, 'b', 2, 2)");
  EditTable t("nk");
  t.SetDatabase(&db);
  t.SetCachedUpdates(true);
  t.OpenTable();
  Seek(t, 1);
  t.Edit();
  t.FieldByName("n").SetAsInteger(11);
  t.Post();
  Seek(t, 2);
  t.Delete();
  t.CommitUpdates();
  EXPECT_EQ(ServerRows(db, "nk"), std::vector<std::string>{"1||11|1"});
  // After the commit the cache holds an entry for nk with no key columns.
  EXPECT_EQ(db.PrimaryKeyCache().at("nk"), std::vector<std::string>{});
  db.SetDatabaseType(dtPostgreSQL);  // any property assignment empties the caches
  EXPECT_TRUE(db.PrimaryKeyCache().empty());
}

// MariaDB through the server's ODBC driver: rows are found by their primary key, which the
// client reads from information_schema.
class MariaDbEditTest : public ::testing::Test, public EditFixture {};

TEST_F(MariaDbEditTest, CachedUpdatesGoByPrimaryKey) {
  if (!test::MariaDbServer::Available()) GTEST_SKIP() << "mariadb-server is not installed";
  test::MariaDbServer& my = test::MariaDbServer::Shared();
  test::TempDir dir("telvo-client-mariadb");
  // The server process reads these two files from dir; the alias MY routes through its ODBC driver
  // to the MariaDB instance.
  test::WriteFile(dir / "Property.ini", "Active=True, Database=MY, UserID=" + my.Credentials().user +
                                            ", Password=" + my.Credentials().password +
                                            ", #ofDatabase=1\nPort=0\nAuto=1\n");
  test::WriteFile(dir / "Aliases.ini", "[MY]\nDriver=ODBC\nConnectionString=\"Driver=MariaDB Unicode;Server=" +
                                           my.Host() + ";Port=" + std::to_string(my.Port()) +
                                           ";Database=" + my.Credentials().database + "\"\n");
  test::TelvoServerProcess server(dir.Path());
  server.Start();
  TTelvoNECTOR db;
  test::PointAt(db, server.Port(), "MY", my.Credentials().user, my.Credentials().password);
  db.SetDatabaseType(dtMySQL);
  Exec(db, "drop table if exists ke");
  // The key k is not the first column, so it has to be read from the table's definition.
  Exec(db, "create table ke(s varchar(20), k integer primary key, n smallint, big bigint)");
  Exec(db, "insert into ke values('a', 1, 1, 1), (null, 2, 2, 2), ('c', 3, 3, 3)");
  EditTable t("ke");
  t.SetDatabase(&db);
  t.SetCachedUpdates(true);
  t.OpenTable();
  Seek(t, 1);
  t.Edit();
  t.FieldByName("s").SetAsString("changed");
  t.Post();
  Seek(t, 2);
  t.Delete();
  t.Insert();
  SetRow(t, 4, "new");
  // Overrides SetRow's 2^40, so the row reads back as "4|new|4|4".
  t.FieldByName("big").SetAsLargeInt(4);
  t.Post();
  EXPECT_EQ(ServerRows(db, "ke").size(), 3u);  // nothing sent yet
  t.CommitUpdates();
  EXPECT_EQ(ServerRows(db, "ke"), (std::vector<std::string>{"1|changed|1|1", "3|c|3|3", "4|new|4|4"}));
  EXPECT_EQ(db.PrimaryKeyCache().at("ke"), std::vector<std::string>{"k"});
}

// A query names no table: editing it shows the warning and changes nothing.
class QueryEditTest : public ::testing::Test, public EditFixture {};

TEST_F(QueryEditTest, QueryRefusesWithTheWarning) {
  TTelvoNECTOR db;
  test::PointAt(db, test::SharedDemoPort());
  db.SetDatabaseType(dtSQLite);
  Exec(db, "drop table if exists qe");
  Exec(db, "create table qe(k integer)");
  Exec(db, "insert into qe values(1)");
  std::vector<std::string> shown;
  // The hook collects every message box as "caption: text" instead of showing it.
  const TMessageBoxProc saved = SetMessageBoxProc(
      [&shown](std::string_view text, std::string_view caption, TMsgIcon) {
        shown.push_back(std::string(caption) + ": " + std::string(text));
      });
  TTelvoQuery q;
  q.SetDatabase(&db);
  q.SQL().Add("select * from qe");
  q.Open();
  EXPECT_THROW(q.Edit(), EDatabaseError);
  // Restored before the ASSERT, which would return from the test and leave the hook, still
  // referring to the local vector, installed.
  SetMessageBoxProc(saved);
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown[0], "Warning: Sorry, TelvoQuery didn't yet support CachedUpdates");
  EXPECT_EQ(q.State(), TDataSetState::dsBrowse);
}

}  // namespace
}  // namespace telvo::client
