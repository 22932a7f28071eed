// The Telvo side of bench/compare/pgbouncer: drives a running telvo-server on 127.0.0.1 with
// the raw protocol client and prints one line with the rate, in the shape the script reads
// ("rate=<number>"). Modes: kept connections, a new connection per request, one big stream.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "protocol/errors.h"
#include "tools/raw_client.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kBigQuery =
    "select g, g*2, 'name'||g, g*1.5, now() from generate_series(1,1000000) g";
// A dead server must not turn the run into a tight loop of failed connects.
constexpr int kMaxConsecutiveFailures = 100;

// Command-line settings with their defaults; Parse checks ranges after reading them.
struct Options {
  int port = 0;
  std::string user = "app";
  std::string password = "apppw";
  std::string database = "PG";
  std::string mode = "kept";
  std::string sql;
  int clients = 8;
  double seconds = 10;
  long long max_requests = 100'000'000;  // over all clients
  int timeout_ms = 30000;
};

// Prints the reason and the usage and exits with status 2, apart from the 1 a failed run returns.
[[noreturn]] void Usage(const char* why) {
  std::fprintf(stderr,
               "telvo_load: %s\n"
               "usage: telvo_load --port N --mode kept|new|stream [--clients C] [--seconds T]\n"
               "                  [--max-requests N] [--user U] [--password P] [--database ALIAS]\n"
               "                  [--sql TEXT] [--timeout-ms MS]\n",
               why);
  std::exit(2);
}

Options Parse(int argc, char** argv) {
  Options o;
  // Every option takes a value, so i moves two places per step; an option at the end without a
  // value stops with usage.
  for (int i = 1; i < argc; ++i) {
    const std::string key = argv[i];
    if (i + 1 >= argc) Usage(("missing value for " + key).c_str());
    const std::string value = argv[++i];
    try {
      if (key == "--port") o.port = std::stoi(value);
      else if (key == "--mode") o.mode = value;
      else if (key == "--clients") o.clients = std::stoi(value);
      else if (key == "--seconds") o.seconds = std::stod(value);
      else if (key == "--max-requests") o.max_requests = std::stoll(value);
      else if (key == "--user") o.user = value;
      else if (key == "--password") o.password = value;
      else if (key == "--database") o.database = value;
      else if (key == "--sql") o.sql = value;
      else if (key == "--timeout-ms") o.timeout_ms = std::stoi(value);
      else Usage(("unknown option " + key).c_str());
    } catch (const std::logic_error&) {
      // stoi, stod and stoll throw invalid_argument or out_of_range, both logic_error, so
      // "--clients x" ends here.
      Usage(("bad value for " + key).c_str());
    }
  }
  if (o.port <= 0 || o.port > 65535) Usage("--port is required");
  if (o.mode != "kept" && o.mode != "new" && o.mode != "stream") Usage("unknown --mode");
  if (o.clients < 1 || o.clients > 1024) Usage("--clients must be 1..1024");
  if (!(o.seconds > 0) || o.seconds > 3600) Usage("--seconds must be in (0, 3600]");
  if (o.max_requests < 1) Usage("--max-requests must be positive");
  // An empty --sql picks the default for the mode: the million-row query for stream, "select 1"
  // otherwise.
  if (o.sql.empty()) o.sql = o.mode == "stream" ? kBigQuery : "select 1";
  return o;
}

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Requests per second with C threads. `kept`: one connection per thread, CONNECT once;
// `new`: connect, CONNECT, OPEN, read, close for every request.
int RunRequests(const Options& o) {
  const bool kept = o.mode == "kept";
  // Shared by all threads: each fetch_sub claims one request, and a thread stops once it sees 0 or
  // less; with a budget of 3, the values 3, 2 and 1 go through and the next sees 0.
  std::atomic<long long> budget{o.max_requests};
  std::atomic<long long> done{0}, failed{0};
  // Only the thread that flips this first writes first_error, which is read after every thread has
  // been joined.
  std::atomic<bool> first_error_taken{false};
  std::string first_error;
  const auto note_error = [&](const std::exception& e) {
    ++failed;
    if (!first_error_taken.exchange(true)) first_error = e.what();
  };
  // Kept connections are opened before the clock starts, as pgbench leaves out its
  // initial connection time.
  std::latch ready(o.clients);
  // Released by main only after deadline is set, so every thread reads deadline after that write.
  std::latch go(1);
  Clock::time_point deadline{};
  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(o.clients));
  for (int t = 0; t < o.clients; ++t) {
    threads.emplace_back([&] {
      std::unique_ptr<telvo::tools::RawClient> client;
      const auto open_kept = [&] {
        client = std::make_unique<telvo::tools::RawClient>(o.port, o.timeout_ms);
        client->Connect(o.user, o.password, o.database);
      };
      if (kept) {
        try {
          open_kept();
        } catch (const std::exception& e) {
          note_error(e);
        }
      }
      ready.count_down();
      go.wait();
      const auto end = deadline;
      int consecutive = 0;
      while (Clock::now() < end && budget.fetch_sub(1) > 0 &&
             consecutive < kMaxConsecutiveFailures) {
        try {
          if (kept) {
            if (!client) open_kept();
            // A reply without exactly one row counts as a failure, like a thrown error.
            if (client->Open(o.sql).rows.size() != 1) throw telvo::Exception("not one row");
          } else {
            // In new mode the connect and login are inside the timed loop for every request.
            telvo::tools::RawClient c(o.port, o.timeout_ms);
            c.Connect(o.user, o.password, o.database);
            if (c.Open(o.sql).rows.size() != 1) throw telvo::Exception("not one row");
          }
          ++done;
          consecutive = 0;
        } catch (const std::exception& e) {
          note_error(e);
          // In kept mode the next pass reopens it through open_kept; in new mode client is already
          // empty.
          client.reset();  // a broken kept connection is opened afresh
          ++consecutive;
        }
      }
    });
  }
  ready.wait();
  // The clock starts only once every kept connection is open.
  const auto start = Clock::now();
  deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
  go.count_down();
  for (auto& t : threads) t.join();
  // Measured after join, so requests still running at the deadline add to the time.
  const double secs = SecondsSince(start);
  std::printf("telvo %s clients=%d seconds=%.2f requests=%lld failed=%lld rate=%.1f requests/s\n",
              o.mode.c_str(), o.clients, secs, done.load(), failed.load(), done.load() / secs);
  if (failed > 0) std::fprintf(stderr, "telvo_load: first failure: %s\n", first_error.c_str());
  // The run fails only when no request at all succeeded.
  return done > 0 ? 0 : 1;
}

int RunStream(const Options& o) {
  try {
    telvo::tools::RawClient client(o.port, o.timeout_ms);
    client.Connect(o.user, o.password, o.database);
    long long bytes = 0;
    // Connect is left out of the time, which covers the query and reading every row.
    const auto start = Clock::now();
    const long long rows = client.OpenCount(o.sql, &bytes);
    const double secs = SecondsSince(start);
    std::printf("telvo stream rows=%lld value_bytes=%lld seconds=%.3f rate=%.0f rows/s\n", rows,
                bytes, secs, rows / secs);
    return rows > 0 ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "telvo_load: stream failed: %s\n", e.what());
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = Parse(argc, argv);
  // Parse has already limited the mode to kept, new or stream.
  return o.mode == "stream" ? RunStream(o) : RunRequests(o);
}
