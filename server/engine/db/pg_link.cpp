// PostgreSQL connection internals: errors, parameters, the prepared-statement cache, plain
// execution and the single-row result stream.
#include "server/engine/db/pg_link.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>

#include "server/engine/db/text_values.h"

namespace telvo::server::db {
using namespace telvo::protocol;
namespace {

bool IsConnectionState(const char* sqlstate) {
  if (!sqlstate) return false;
  // Class 08 (connection exception) and the shutdown/startup states of class 57.
  return std::strncmp(sqlstate, "08", 2) == 0 || std::strcmp(sqlstate, "57P01") == 0 ||
         std::strcmp(sqlstate, "57P02") == 0 || std::strcmp(sqlstate, "57P03") == 0;
}

// Reads the rest of a COPY that a statement started, so the connection stays usable.
void AbortCopy(PGconn* conn, ExecStatusType status) {
  if (status == PGRES_COPY_IN || status == PGRES_COPY_BOTH) {
    PQputCopyEnd(conn, "COPY is not supported through this server");
  }
  if (status == PGRES_COPY_OUT || status == PGRES_COPY_BOTH) {
    char* buffer = nullptr;
    while (PQgetCopyData(conn, &buffer, 0) > 0) PQfreemem(buffer);
  }
}

bool IsCopy(ExecStatusType s) { return s == PGRES_COPY_IN || s == PGRES_COPY_OUT || s == PGRES_COPY_BOTH; }

void DrainResults(PGconn* conn) {
  while (PGresult* r = PQgetResult(conn)) {
    const ExecStatusType s = PQresultStatus(r);
    PQclear(r);
    if (IsCopy(s)) AbortCopy(conn, s);
  }
}

constexpr std::string_view kStatementPrefix = "telvo_s";

// Parameter types decide how the server reads the values, so they are part of the key; the
// common case of none given keeps the bare text. A NUL byte cannot occur in a statement.
std::string CacheKey(const std::string& sql, const PgParamSet& params) {
  std::string key = sql;
  bool typed = false;
  for (int i = 0; i < params.Count(); ++i) typed = typed || params.Types()[i] != 0;
  if (!typed) return key;
  key += '\0';
  for (int i = 0; i < params.Count(); ++i) {
    key += std::to_string(params.Types()[i]);
    key += ',';
  }
  return key;
}

// Whether text names the prepared statement name as a word of its own (any letter case, as
// unquoted identifiers fold).
bool MentionsName(std::string_view text, std::string_view name) {
  auto word_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  for (std::size_t i = 0; i + name.size() <= text.size(); ++i) {
    if (!SameName(text.substr(i, name.size()), name)) continue;
    const bool starts = i == 0 || !word_char(text[i - 1]);
    const bool ends = i + name.size() == text.size() || !word_char(text[i + name.size()]);
    if (starts && ends) return true;
  }
  return false;
}

}  // namespace

EDatabaseError PgError(PGconn* conn, const PGresult* result) {
  const char* sqlstate = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
  const char* primary = result ? PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  std::string message = OneLine(primary ? primary : (result ? PQresultErrorMessage(result) : ""));
  if (message.empty() && conn) message = OneLine(PQerrorMessage(conn));
  if (message.empty()) message = "Unknown PostgreSQL error";
  const int code = sqlstate ? SqlStateCode(sqlstate) : kErrCannotConnect;
  if ((conn && PQstatus(conn) == CONNECTION_BAD) || IsConnectionState(sqlstate)) {
    return LostConnectionError(code, message);
  }
  std::vector<DbErrorItem> items{DbErrorItem{code, message}};
  if (result) {
    if (const char* detail = PQresultErrorField(result, PG_DIAG_MESSAGE_DETAIL)) {
      items.push_back(DbErrorItem{code, OneLine(detail)});
    }
    if (const char* hint = PQresultErrorField(result, PG_DIAG_MESSAGE_HINT)) {
      items.push_back(DbErrorItem{code, OneLine(hint)});
    }
  }
  return EDatabaseError(std::move(items), message);
}

// ---- PgLink ---------------------------------------------------------------------------

PGconn* PgLink::Ready() {
  if (!conn) throw LostConnectionError(kErrNotConnected, "The database connection is closed");
  if (active) active->Abandon();
  return conn.get();
}

void PgLink::NoteTransactionState() {
  if (!conn) return;
  switch (PQtransactionStatus(conn.get())) {
    case PQTRANS_IDLE: in_transaction = false; break;
    case PQTRANS_INTRANS:
    case PQTRANS_INERROR: in_transaction = true; break;
    default: break;  // busy or broken: the last idle state still holds
  }
}

bool PgLink::InTransaction() const {
  if (!conn) return in_transaction;
  switch (PQtransactionStatus(conn.get())) {
    case PQTRANS_IDLE: return false;
    case PQTRANS_INTRANS:
    case PQTRANS_INERROR: return true;
    default: return in_transaction;
  }
}

void PgLink::Disconnect() {
  for (PgRowStream* s : streams) s->Forget();
  active = nullptr;
  routines.clear();
  statements.Clear();  // the server forgets them with the session
  seen_statements.Clear();
  stale_statements.clear();
  pipelined = false;
  pipeline_syncs = 0;
  conn.reset();
  in_transaction = false;
}

void PgLink::EndPipeline() {
  if (!pipelined) return;
  PGconn* c = conn.get();
  // Two nulls in a row mean nothing more is queued: a sync point's result was already read
  // along with the command's, or the connection broke.
  int nulls = 0;
  while (pipeline_syncs > 0 && nulls < 2 && PQstatus(c) == CONNECTION_OK) {
    PGresult* r = PQgetResult(c);
    if (!r) {
      ++nulls;
      continue;
    }
    nulls = 0;
    const ExecStatusType s = PQresultStatus(r);
    PQclear(r);
    if (s == PGRES_PIPELINE_SYNC) --pipeline_syncs;
    else if (IsCopy(s)) AbortCopy(c, s);
  }
  // Fails only on a broken connection, which the caller closes anyway.
  PQexitPipelineMode(c);
  pipelined = false;
  pipeline_syncs = 0;
}

void PgLink::NoteCommand(const PGresult* result, std::string_view sql) {
  const std::string_view tag = PQcmdStatus(const_cast<PGresult*>(result));
  if (tag == "DEALLOCATE ALL" || tag == "DISCARD ALL") {
    statements.Clear();
    stale_statements.clear();
  } else if (tag == "DEALLOCATE") {
    // A client let one of ours go by name: forget it, as deallocating it again would fail.
    auto named = [&](const std::string& name) { return MentionsName(sql, name); };
    statements.RemoveIf(named);
    std::erase_if(stale_statements, named);
  }
}

bool PgLink::DropOutdated(const PgSent& sent, const PGresult* failure) {
  if (!sent.reused || !failure) return false;
  const char* sqlstate = PQresultErrorField(failure, PG_DIAG_SQLSTATE);
  if (!sqlstate) return false;
  // 0A000: "cached plan must not change result type" after a table changed under it; the
  // statement still exists and must go. 26000: it no longer exists.
  const bool changed = std::strcmp(sqlstate, "0A000") == 0;
  if (!changed && std::strcmp(sqlstate, "26000") != 0) return false;
  std::optional<std::string> name = statements.Take(sent.key);
  if (name && changed) stale_statements.push_back(std::move(*name));
  return true;
}

// ---- PgParamSet -----------------------------------------------------------------------

void PgParamSet::Add(const ParamValue* value, PgOid type) {
  using Kind = ParamValue::Kind;
  std::string text;
  int format = 0;
  const bool is_null = !value || value->kind == Kind::kNull;
  if (!is_null) {
    const ParamValue& v = *value;
    switch (v.kind) {
      case Kind::kNull: break;
      case Kind::kText:
      case Kind::kMemo:
      case Kind::kBlob: text = v.text; break;
      case Kind::kInteger: AppendIntegerText(v.integer, text); break;
      case Kind::kFloat: AppendRoundTripFloat(v.number, text); break;
      case Kind::kCurrency:
        if (v.currency_as_text) text = v.text;
        else AppendRoundTripFloat(v.number, text);
        break;
      case Kind::kBoolean: text.push_back(v.boolean ? 't' : 'f'); break;
      case Kind::kDateTime: AppendIsoText(v.datetime, v.datetime_mode, text); break;
    }
    if (type == kPgBytea || (type == 0 && v.kind == Kind::kBlob)) {
      // Bytes travel in binary format: exact, and NUL bytes allowed.
      type = kPgBytea;
      format = 1;
    } else if (text.find('\0') != std::string::npos) {
      // The text format ends a value at its first NUL; refusing beats truncating.
      throw EDatabaseError(kErrBadParameter, "A parameter value contains a NUL character");
    }
  }
  types_.push_back(type);
  texts_.push_back(std::move(text));
  null_.push_back(is_null);
  lengths_.push_back(static_cast<int>(texts_.back().size()));
  formats_.push_back(format);
}

const char* const* PgParamSet::Values() {
  values_.resize(texts_.size());
  for (std::size_t i = 0; i < texts_.size(); ++i) values_[i] = null_[i] ? nullptr : texts_[i].c_str();
  return values_.data();
}

// ---- Sending through the statement cache -----------------------------------------------

PgSent PgSend(PgLink& link, const std::string& sql, PgParamSet& params) {
  PGconn* conn = link.Ready();
  PgSent sent;
  const PGTransactionStatusType tx = PQtransactionStatus(conn);
  sent.was_idle = tx == PQTRANS_IDLE;
  // A failed transaction block refuses everything but its end, Parse and DEALLOCATE
  // included: the statement then goes out unnamed, failing as it always did, and the cache
  // waits for the block to end.
  const bool session_ok = tx == PQTRANS_IDLE || tx == PQTRANS_INTRANS;
  const std::string* name = nullptr;
  std::string new_name;
  if (session_ok && link.statements.Capacity() > 0) {
    sent.key = CacheKey(sql, params);
    name = link.statements.Find(sent.key);
    if (!name && !link.seen_statements.Take(sent.key).has_value()) {
      // A named statement and its later DEALLOCATE cost the server about twice an unnamed
      // one, which only pays when the text comes again; many never do (values written into
      // the text).
      link.seen_statements.Put(sent.key, true);
    } else if (!name) {
      // Room is made before the Parse, so that the server never holds more than the
      // capacity; a Parse that then fails costs one entry.
      for (std::string& old : link.statements.MakeRoom()) link.stale_statements.push_back(std::move(old));
      new_name = std::string(kStatementPrefix) + std::to_string(++link.statement_serial);
    }
  }
  const int count = params.Count();
  const char* const* values = params.Values();
  auto send_execution = [&](const char* statement) {
    return statement ? PQsendQueryPrepared(conn, statement, count, values, params.Lengths(), params.Formats(), 0)
                     : PQsendQueryParams(conn, sql.c_str(), count, params.Types(), values, params.Lengths(),
                                         params.Formats(), 0);
  };

  if (new_name.empty() && (!session_ok || link.stale_statements.empty())) {
    if (!send_execution(name ? name->c_str() : nullptr)) throw PgError(conn, nullptr);
    if (!name) sent.key.clear();
    PQsetSingleRowMode(conn);
    sent.reused = name != nullptr;
    return sent;
  }

  // Pipeline mode puts the DEALLOCATEs, the Parse and the execution in one write; each
  // DEALLOCATE stands behind a sync point of its own, so that its failure (the statement was
  // deallocated by other means) touches nothing else outside a transaction block.
  if (!PQenterPipelineMode(conn)) throw PgError(conn, nullptr);
  link.pipelined = true;
  link.pipeline_syncs = 0;
  std::vector<std::string> closing;
  closing.swap(link.stale_statements);
  bool ok = true;
  for (const std::string& old : closing) {
    ok = ok && PQsendQueryParams(conn, ("DEALLOCATE " + old).c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0);
    if (ok && PQpipelineSync(conn)) ++link.pipeline_syncs;
    else ok = false;
  }
  if (!new_name.empty()) ok = ok && PQsendPrepare(conn, new_name.c_str(), sql.c_str(), count, params.Types());
  const char* statement = !new_name.empty() ? new_name.c_str() : name ? name->c_str() : nullptr;
  ok = ok && send_execution(statement);
  if (PQpipelineSync(conn)) ++link.pipeline_syncs;
  else ok = false;
  ok = ok && PQflush(conn) == 0;
  if (!ok) {
    EDatabaseError error = PgError(conn, nullptr);
    link.EndPipeline();
    throw error;
  }

  for (std::size_t i = 0; i < closing.size(); ++i) {
    while (PGresult* r = PQgetResult(conn)) PQclear(r);
    PgResult sync(PQgetResult(conn));
    if (!sync || PQresultStatus(sync.get()) != PGRES_PIPELINE_SYNC) break;  // the connection broke
    --link.pipeline_syncs;
  }
  if (!new_name.empty()) {
    PgResult prepared(PQgetResult(conn));
    if (prepared) PQclear(PQgetResult(conn));  // the null that ends the Parse's results
    if (prepared && PQresultStatus(prepared.get()) == PGRES_COMMAND_OK) {
      for (std::string& old : link.statements.Put(sent.key, new_name)) link.stale_statements.push_back(std::move(old));
    } else {
      // The server skipped the execution; what remains is the sync point.
      link.EndPipeline();
      link.NoteTransactionState();
      if (!prepared || PQstatus(conn) != CONNECTION_OK) throw PgError(conn, prepared.get());
      sent.key.clear();
      sent.failure = std::move(prepared);
      return sent;
    }
  }
  if (PQstatus(conn) != CONNECTION_OK) {
    EDatabaseError error = PgError(conn, nullptr);
    link.EndPipeline();
    throw error;
  }
  PQsetSingleRowMode(conn);
  sent.reused = new_name.empty() && name != nullptr;
  if (!statement) sent.key.clear();
  return sent;
}

PgResult PgExec(PgLink& link, const std::string& sql, PgParamSet& params) {
  PGconn* conn = link.Ready();
  PgResult r(PQexecParams(conn, sql.c_str(), params.Count(), params.Types(), params.Values(),
                          params.Lengths(), params.Formats(), 0));
  const ExecStatusType status = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
  if (IsCopy(status)) {
    AbortCopy(conn, status);
    DrainResults(conn);
    link.NoteTransactionState();
    throw EDatabaseError(kErrNotSupported, "COPY is not supported through this server");
  }
  link.NoteTransactionState();
  if (status == PGRES_EMPTY_QUERY) throw EDatabaseError(kErrEmptyStatement, "The statement is empty");
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) throw PgError(conn, r.get());
  return r;
}

PgResult PgExecDroppingRows(PgLink& link, const std::string& sql, PgParamSet& params) {
  for (bool may_resend = true;; may_resend = false) {
    PgSent sent = PgSend(link, sql, params);
    PGconn* conn = link.conn.get();
    PgResult outcome;
    bool copy = false, rows = false;
    while (PGresult* r = sent.failure ? sent.failure.release() : PQgetResult(conn)) {
      const ExecStatusType status = PQresultStatus(r);
      if (status == PGRES_SINGLE_TUPLE) {
        PQclear(r);
        rows = true;
      } else if (IsCopy(status)) {
        PQclear(r);
        AbortCopy(conn, status);
        copy = true;
      } else if (!outcome) {
        outcome.reset(r);  // the first result after the rows tells how the statement ended
      } else {
        PQclear(r);
      }
    }
    link.EndPipeline();
    link.NoteTransactionState();
    if (copy) throw EDatabaseError(kErrNotSupported, "COPY is not supported through this server");
    const ExecStatusType status = outcome ? PQresultStatus(outcome.get()) : PGRES_FATAL_ERROR;
    if (status == PGRES_EMPTY_QUERY) throw EDatabaseError(kErrEmptyStatement, "The statement is empty");
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
      link.NoteCommand(outcome.get(), sql);
      return outcome;
    }
    // Outside a transaction block the failed statement undid only itself, so it may run
    // once more from its text; inside one the block is lost and the error stands.
    if (link.DropOutdated(sent, outcome.get()) && may_resend && !rows && sent.was_idle) continue;
    throw PgError(conn, outcome.get());
  }
}

// ---- PgRowStream ----------------------------------------------------------------------

PgRowStream::PgRowStream(std::shared_ptr<PgLink> link) : link_(std::move(link)) {
  link_->streams.push_back(this);
}

PgRowStream::~PgRowStream() {
  Close();
  auto& s = link_->streams;
  s.erase(std::remove(s.begin(), s.end(), this), s.end());
}

void PgRowStream::Start(std::string sql, PgParamSet params) {
  link_->Ready();
  Close();
  sql_ = std::move(sql);
  params_ = std::move(params);
  resent_ = false;
  Send();
}

void PgRowStream::Send() {
  link_->NoteTransactionState();
  in_transaction_ = link_->in_transaction;
  sent_ = PgSend(*link_, sql_, params_);
  pending_ = true;
  open_ = true;
  link_->active = this;
  row_index_ = 0;
  Fetch(true);
}

void PgRowStream::Close() {
  Abandon();
  row_.reset();
  fields_.clear();
  columns_.clear();
  open_ = false;
}

void PgRowStream::Abandon() {
  row_.reset();
  sent_.failure.reset();
  if (!pending_) return;
  PGconn* conn = link_->conn.get();
  bool finished = false;
  if (!in_transaction_ && PQstatus(conn) == CONNECTION_OK) {
    // Rows already received cost nothing to skip; if the statement is still running, ask
    // the server to stop it instead of reading the rest. Never inside a transaction: the
    // cancel would abort it.
    if (PQconsumeInput(conn)) {
      while (!PQisBusy(conn)) {
        PGresult* r = PQgetResult(conn);
        if (!r) {
          finished = true;
          break;
        }
        PQclear(r);
      }
    }
    if (!finished) {
      if (PGcancel* cancel = PQgetCancel(conn)) {
        char errbuf[256];
        PQcancel(cancel, errbuf, sizeof errbuf);
        PQfreeCancel(cancel);
      }
    }
  }
  // Past the statement's null, a pipeline's sync point is next: that is Finish's to read.
  if (!finished) DrainResults(conn);
  Finish();
}

void PgRowStream::Forget() {
  row_.reset();
  pending_ = false;
  open_ = false;
  fields_.clear();
  columns_.clear();
}

void PgRowStream::Finish() {
  pending_ = false;
  if (link_->active == this) link_->active = nullptr;
  link_->EndPipeline();
  link_->NoteTransactionState();
}

void PgRowStream::Describe(const PGresult* r) {
  const int n = PQnfields(r);
  fields_.resize(static_cast<std::size_t>(n));
  columns_.resize(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    const PgColumnType t = MapPgColumnType(PQftype(r, i), PQfmod(r, i));
    columns_[static_cast<std::size_t>(i)] = t;
    FieldInfo& f = fields_[static_cast<std::size_t>(i)];
    f.name = PQfname(r, i);
    f.type = t.type;
    f.size = t.size;
  }
}

void PgRowStream::Fetch(bool first) {
  PGconn* conn = link_->conn.get();
  PGresult* r = sent_.failure ? sent_.failure.release() : PQgetResult(conn);
  if (!r) {
    Finish();
    return;
  }
  const ExecStatusType status = PQresultStatus(r);
  if (status == PGRES_SINGLE_TUPLE) {
    if (first) Describe(r);
    row_.reset(r);
    return;
  }
  PgResult last(r);
  if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) {
    if (first) Describe(r);
    DrainResults(conn);
    Finish();
    link_->NoteCommand(last.get(), sql_);
    return;
  }
  if (IsCopy(status)) AbortCopy(conn, status);
  DrainResults(conn);
  Finish();
  if (status == PGRES_EMPTY_QUERY) throw EDatabaseError(kErrEmptyStatement, "The statement is empty");
  if (IsCopy(status)) throw EDatabaseError(kErrNotSupported, "COPY is not supported through this server");
  // An out-of-date cached statement fails before any row: outside a transaction block the
  // failure undid nothing else, so it runs once more from its text.
  if (first && link_->DropOutdated(sent_, last.get()) && !resent_ && sent_.was_idle) {
    resent_ = true;
    Send();
    return;
  }
  throw PgError(conn, last.get());
}

const FieldInfo& PgRowStream::Field(int i) const {
  if (i < 0 || i >= FieldCount()) {
    throw EDatabaseError(kErrFieldIndex, "Field index " + std::to_string(i) + " out of range");
  }
  return fields_[static_cast<std::size_t>(i)];
}

const PgColumnType& PgRowStream::Column(int i) const {
  Field(i);
  return columns_[static_cast<std::size_t>(i)];
}

void PgRowStream::First() {
  if (!open_) throw EDatabaseError(kErrNoCurrentRow, "The query is not open");
  if (row_index_ == 0) return;
  // A forward stream cannot go back: run the statement again.
  std::string sql = sql_;
  PgParamSet params = params_;
  Start(std::move(sql), std::move(params));
}

void PgRowStream::Next() {
  if (!row_) return;
  row_.reset();
  ++row_index_;
  if (pending_) Fetch(false);
}

void PgRowStream::CheckRow(int i) const {
  Field(i);
  if (!row_) throw EDatabaseError(kErrNoCurrentRow, "No current record");
}

bool PgRowStream::IsNull(int i) const {
  CheckRow(i);
  return PQgetisnull(row_.get(), 0, i) != 0;
}

void PgRowStream::AppendValueText(int i, std::string& out) const {
  CheckRow(i);
  const PGresult* r = row_.get();
  // NULL reads as the empty text, which is also what a NULL appends; only an empty value
  // needs the NULL test (an empty text is no valid float or date).
  const std::string_view text(PQgetvalue(r, 0, i), static_cast<std::size_t>(PQgetlength(r, 0, i)));
  const auto& column = columns_[static_cast<std::size_t>(i)];
  if (column.kind == PgValueKind::kRaw) {
    out.append(text);
    return;
  }
  if (text.empty() && PQgetisnull(r, 0, i)) return;
  AppendPgValueText(column.kind, text, fields_[static_cast<std::size_t>(i)].name, out);
}

std::optional<std::string_view> PgRowStream::ValueView(int i) const {
  CheckRow(i);
  if (columns_[static_cast<std::size_t>(i)].kind != PgValueKind::kRaw) return std::nullopt;
  const PGresult* r = row_.get();
  return std::string_view(PQgetvalue(r, 0, i), static_cast<std::size_t>(PQgetlength(r, 0, i)));
}

}  // namespace telvo::server::db
