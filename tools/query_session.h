// telvo-query's conversation with the server: one connection (one session, so that a
// transaction begun on one line is committed on another), statements classified by their
// first word into OPEN, EXEC or the transaction requests, and scripts cut into statements
// at lines that end with ";".
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/net/host_list.h"
#include "client/net/tls_client.h"
#include "protocol/errors.h"
#include "tools/raw_client.h"

namespace telvo::tools {

enum class StatementKind { kQuery, kExec, kBegin, kCommit, kRollback };

// By the first word: select/with/values/pragma/show/explain read rows; begin/start,
// commit/end, rollback/abort (alone, with "transaction" or "work") are the transaction
// requests; anything else is executed for its row count.
StatementKind ClassifyStatement(std::string_view sql);

// Collects script lines into statements. A line whose text ends with ";" (outside a quoted
// string) ends the statement; the ";" is not part of it. Blank lines and "--" comment
// lines between statements are skipped.
class StatementSplitter {
 public:
  // Adds one line; returns the statement it completed, if any.
  std::optional<std::string> AddLine(std::string_view line);
  // The statement left unfinished at the end of the input, if any.
  std::optional<std::string> Finish();
  bool Pending() const { return !text_.empty(); }

 private:
  std::string text_;
  char quote_ = 0;  // the quote a string still open at the end of the last line began with
};

struct StatementResult {
  bool has_rows = false;
  RawResult rows;             // has_rows
  long long affected = 0;     // EXEC's row count
  std::string message;        // what to print for a statement without rows
};

// A statement the server refused; the message is the server's.
class EServerError : public Exception {
 public:
  using Exception::Exception;
};

struct SessionOptions {
  // "host[:port],host[:port],..." (IPv6 in brackets): tried in order until one connects.
  std::string host = "127.0.0.1";
  int port = 8888;
  std::string user, password, database;
  int timeout_ms = 60000;
  // Named parameters sent with every statement, as text (the server converts them).
  std::vector<std::pair<std::string, std::string>> params;
  // TLS to the server when set; an empty server_name means each entry's host.
  std::optional<client::TTlsClientOptions> tls;
};

class QuerySession {
 public:
  // Connects to the first server of the host list that answers and logs in. Throws
  // telvo::Exception for a malformed list, or "Server is not ready: " with every server
  // tried and its reason.
  explicit QuerySession(const SessionOptions& options);

  // Runs one statement; kind overrides the classification. The server answers a login only
  // with the first statement's reply: when that refuses the login (or the server is busy),
  // nothing ran, and the statement goes to the next server of the list. Throws EServerError
  // with the server's message (the session stays usable) or telvo::Exception when the
  // connection fails.
  StatementResult Run(const std::string& sql, std::optional<StatementKind> kind = std::nullopt);

 private:
  // Connects and logs in to the first entry from `first` on that accepts the connection.
  void ConnectFrom(std::size_t first);
  StatementResult RunOnce(const std::string& sql, StatementKind step);
  // The status of a reply; after an error the server sends the close reply, which is read
  // here so that the next statement starts on a clean stream.
  long long StatusOrThrow(const std::string& reply);

  static constexpr int kCloseReplyWaitMs = 2000;

  SessionOptions options_;
  std::vector<client::THostEntry> entries_;
  std::size_t next_entry_ = 0;             // the entry after the connected server's
  bool answered_ = false;                  // the server has answered a statement: logged in
  std::unique_ptr<RawClient> connection_;  // never null after construction
  std::string param_block_;
  int param_count_ = 0;
};

}  // namespace telvo::tools
