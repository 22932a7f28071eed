// The soak's load: one client thread's mix of kept and per-request sessions (small opens,
// OPENPART windows, inserts, transactions that commit or roll back, procedure calls) and of
// injected faults (vanishing mid-request or mid-transaction, silent connections, garbage
// frames), with what each client saw recorded for the checks after the run.
// One record per thread; nothing is shared while the clients run.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <string>
#include <vector>

namespace telvo::bench {

using Clock = std::chrono::steady_clock;

struct SoakTarget {
  int port = 0;
  std::string alias, user, password;
  bool postgres = false;
};

// What became of a transaction the client started (its rows carry its tag).
enum class TxOutcome {
  kCommitted,   // COMMIT (or the autocommit insert) answered: every row present once
  kRolledBack,  // ROLLBACK answered: no row present
  kAbandoned,   // the session ended before COMMIT was sent: no row present
  kUnknown,     // COMMIT was sent but its answer was lost: all rows or none
};

struct TxRecord {
  std::string tag;
  int rows = 0;
  TxOutcome outcome = TxOutcome::kUnknown;
};

struct ErrorRecord {
  enum class Kind { kErrorReply, kBroken, kWrongData };
  Kind kind = Kind::kErrorReply;
  Clock::time_point at;
  std::string what;
};

// A small request's time from send to the whole reply, on a session already routed.
struct LatencySample {
  Clock::time_point at;
  float micros = 0;
};

struct ClientRecord {
  long long requests = 0;
  long long sessions = 0;
  long long rows_read_checked = 0;
  std::map<std::string, long long> faults;  // injected, by kind
  std::deque<TxRecord> txs;  // a deque: records stay put while a transaction runs
  std::vector<ErrorRecord> errors;
  std::vector<LatencySample> samples;
};

// Runs client number index against target until deadline.
void RunSoakClient(int index, const SoakTarget& target, Clock::time_point deadline, ClientRecord& out);

}  // namespace telvo::bench
