// A 1,000,000-row, 5-column result from the server on SQLite through libtelvo (open, walk
// every record) and through the raw protocol client (read every value), side by side; client
// memory per row against the declared row width; small opens (one row, a new connection
// each) per second; an INSERT with five parameters repeated inside one transaction; 10,000
// rows edited with cached updates and one CommitUpdates against the same UPDATE statements
// sent raw in one transaction, with the memory of the update log's row images. Prints the
// ratios of the median times at the end.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "client/connection/telvo_nector.h"
#include "client/dataset/telvo_query.h"
#include "tools/raw_client.h"
#include "tests/harness/telvo_server_process.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace telvo::client;
using telvo::tools::RawClient;
namespace test = telvo::test;

// Row count that the fixture's recursive INSERT puts into big; every full fetch is checked against
// it, and items and rows per second are scaled by it.
constexpr int kRows = 1000000;
constexpr const char* kSelect = "select id, name, amount, stamp, code from big";
constexpr const char* kSmall = "select id, name from t where id = 1";
constexpr const char* kInsert = "insert into ins values(:a, :b, :c, :d, :e)";
// Rows in table ed; each cached-edit iteration changes all of them, and the image ratio divides by
// this count.
constexpr int kEditRows = 10000;
// What the cached updates generate for table ed on SQLite, sent raw by the comparison.
constexpr const char* kEditUpdate =
    "Update ed Set id = :id, name = :name, amount = :amount, code = :code   Where ROWID = :RID";

// Shared test data and server: a SQLite file with tables big, ins, ed and wide, then a server
// process started on that directory, built once through Env().
struct Fixture {
  test::TempDir dir{"telvo-bench-client"};
  std::unique_ptr<test::TelvoServerProcess> server;

  Fixture() {
    test::WriteDemoConfig(dir.Path(), 4, 5);
    sqlite3* db = nullptr;
    // The database file is filled and closed before the server starts, so the server opens tables
    // that already hold all their rows.
    sqlite3_open((dir / "demo.db").c_str(), &db);
    // One exec runs every statement in the string in turn: big gets 1,000,000 rows, ed 10,000 and
    // wide 100,000, each from a recursive count, while ins starts empty.
    sqlite3_exec(db,
                 "CREATE TABLE big(id INTEGER, name VARCHAR(20), amount REAL, stamp DATETIME, "
                 "code VARCHAR(12));"
                 "WITH RECURSIVE g(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM g WHERE n < 1000000) "
                 "INSERT INTO big SELECT n, 'name ' || n, n * 0.25, "
                 "datetime(1700000000 + n, 'unixepoch'), printf('C%08d', n) FROM g;"
                 "CREATE TABLE ins(a INTEGER, b VARCHAR(20), c REAL, d DATETIME, e INTEGER);"
                 "CREATE TABLE ed(id INTEGER, name VARCHAR(20), amount REAL, code VARCHAR(12));"
                 "WITH RECURSIVE g(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM g WHERE n < 10000) "
                 "INSERT INTO ed SELECT n, 'name ' || n, n * 0.25, printf('C%08d', n) FROM g;"
                 "CREATE TABLE wide(id INTEGER, a VARCHAR(10000000), b VARCHAR(65535), "
                 "c VARCHAR(300000000), d VARCHAR(65535));"
                 "WITH RECURSIVE g(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM g WHERE n < 100000) "
                 "INSERT INTO wide SELECT n, 'x', 'name ' || n, printf('%d', n % 7), "
                 "printf('C%08d', n) FROM g;",
                 nullptr, nullptr, nullptr);
    sqlite3_close(db);
    server = std::make_unique<test::TelvoServerProcess>(dir.Path());
    server->Start();
  }
};

// A function-local static, so the fixture is built on the first call only; every benchmark calls
// Env() before its timed loop so that this setup never lands inside a measured iteration.
Fixture& Env() {
  static Fixture f;
  return f;
}

// Points a connection at the fixture's server; the port is only known once the server has started,
// so it is read from the running process.
void Configure(TTelvoNECTOR& db) {
  db.SetAddress("127.0.0.1");
  db.SetPort(Env().server->Port());
  db.SetServerType(svNTServer);
  db.SetDatabase("DEMO");
  db.SetDBUserId("u");
  db.SetDBPassword("p");
}

// Each iteration opens a new raw connection and logs in, so connect time is part of the measured
// fetch; OpenCount's row count is checked against kRows and its byte total kept alive through
// DoNotOptimize.
void BM_RawFetch(benchmark::State& state) {
  Env();
  for (auto _ : state) {
    RawClient raw(Env().server->Port());
    raw.Connect("u", "p", "DEMO");
    long long bytes = 0;
    if (raw.OpenCount(kSelect, &bytes) != kRows) state.SkipWithError("short result");
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

// A query opened on a connection of its own.
struct OpenQuery {
  // Declared before q, so it is built first and destroyed after q, which holds a pointer to it.
  TTelvoNECTOR db;
  TTelvoQuery q;
  explicit OpenQuery(const char* sql) {
    Configure(db);
    q.SetDatabase(&db);
    q.SQL().Add(sql);
    q.Open();
  }
};

// Walks the whole result through the dataset, then sets the client's cursor memory per row against
// the declared widths of the five columns.
void BM_ClientFetch(benchmark::State& state) {
  Env();
  double per_row = 0, declared = 0;
  for (auto _ : state) {
    OpenQuery open(kSelect);
    TTelvoQuery& q = open.q;
    int rows = 0;
    for (; !q.Eof(); q.Next()) ++rows;
    if (rows != kRows) state.SkipWithError("short result");
    // Read after the walk, when every row has passed through the cursor.
    per_row = static_cast<double>(q.CursorMemoryUsed()) / rows;
    // Reset each iteration because the loop below adds to it; the counters take the values of the
    // last iteration.
    declared = 0;
    for (const auto& d : q.Cursor().Descriptors()) {
      // Each column adds its Size less 2 for a float and less 1 otherwise: a Size of 21 gives 20,
      // a float of Size 10 gives 8.
      declared += d.Size - (d.FieldType == TFieldType::ftFloat ? 2 : 1);
    }
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  // Example: 120 bytes per row against a declared width of 80 gives memory_ratio 1.5.
  state.counters["bytes_per_row"] = per_row;
  state.counters["declared_width"] = declared;
  state.counters["memory_ratio"] = per_row / declared;
}

// Columns declared 10,000,000, 65,535 and 300,000,000 wide holding short texts: the client's
// memory per row against the bytes of the counted values received (length, ";", value, ";").
void BM_ClientWideFetch(benchmark::State& state) {
  Env();
  constexpr const char* kWide = "select id, a, b, c, d from wide";
  constexpr int kWideRows = 100000;
  // The raw fetch runs once, before and outside the timed loop, only to learn the bytes of the
  // values the server sends.
  RawClient raw(Env().server->Port());
  raw.Connect("u", "p", "DEMO");
  long long value_bytes = 0;
  if (raw.OpenCount(kWide, &value_bytes) != kWideRows) state.SkipWithError("short result");
  double per_row = 0;
  for (auto _ : state) {
    OpenQuery open(kWide);
    TTelvoQuery& q = open.q;
    // RecordCount is checked without walking; a short count skips the run, and the memory is still
    // divided by kWideRows.
    if (q.RecordCount() != kWideRows) state.SkipWithError("short result");
    per_row = static_cast<double>(q.CursorMemoryUsed()) / kWideRows;
  }
  // Each value also brings its length token and two separators.
  const double received = static_cast<double>(value_bytes) / kWideRows + 5 * 2 + 5 * 1.5;
  // Five columns add 5 * 2 + 5 * 1.5 = 17.5 bytes to each row's values: 3,000,000 value bytes over
  // 100,000 rows give 30 + 17.5 = 47.5 bytes received per row.
  state.counters["wide_bytes_per_row"] = per_row;
  state.counters["wide_received_per_row"] = received;
  state.counters["wide_memory_ratio"] = per_row / received;
}

// Every iteration pays a new connection and login plus the open, so the rate counts whole small
// opens.
void BM_RawSmallOpen(benchmark::State& state) {
  Env();
  for (auto _ : state) {
    RawClient raw(Env().server->Port());
    raw.Connect("u", "p", "DEMO");
    benchmark::DoNotOptimize(raw.Open(kSmall));
  }
  state.SetItemsProcessed(state.iterations());
}

// The connection and statement are set up once; each iteration only opens, reads one field and
// closes.
void BM_ClientSmallOpen(benchmark::State& state) {
  Env();
  TTelvoNECTOR db;
  Configure(db);
  TTelvoQuery q;
  q.SetDatabase(&db);
  q.SQL().Add(kSmall);
  for (auto _ : state) {
    q.Open();  // a new request socket per open
    benchmark::DoNotOptimize(q.FieldByName("name").AsString());
    // The query is closed before the next Open can run the statement again.
    q.Close();
  }
  state.SetItemsProcessed(state.iterations());
}

// A TRAN frame opens one transaction before the loop and COMMIT ends it after, so only the
// parameterised INSERTs are timed, one round trip each.
void BM_RawParamInsert(benchmark::State& state) {
  Env();
  RawClient raw(Env().server->Port());
  raw.Connect("u", "p", "DEMO");
  raw.Send("TRAN;;;0;\n");
  // The server answers the TRAN frame with "0;"; anything else marks the run as failed.
  if (raw.ReadFrame() != "0;") state.SkipWithError("no transaction");
  // Counts across all iterations, so a and e differ on every inserted row.
  long long n = 0;
  for (auto _ : state) {
    ++n;
    std::string block = RawClient::Param('I', "a", 8, std::to_string(n));
    block += RawClient::Param('I', "b", 0, "name " + std::to_string(n));
    block += RawClient::Param('I', "c", 10, "1.25");
    block += RawClient::Param('I', "d", 12, "20240229131415000");
    block += RawClient::Param('I', "e", 8, std::to_string(-n));
    // The 5 gives Exec the number of parameters in the block; a reply other than "1;" skips the
    // run.
    if (raw.Exec(kInsert, block, 5) != "1;") state.SkipWithError("insert failed");
  }
  // COMMIT's reply is read to keep the stream in step but not checked.
  raw.Send("COMMIT;;;0;\n");
  raw.ReadFrame();
  state.SetItemsProcessed(state.iterations());
}

// Same rows as BM_RawParamInsert through TTelvoQuery parameters; the transaction begins before and
// commits after the timed loop.
void BM_ClientParamInsert(benchmark::State& state) {
  Env();
  TTelvoNECTOR db;
  Configure(db);
  db.SetDatabaseType(dtSQLite);
  TTelvoQuery q;
  q.SetDatabase(&db);
  q.SQL().Add(kInsert);
  db.StartTransaction();
  long long n = 0;
  for (auto _ : state) {
    ++n;
    q.ParamByName("a").SetAsInteger(n);
    q.ParamByName("b").SetAsString("name " + std::to_string(n));
    q.ParamByName("c").SetAsFloat(1.25);
    q.ParamByName("d").SetAsDateTime(45351.55156);
    q.ParamByName("e").SetAsInteger(-n);
    q.ExecSQL();
    // Each ExecSQL must report one affected row, as the raw version expects "1;".
    if (q.RowsAffected() != 1) state.SkipWithError("insert failed");
  }
  db.Commit();
  state.SetItemsProcessed(state.iterations());
}

// The table ed, read with its hidden ROWID, edited through the dataset's update log.
class EditTable : public TTelvo {
 public:
  // Closes the dataset as the object goes away; in BM_ClientCachedEdit that happens at the end of
  // every iteration, inside the timed part.
  ~EditTable() override { Close(); }
  // The table name the update log uses in the statements it generates, as kEditUpdate shows for
  // ed.
  std::string UpdateTableName() const override { return "ed"; }
  void OpenTable() {
    SQLList().Clear();
    // ROWID is read with the data so that the generated UPDATE can find each row by ROWID = :RID;
    // order by id makes First to Eof run from id 1 to 10,000.
    SQLList().Add("select id, name, amount, code, ROWID from ed order by id");
    SetSQLKind(skOpen);
    SetHiddenRowId(true);
    SetActive(true);
  }
};

// The raw counterpart: each iteration sends, inside one transaction, one UPDATE per row in the
// text the cached updates produce.
void BM_RawCachedEdit(benchmark::State& state) {
  Env();
  RawClient raw(Env().server->Port());
  raw.Connect("u", "p", "DEMO");
  long long round = 0;
  for (auto _ : state) {
    ++round;
    raw.Send("TRAN;;;0;\n");
    if (raw.ReadFrame() != "0;") state.SkipWithError("no transaction");
    for (int n = 1; n <= kEditRows; ++n) {
      std::string block = RawClient::Param('I', "id", 8, std::to_string(n));
      // round puts the iteration number into every name, so each repetition writes values that
      // differ from the previous one.
      block += RawClient::Param('I', "name", 0, "raw " + std::to_string(round) + " " + std::to_string(n));
      block += RawClient::Param('I', "amount", 10, "0.25");
      block += RawClient::Param('I', "code", 0, "C" + std::to_string(n));
      // The ROWID parameter is sent as n, the same value as id.
      block += RawClient::Param('I', "RID", 8, std::to_string(n));
      if (raw.Exec(kEditUpdate, block, 5) != "1;") state.SkipWithError("update failed");
    }
    raw.Send("COMMIT;;;0;\n");
    raw.ReadFrame();
  }
  state.SetItemsProcessed(state.iterations() * kEditRows);
}

// Opening the table is kept out of the timing; the edit loop, CommitUpdates and the table's
// destruction are timed.
void BM_ClientCachedEdit(benchmark::State& state) {
  Env();
  TTelvoNECTOR db;
  Configure(db);
  db.SetDatabaseType(dtSQLite);
  long long round = 0;
  double image_ratio = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ++round;
    EditTable t;
    t.SetDatabase(&db);
    t.SetCachedUpdates(true);
    t.OpenTable();
    // Taken while paused; it is the row width the image ratio divides by.
    const int width = t.Cursor().RowWidth();
    state.ResumeTiming();
    for (t.First(); !t.Eof(); t.Next()) {
      t.Edit();
      t.FieldByName("name").SetAsString("lib " + std::to_string(round) + " " +
                                        t.FieldByName("id").AsString());
      t.Post();
    }
    // Read after all posts and before CommitUpdates: with a width of 60 the denominator is 10,000
    // × 60 = 600,000 bytes.
    image_ratio = static_cast<double>(t.UpdateImageMemory()) / (double(kEditRows) * width);
    t.CommitUpdates();
  }
  state.SetItemsProcessed(state.iterations() * kEditRows);
  state.counters["image_ratio"] = image_ratio;
}

// Repetitions interleave with other load on the machine; the medians are compared.
BENCHMARK(BM_RawFetch)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true);
// Iterations(1) with Repetitions makes each repetition one pass over the whole result, and
// ReportAggregatesOnly leaves the median that RatioReporter reads.
BENCHMARK(BM_ClientFetch)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ClientWideFetch)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true);
// MinTime(1.0) lets the library repeat small opens and inserts until a second has passed in each
// repetition.
BENCHMARK(BM_RawSmallOpen)->Unit(benchmark::kMicrosecond)->MinTime(1.0)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_ClientSmallOpen)->Unit(benchmark::kMicrosecond)->MinTime(1.0)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_RawParamInsert)->Unit(benchmark::kMicrosecond)->MinTime(1.0)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_ClientParamInsert)->Unit(benchmark::kMicrosecond)->MinTime(1.0)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_RawCachedEdit)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_ClientCachedEdit)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true);

// Collects medians and counters as the runs are reported, then prints the comparisons once every
// benchmark is done.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.aggregate_name == "median") {
        // Keyed by function name; the median real time is in the unit the benchmark was registered
        // with, milliseconds or microseconds.
        medians_[r.run_name.function_name] = r.GetAdjustedRealTime();
        if (r.run_name.function_name == "BM_ClientFetch") {
          // A counter missing from the run leaves its ratio at 0.
          memory_ = r.counters.count("memory_ratio") ? r.counters.at("memory_ratio").value : 0;
        }
        if (r.run_name.function_name == "BM_ClientWideFetch") {
          wide_ = r.counters.count("wide_memory_ratio") ? r.counters.at("wide_memory_ratio").value : 0;
        }
        if (r.run_name.function_name == "BM_ClientCachedEdit") {
          images_ = r.counters.count("image_ratio") ? r.counters.at("image_ratio").value : 0;
        }
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatios() const {
    // Returns 0 for a benchmark that did not report, so the checks below leave out its lines.
    auto get = [&](const char* n) {
      const auto it = medians_.find(n);
      return it == medians_.end() ? 0.0 : it->second;
    };
    const double raw = get("BM_RawFetch"), client = get("BM_ClientFetch");
    if (raw > 0 && client > 0) {
      // raw / client is below 1 when libtelvo is slower: raw 800 ms and client 1000 ms give 0.80,
      // and 1000 ms for 1,000,000 rows prints 1,000,000 rows/s.
      std::printf("fetch: libtelvo / raw rows/s = %.2f  (%.0f vs %.0f rows/s)\n", raw / client,
                  kRows / (client / 1e3), kRows / (raw / 1e3));
      std::printf("memory: libtelvo bytes per row / declared row width = %.2f\n", memory_);
    }
    if (wide_ > 0) {
      std::printf("memory: libtelvo bytes per row / bytes received, columns declared up to "
                  "300,000,000 wide = %.2f\n", wide_);
    }
    const double raw_small = get("BM_RawSmallOpen"), client_small = get("BM_ClientSmallOpen");
    if (raw_small > 0 && client_small > 0) {
      // Times here are microseconds per open, so a median of 250 us prints 4,000 opens per second.
      std::printf("small opens: libtelvo %.0f/s, raw %.0f/s (ratio %.2f)\n", 1e6 / client_small,
                  1e6 / raw_small, raw_small / client_small);
    }
    const double raw_ins = get("BM_RawParamInsert"), client_ins = get("BM_ClientParamInsert");
    if (raw_ins > 0 && client_ins > 0) {
      std::printf("parameter inserts in a transaction: libtelvo %.0f/s, raw %.0f/s (ratio %.2f)\n",
                  1e6 / client_ins, 1e6 / raw_ins, raw_ins / client_ins);
    }
    const double raw_edit = get("BM_RawCachedEdit"), client_edit = get("BM_ClientCachedEdit");
    if (raw_edit > 0 && client_edit > 0) {
      // Each median is milliseconds for all 10,000 rows: 500 ms prints 20,000 rows per second.
      std::printf("cached edits of %d rows, one commit: libtelvo %.0f rows/s, raw %.0f rows/s "
                  "(ratio %.2f)\n",
                  kEditRows, kEditRows / (client_edit / 1e3), kEditRows / (raw_edit / 1e3),
                  raw_edit / client_edit);
      std::printf("memory: update log images / changed rows' width = %.2f\n", images_);
    }
  }

 private:
  std::map<std::string, double> medians_;
  double memory_ = 0;
  double wide_ = 0;
  double images_ = 0;
};

}  // namespace

// The reporter both prints the usual console output and gathers the medians; PrintRatios can only
// run after RunSpecifiedBenchmarks has reported every run.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
