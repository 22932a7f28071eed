// The soak's client behaviour. Every reply is checked against what the request must give;
// a failed request ends its session (the connection is dropped and the next session starts
// afresh), and is recorded with its time so that the checks can tell errors caused by an
// injected fault from the others.
#include "bench/soak/soak_clients.h"

#include <memory>
#include <random>
#include <string_view>
#include <thread>

#include "protocol/errors.h"
#include "protocol/request.h"
#include "protocol/result_set.h"
#include "protocol/wire.h"
#include "tools/raw_client.h"

namespace telvo::bench {
namespace {

using protocol::Request;
using protocol::TCommand;
using protocol::TFieldType;
using tools::RawClient;

// Every RawClient gets this limit; a reply slower than it surfaces as the "Time Out" exception
// that Session counts as a broken session.
constexpr int kReplyTimeoutMs = 30000;
// SmallOpen expects v = 2 * id, so id 37 must answer "74"; Count expects "1000".
constexpr int kSmallRows = 1000;  // soak_small holds ids 1..1000 with v = 2 * id

// A reply that is not what the request must give.
class EWrongData : public Exception {
  using Exception::Exception;
};

// Wire type codes put into each parameter block built with RawClient::Param.
const int kStringCode = protocol::FieldTypeToWire(TFieldType::ftString);
const int kIntegerCode = protocol::FieldTypeToWire(TFieldType::ftInteger);

// One simulated client: Run alternates between sessions of checked operations and injected faults,
// writing everything it saw into the ClientRecord it was given.
class SoakClient {
 public:
  // Seeded from the index, so each client draws its own repeatable sequence: client 2 seeds 0x5eed
  // + 15838.
  SoakClient(int index, const SoakTarget& target, ClientRecord& out)
      : index_(index), target_(target), out_(out), rng_(0x5eed + static_cast<unsigned>(index) * 7919) {}

  // The deadline is checked only between sessions and between operations, so a running operation
  // may finish after it.
  void Run(Clock::time_point deadline) {
    while (Clock::now() < deadline) {
      // About 3% of rounds inject a fault; the others run a session of one operation or, half the
      // time, of 5 to 20 on one connection.
      if (Chance(0.03)) {
        InjectFault();
        continue;
      }
      Session(Chance(0.5) ? 5 + Below(16) : 1, deadline);
    }
  }

 private:
  bool Chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
  // Gives 0 to n - 1 by modulo; n must be positive.
  int Below(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); }
  // Tags run "c12-1", "c12-2" and so on; the client index keeps them distinct across clients,
  // which the row check keys on.
  std::string NextTag() { return "c" + std::to_string(index_) + "-" + std::to_string(++tags_); }

  void Record(ErrorRecord::Kind kind, std::string what) {
    out_.errors.push_back(ErrorRecord{kind, Clock::now(), std::move(what)});
  }

  std::unique_ptr<RawClient> Login() {
    auto client = std::make_unique<RawClient>(target_.port, kReplyTimeoutMs);
    client->Connect(target_.user, target_.password, target_.alias);
    // Counted only after Connect returns, so a failed login adds no session.
    ++out_.sessions;
    return client;
  }

  // A session of `ops` operations on one connection (kept when ops > 1).
  void Session(int ops, Clock::time_point deadline) {
    TxRecord* open_tx = nullptr;  // set while a transaction's fate hangs on this session
    try {
      auto client = Login();
      // Only the first operation after login is flagged, so SmallOpen does not time the request
      // that follows a fresh connect.
      for (int k = 0; k < ops && Clock::now() < deadline; ++k) Operation(*client, k == 0, open_tx);
    } catch (const EWrongData& e) {
      Record(ErrorRecord::Kind::kWrongData, e.what());
    } catch (const Exception& e) {
      const std::string what = e.what();
      // Failures are sorted by message: lost connections, timeouts and send or connect errors are
      // kBroken, anything else thrown is kErrorReply.
      const bool broken = what.starts_with("Connection closed") || what == "Time Out" ||
                          what.starts_with("send:") || what.starts_with("connect:");
      Record(broken ? ErrorRecord::Kind::kBroken : ErrorRecord::Kind::kErrorReply, what);
    }
    // Still set means the session failed while COMMIT's answer was awaited, so the commit may or
    // may not have happened.
    if (open_tx && open_tx->outcome == TxOutcome::kCommitted) open_tx->outcome = TxOutcome::kUnknown;
  }

  void Operation(RawClient& c, bool first, TxRecord*& open_tx) {
    // Split of a draw of 0 to 99: 40 small opens, 10 OPENPART, 15 inserts, 25 transactions; the
    // last 10 are 7 procedure calls and 3 PARAM requests on PostgreSQL, or counts on SQLite.
    const int pick = Below(100);
    if (pick < 40) return SmallOpen(c, !first);
    if (pick < 50) return OpenPart(c);
    if (pick < 65) return Insert(c);
    if (pick < 90) return Transaction(c, open_tx);
    if (target_.postgres) return pick < 97 ? Procedure(c) : Describe(c);
    return Count(c);
  }

  void SmallOpen(RawClient& c, bool measure) {
    const int id = 1 + Below(kSmallRows);
    const auto start = Clock::now();
    const tools::RawResult r =
        c.Open("select v from soak_small where id = :id", RawClient::Param('I', "id", kIntegerCode, std::to_string(id)), 1);
    const auto end = Clock::now();
    ++out_.requests;
    if (r.rows.size() != 1 || r.rows[0].size() != 1 || r.rows[0][0] != std::to_string(2 * id)) {
      throw EWrongData("small open of id " + std::to_string(id) + " gave a wrong row");
    }
    ++out_.rows_read_checked;
    if (measure) {
      out_.samples.push_back(
          LatencySample{end, std::chrono::duration<float, std::micro>(end - start).count()});
    }
  }

  void OpenPart(RawClient& c) {
    // Starts at 1 to 980, so a page of 20 ends at id 999 at most; start 980 must give ids 980 to
    // 999.
    const int first = 1 + Below(kSmallRows - 20);
    const tools::RawResult r = c.OpenPart("select id, v from soak_small order by id", first, 20);
    ++out_.requests;
    if (r.rows.size() != 20) throw EWrongData("OPENPART gave " + std::to_string(r.rows.size()) + " rows");
    for (int k = 0; k < 20; ++k) {
      if (r.rows[k][0] != std::to_string(first + k)) throw EWrongData("OPENPART gave a wrong row");
    }
    out_.rows_read_checked += 20;
  }

  void Count(RawClient& c) {
    const tools::RawResult r = c.Open("select count(*) from soak_small");
    ++out_.requests;
    if (r.rows.size() != 1 || r.rows[0][0] != std::to_string(kSmallRows)) throw EWrongData("count is wrong");
    ++out_.rows_read_checked;
  }

  // One row of a transaction (or of an autocommit insert); throws on anything but "1;".
  void InsertRow(RawClient& c, const std::string& tag, int n) {
    const std::string block = RawClient::Param('I', "tx", kStringCode, tag) +
                              RawClient::Param('I', "n", kIntegerCode, std::to_string(n)) +
                              RawClient::Param('I', "c", kIntegerCode, std::to_string(index_));
    // The reply counts affected rows: "1;" for the one row, while "-1;" carries an error text
    // after the prefix.
    const std::string reply = c.Exec("insert into soak_rows(tx, n, client) values(:tx, :n, :c)", block, 3);
    ++out_.requests;
    if (reply != "1;") throw Exception(reply.starts_with("-1;") ? reply.substr(3) : "insert answered " + reply);
  }

  void Insert(RawClient& c) {
    // Recorded as unknown before the send, so a failure leaves a row that may or may not exist;
    // only the "1;" answer makes it committed.
    TxRecord& tx = out_.txs.emplace_back(TxRecord{NextTag(), 1, TxOutcome::kUnknown});
    InsertRow(c, tx.tag, 1);
    tx.outcome = TxOutcome::kCommitted;
  }

  void Expect(std::string_view what, std::string_view reply) {
    ++out_.requests;
    // "0;" is success for TRAN, ROLLBACK and COMMIT; an error text after "-1;" is thrown as it
    // stands.
    if (reply != "0;") {
      throw Exception(reply.starts_with("-1;") ? std::string(reply.substr(3))
                                               : std::string(what) + " answered " + std::string(reply));
    }
  }

  void Transaction(RawClient& c, TxRecord*& open_tx) {
    c.Send(Request::Plain(TCommand::cmTran));
    Expect("TRAN", c.ReadFrame());
    // Abandoned until ROLLBACK or COMMIT is answered: if the session breaks mid-way, none of its 1
    // to 3 rows may exist.
    TxRecord& tx = out_.txs.emplace_back(TxRecord{NextTag(), 1 + Below(3), TxOutcome::kAbandoned});
    for (int n = 1; n <= tx.rows; ++n) InsertRow(c, tx.tag, n);
    if (Chance(0.3)) {
      c.Send(Request::Plain(TCommand::cmRollback));
      Expect("ROLLBACK", c.ReadFrame());
      tx.outcome = TxOutcome::kRolledBack;
      return;
    }
    tx.outcome = TxOutcome::kCommitted;  // demoted to kUnknown when COMMIT's answer is lost
    // Points at the record only while COMMIT's answer is pending; Session demotes it to kUnknown
    // if that answer never comes.
    open_tx = &tx;
    c.Send(Request::Plain(TCommand::cmCommit));
    Expect("COMMIT", c.ReadFrame());
    open_tx = nullptr;
  }

  void Procedure(RawClient& c) {
    const int a = Below(1000), b = Below(1000);
    const std::string block = RawClient::Param('I', "a", kIntegerCode, std::to_string(a)) +
                              RawClient::Param('I', "b", kIntegerCode, std::to_string(b)) +
                              RawClient::Param('O', "s", kIntegerCode, "");
    c.Send(Request::ProcExec("soak_add", 3), block);
    const tools::RawResult r = c.ReadResultSet(StatusOf(c.ReadFrame()));
    ++out_.requests;
    if (r.rows.size() != 1 || r.rows[0].size() != 1 || r.rows[0][0] != std::to_string(a + b)) {
      throw EWrongData("soak_add(" + std::to_string(a) + ", " + std::to_string(b) + ") gave a wrong value");
    }
  }

  void Describe(RawClient& c) {
    c.Send(Request::Param("soak_add"));
    const tools::RawResult r = c.ReadResultSet(StatusOf(c.ReadFrame()));
    ++out_.requests;
    // soak_add has three parameters, a, b and s, so PARAM must list three columns.
    if (r.columns.size() != 3) throw EWrongData("PARAM soak_add listed " + std::to_string(r.columns.size()));
  }

  static int StatusOf(const std::string& reply) {
    if (reply.starts_with("-1;")) throw Exception(reply.substr(3));
    // The number after the status separator is passed to ReadResultSet.
    const protocol::StatusReply status = protocol::SplitStatus(reply);
    if (!status.has_separator) throw Exception("not a status: " + reply);
    return std::stoi(std::string(status.number));
  }

  // ---- injected faults -------------------------------------------------------------------

  void InjectFault() {
    try {
      // Each of the five faults is drawn with equal chance.
      switch (Below(5)) {
        case 0: return VanishMidRequest();
        case 1: return VanishInTransaction();
        case 2: return Silent();
        case 3: return GarbageFirstFrame();
        default: return GarbageInSession();
      }
    } catch (const Exception&) {
      // A fault's own connection may fail in any way; only the server's health matters,
      // and the other clients check that.
    }
  }

  // The client is destroyed on return, closing the connection with an insert's parameter block
  // never sent or a large result unread.
  void VanishMidRequest() {
    ++out_.faults["vanish mid-request"];
    auto c = Login();
    if (Chance(0.5)) {
      // A head that announces a parameter block that never comes.
      c->SendRaw(protocol::MakeFrame(protocol::WriteRequest(
          Request::Exec("insert into soak_rows(tx, n, client) values(:tx, :n, :c)", 3))));
    } else {
      // A large result nobody reads.
      c->Send(Request::Open("select a.id, b.v from soak_small a, soak_small b where b.id < 50", 0));
    }
  }

  // The open transaction is left with one row and recorded as abandoned, so the row check requires
  // that row to be absent.
  void VanishInTransaction() {
    ++out_.faults["vanish in transaction"];
    auto c = Login();
    c->Send(Request::Plain(TCommand::cmTran));
    Expect("TRAN", c->ReadFrame());
    TxRecord& tx = out_.txs.emplace_back(TxRecord{NextTag(), 1, TxOutcome::kAbandoned});
    InsertRow(*c, tx.tag, 1);
  }

  void Silent() {
    ++out_.faults["silent connection"];
    RawClient c(target_.port, kReplyTimeoutMs);
    // Shorter or longer than the first-frame limit (3 s): the client leaves, or the server
    // closes on it.
    if (Chance(0.5)) {
      // 500 to 1999 ms, under the 3 s limit, so the client leaves first.
      c.Silent(500 + Below(1500));
    } else if (!c.WaitClosed(10000)) {
      Record(ErrorRecord::Kind::kWrongData, "a silent connection was not closed within 10 s");
    }
  }

  std::string Garbage() {
    // 1 to 200 random bytes.
    std::string bytes(1 + Below(200), '\0');
    for (char& ch : bytes) ch = static_cast<char>(Below(256));
    return bytes;
  }

  // Bytes that are no request: the server must answer with an error or close, within the
  // first-frame limit.
  void GarbageFirstFrame() {
    ++out_.faults["garbage frame"];
    RawClient c(target_.port, kReplyTimeoutMs);
    switch (Below(3)) {
      case 0: c.SendRaw(Garbage()); break;
      case 1: c.SendRaw("12x4" + Garbage()); break;
      default: c.Send(Garbage()); break;
    }
    AwaitErrorOrClose(c);
  }

  // A logged-in session sends a malformed parameter block.
  void GarbageInSession() {
    ++out_.faults["garbage in session"];
    auto c = Login();
    const std::string block = Chance(0.5) ? "I;id;3;-5;x;" : "I;id;3;99999999999;" + Garbage();
    c->Send(Request::Open("select v from soak_small where id = :id", 1), block);
    AwaitErrorOrClose(*c);
  }

  // Up to four frames may come before an error reply; a close throws something other than "Time
  // Out" and counts as a proper refusal.
  void AwaitErrorOrClose(RawClient& c) {
    try {
      for (int k = 0; k < 4; ++k) {
        if (c.ReadFrame().starts_with("-1;")) return;
      }
      Record(ErrorRecord::Kind::kWrongData, "garbage was answered without an error");
    } catch (const Exception& e) {
      if (std::string(e.what()) == "Time Out") {
        Record(ErrorRecord::Kind::kWrongData, "garbage was neither refused nor closed");
      }
    }
  }

  int index_;
  // target_ and out_ are references; the caller's SoakTarget and ClientRecord must outlive the
  // client.
  const SoakTarget& target_;
  ClientRecord& out_;
  std::mt19937_64 rng_;
  // Per-client counter behind NextTag, starting at 1.
  long long tags_ = 0;
};

}  // namespace

void RunSoakClient(int index, const SoakTarget& target, Clock::time_point deadline, ClientRecord& out) {
  // Blocks the calling thread until the deadline has passed.
  SoakClient(index, target, out).Run(deadline);
}

}  // namespace telvo::bench
