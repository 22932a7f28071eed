// Forward walk of a 1,000,000-row, 5-column result producing value texts, through the
// engine's drivers and through the raw C APIs (sqlite3_step + sqlite3_column_text; libpq
// single-row mode, and libpq's whole-result mode for reference) in the same run. Prints
// the engine/raw ratios of the median times at the end.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "server/engine/db/alias_config.h"
#include "server/engine/db/engine.h"
#include "tests/support/pg_server.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace telvo;

constexpr int kRows = 1000000;
constexpr const char* kSelect = "SELECT id, name, amount, stamp, code FROM t";

// The walk's output: one row's texts, cleared per row as a reply writer would take them.
struct Sink {
  std::string row;
  std::size_t bytes = 0;
  void EndRow() {
    bytes += row.size();
    row.clear();
  }
};

struct Fixture {
  test::TempDir dir{"telvo-bench"};
  std::unique_ptr<test::PgServer> pg;
  db::AliasConfig config;

  Fixture() {
    const auto file = dir / "bench.db";
    sqlite3* db = nullptr;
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

    test::WriteFile(dir / "Aliases.ini", "[LITE]\nDriver=SQLITE\nPath=bench.db\n[PG]\nDriver=POSTGRESQL\nHost=" +
                                             pg->Host() + "\nPort=" + std::to_string(pg->Port()) +
                                             "\nDatabase=" + pg->Credentials().database + "\n");
    config = db::AliasConfig::Load(dir / "Aliases.ini");
  }
};

Fixture& Data() {
  static Fixture f;
  return f;
}

void Finish(benchmark::State& state, const Sink& sink, int64_t rows) {
  if (rows != kRows) state.SkipWithError("wrong row count");
  state.SetItemsProcessed(state.iterations() * kRows);
  benchmark::DoNotOptimize(sink.bytes);
}

void BM_SqliteRaw(benchmark::State& state) {
  const auto file = Data().dir / "bench.db";
  sqlite3* db = nullptr;
  sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  Sink sink;
  int64_t rows = 0;
  for (auto _ : state) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, kSelect, -1, &stmt, nullptr);
    rows = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      for (int i = 0; i < 5; ++i) {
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
  const std::string user = std::string(alias) == "PG" ? f.pg->Credentials().role : "bench";
  auto conn = db::CreateConnection(f.config, alias, user, f.pg->Credentials().password);
  conn->Open();
  auto q = conn->CreateQuery();
  Sink sink;
  int64_t rows = 0;
  for (auto _ : state) {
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

void BM_PgRawSingleRow(benchmark::State& state) {
  PGconn* c = PQconnectdb(Data().pg->ConnInfo().c_str());
  Sink sink;
  int64_t rows = 0;
  for (auto _ : state) {
    PQsendQueryParams(c, kSelect, 0, nullptr, nullptr, nullptr, nullptr, 0);
    PQsetSingleRowMode(c);
    rows = 0;
    while (PGresult* r = PQgetResult(c)) {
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

// Repetitions interleave with other load on the machine; the medians are compared.
#define TELVO_WALK(fn) BENCHMARK(fn)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true)
TELVO_WALK(BM_SqliteRaw);
TELVO_WALK(BM_SqliteEngine);
TELVO_WALK(BM_PgRawSingleRow);
TELVO_WALK(BM_PgEngine);
TELVO_WALK(BM_PgRawWholeResult);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.aggregate_name == "median") {
        medians_[r.run_name.function_name] = r.GetAdjustedRealTime();
        cpu_medians_[r.run_name.function_name] = r.GetAdjustedCPUTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatios() const {
    auto ratio = [&](const char* engine, const char* raw) {
      const auto e = medians_.find(engine), b = medians_.find(raw);
      if (e == medians_.end() || b == medians_.end() || b->second <= 0) return;
      const double cpu = cpu_medians_.at(engine) / cpu_medians_.at(raw);
      std::printf("%-16s / %-20s = %.2f wall, %.2f client CPU  (%.0f vs %.0f rows/s)\n", engine, raw,
                  e->second / b->second, cpu, kRows / (e->second / 1000.0), kRows / (b->second / 1000.0));
    };
    ratio("BM_SqliteEngine", "BM_SqliteRaw");
    ratio("BM_PgEngine", "BM_PgRawSingleRow");
    ratio("BM_PgEngine", "BM_PgRawWholeResult");
  }

 private:
  std::map<std::string, double> medians_;
  std::map<std::string, double> cpu_medians_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
