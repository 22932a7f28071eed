// The table model over datasets of the real server on SQLite: 10,000 rows shown while they
// stream and consistent at every step, edits committed to the database or cancelled back,
// how values of each kind are shown, and the combo model of the name-list editor.
#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QEventLoop>
#include <QFont>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "client/connection/telvo_nector.h"
#include "client/dataset/telvo_query.h"
#include "client/dataset/telvo_table.h"
#include "client/qt/dataset_model.h"
#include "client/qt/name_list_model.h"
#include "tests/client/common/fake_server.h"
#include "tests/client/common/live_server.h"
#include "tests/server/ui/ui_test_support.h"

namespace telvo::client {
namespace {

constexpr int kRows = 10000;

int BigDemoPort() {
  static test::DemoTelvoServer server(kRows);
  return server.Port();
}

// Runs the event loop until the model has taken in the end of its fetch (bounded).
bool WaitForFetchEnd(TelvoDataSetModel& model) {
  return test::WaitUntil([&model] { return !model.Fetching(); }, 30000);
}

class DataSetModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::PointAt(db_, BigDemoPort());
    db_.SetDatabaseType(dtSQLite);
  }
  std::string DbText(const std::string& sql) {
    TTelvoQuery q;
    q.SetDatabase(&db_);
    q.SQL().Add(sql);
    q.Open();
    return q.Fields().Fields(0).IsNull() ? "<null>" : q.Fields().Fields(0).AsString();
  }
  // Table t in id order with cached updates (and a filter when given), shown by the model,
  // every row fetched.
  void OpenCachedTable(TTelvoTable& table, TelvoDataSetModel& model, const std::string& filter) {
    table.SetDatabase(&db_);
    table.SetTableName("t");
    table.SetFilter(filter);
    table.SetFiltered(!filter.empty());
    table.SetIndexFieldNames("id");
    table.SetCachedUpdates(true);
    model.SetDataSet(&table);
    table.Open();
    ASSERT_TRUE(WaitForFetchEnd(model));
  }
  TTelvoNECTOR db_;
};

TEST_F(DataSetModelTest, ShowsTenThousandRowsWhileTheyStreamAndStaysConsistent) {
  TTelvoQuery query;
  query.SetDatabase(&db_);
  query.SQL().Add("select id, name, price from t order by id");
  TelvoDataSetModel model;
  QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
  model.SetDataSet(&query);

  // The reader waits half-way until the model has shown rows, so that the view is seen
  // taking rows in the middle of the fetch, whatever the machine's speed.
  std::promise<void> shown;
  auto shown_future = shown.get_future();
  bool shown_set = false;
  const int gate = query.AddFetchObserver([&](int rows, bool) {
    if (rows == kRows / 2) shown_future.wait_for(std::chrono::seconds(10));
  });
  // Rows already there when the model resets (the open waits for the first) count as shown.
  int inserted = 0, inserts = 0, partial_reports = 0, first_partial_rows = kRows;
  QObject::connect(&model, &QAbstractItemModel::modelReset, [&] { inserted = model.rowCount(); });
  QObject::connect(&model, &QAbstractItemModel::rowsInserted, [&](const QModelIndex&, int first, int last) {
    EXPECT_EQ(first, inserted) << "rows must arrive at the end, in order";
    inserted = last + 1;
    ++inserts;
  });
  QObject::connect(&model, &TelvoDataSetModel::fetchProgress, [&](int rows, bool done) {
    EXPECT_EQ(rows, model.rowCount());
    if (rows > 0) {
      // The last row the view knows is whole: its id and name are those of row `rows`.
      EXPECT_EQ(model.data(model.index(rows - 1, 0)).toString(), QString::number(rows));
      EXPECT_EQ(model.data(model.index(rows - 1, 1)).toString(), QStringLiteral("name%1").arg(rows));
    }
    if (!done && rows > 0) {
      ++partial_reports;
      first_partial_rows = std::min(first_partial_rows, rows);
      if (!shown_set) {
        shown_set = true;
        shown.set_value();
      }
    }
  });

  query.Open();
  EXPECT_EQ(model.columnCount(), 3);
  EXPECT_EQ(model.headerData(1, Qt::Horizontal).toString(), QStringLiteral("name"));
  ASSERT_TRUE(WaitForFetchEnd(model));
  query.RemoveFetchObserver(gate);
  EXPECT_GE(partial_reports, 1) << "no rows were shown before the fetch ended";
  EXPECT_LE(first_partial_rows, kRows / 2) << "the first rows were shown only at the end";
  EXPECT_GE(inserts, 1);
  EXPECT_EQ(model.rowCount(), kRows);
  EXPECT_EQ(inserted, kRows);
  EXPECT_EQ(model.data(model.index(kRows - 1, 1)).toString(), QStringLiteral("name10000"));
  EXPECT_EQ(model.data(model.index(1, 2)).toString(), QStringLiteral("3"));
  EXPECT_EQ(model.data(model.index(1, 2), Qt::TextAlignmentRole).value<Qt::Alignment>() &
                Qt::AlignRight, Qt::AlignRight);
  EXPECT_FALSE(model.flags(model.index(0, 1)) & Qt::ItemIsEditable) << "a query does not edit";

  // Reopen: the model follows the close and the new fetch from the start.
  query.Close();
  EXPECT_EQ(model.rowCount(), 0);
  query.Open();
  ASSERT_TRUE(WaitForFetchEnd(model));
  EXPECT_EQ(model.rowCount(), kRows);

  // A model made while rows are on their way picks up from there.
  query.Close();
  query.Open();
  TelvoDataSetModel late;
  late.SetDataSet(&query);
  ASSERT_TRUE(WaitForFetchEnd(late));
  EXPECT_EQ(late.rowCount(), kRows);
}

// A fetch that breaks off is shown as such: the rows that came, the reason, and never a
// claim that the result is complete.
TEST(DataSetModelFailureTest, AFetchThatBreaksOffIsReportedNotCompleted) {
  const std::vector<test::FakeColumn> cols = {{8, "ID", 11}, {0, "NAME", 10}};
  test::FakeServer server([&cols](test::FakeConnection& conn) {
    if (!test::ReadConnectAndRequest(conn)) return;
    std::string text = test::HeaderText(cols);
    for (int i = 1; i <= 3; ++i) text += test::RowText({std::to_string(i), "n"});
    conn.Reply().Status(2);
    conn.Reply().Text(text);  // no end marker: the connection closes here
  });
  TTelvoNECTOR db;  // plain TCP: the scripted server speaks no TLS
  db.SetAddress("127.0.0.1");
  db.SetPort(server.Port());
  db.SetServerType(svNTServer);
  db.SetDatabase("DEMO");
  TTelvoQuery query;
  query.SetDatabase(&db);
  query.SQL().Add("select * from t");
  TelvoDataSetModel model;
  model.SetDataSet(&query);
  int errors = 0, completes = 0;
  QObject::connect(&model, &TelvoDataSetModel::errorOccurred, [&](const QString&) { ++errors; });
  QObject::connect(&model, &TelvoDataSetModel::fetchProgress, [&](int, bool done) {
    if (done) ++completes;
  });
  query.Open();
  ASSERT_TRUE(test::WaitUntil([&] { return model.FetchFailed(); }, 30000));
  EXPECT_FALSE(model.Fetching());
  EXPECT_EQ(model.rowCount(), 3);
  EXPECT_TRUE(model.LastError().startsWith(QStringLiteral("Connection lost after 3 rows: ")))
      << model.LastError().toStdString();
  EXPECT_EQ(errors, 1);
  EXPECT_EQ(completes, 0);
}

TEST_F(DataSetModelTest, EditsCommitToTheDatabaseAndCancelRestoresTheGrid) {
  TTelvoTable table;
  TelvoDataSetModel model;
  QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
  OpenCachedTable(table, model, "");
  ASSERT_EQ(model.rowCount(), kRows);
  const int name = 1, price = 2;
  ASSERT_TRUE(model.flags(model.index(2, name)) & Qt::ItemIsEditable);

  ASSERT_TRUE(model.setData(model.index(2, name), QStringLiteral("edited"))) << model.LastError().toStdString();
  ASSERT_TRUE(model.setData(model.index(5, price), QVariant()));
  EXPECT_EQ(model.data(model.index(2, name)).toString(), QStringLiteral("edited"));
  EXPECT_EQ(model.data(model.index(5, price)).toString(), QStringLiteral("NULL"));
  EXPECT_EQ(model.data(model.index(5, price), Qt::EditRole).toString(), QString());
  EXPECT_EQ(DbText("select name from t where id = 3"), "name3") << "cached until committed";
  ASSERT_TRUE(model.CommitUpdates()) << model.LastError().toStdString();
  EXPECT_EQ(DbText("select name from t where id = 3"), "edited");
  EXPECT_EQ(DbText("select price from t where id = 6"), "<null>");
  EXPECT_EQ(model.data(model.index(2, name)).toString(), QStringLiteral("edited"));

  ASSERT_TRUE(model.setData(model.index(3, name), QStringLiteral("dropped")));
  ASSERT_TRUE(model.removeRows(4, 1));
  EXPECT_EQ(model.rowCount(), kRows - 1);
  EXPECT_EQ(model.data(model.index(4, name)).toString(), QStringLiteral("name6"));
  ASSERT_TRUE(model.CancelUpdates());
  EXPECT_EQ(model.rowCount(), kRows);
  EXPECT_EQ(model.data(model.index(3, name)).toString(), QStringLiteral("name4"));
  EXPECT_EQ(model.data(model.index(4, name)).toString(), QStringLiteral("name5"));
  EXPECT_EQ(DbText("select name from t where id = 4"), "name4");
  EXPECT_EQ(DbText("select count(*) from t"), std::to_string(kRows));

  // A value the field cannot take is refused with the dataset's message, nothing changed.
  QString error;
  QObject::connect(&model, &TelvoDataSetModel::errorOccurred, [&](const QString& m) { error = m; });
  EXPECT_FALSE(model.setData(model.index(0, price), QStringLiteral("not a number")));
  EXPECT_FALSE(error.isEmpty());
  EXPECT_EQ(table.State(), TDataSetState::dsBrowse);
  EXPECT_EQ(model.data(model.index(0, price)).toString(), QStringLiteral("1.5"));
}

TEST_F(DataSetModelTest, FollowsEditsTheApplicationMakesOnTheDataset) {
  TTelvoTable table;
  TelvoDataSetModel model;
  QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
  OpenCachedTable(table, model, "id <= 5");
  ASSERT_EQ(model.rowCount(), 5);
  int resets = 0;
  QObject::connect(&model, &QAbstractItemModel::modelReset, [&] { ++resets; });
  QStringList before;
  for (int r = 0; r < model.rowCount(); ++r) before << model.data(model.index(r, 1)).toString();

  // A record inserted before the third: the model takes the new shape, in the cursor's order.
  table.GotoBookmark(TTelvo::RowBookmark(2));
  table.Insert();
  table.FieldByName("name").SetAsString("inserted");
  table.Post();
  EXPECT_EQ(model.rowCount(), 6);
  EXPECT_GE(resets, 1);
  for (int r = 0; r < model.rowCount(); ++r) {
    EXPECT_EQ(model.data(model.index(r, 1)).toString(), model.CellText(r, 1)) << r;
  }
  EXPECT_EQ(model.CellText(table.CurrentRow(), 1), QStringLiteral("inserted"));

  // An edit the application cancels: the grid shows the value again.
  table.GotoBookmark(TTelvo::RowBookmark(0));
  table.Edit();
  table.FieldByName("name").SetAsString("changing");
  table.Cancel();
  EXPECT_EQ(model.data(model.index(0, 1)).toString(), QStringLiteral("name1"));

  // A delete, and the whole log undone.
  table.GotoBookmark(TTelvo::RowBookmark(0));
  table.Delete();
  EXPECT_EQ(model.rowCount(), 5);
  EXPECT_EQ(model.data(model.index(0, 1)).toString(), QStringLiteral("name2"));
  table.CancelUpdates();
  QStringList after;
  for (int r = 0; r < model.rowCount(); ++r) after << model.data(model.index(r, 1)).toString();
  EXPECT_EQ(after, before);
}

TEST_F(DataSetModelTest, ShowsDatesBooleansMemosAndBlobsAsAPersonReadsThem) {
  TTelvoQuery setup;
  setup.SetDatabase(&db_);
  setup.SQL().SetText(
      "create table if not exists kinds(d DATE, ts DATETIME, ok BOOLEAN, m TEXT, b BLOB, n INTEGER)");
  setup.ExecSQL();
  setup.SQL().SetText("delete from kinds");
  setup.ExecSQL();
  setup.SQL().SetText(
      "insert into kinds values('2024-02-29', '2024-03-01 09:05:07', 1, "
      "'line one' || char(10) || 'line two', "
      "x'0001ff', 42)");
  setup.ExecSQL();
  setup.SQL().SetText("insert into kinds values(null, null, 0, null, null, null)");
  setup.ExecSQL();

  TTelvoQuery query;
  query.SetDatabase(&db_);
  query.SQL().Add("select d, ts, ok, m, b, n from kinds order by n desc");
  TelvoDataSetModel model;
  model.SetDataSet(&query);
  query.Open();
  ASSERT_TRUE(WaitForFetchEnd(model));
  ASSERT_EQ(model.rowCount(), 2);
  auto shown = [&](int row, int column) { return model.data(model.index(row, column)).toString(); };
  EXPECT_EQ(shown(0, 0), QStringLiteral("2024-02-29"));
  EXPECT_EQ(shown(0, 1), QStringLiteral("2024-03-01 09:05:07"));
  EXPECT_EQ(shown(0, 2), QStringLiteral("True"));
  EXPECT_EQ(shown(1, 2), QStringLiteral("False"));
  EXPECT_EQ(shown(0, 3), QStringLiteral("line one") + QChar(0x21B5) + QStringLiteral("line two"));
  EXPECT_EQ(model.data(model.index(0, 3), Qt::EditRole).toString(), QStringLiteral("line one\nline two"));
  EXPECT_EQ(shown(0, 4), QStringLiteral("(BLOB, 3 bytes)"));
  EXPECT_EQ(shown(0, 5), QStringLiteral("42"));
  for (int column : {0, 1, 3, 4, 5}) {
    EXPECT_EQ(shown(1, column), QStringLiteral("NULL")) << column;
    EXPECT_TRUE(model.data(model.index(1, column), Qt::FontRole).value<QFont>().italic());
  }
}

TEST_F(DataSetModelTest, FollowsADatasetThatIsFreed) {
  TelvoDataSetModel model;
  {
    TTelvoQuery query;
    query.SetDatabase(&db_);
    query.SQL().Add("select id from t where id <= 3");
    model.SetDataSet(&query);
    query.Open();
    ASSERT_TRUE(WaitForFetchEnd(model));
    EXPECT_EQ(model.rowCount(), 3);
  }
  EXPECT_EQ(model.DataSet(), nullptr);
  EXPECT_EQ(model.rowCount(), 0);
  EXPECT_EQ(model.columnCount(), 0);
}

TEST_F(DataSetModelTest, NameListComboOffersTheTablesSorted) {
  TTelvoTable table;
  table.SetDatabase(&db_);
  TelvoNameListModel names;
  ASSERT_TRUE(names.Refresh(&table, QStringLiteral("TTelvoTable"), QStringLiteral("TableName")));
  const QStringList list = names.stringList();
  EXPECT_TRUE(list.contains(QStringLiteral("t")));
  QStringList sorted = list;
  std::sort(sorted.begin(), sorted.end(),
            [](const QString& a, const QString& b) { return a.compare(b, Qt::CaseInsensitive) < 0; });
  EXPECT_EQ(list, sorted);
  // No editor for other properties: an empty list, no error.
  EXPECT_TRUE(names.Refresh(&table, QStringLiteral("TTelvoTable"), QStringLiteral("Filter")));
  EXPECT_TRUE(names.stringList().isEmpty());
  // A connection that cannot connect: the error, and an empty list.
  TTelvoNECTOR gone;
  test::PointAt(gone, 1);
  gone.SetDatabaseType(dtSQLite);
  TTelvoTable orphan;
  orphan.SetDatabase(&gone);
  EXPECT_FALSE(names.Refresh(&orphan, QStringLiteral("TTelvoTable"), QStringLiteral("TableName")));
  EXPECT_FALSE(names.LastError().isEmpty());
  EXPECT_TRUE(names.stringList().isEmpty());
}

}  // namespace
}  // namespace telvo::client
