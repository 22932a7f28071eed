// Forward walk of a 1,000,000-row, 5-column result producing value texts, through the
// engine's drivers and through the raw C APIs (sqlite3_step + sqlite3_column_text; libpq
// single-row mode, and libpq's whole-result mode for reference) in the same run. Prints
// the engine/raw ratios of the median times at the end.
// Small statements: 20,000 one-row statements through one query object, as a slot runs
// them, with the connection's statement cache on and off: one text repeated, eight texts
// in turn, and every text new (all misses, the cache's worst case).
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "server/engine/db/alias_config.h"
#include "server/engine/db/engine.h"
#include "tests/support/pg_server.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace telvo::server;
namespace test = telvo::test;

constexpr int kRows = 1000000;
constexpr const char* kSelect = "SELECT id, name, amount, stamp, code FROM t";

// The walk's output: one row's texts, cleared per row as a reply writer would take them.
struct Sink {
  std::string row;
  std::size_t bytes = 0;
  // Adds the row's length to the total that DoNotOptimize later keeps alive, and empties the
  // string for the next row.
  void EndRow() {
    bytes += row.size();
    row.clear();
  }
};

// Builds the same 1,000,000-row table t in a SQLite file and in a PostgreSQL server, then writes
// the alias file the engine loads: LITE for the file, PG for the server.
struct Fixture {
  test::TempDir dir{"telvo-bench"};
  std::unique_ptr<test::PgServer> pg;
  db::AliasConfig config;

  Fixture() {
    const auto file = dir / "bench.db";
    sqlite3* db = nullptr;
    // The file is created here; the raw benchmark later opens it without SQLITE_OPEN_CREATE.
    sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    sqlite3_exec(db,
                 "CREATE TABLE t (id INTEGER, name TEXT, amount DOUBLE, stamp TIMESTAMP, code VARCHAR(20));"
                 "WITH RECURSIVE g(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM g WHERE n < 1000000) "
                 "INSERT INTO t SELECT n, 'name ' || n, n * 0.25, datetime(1700000000 + n, 'unixepoch'), "
                 "printf('C%08d', n) FROM g;",
                 nullptr, nullptr, nullptr);
    sqlite3_close(db);

    pg = std::make_unique<test::PgServer>();
    PGconn* c = PQconnectdb(pg->ConnInfo().c_str());
    PQclear(PQexec(c,
                   "CREATE TABLE t AS SELECT g AS id, 'name ' || g AS name, g * 0.25::float8 AS amount, "
                   "timestamp '2024-01-01' + g * interval '1 second' AS stamp, "
                   "('C' || lpad(g::text, 8, '0'))::varchar(20) AS code FROM generate_series(1, 1000000) g"));
    PQclear(PQexec(c, "VACUUM ANALYZE t"));
    PQfinish(c);

    // The PG entry takes host, port and database from the running test server; role and password
    // are passed later to CreateConnection.
    test::WriteFile(dir / "Aliases.ini", "[LITE]\nDriver=SQLITE\nPath=bench.db\n[PG]\nDriver=POSTGRESQL\nHost=" +
                                             pg->Host() + "\nPort=" + std::to_string(pg->Port()) +
                                             "\nDatabase=" + pg->Credentials().database + "\n");
    config = db::AliasConfig::Load(dir / "Aliases.ini");
  }
};

// Built on the first call only, by whichever benchmark runs first, before its timed loop.
Fixture& Data() {
  static Fixture f;
  return f;
}

// rows is the count from the last iteration; a wrong count marks the run as failed.
void Finish(benchmark::State& state, const Sink& sink, int64_t rows) {
  if (rows != kRows) state.SkipWithError("wrong row count");
  state.SetItemsProcessed(state.iterations() * kRows);
  benchmark::DoNotOptimize(sink.bytes);
}

void BM_SqliteRaw(benchmark::State& state) {
  const auto file = Data().dir / "bench.db";
  sqlite3* db = nullptr;
  // NOMUTEX drops SQLite's per-connection locking; only this thread uses the handle.
  sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  Sink sink;
  int64_t rows = 0;
  for (auto _ : state) {
    sqlite3_stmt* stmt = nullptr;
    // Preparation is inside the timed loop, once per pass.
    sqlite3_prepare_v2(db, kSelect, -1, &stmt, nullptr);
    rows = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      for (int i = 0; i < 5; ++i) {
        // column_text gives integers, reals and dates as text; column_bytes is read after it, so
        // it gives the length of that text.
        const unsigned char* t = sqlite3_column_text(stmt, i);
        sink.row.append(reinterpret_cast<const char*>(t), static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
      }
      sink.EndRow();
      ++rows;
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  Finish(state, sink, rows);
}

void EngineWalk(benchmark::State& state, const char* alias) {
  auto& f = Data();
  // The LITE alias gets a fixed user name; the PG password is passed for both aliases.
  const std::string user = std::string(alias) == "PG" ? f.pg->Credentials().role : "bench";
  auto conn = db::CreateConnection(f.config, alias, user, f.pg->Credentials().password);
  conn->Open();
  auto q = conn->CreateQuery();
  Sink sink;
  int64_t rows = 0;
  for (auto _ : state) {
    // The first pass closes a query never opened; later passes close the previous result before
    // reopening.
    q->Close();
    q->SetSQL(kSelect);
    q->Open();
    const int n = q->FieldCount();
    rows = 0;
    for (q->First(); !q->Eof(); q->Next()) {
      for (int i = 0; i < n; ++i) q->AppendValueText(i, sink.row);
      sink.EndRow();
      ++rows;
    }
  }
  Finish(state, sink, rows);
}

void BM_SqliteEngine(benchmark::State& state) { EngineWalk(state, "LITE"); }
void BM_PgEngine(benchmark::State& state) { EngineWalk(state, "PG"); }

// Single-row mode: libpq hands over each row as a result of its own, so only one row is held at a
// time.
void BM_PgRawSingleRow(benchmark::State& state) {
  PGconn* c = PQconnectdb(Data().pg->ConnInfo().c_str());
  Sink sink;
  int64_t rows = 0;
  for (auto _ : state) {
    PQsendQueryParams(c, kSelect, 0, nullptr, nullptr, nullptr, nullptr, 0);
    // Must come right after the send and before any PQgetResult; otherwise libpq refuses
    // single-row mode.
    PQsetSingleRowMode(c);
    rows = 0;
    while (PGresult* r = PQgetResult(c)) {
      // The last result of the query, PGRES_TUPLES_OK with no rows, is skipped; only single-row
      // results count.
      if (PQresultStatus(r) == PGRES_SINGLE_TUPLE) {
        for (int i = 0; i < 5; ++i) sink.row.append(PQgetvalue(r, 0, i), static_cast<std::size_t>(PQgetlength(r, 0, i)));
        sink.EndRow();
        ++rows;
      }
      PQclear(r);
    }
  }
  PQfinish(c);
  Finish(state, sink, rows);
}

// Reference only: holds the whole result in memory, which the server must not do.
void BM_PgRawWholeResult(benchmark::State& state) {
  PGconn* c = PQconnectdb(Data().pg->ConnInfo().c_str());
  Sink sink;
  int64_t rows = 0;
  for (auto _ : state) {
    PGresult* r = PQexecParams(c, kSelect, 0, nullptr, nullptr, nullptr, nullptr, 0);
    // PQntuples gives every row at once, since PQexecParams returns only after the whole result
    // has arrived.
    rows = PQntuples(r);
    for (int row = 0; row < rows; ++row) {
      for (int i = 0; i < 5; ++i) sink.row.append(PQgetvalue(r, row, i), static_cast<std::size_t>(PQgetlength(r, row, i)));
      sink.EndRow();
    }
    PQclear(r);
  }
  PQfinish(c);
  Finish(state, sink, rows);
}

// ---- Small statements -----------------------------------------------------------------

constexpr int kSmallStatements = 20000;

// How statement texts are chosen: one text, eight texts in turn, or a new text each time.
enum class Texts { kRepeat, kRotate8, kDistinct };

// i = 13 gives "SELECT 1", "SELECT 5 AS n" or "SELECT 13 AS n" for the three cases.
std::string SmallText(Texts texts, int i) {
  switch (texts) {
    case Texts::kRepeat: return "SELECT 1";
    case Texts::kRotate8: return "SELECT " + std::to_string(i % 8) + " AS n";
    case Texts::kDistinct: break;
  }
  return "SELECT " + std::to_string(i) + " AS n";
}

// CPU time of a process in microseconds from /proc (clock ticks), for the server's backend:
// unlike round-trip times it hardly moves with other load on the machine.
double ProcessCpuMicros(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string line;
  std::getline(in, line);
  // The command name in parentheses can contain spaces, so the fields are counted from the last
  // ')'; the text after ") " starts at field 3, the process state.
  const auto close = line.rfind(')');
  // An unreadable file gives an empty line and so 0.
  if (close == std::string::npos) return 0;
  std::istringstream fields(line.substr(close + 2));
  std::string field;
  double ticks = 0;
  // Stops early if the line runs short; fields 14 and 15 are user and system time in clock ticks.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
  }
  // Ticks to microseconds: 250 ticks at 100 ticks per second give 2,500,000.
  return ticks * 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

void SmallStatements(benchmark::State& state, const char* alias, Texts texts, std::size_t cache_size) {
  auto& f = Data();
  const bool pg = std::string(alias) == "PG";
  const std::string user = pg ? f.pg->Credentials().role : "bench";
  auto conn = db::CreateConnection(f.config, alias, user, f.pg->Credentials().password);
  // The off variants pass 0 here, the on variants kDefaultStatementCacheSize.
  conn->SetStatementCacheSize(cache_size);
  conn->Open();
  auto q = conn->CreateQuery();
  std::string backend;
  if (pg) {
    // The backend process serving this connection, whose CPU time is read before and after each
    // pass.
    q->SetSQL("SELECT pg_backend_pid()");
    q->Open();
    q->AppendValueText(0, backend);
    q->Close();
  }
  double server_cpu = 0;
  // Texts are built before the timed loop; only kDistinct adds to the text inside it.
  std::vector<std::string> sql(kSmallStatements);
  for (int i = 0; i < kSmallStatements; ++i) sql[static_cast<std::size_t>(i)] = SmallText(texts, i);
  Sink sink;
  int64_t rows = 0;
  int round = 0;
  for (auto _ : state) {
    // Reset each pass, so the check after the loop sees the last pass: 20,000 statements of one
    // row each.
    rows = 0;
    const double server_before = pg ? ProcessCpuMicros(backend) : 0;
    for (int i = 0; i < kSmallStatements; ++i) {
      q->Close();
      // Distinct texts stay distinct across repetitions, as no cache could have seen them.
      q->SetSQL(texts == Texts::kDistinct ? sql[static_cast<std::size_t>(i)] + " -- " + std::to_string(round)
                                          : sql[static_cast<std::size_t>(i)]);
      q->Open();
      // To the end, as a reply takes every row: a result left open would be cancelled.
      for (; !q->Eof(); q->Next()) {
        q->AppendValueText(0, sink.row);
        sink.EndRow();
        ++rows;
      }
    }
    ++round;
    // The backend's CPU over this pass, summed over iterations.
    if (pg) server_cpu += ProcessCpuMicros(backend) - server_before;
  }
  if (rows != kSmallStatements) state.SkipWithError("wrong statement count");
  // Per statement: 400,000 us over one iteration of 20,000 statements gives 20 us.
  if (pg) state.counters["server_cpu_us"] = server_cpu / static_cast<double>(state.iterations() * kSmallStatements);
  state.SetItemsProcessed(state.iterations() * kSmallStatements);
  benchmark::DoNotOptimize(sink.bytes);
}

constexpr std::size_t kCacheOn = db::kDefaultStatementCacheSize;

// Repetitions interleave with other load on the machine; the medians are compared.
#define TELVO_WALK(fn) BENCHMARK(fn)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true)
// Each repetition is one full walk; the five medians feed RatioReporter.
TELVO_WALK(BM_SqliteRaw);
TELVO_WALK(BM_SqliteEngine);
TELVO_WALK(BM_PgRawSingleRow);
TELVO_WALK(BM_PgEngine);
TELVO_WALK(BM_PgRawWholeResult);

// Round trips on a shared machine are noisy upwards only: the fastest repetition is compared.
double Fastest(const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }
// Adds a "min" aggregate beside the library's own; BENCHMARK_CAPTURE names each run
// SmallStatements/<name>, which PrintRatios rebuilds.
#define TELVO_SMALL(name, ...)                                                                  \
  BENCHMARK_CAPTURE(SmallStatements, name, __VA_ARGS__)                                        \
      ->Unit(benchmark::kMillisecond)                                                           \
      ->Iterations(1)                                                                           \
      ->Repetitions(5)                                                                          \
      ->ComputeStatistics("min", Fastest)                                                       \
      ->ReportAggregatesOnly(true)
// A cache size of 0 is the off variant of each pair.
TELVO_SMALL(Sqlite_Repeat_Off, "LITE", Texts::kRepeat, 0);
TELVO_SMALL(Sqlite_Repeat_On, "LITE", Texts::kRepeat, kCacheOn);
TELVO_SMALL(Sqlite_Rotate8_Off, "LITE", Texts::kRotate8, 0);
TELVO_SMALL(Sqlite_Rotate8_On, "LITE", Texts::kRotate8, kCacheOn);
TELVO_SMALL(Sqlite_Distinct_Off, "LITE", Texts::kDistinct, 0);
TELVO_SMALL(Sqlite_Distinct_On, "LITE", Texts::kDistinct, kCacheOn);
TELVO_SMALL(Pg_Repeat_Off, "PG", Texts::kRepeat, 0);
TELVO_SMALL(Pg_Repeat_On, "PG", Texts::kRepeat, kCacheOn);
TELVO_SMALL(Pg_Rotate8_Off, "PG", Texts::kRotate8, 0);
TELVO_SMALL(Pg_Rotate8_On, "PG", Texts::kRotate8, kCacheOn);
TELVO_SMALL(Pg_Distinct_Off, "PG", Texts::kDistinct, 0);
TELVO_SMALL(Pg_Distinct_On, "PG", Texts::kDistinct, kCacheOn);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      // Only the small-statement runs carry a "min" aggregate.
      if (r.aggregate_name == "min") mins_[r.run_name.function_name] = r.GetAdjustedRealTime();
      if (r.aggregate_name == "median") {
        medians_[r.run_name.function_name] = r.GetAdjustedRealTime();
        // Taken from the same median run, so cpu_medians_ has an entry wherever medians_ has one,
        // which the .at calls below rely on.
        cpu_medians_[r.run_name.function_name] = r.GetAdjustedCPUTime();
        const auto server = r.counters.find("server_cpu_us");
        // Only PG small runs set this counter, already in microseconds per statement.
        if (server != r.counters.end()) server_medians_[r.run_name.function_name] = server->second.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatios() const {
    auto ratio = [&](const char* engine, const char* raw) {
      const auto e = medians_.find(engine), b = medians_.find(raw);
      if (e == medians_.end() || b == medians_.end() || b->second <= 0) return;
      const double cpu = cpu_medians_.at(engine) / cpu_medians_.at(raw);
      // Engine over raw, above 1 when the engine is slower: 1200 ms against 1000 ms prints 1.20
      // and 833,333 vs 1,000,000 rows/s.
      std::printf("%-16s / %-20s = %.2f wall, %.2f client CPU  (%.0f vs %.0f rows/s)\n", engine, raw,
                  e->second / b->second, cpu, kRows / (e->second / 1000.0), kRows / (b->second / 1000.0));
    };
    ratio("BM_SqliteEngine", "BM_SqliteRaw");
    ratio("BM_PgEngine", "BM_PgRawSingleRow");
    ratio("BM_PgEngine", "BM_PgRawWholeResult");
    for (const char* db : {"Sqlite", "Pg"}) {
      for (const char* texts : {"Repeat", "Rotate8", "Distinct"}) {
        const std::string base = std::string("SmallStatements/") + db + "_" + texts;
        const auto on = mins_.find(base + "_On"), off = mins_.find(base + "_Off");
        if (on == mins_.end() || off == mins_.end() || off->second <= 0) continue;
        // Per statement, in microseconds: fastest wall time, median client and server CPU.
        auto per = [](double ms) { return ms * 1000.0 / kSmallStatements; };
        std::printf("%-26s on / off: wall %.1f / %.1f us, client CPU %.1f / %.1f us", base.c_str(), per(on->second),
                    per(off->second), per(cpu_medians_.at(on->first)), per(cpu_medians_.at(off->first)));
        const auto son = server_medians_.find(on->first), soff = server_medians_.find(off->first);
        if (son != server_medians_.end() && soff != server_medians_.end()) {
          // Printed as is, since the counter is per statement already.
          std::printf(", server CPU %.1f / %.1f us", son->second, soff->second);
        }
        std::printf("\n");
      }
    }
  }

 private:
  std::map<std::string, double> medians_;
  std::map<std::string, double> cpu_medians_;
  std::map<std::string, double> mins_;
  std::map<std::string, double> server_medians_;
};

}  // namespace

// PrintRatios runs after all benchmarks, once the reporter has seen every aggregate.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
