// PostgreSQL connection internals: errors, parameters, plain execution and the single-row
// result stream.
#include "server/engine/db/pg_link.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "server/engine/db/text_values.h"

namespace telvo::db {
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
  conn.reset();
  in_transaction = false;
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
      case Kind::kBoolean: text = v.boolean ? "t" : "f"; break;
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
  PGconn* conn = link.Ready();
  if (!PQsendQueryParams(conn, sql.c_str(), params.Count(), params.Types(), params.Values(), params.Lengths(),
                         params.Formats(), 0)) {
    throw PgError(conn, nullptr);
  }
  PQsetSingleRowMode(conn);
  PgResult outcome;
  bool copy = false;
  while (PGresult* r = PQgetResult(conn)) {
    const ExecStatusType status = PQresultStatus(r);
    if (status == PGRES_SINGLE_TUPLE) {
      PQclear(r);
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
  link.NoteTransactionState();
  if (copy) throw EDatabaseError(kErrNotSupported, "COPY is not supported through this server");
  const ExecStatusType status = outcome ? PQresultStatus(outcome.get()) : PGRES_FATAL_ERROR;
  if (status == PGRES_EMPTY_QUERY) throw EDatabaseError(kErrEmptyStatement, "The statement is empty");
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) throw PgError(conn, outcome.get());
  return outcome;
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
  PGconn* conn = link_->Ready();
  Close();
  sql_ = std::move(sql);
  params_ = std::move(params);
  link_->NoteTransactionState();
  in_transaction_ = link_->in_transaction;
  if (!PQsendQueryParams(conn, sql_.c_str(), params_.Count(), params_.Types(), params_.Values(),
                         params_.Lengths(), params_.Formats(), 0)) {
    throw PgError(conn, nullptr);
  }
  PQsetSingleRowMode(conn);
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
  if (!pending_) return;
  PGconn* conn = link_->conn.get();
  if (!in_transaction_ && PQstatus(conn) == CONNECTION_OK) {
    // Rows already received cost nothing to skip; if the statement is still running, ask
    // the server to stop it instead of reading the rest. Never inside a transaction: the
    // cancel would abort it.
    bool finished = false;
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
  DrainResults(conn);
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
  PGresult* r = PQgetResult(conn);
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
    return;
  }
  if (IsCopy(status)) AbortCopy(conn, status);
  DrainResults(conn);
  Finish();
  if (status == PGRES_EMPTY_QUERY) throw EDatabaseError(kErrEmptyStatement, "The statement is empty");
  if (IsCopy(status)) throw EDatabaseError(kErrNotSupported, "COPY is not supported through this server");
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

}  // namespace telvo::db
