// Request engine benchmarks, each side by side with its baseline in the same run:
//  (a) 1,000,000 rows x 5 columns streamed by OPEN from SQLite through the server to a raw
//      protocol client, versus the same walk in-process with the driver alone;
//  (b) small requests (connect, CONNECT, OPEN "select 1", read, close) per second with 8
//      concurrent clients and 8 slots;
//  (c) resident memory growth while a 1 GB result streams through the server;
//  (a) and (b) once more over TLS beside plain on the same server (Mode=allow), plus small
//      requests on one kept connection per client, each reported as a TLS/plain ratio.
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/engine/core/slot_pool.h"
#include "server/engine/db/alias_config.h"
#include "server/engine/db/engine.h"
#include "tools/raw_client.h"

namespace {

using Clock = std::chrono::steady_clock;

class QuietHost : public telvo::server::TSlotPoolHost {
 public:
  void ShowMessage(const std::string& text) override { std::fprintf(stderr, "%s\n", text.c_str()); }
  bool AskPort(int& port) override {
    port = 0;
    return true;
  }
};

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

long RssKb() {
  std::ifstream in("/proc/self/status");
  std::string key;
  long value = 0;
  while (in >> key) {
    if (key == "VmRSS:") {
      in >> value;
      return value;
    }
    std::getline(in, key);
  }
  return 0;
}

void Exec(const std::filesystem::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  char* err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::fprintf(stderr, "sqlite: %s\n", err ? err : "?");
    std::exit(1);
  }
  sqlite3_close(db);
}

}  // namespace

int main(int argc, char** argv) {
  const long long rows = argc > 1 ? std::atoll(argv[1]) : 1000000;
  const long long big_rows = argc > 2 ? std::atoll(argv[2]) : 1000000;  // x ~1 KB = 1 GB
  char pattern[] = "/tmp/telvo-bench-engine-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(pattern);
  Exec(dir / "bench.db",
       "PRAGMA journal_mode=OFF; CREATE TABLE r(id INTEGER, name VARCHAR(20), amount REAL, "
       "at DATETIME, note VARCHAR(40));"
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
           std::to_string(rows) +
           ") INSERT INTO r SELECT i, 'name' || i, i * 0.25, '2024-02-29 13:05:09', "
           "'note number ' || i FROM n;");
  std::ofstream(dir / "Aliases.ini") << "[BENCH]\nDriver=SQLITE\nPath=bench.db\n";
  // A self-signed certificate for the TLS runs; EC P-256, as a deployment would pick today.
  const std::string openssl =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost "
      "-addext subjectAltName=IP:127.0.0.1 -addext basicConstraints=critical,CA:TRUE -keyout " +
      (dir / "server.key").string() + " -out " + (dir / "server.pem").string() + " 2>/dev/null";
  if (std::system(openssl.c_str()) != 0) {
    std::fprintf(stderr, "openssl could not make a certificate\n");
    return 1;
  }
  std::ofstream(dir / "Server.ini") << "[TLS]\nMode=allow\nCertFile=server.pem\nKeyFile=server.key\n";
  std::ofstream(dir / "Property.ini")
      << "Active=True, Database=BENCH, UserID=u, Password=p, #ofDatabase=8\nPort=0\nAuto=1\n";
  const std::string sql = "select id, name, amount, at, note from r";

  // (a) baseline: the driver alone, in-process, producing the same value texts.
  double in_process = 0;
  {
    auto config = telvo::server::db::AliasConfig::Load(dir / "Aliases.ini");
    auto conn = telvo::server::db::CreateConnection(config, "BENCH", "u", "p");
    conn->Open();
    auto query = conn->CreateQuery();
    query->SetSQL(sql);
    const auto start = Clock::now();
    query->Open();
    std::string value;
    long long n = 0, bytes = 0;
    for (query->First(); !query->Eof(); query->Next(), ++n) {
      for (int i = 0; i < query->FieldCount(); ++i) {
        value.clear();
        if (!query->IsNull(i)) query->AppendValueText(i, value);
        bytes += static_cast<long long>(value.size());
      }
    }
    in_process = Seconds(start);
    std::printf("(a) in-process driver walk: %lld rows in %.3f s = %.0f rows/s (%lld value bytes)\n", n,
                in_process, n / in_process, bytes);
  }

  QuietHost host;
  telvo::server::TSlotPool pool(dir, host);
  pool.SetPortOverride(0);
  pool.ConnectAllSlots();
  const int port = pool.BoundPort();

  // TLS beside plain: the server takes both on its one port.
  telvo::client::TTlsClientOptions tls_options{true, (dir / "server.pem").string(), "127.0.0.1", "", ""};
  const telvo::client::TTlsClientOptions* const kPlain = nullptr;
  const telvo::client::TTlsClientOptions* const kTls = &tls_options;

  // (a) through the server: rows per second of one streamed OPEN.
  auto stream = [&](const telvo::client::TTlsClientOptions* tls) {
    telvo::tools::RawClient client(port, 10000, tls);
    client.Connect("u", "p", "BENCH");
    long long bytes = 0;
    const auto start = Clock::now();
    const long long n = client.OpenCount(sql, &bytes);
    const double served = Seconds(start);
    std::printf("(a) through the server%s: %lld rows in %.3f s = %.0f rows/s (%lld value bytes)\n",
                tls ? " over TLS" : "", n, served, n / served, bytes);
    return n / served;
  };
  const double plain_rows = stream(kPlain);
  std::printf("(a) ratio server/in-process throughput = %.2fx (goal >= 0.5x)\n",
              plain_rows * in_process / static_cast<double>(rows));
  const double tls_rows = stream(kTls);
  std::printf("(a) TLS/plain streaming = %.2fx (goal >= 0.7x)\n", tls_rows / plain_rows);

  // (b) small requests with 8 concurrent clients: a new connection per request, or
  // (kept) one connection per client for all its requests.
  auto small = [&](const telvo::client::TTlsClientOptions* tls, bool kept) {
    constexpr int kClients = 8;
    const double duration = 1.0;
    std::atomic<long long> done{0}, failed{0}, resumed{0};
    std::vector<std::thread> threads;
    threads.reserve(kClients);
    const auto start = Clock::now();
    for (int t = 0; t < kClients; ++t) {
      threads.emplace_back([&] {
        std::unique_ptr<telvo::tools::RawClient> c;
        while (Seconds(start) < duration) {
          try {
            if (!c || !kept) {
              c = std::make_unique<telvo::tools::RawClient>(port, 10000, tls);
              if (c->TlsResumed()) ++resumed;
              c->Connect("u", "p", "BENCH");
            }
            if (c->Open("select 1").rows.size() == 1) ++done;
            else ++failed;
          } catch (const std::exception&) {
            ++failed;
            c.reset();
          }
        }
      });
    }
    for (auto& t : threads) t.join();
    const double secs = Seconds(start);
    const double rate = done / secs;
    std::printf("(b) small requests%s, %s, 8 clients / 8 slots: %.0f requests/s (%lld failed",
                tls ? " over TLS" : "", kept ? "one kept connection each" : "a new connection each",
                rate, failed.load());
    if (tls && !kept) std::printf("; %lld of the handshakes resumed a session", resumed.load());
    std::printf("%s)\n", !tls && !kept ? "; goal >= 5000/s" : "");
    return rate;
  };
  // Plain and TLS take turns, three rounds each, so that a change in the machine's load
  // weighs on both sides of each ratio alike.
  auto rounds = [&](bool kept, double& plain, double& tls) {
    plain = tls = 0;
    for (int round = 0; round < 3; ++round) {
      plain += small(kPlain, kept) / 3;
      tls += small(kTls, kept) / 3;
    }
  };
  double plain_new = 0, tls_new = 0, plain_kept = 0, tls_kept = 0;
  rounds(false, plain_new, tls_new);
  std::printf("(b) TLS/plain, a new connection per request = %.2fx (goal >= 0.5x)\n", tls_new / plain_new);
  rounds(true, plain_kept, tls_kept);
  std::printf("(b) TLS/plain, one kept connection = %.2fx\n", tls_kept / plain_kept);

  // (c) memory while a 1 GB result streams.
  {
    telvo::tools::RawClient client(port);
    client.Connect("u", "p", "BENCH");
    const long before = RssKb();
    long long bytes = 0;
    const auto start = Clock::now();
    const long long n = client.OpenCount(
        "with recursive n(i) as (select 1 union all select i + 1 from n where i < " +
            std::to_string(big_rows) + ") select printf('%01000d', i) from n",
        &bytes);
    const double secs = Seconds(start);
    const long after = RssKb();
    std::printf("(c) streamed %lld rows, %.2f GB of values in %.2f s; RSS %ld MB -> %ld MB (growth %ld MB; goal < 50 MB)\n",
                n, bytes / 1e9, secs, before / 1024, after / 1024, (after - before) / 1024);
  }
  pool.DisconnectAllSlots();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
