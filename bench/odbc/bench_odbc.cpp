// Forward walk of a 1,000,000-row, 5-column result producing value texts through the ODBC
// driver: on PostgreSQL (psqlODBC) beside the native PostgreSQL driver on the same table,
// and on MariaDB beside the mariadb client's batch output of the same query (mariadb -B -e,
// read to the end through a pipe). Prints the ratios of the median times and the growth of
// this process's peak resident memory during each walk.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <sys/resource.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "server/engine/db/alias_config.h"
#include "server/engine/db/engine.h"
#include "tests/support/mariadb_server.h"
#include "tests/support/pg_server.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace telvo::server;
namespace test = telvo::test;

// Must equal the bounds of generate_series and seq_1_to_1000000 in Fixture, because each walk
// checks its last row count against it and the printed rows per second divide by it.
constexpr int kRows = 1000000;
constexpr const char* kSelect = "SELECT id, name, amount, stamp, code FROM t";

// Restarts the process's peak resident memory at the current one, so that the peak after
// a walk is the walk's own.
void ResetPeakRss() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

// The process's peak resident memory since the last reset.
long PeakRssKb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

struct Fixture {
  test::TempDir dir{"telvo-bench-odbc"};
  std::unique_ptr<test::PgServer> pg;
  std::unique_ptr<test::MariaDbServer> my;
  db::AliasConfig config;

  // Builds the PostgreSQL table, then the same five columns on MariaDB, then writes three aliases:
  // PG for the native driver, and PGODBC and MY through the ODBC driver with their connection
  // strings.
  Fixture() {
    pg = std::make_unique<test::PgServer>();
    PGconn* c = PQconnectdb(pg->ConnInfo().c_str());
    PQclear(PQexec(c,
                   "CREATE TABLE t AS SELECT g AS id, 'name ' || g AS name, g * 0.25::float8 AS amount, "
                   "timestamp '2024-01-01' + g * interval '1 second' AS stamp, "
                   "('C' || lpad(g::text, 8, '0'))::varchar(20) AS code FROM generate_series(1, 1000000) g"));
    // Done here, so this maintenance on the fresh table is finished before any walk is timed.
    PQclear(PQexec(c, "VACUUM ANALYZE t"));
    PQfinish(c);
    my = std::make_unique<test::MariaDbServer>();
    const std::string db = my->Credentials().database;
    my->ExecAsRoot("USE " + db +
                   "; CREATE TABLE t (id INT, name VARCHAR(40), amount DOUBLE, stamp DATETIME, code VARCHAR(20)); "
                   "INSERT INTO t SELECT seq, CONCAT('name ', seq), seq * 0.25, '2024-01-01' + INTERVAL seq SECOND, "
                   "CONCAT('C', LPAD(seq, 8, '0')) FROM seq_1_to_1000000");
    test::WriteFile(dir / "Aliases.ini",
                    "[PG]\nDriver=POSTGRESQL\nHost=" + pg->Host() + "\nPort=" + std::to_string(pg->Port()) +
                        "\nDatabase=" + pg->Credentials().database +
                        "\n[PGODBC]\nDriver=ODBC\nConnectionString=\"Driver=PostgreSQL ANSI;Servername=" + pg->Host() +
                        ";Port=" + std::to_string(pg->Port()) + ";Database=" + pg->Credentials().database +
                        "\"\n[MY]\nDriver=ODBC\nConnectionString=\"Driver=MariaDB Unicode;Server=" + my->Host() +
                        ";Port=" + std::to_string(my->Port()) + ";Database=" + db + "\"\n");
    config = db::AliasConfig::Load(dir / "Aliases.ini");
  }
};

// A function-local static, so both servers and both tables are built once, by the first benchmark
// that calls this, and are shared by all four; the build runs before that benchmark's timed loop.
Fixture& Data() {
  static Fixture f;
  return f;
}

void EngineWalk(benchmark::State& state, const char* alias) {
  auto& f = Data();
  // Only the alias "MY" takes the MariaDB user and password; every other alias uses the PostgreSQL
  // role and password.
  const bool my = std::string(alias) == "MY";
  auto conn = db::CreateConnection(f.config, alias, my ? f.my->Credentials().user : f.pg->Credentials().role,
                                   my ? f.my->Credentials().password : f.pg->Credentials().password);
  conn->Open();
  auto q = conn->CreateQuery();
  std::string row;
  std::size_t bytes = 0;
  int64_t rows = 0;
  long growth = 0;
  // Each repetition runs this once, because Iterations(1) is set. Close before SetSQL lets the
  // same query object be reopened if the loop runs again.
  for (auto _ : state) {
    ResetPeakRss();
    const long before = PeakRssKb();
    q->Close();
    q->SetSQL(kSelect);
    q->Open();
    // All n value texts of a row are appended into one string, its size is added to bytes, and it
    // is cleared before the next row.
    const int n = q->FieldCount();
    rows = 0;
    for (; !q->Eof(); q->Next()) {
      for (int i = 0; i < n; ++i) q->AppendValueText(i, row);
      bytes += row.size();
      row.clear();
      ++rows;
    }
    // Keeps the largest peak increase over the iterations, in KB.
    growth = std::max(growth, PeakRssKb() - before);
  }
  // Only the count from the last iteration is checked.
  if (rows != kRows) state.SkipWithError("wrong row count");
  state.counters["peak_rss_growth_kb"] = static_cast<double>(growth);
  state.SetItemsProcessed(state.iterations() * kRows);
  benchmark::DoNotOptimize(bytes);
}

void BM_PgNative(benchmark::State& state) { EngineWalk(state, "PG"); }
void BM_PgOdbc(benchmark::State& state) { EngineWalk(state, "PGODBC"); }
void BM_MariaDbOdbc(benchmark::State& state) { EngineWalk(state, "MY"); }

void BM_MariaDbCli(benchmark::State& state) {
  auto& f = Data();
  // The password follows -p with no space, as the mariadb client reads an inline password. The
  // single quotes are safe because kSelect contains none.
  const std::string command = "mariadb --no-defaults -h " + f.my->Host() + " -P " + std::to_string(f.my->Port()) +
                              " -u " + f.my->Credentials().user + " -p" + f.my->Credentials().password + " " +
                              f.my->Credentials().database + " -B -e '" + kSelect + "'";
  int64_t rows = 0;
  for (auto _ : state) {
    FILE* out = popen(command.c_str(), "r");
    char buffer[1 << 16];
    rows = 0;
    std::size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, out)) > 0) {
      // Batch output prints one line per row plus a header line, so counting every newline and
      // then subtracting one gives the row count.
      for (std::size_t i = 0; i < n; ++i) rows += buffer[i] == '\n';
    }
    pclose(out);
    --rows;  // the header line
  }
  if (rows != kRows) state.SkipWithError("wrong row count");
  state.SetItemsProcessed(state.iterations() * kRows);
}

// Three repetitions of one iteration each, reported only as aggregates. This is why RatioReporter
// sees rows named "median".
#define TELVO_WALK(fn) BENCHMARK(fn)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true)
TELVO_WALK(BM_PgNative);
TELVO_WALK(BM_PgOdbc);
TELVO_WALK(BM_MariaDbCli);
TELVO_WALK(BM_MariaDbOdbc);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Records each function's median real time, in the milliseconds set by Unit, before the console
  // prints the rows as usual.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.aggregate_name == "median") medians_[r.run_name.function_name] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatios() const {
    // Speed ratios: the peer's time over ours (>= 1 means at least as fast).
    auto ratio = [&](const char* ours, const char* peer) {
      const auto o = medians_.find(ours), p = medians_.find(peer);
      // A pair is skipped when either side did not run, for example when it is filtered out, or
      // when our time is not positive.
      if (o == medians_.end() || p == medians_.end() || o->second <= 0) return;
      // For example, with ours at 2000 ms and the peer at 1500 ms, speed = 0.75x and the rates are
      // 500000 vs 666667 rows/s.
      std::printf("%-16s vs %-14s speed = %.2fx  (%.0f vs %.0f rows/s)\n", ours, peer, p->second / o->second,
                  kRows / (o->second / 1000.0), kRows / (p->second / 1000.0));
    };
    ratio("BM_PgOdbc", "BM_PgNative");
    ratio("BM_MariaDbOdbc", "BM_MariaDbCli");
  }

 private:
  std::map<std::string, double> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  // Every median is gathered while the runs are reported, so the ratios can print only after all
  // benchmarks have finished.
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
