// bench/soak: the headless server with 16 PostgreSQL and 4 SQLite slots under 200 clients
// for a given time, PostgreSQL restarted twice on the way (a fast shutdown and a start on the
// same port, as `pg_ctl restart -m fast`). Afterwards it checks every transaction's rows in
// both databases, that errors came only where a fault was injected, that the server's
// threads and descriptors are back where they started and its RSS grew less than 50 MB, and
// prints the figures with the small requests' p50/p99 around each restart.
// Usage: soak [--seconds N] [--clients N]   (as root or a user that may run PostgreSQL)
#include <libpq-fe.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/soak/soak_clients.h"
#include "protocol/errors.h"
#include "tests/harness/telvo_server_process.h"
#include "tests/support/pg_server.h"
#include "tests/support/temp_dir.h"

namespace telvo::bench {
namespace {

using std::chrono::duration;
using std::chrono::seconds;

constexpr int kPgSlots = 16, kLiteSlots = 4;
// An error on a PostgreSQL session counts as caused by a restart from this long before the
// stop begins (a request already running) until this long after the start ends (slots
// reconnect on their next request).
constexpr duration<double> kRestartLead{0.5}, kRestartGrace{5.0};

struct Options {
  int seconds = 600;
  int clients = 200;
};

Options ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "--seconds") o.seconds = std::stoi(argv[i + 1]);
    else if (key == "--clients") o.clients = std::stoi(argv[i + 1]);
    else throw Exception("unknown option " + key);
  }
  return o;
}

// ---- the server process as /proc shows it ----------------------------------------------

long StatusField(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field)) return std::stol(line.substr(std::strlen(field)));
  }
  return -1;
}

struct ProcessFigures {
  long threads = 0, descriptors = 0, rss_kb = 0;
};

ProcessFigures Measure(pid_t pid) {
  ProcessFigures f;
  f.threads = StatusField(pid, "Threads:");
  f.rss_kb = StatusField(pid, "VmRSS:");
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++f.descriptors;
  }
  return f;
}

// Server-side sockets of connections to port that still hold a descriptor: every state but
// LISTEN and TIME_WAIT, from /proc/PID/net/tcp and tcp6 (the process's network namespace;
// the clients' ends have other local ports).
int OpenConnections(pid_t pid, int port) {
  int n = 0;
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    std::ifstream in("/proc/" + std::to_string(pid) + table);
    std::string line;
    std::getline(in, line);  // the column titles
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      const auto colon = local.rfind(':');
      if (colon == std::string::npos) continue;
      if (std::stoi(local.substr(colon + 1), nullptr, 16) != port) continue;
      if (state != "0A" && state != "06") ++n;
    }
  }
  return n;
}

// ---- set-up ------------------------------------------------------------------------------

const char* kSchema =
    "create table soak_rows(tx text not null, n int not null, client int not null);"
    "create table soak_small(id int primary key, v int not null);";

void SetUpPostgres(const test::PgServer& pg) {
  pg.ExecAsSuperuser("set role " + pg.Credentials().role + ";" + kSchema +
                     "insert into soak_small select g, 2 * g from generate_series(1, 1000) g;"
                     "create function soak_add(a int, b int, out s int) language sql as $$ select a + b $$;");
}

void SetUpSqlite(const std::filesystem::path& file) {
  sqlite3* db = nullptr;
  std::string sql = std::string("pragma journal_mode=wal;") + kSchema +
                    "with recursive g(i) as (select 1 union all select i + 1 from g where i < 1000) "
                    "insert into soak_small select i, 2 * i from g;";
  char* err = nullptr;
  const bool ok = sqlite3_open(file.c_str(), &db) == SQLITE_OK &&
                  sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) == SQLITE_OK;
  const std::string message = err ? err : "";
  sqlite3_free(err);
  sqlite3_close(db);
  if (!ok) throw Exception("soak.db: " + message);
}

void WriteConfig(const std::filesystem::path& dir, const test::PgServer& pg) {
  const auto& login = pg.Credentials();
  std::ofstream(dir / "Property.ini") << "Active=True, Database=PG, UserID=" << login.role
                                      << ", Password=" << login.password << ", #ofDatabase=" << kPgSlots
                                      << "\nActive=True, Database=LITE, UserID=u, Password=p, #ofDatabase="
                                      << kLiteSlots << "\nPort=0\nAuto=1\n";
  std::ofstream(dir / "Aliases.ini") << "[PG]\nDriver=POSTGRESQL\nHost=" << pg.Host() << "\nPort=" << pg.Port()
                                     << "\nDatabase=" << login.database
                                     << "\n[LITE]\nDriver=SQLITE\nPath=soak.db\nJournalMode=WAL\n";
  std::ofstream(dir / "Server.ini") << "[Options]\nFirstFrameTimeout=3000\nQueueTimeout=120\nMaxClients=2000\n";
}

// ---- checks ------------------------------------------------------------------------------

// Rows per transaction tag, as the database holds them.
using RowCounts = std::map<std::string, long long>;

RowCounts PostgresRows(const test::PgServer& pg) {
  PGconn* conn = PQconnectdb(pg.ConnInfo().c_str());
  RowCounts counts;
  PGresult* res = PQexec(conn, "select tx, count(*) from soak_rows group by tx");
  const bool ok = PQresultStatus(res) == PGRES_TUPLES_OK;
  for (int i = 0; ok && i < PQntuples(res); ++i) counts[PQgetvalue(res, i, 0)] = std::stoll(PQgetvalue(res, i, 1));
  const std::string error = PQerrorMessage(conn);
  PQclear(res);
  PQfinish(conn);
  if (!ok) throw Exception("reading soak_rows from PostgreSQL: " + error);
  return counts;
}

RowCounts SqliteRows(const std::filesystem::path& file) {
  sqlite3* db = nullptr;
  RowCounts counts;
  sqlite3_stmt* st = nullptr;
  bool ok = sqlite3_open(file.c_str(), &db) == SQLITE_OK &&
            sqlite3_prepare_v2(db, "select tx, count(*) from soak_rows group by tx", -1, &st, nullptr) == SQLITE_OK;
  while (ok && sqlite3_step(st) == SQLITE_ROW) {
    counts[reinterpret_cast<const char*>(sqlite3_column_text(st, 0))] = sqlite3_column_int64(st, 1);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  if (!ok) throw Exception("reading soak_rows from soak.db");
  return counts;
}

struct Window {
  Clock::time_point begin, end;  // the stop's start and the start's end
};

struct Verdict {
  std::vector<std::string> failures;  // the first kShown of them
  long long count = 0;
  static constexpr std::size_t kShown = 30;
  void Fail(std::string what) {
    if (++count <= static_cast<long long>(kShown)) failures.push_back(std::move(what));
  }
};

// Transactions: committed ones present exactly once, rolled-back and abandoned ones absent,
// unknown ones whole or absent, and no row of a tag nobody wrote.
long long CheckRows(const std::vector<ClientRecord>& records, const std::vector<bool>& postgres,
                    const RowCounts& pg_rows, const RowCounts& lite_rows, Verdict& v,
                    std::map<TxOutcome, long long>& outcomes) {
  long long verified = 0;
  std::map<std::string, bool> known;
  for (std::size_t c = 0; c < records.size(); ++c) {
    const RowCounts& rows = postgres[c] ? pg_rows : lite_rows;
    for (const TxRecord& tx : records[c].txs) {
      ++outcomes[tx.outcome];
      known[tx.tag] = true;
      const auto it = rows.find(tx.tag);
      const long long have = it == rows.end() ? 0 : it->second;
      const bool ok = tx.outcome == TxOutcome::kCommitted ? have == tx.rows
                      : tx.outcome == TxOutcome::kUnknown ? (have == 0 || have == tx.rows)
                                                          : have == 0;
      if (!ok) {
        v.Fail("transaction " + tx.tag + " (" + (postgres[c] ? "PG" : "LITE") + "): " +
               std::to_string(have) + " of " + std::to_string(tx.rows) + " rows present, outcome " +
               std::to_string(static_cast<int>(tx.outcome)));
      }
      verified += have;
    }
  }
  for (const RowCounts* rows : {&pg_rows, &lite_rows}) {
    for (const auto& [tag, n] : *rows) {
      if (!known.count(tag)) v.Fail("rows of unknown tag " + tag);
    }
  }
  return verified;
}

// ---- latency around the restarts ---------------------------------------------------------

std::string Percentiles(std::vector<float> micros) {
  if (micros.empty()) return "      -/      -  (0)";
  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) { return micros[static_cast<std::size_t>(q * static_cast<double>(micros.size() - 1))]; };
  char text[96];
  std::snprintf(text, sizeof text, "%7.2f/%7.2f ms (%zu)", at(0.5) / 1000, at(0.99) / 1000, micros.size());
  return text;
}

void PrintLatencies(const std::vector<ClientRecord>& records, const std::vector<bool>& postgres,
                    const std::vector<Window>& restarts) {
  constexpr duration<double> kSpan{20.0};
  std::printf("small requests on PostgreSQL sessions, p50/p99 (samples):\n");
  for (std::size_t r = 0; r < restarts.size(); ++r) {
    const Window& w = restarts[r];
    std::vector<float> before, during, after;
    for (std::size_t c = 0; c < records.size(); ++c) {
      if (!postgres[c]) continue;
      for (const LatencySample& s : records[c].samples) {
        if (s.at >= w.begin - kSpan && s.at < w.begin) before.push_back(s.micros);
        else if (s.at >= w.begin && s.at < w.end + kRestartGrace) during.push_back(s.micros);
        else if (s.at >= w.end + kRestartGrace && s.at < w.end + kRestartGrace + kSpan) after.push_back(s.micros);
      }
    }
    std::printf("  restart %zu (%.1f s down): before %s | during %s | after %s\n", r + 1,
                duration<double>(w.end - w.begin).count(), Percentiles(before).c_str(),
                Percentiles(during).c_str(), Percentiles(after).c_str());
  }
  std::vector<float> lite;
  for (std::size_t c = 0; c < records.size(); ++c) {
    if (postgres[c]) continue;
    for (const LatencySample& s : records[c].samples) lite.push_back(s.micros);
  }
  std::printf("small requests on SQLite sessions, whole run: %s\n", Percentiles(lite).c_str());
}

int Run(const Options& options) {
  test::PgServer pg;
  SetUpPostgres(pg);
  test::TempDir dir("telvo-soak");
  SetUpSqlite(dir / "soak.db");
  WriteConfig(dir.Path(), pg);
  test::TelvoServerProcess server(dir.Path());
  server.Start({"--quiet"});
  const pid_t pid = server.Pid();

  const SoakTarget pg_target{server.Port(), "PG", pg.Credentials().role, pg.Credentials().password, true};
  const SoakTarget lite_target{server.Port(), "LITE", "u", "p", false};
  // Two more records than clients: a warm-up client on each database, so that every slot
  // has opened its database and served before the start figures are taken. Their rows are
  // checked with the others'.
  std::vector<ClientRecord> records(static_cast<std::size_t>(options.clients) + 2);
  std::vector<bool> postgres(records.size());
  postgres[records.size() - 2] = true;
  RunSoakClient(options.clients, pg_target, Clock::now() + seconds(1), records[records.size() - 2]);
  RunSoakClient(options.clients + 1, lite_target, Clock::now() + seconds(1), records.back());
  // The warm-up sessions are over when their clients return, but the server closes its end
  // when it sees them go: the start figures wait (bounded) for that, or they would count a
  // socket that is on its way out.
  for (int k = 0; k < 500 && OpenConnections(pid, server.Port()) > 0; ++k) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const ProcessFigures start = Measure(pid);
  std::printf("soak: %d clients for %d s; server pid %d: %ld threads, %ld descriptors, %ld MB RSS\n",
              options.clients, options.seconds, pid, start.threads, start.descriptors, start.rss_kb / 1024);
  std::fflush(stdout);

  const Clock::time_point begin = Clock::now();
  const Clock::time_point deadline = begin + seconds(options.seconds);
  std::vector<std::thread> clients;
  for (int i = 0; i < options.clients; ++i) {
    postgres[static_cast<std::size_t>(i)] = i % 5 != 4;  // 4 of 5 clients on PostgreSQL
    clients.emplace_back(RunSoakClient, i, std::cref(postgres[static_cast<std::size_t>(i)] ? pg_target : lite_target),
                         deadline, std::ref(records[static_cast<std::size_t>(i)]));
  }
  std::vector<Window> restarts;
  long peak_threads = 0, peak_descriptors = 0;
  for (int r = 1; r <= 2; ++r) {
    const Clock::time_point at = begin + seconds(options.seconds * r / 3);
    while (Clock::now() < at) {
      const ProcessFigures now = Measure(pid);
      peak_threads = std::max(peak_threads, now.threads);
      peak_descriptors = std::max(peak_descriptors, now.descriptors);
      std::this_thread::sleep_for(seconds(1));  // sampling period, not a wait for an event
    }
    Window w{Clock::now(), {}};
    pg.Restart();
    w.end = Clock::now();
    restarts.push_back(w);
    std::printf("soak: PostgreSQL restarted (%.1f s)\n", duration<double>(w.end - w.begin).count());
    std::fflush(stdout);
  }
  for (std::thread& t : clients) t.join();

  // The server closes the sessions as it sees the clients go; give it a bounded while.
  ProcessFigures end = Measure(pid);
  for (int k = 0; k < 300 && (end.threads > start.threads || end.descriptors > start.descriptors); ++k) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    end = Measure(pid);
  }

  Verdict verdict;
  std::map<TxOutcome, long long> outcomes;
  const long long rows = CheckRows(records, postgres, PostgresRows(pg), SqliteRows(dir / "soak.db"), verdict, outcomes);

  long long requests = 0, sessions = 0, read_checked = 0, attributed = 0;
  std::map<std::string, long long> faults;
  for (std::size_t c = 0; c < records.size(); ++c) {
    const ClientRecord& rec = records[c];
    requests += rec.requests;
    sessions += rec.sessions;
    read_checked += rec.rows_read_checked;
    for (const auto& [kind, n] : rec.faults) faults[kind] += n;
    for (const ErrorRecord& e : rec.errors) {
      bool in_restart = false;
      for (const Window& w : restarts) in_restart |= e.at >= w.begin - kRestartLead && e.at <= w.end + kRestartGrace;
      if (e.kind != ErrorRecord::Kind::kWrongData && postgres[c] && in_restart) {
        ++attributed;
      } else {
        verdict.Fail(std::string(postgres[c] ? "PG" : "LITE") + " client " + std::to_string(c) + " at " +
                     std::to_string(duration<double>(e.at - begin).count()) + " s: " + e.what);
      }
    }
  }
  if (end.threads != start.threads) {
    verdict.Fail("threads " + std::to_string(start.threads) + " at start, " + std::to_string(end.threads) + " at end");
  }
  if (end.descriptors != start.descriptors) {
    verdict.Fail("descriptors " + std::to_string(start.descriptors) + " at start, " +
                 std::to_string(end.descriptors) + " at end");
  }
  const long growth_mb = (end.rss_kb - start.rss_kb) / 1024;
  if (growth_mb >= 50) verdict.Fail("RSS grew by " + std::to_string(growth_mb) + " MB");

  long long injected = 2;  // the restarts
  for (const auto& [kind, n] : faults) injected += n;
  std::printf("clients %d, %d s; sessions %lld, requests %lld (%.0f/s)\n", options.clients, options.seconds,
              sessions, requests, static_cast<double>(requests) / options.seconds);
  std::printf("faults injected %lld: 2 PostgreSQL restarts", injected);
  for (const auto& [kind, n] : faults) std::printf(", %lld %s", n, kind.c_str());
  std::printf("\ntransactions: %lld committed, %lld rolled back, %lld abandoned by their client, %lld "
              "with COMMIT's answer lost; %lld rows verified in the databases, %lld read rows checked\n",
              outcomes[TxOutcome::kCommitted], outcomes[TxOutcome::kRolledBack], outcomes[TxOutcome::kAbandoned],
              outcomes[TxOutcome::kUnknown], rows, read_checked);
  std::printf("error replies and broken sessions: %lld, all during a restart window\n", attributed);
  PrintLatencies(records, postgres, restarts);
  std::printf("server threads %ld -> %ld (peak %ld), descriptors %ld -> %ld (peak %ld), RSS %ld -> %ld MB\n",
              start.threads, end.threads, peak_threads, start.descriptors, end.descriptors, peak_descriptors,
              start.rss_kb / 1024, end.rss_kb / 1024);
  server.Stop();
  if (verdict.failures.empty()) {
    std::printf("soak: PASS\n");
    return 0;
  }
  for (const std::string& f : verdict.failures) std::printf("FAIL: %s\n", f.c_str());
  std::printf("soak: FAIL (%lld failed checks)\n", verdict.count);
  return 1;
}

}  // namespace
}  // namespace telvo::bench

int main(int argc, char** argv) {
  try {
    return telvo::bench::Run(telvo::bench::ParseOptions(argc, argv));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "soak: %s\n", e.what());
    return 2;
  }
}
