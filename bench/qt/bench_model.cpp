// A 1,000,000-row, 5-column result shown through TelvoDataSetModel (libtelvo against the
// server on SQLite, rows arriving in the background) and, side by side, through
// QSqlQueryModel reading the same SQLite file directly: the time from the open call's return
// to the first screen of rows (40 rows, every column read through data()), and data() calls
// per second over the whole result (Telvo: after the fetch; QSqlQueryModel: including its
// fetchMore). Prints medians and ratios. Run with QT_QPA_PLATFORM=offscreen without a display.
#include <sqlite3.h>

#include <QApplication>
#include <QEventLoop>
#include <QTableView>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <vector>

#include "client/connection/telvo_nector.h"
#include "client/dataset/telvo_query.h"
#include "client/qt/dataset_model.h"
#include "tests/client/common/live_server.h"
#include "tests/harness/telvo_server_process.h"
#include "tests/support/temp_dir.h"

#ifdef TELVO_BENCH_QSQL
#include <QSqlDatabase>
#include <QSqlQueryModel>
#endif

namespace {

using Clock = std::chrono::steady_clock;
using namespace telvo::client;
namespace test = telvo::test;

// Matches the n < 1000000 bound of the recursive CTE in Run, so waiting for kRows rows waits for
// the whole table.
constexpr int kRows = 1000000;
// WaitRows waits for this many rows before ReadScreen reads exactly rows 0 to 39 in every column.
constexpr int kScreen = 40;
// Each figure is the median of five runs: sorted times {3, 1, 4, 1, 5} become {1, 1, 3, 4, 5} and
// Median returns the middle 3.
constexpr int kRuns = 5;
constexpr const char* kSelect = "select id, name, amount, stamp, code from big";

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Reads every column of the first screen through data(), as a view's paint does.
int ReadScreen(QAbstractItemModel& model) {
  // The lengths are summed so that each data() result is used, not discarded.
  int n = 0;
  for (int r = 0; r < kScreen; ++r) {
    for (int c = 0; c < model.columnCount(); ++c) n += model.data(model.index(r, c)).toString().size();
  }
  return n;
}

// data() calls per second over every cell.
double SweepRate(QAbstractItemModel& model) {
  const auto start = Clock::now();
  long long calls = 0, chars = 0;
  // Sizes are read once, before the timer's loop; callers sweep only after the whole result is in
  // the model.
  const int rows = model.rowCount(), columns = model.columnCount();
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < columns; ++c, ++calls) chars += model.data(model.index(r, c)).toString().size();
  }
  const double s = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("    (%lld calls, %lld characters, %.2f s)\n", calls, chars, s);
  // Rate is calls over seconds of the loop alone: 5,000,000 calls in 2.5 s give 2,000,000 per
  // second.
  return static_cast<double>(calls) / s;
}

void WaitRows(TelvoDataSetModel& model, int rows) {
  // Returns at once when enough rows are there or no fetch is running, so a finished fetch never
  // starts an event loop that nothing would quit.
  if (model.rowCount() >= rows || !model.Fetching()) return;
  QEventLoop loop;
  // The nested loop lets background progress reach this thread; it quits on reaching the row count
  // or on done, so a shorter result still ends the wait.
  QObject::connect(&model, &TelvoDataSetModel::fetchProgress, &loop, [&](int n, bool done) {
    if (n >= rows || done) loop.quit();
  });
  loop.exec();
}

int Run(int argc, char** argv) {
  QApplication app(argc, argv);
  test::TempDir dir("telvo-bench-model");
  test::WriteDemoConfig(dir.Path(), 2, 5);
  const std::string file = (dir.Path() / "demo.db").string();
  {
    sqlite3* db = nullptr;
    // One exec fills the table: row 3, for example, is id 3, 'name 3', 0.75, the datetime of
    // second 1700000003, and 'C00000003'.
    sqlite3_open(file.c_str(), &db);
    sqlite3_exec(db,
                 "CREATE TABLE big(id INTEGER, name VARCHAR(20), amount REAL, stamp DATETIME, "
                 "code VARCHAR(12));"
                 "WITH RECURSIVE g(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM g WHERE n < 1000000) "
                 "INSERT INTO big SELECT n, 'name ' || n, n * 0.25, "
                 "datetime(1700000000 + n, 'unixepoch'), printf('C%08d', n) FROM g;",
                 nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  // Started only after the file is complete, so the server reads every row.
  test::TelvoServerProcess server(dir.Path());
  server.Start();

  TTelvoNECTOR db;
  test::PointAt(db, server.Port());
  db.SetDatabaseType(dtSQLite);
  TTelvoQuery query;
  query.SetDatabase(&db);
  query.SQL().Add(kSelect);
  TelvoDataSetModel model;
  model.SetDataSet(&query);
  // A shown view attaches the model to a view as in real use; offscreen platforms need no display
  // for it.
  QTableView view;
  view.resize(900, 700);
  view.setModel(&model);
  view.show();

  std::vector<double> open_ms, screen_ms;
  for (int run = 0; run < kRuns; ++run) {
    // Each run closes and reopens, so every run starts a fresh query and a fresh background fetch.
    query.Close();
    const auto t0 = Clock::now();
    query.Open();
    const auto t1 = Clock::now();
    // Screen time runs from Open's return through waiting for 40 rows and reading them, not from
    // the call's start.
    WaitRows(model, kScreen);
    ReadScreen(model);
    const auto t2 = Clock::now();
    open_ms.push_back(Ms(t1 - t0));
    screen_ms.push_back(Ms(t2 - t1));
  }
  const auto fetch_start = Clock::now();
  // Only the last run's fetch is waited out to the end; its remaining time is printed apart from
  // the runs.
  WaitRows(model, kRows);
  const double fetch_s = std::chrono::duration<double>(Clock::now() - fetch_start).count();
  std::printf("Telvo model, %d rows x %d columns (server on SQLite, background fetch)\n",
              model.rowCount(), model.columnCount());
  std::printf("  open call: median %.2f ms\n", Median(open_ms));
  std::printf("  first screen after open returned: median %.2f ms (goal < 100 ms)\n", Median(screen_ms));
  std::printf("  rest of the fetch after the last open: %.2f s\n", fetch_s);
  const double telvo_rate = SweepRate(model);
  std::printf("  data() calls per second over the whole result: %.0f\n", telvo_rate);

#ifdef TELVO_BENCH_QSQL
  QSqlDatabase sql = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"));
  sql.setDatabaseName(QString::fromStdString(file));
  if (!sql.open()) {
    std::printf("QSqlQueryModel: QSQLITE driver missing (libqt6sql6-sqlite); no comparison\n");
    return 0;
  }
  std::vector<double> peer_open_ms, peer_screen_ms;
  double peer_rate = 0;
  {
    // The block ends the model before removeDatabase runs.
    QSqlQueryModel peer;
    for (int run = 0; run < kRuns; ++run) {
      // Clearing first makes every setQuery run the statement anew, like the Close before each
      // Open above.
      peer.clear();
      const auto t0 = Clock::now();
      peer.setQuery(QString::fromLatin1(kSelect), sql);
      const auto t1 = Clock::now();
      // No WaitRows here: this model has no background fetch to wait for.
      ReadScreen(peer);
      const auto t2 = Clock::now();
      peer_open_ms.push_back(Ms(t1 - t0));
      peer_screen_ms.push_back(Ms(t2 - t1));
    }
    std::printf("QSqlQueryModel on the same SQLite file (no server, no network)\n");
    std::printf("  setQuery call: median %.2f ms\n", Median(peer_open_ms));
    std::printf("  first screen after setQuery returned: median %.2f ms\n", Median(peer_screen_ms));
    const auto start = Clock::now();
    while (peer.canFetchMore()) peer.fetchMore();
    std::printf("  fetchMore to the end: %.2f s, %d rows\n",
                std::chrono::duration<double>(Clock::now() - start).count(), peer.rowCount());
    peer_rate = SweepRate(peer);
    std::printf("  data() calls per second over the whole result: %.0f\n", peer_rate);
  }
  // Above 1 means Telvo is slower: 30 ms against 20 ms gives 1.50.
  std::printf("Ratios Telvo / QSqlQueryModel: open+first screen %.2f, data() rate %.2f\n",
              (Median(open_ms) + Median(screen_ms)) / (Median(peer_open_ms) + Median(peer_screen_ms)),
              telvo_rate / peer_rate);
  QSqlDatabase::removeDatabase(QStringLiteral("QSQLITE"));
#endif
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_model: %s\n", e.what());
    // Exit code 2 tells a thrown failure apart from a normal run's 0.
    return 2;
  }
}
