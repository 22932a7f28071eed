// telvo-query's session: statement classification, script splitting and the requests.
#include "tools/query_session.h"

#include <algorithm>
#include <cctype>

#include "client/net/failures.h"
#include "client/net/host_list.h"
#include "protocol/request.h"
#include "protocol/value_text.h"
#include "protocol/wire.h"

namespace telvo::tools {
namespace {

using protocol::TCommand;

// Trims whitespace, as isspace sees it, from both ends without copying.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Returns lowercase runs of letters and underscores plus each other non-space character as its own
// token; digits split words, so "t1" gives "t" and "1".
std::vector<std::string> LowerWords(std::string_view sql) {
  std::vector<std::string> words;
  std::string word;
  for (char c : sql) {
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
      if (!std::isspace(static_cast<unsigned char>(c))) words.emplace_back(1, c);
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

}  // namespace

StatementKind ClassifyStatement(std::string_view sql) {
  const std::vector<std::string> words = LowerWords(Trim(sql));
  // Empty or all-whitespace text is sent as EXEC.
  if (words.empty()) return StatementKind::kExec;
  const std::string& first = words.front();
  // A transaction word alone, or followed by "transaction"/"work" and nothing else.
  const bool bare = words.size() == 1 ||
                    (words.size() == 2 && (words[1] == "transaction" || words[1] == "work"));
  // "start" needs its second word: "start transaction" gives kBegin, "start" alone gives kExec,
  // while "begin" alone is kBegin.
  if (bare && (first == "begin" || (first == "start" && words.size() == 2))) return StatementKind::kBegin;
  if (bare && (first == "commit" || first == "end")) return StatementKind::kCommit;
  if (bare && (first == "rollback" || first == "abort")) return StatementKind::kRollback;
  // Only the first token decides, e.g. "(select 1)" starts with "(" and runs as EXEC.
  static constexpr std::string_view kReaders[] = {"select", "with", "values", "pragma", "show",
                                                  "explain", "table"};
  if (std::find(std::begin(kReaders), std::end(kReaders), first) != std::end(kReaders)) {
    return StatementKind::kQuery;
  }
  return StatementKind::kExec;
}

std::optional<std::string> StatementSplitter::AddLine(std::string_view line) {
  // Drops the CR that CRLF input leaves at the end of the line.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const std::string_view t = Trim(line);
  // Blank and comment-only lines are skipped only between statements; inside a statement or an
  // open string they are kept.
  if (text_.empty() && quote_ == 0 && (t.empty() || t.starts_with("--"))) return std::nullopt;
  // Quotes are tracked across lines so that a ";" inside a string does not end it; a "--"
  // comment ends the code part of the line.
  std::size_t code_end = line.size();
  // Quotes have no escapes: a doubled quote closes and reopens the string, leaving quote_ as it
  // was; "--" inside a string is text.
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quote_) {
      if (c == quote_) quote_ = 0;
    } else if (c == '\'' || c == '"') {
      quote_ = c;
    } else if (c == '-' && i + 1 < line.size() && line[i + 1] == '-') {
      code_end = i;
      break;
    }
  }
  const std::string_view code = Trim(line.substr(0, code_end));
  // E.g. "select 1; -- done" ends a statement, since only the code before "--" is checked for the
  // final ";".
  const bool ends = quote_ == 0 && !code.empty() && code.back() == ';';
  // An ending line contributes its code without ";" and comment; any other line is kept whole,
  // comment included, for the server.
  const std::string_view piece = ends ? Trim(code.substr(0, code.size() - 1)) : line;
  if (!piece.empty()) {
    if (!text_.empty()) text_ += '\n';
    text_ += piece;
  }
  if (!ends) return std::nullopt;
  std::string done = std::move(text_);
  text_.clear();
  if (Trim(done).empty()) return std::nullopt;  // a ";" line alone
  return done;
}

// Also resets quote_, so an unterminated string does not carry into the next input.
std::optional<std::string> StatementSplitter::Finish() {
  std::string done = std::move(text_);
  text_.clear();
  quote_ = 0;
  if (Trim(done).empty()) return std::nullopt;
  return done;
}

// Parameters are encoded once, as input ('I') string entries, and the same block goes with every
// statement; param_count_ tells the server how many.
QuerySession::QuerySession(const SessionOptions& options)
    : options_(options), entries_(client::ParseHostList(options.host)) {
  for (const auto& [name, value] : options.params) {
    param_block_ += RawClient::Param('I', name, protocol::FieldTypeToWire(protocol::TFieldType::ftString), value);
    ++param_count_;
  }
  // Connects at once, so a constructed session always holds a connection or the constructor has
  // thrown.
  ConnectFrom(0);
}

void QuerySession::ConnectFrom(std::size_t first) {
  std::string tried;
  for (std::size_t k = first; k < entries_.size(); ++k) {
    const client::THostEntry& entry = entries_[k];
    // An entry without its own port uses the session-wide port.
    const int port = entry.port != 0 ? entry.port : options_.port;
    std::optional<client::TTlsClientOptions> tls = options_.tls;
    // Each attempt gets its own copy of the TLS options, so the host filled in for one entry does
    // not stick to the next.
    if (tls && tls->server_name.empty()) tls->server_name = entry.host;
    try {
      auto connection = std::make_unique<RawClient>(entry.host, port, options_.timeout_ms,
                                                    tls ? &*tls : nullptr);
      connection->Connect(options_.user, options_.password, options_.database);
      // The old connection, if any, is released only once a new one has connected and sent the
      // login.
      connection_ = std::move(connection);
      next_entry_ = k + 1;
      return;
    } catch (const Exception& e) {
      // Collects each failure as "host:port (reason)", comma-separated, for the final message.
      tried += (tried.empty() ? "" : ", ") +
               client::HostPortText(entry.host, static_cast<uint16_t>(port)) + " (" + e.what() +
               ")";
    }
  }
  // Also reached when first is already past the last entry, with an empty list of tried servers.
  throw Exception("Server is not ready: " + tried);
}

// A non-negative status number is returned as the count; a leading "-" marks a refusal.
long long QuerySession::StatusOrThrow(const std::string& reply) {
  const protocol::StatusReply status = protocol::SplitStatus(reply);
  if (!status.has_separator) throw Exception("Result format is not correct: " + reply);
  if (!status.number.starts_with('-')) return protocol::StrToInt64(status.number);
  std::string message(status.message);
  // The close reply follows every refused request; a refused login ends the connection
  // after it, which the next statement reports.
  // A request that failed before its handler ran is answered without it, hence the wait.
  try {
    // Reads the close reply unless the socket stays silent for kCloseReplyWaitMs; buffered bytes
    // make Silent return false, so they are read too.
    if (!connection_->Silent(kCloseReplyWaitMs)) connection_->ReadFrame();
  } catch (const Exception&) {
    // The connection ended with the error; the server's message is what matters.
  }
  // Falls back to the whole reply when the server gave no message text.
  throw EServerError(message.empty() ? reply : message);
}

StatementResult QuerySession::Run(const std::string& sql, std::optional<StatementKind> kind) {
  // An explicit kind wins; value_or still evaluates ClassifyStatement either way.
  const StatementKind step = kind.value_or(ClassifyStatement(sql));
  // Loops so a statement refused before login is proven is retried on each later entry in turn.
  for (;;) {
    try {
      StatementResult result = RunOnce(sql, step);
      answered_ = true;
      return result;
    } catch (const EServerError& e) {
      // Until a statement has been answered the login is unproven; a refusal then means
      // that nothing ran, and the statement may go to the next server.
      if (answered_ || !client::IsNothingRanRefusal(e.what()) || next_entry_ >= entries_.size()) {
        answered_ = true;
        throw;
      }
      // Kept so that if every later server is unreachable the caller sees this server's refusal
      // rather than "Server is not ready".
      const std::exception_ptr refusal = std::current_exception();
      try {
        ConnectFrom(next_entry_);
      } catch (const Exception&) {
        std::rethrow_exception(refusal);  // what the reachable server said tells more
      }
    }
  }
}

StatementResult QuerySession::RunOnce(const std::string& sql, StatementKind step) {
  StatementResult result;
  switch (step) {
    case StatementKind::kQuery: {
      // The parameter block is always passed; Send adds it only when the request's count is not
      // "0".
      connection_->Send(protocol::Request::Open(sql, static_cast<std::size_t>(param_count_)), param_block_);
      // For OPEN the status number is the column count.
      const long long columns = StatusOrThrow(connection_->ReadFrame());
      result.rows = connection_->ReadResultSet(static_cast<int>(columns));
      result.has_rows = true;
      return result;
    }
    case StatementKind::kExec:
      connection_->Send(protocol::Request::Exec(sql, static_cast<std::size_t>(param_count_)), param_block_);
      // For EXEC the status number is the affected row count, e.g. 1 gives "1 row affected".
      result.affected = StatusOrThrow(connection_->ReadFrame());
      result.message = std::to_string(result.affected) +
                       (result.affected == 1 ? " row affected" : " rows affected");
      return result;
    case StatementKind::kBegin:
    case StatementKind::kCommit:
    case StatementKind::kRollback: {
      const TCommand command = step == StatementKind::kBegin    ? TCommand::cmTran
                               : step == StatementKind::kCommit ? TCommand::cmCommit
                                                                : TCommand::cmRollback;
      connection_->Send(protocol::Request::Plain(command));
      // Only checked for a refusal; the number itself is not used.
      StatusOrThrow(connection_->ReadFrame());
      result.message = step == StatementKind::kBegin    ? "transaction started"
                       : step == StatementKind::kCommit ? "committed"
                                                        : "rolled back";
      return result;
    }
  }
  return result;
}

}  // namespace telvo::tools
