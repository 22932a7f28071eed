// SQLite driver. A query keeps its statement prepared while its text stays the same; when
// the text changes the statement goes, reset, to the connection's cache of statements by
// text, from which any of its queries takes it back, so the slot's repeated requests skip the
// compiler. Closing the connection finalizes every statement.
#include "server/engine/db/sqlite_driver.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <vector>

#include "server/engine/db/error_codes.h"
#include "server/engine/db/text_values.h"

namespace telvo::server::db {
using namespace telvo::protocol;
namespace {

constexpr int kBusyTimeoutMs = 5000;
constexpr const char* kNoProcedures = "Stored procedures are not supported by the SQLITE driver";

// Picks the extended code and message from the handle when there is one, else turns the bare
// result code into text; a handle-level error is what the engine reports after a failed call on
// it.
EDatabaseError SqliteError(sqlite3* db, int rc) {
  const int code = db ? sqlite3_extended_errcode(db) : rc;
  const std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  // The low byte of an extended code is its primary code, so every I/O subcode (SQLITE_IOERR_READ
  // is 266, and 266 & 0xff is 10, SQLITE_IOERR) is caught by one test.
  const int primary = code & 0xff;
  // The file is gone or unreadable under the handle: reopening is what can help.
  if (primary == SQLITE_IOERR || primary == SQLITE_CANTOPEN || code == SQLITE_READONLY_DBMOVED) {
    return LostConnectionError(code, message);
  }
  return EDatabaseError(code, message);
}

EDatabaseError NotConnectedError() {
  return LostConnectionError(kErrNotConnected, "The database connection is closed");
}

// How a column's value becomes its text.
enum class ValueKind : unsigned char { kText, kInteger, kFloat, kBoolean, kDate, kTime, kDateTime, kBlob };

// Types with no case here (ftString, ftMemo, ftBCD among them) fall to kText and are handed out as
// SQLite's own text of the value.
ValueKind KindOf(TFieldType type) {
  switch (type) {
    case TFieldType::ftSmallint:
    case TFieldType::ftInteger:
    case TFieldType::ftWord:
    case TFieldType::ftAutoInc: return ValueKind::kInteger;
    case TFieldType::ftFloat:
    case TFieldType::ftCurrency: return ValueKind::kFloat;
    case TFieldType::ftBoolean: return ValueKind::kBoolean;
    case TFieldType::ftDate: return ValueKind::kDate;
    case TFieldType::ftTime: return ValueKind::kTime;
    case TFieldType::ftDateTime: return ValueKind::kDateTime;
    case TFieldType::ftBlob:
    case TFieldType::ftGraphic:
    case TFieldType::ftBytes:
    case TFieldType::ftVarBytes: return ValueKind::kBlob;
    default: return ValueKind::kText;
  }
}

bool Contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

}  // namespace

SqliteColumnType MapSqliteDeclaredType(std::string_view declared_type) {
  // Matching works on an upper-case copy, so "varchar(40)" and "VARCHAR(40)" map alike.
  std::string t(declared_type);
  std::transform(t.begin(), t.end(), t.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  const std::string_view u = t;
  auto known = [](TFieldType type, int declared = 0) { return SqliteColumnType{type, declared, true}; };
  // The order of the tests decides overlaps: "DATETIME" holds both "DATE" and "TIME" and is tested
  // first, and "TINYINT" is tested before the plain "INT" that it also contains.
  if (Contains(u, "BOOL")) return known(TFieldType::ftBoolean);
  if (Contains(u, "TIMESTAMP") || Contains(u, "DATETIME")) return known(TFieldType::ftDateTime);
  if (Contains(u, "DATE")) return known(TFieldType::ftDate);
  if (Contains(u, "TIME")) return known(TFieldType::ftTime);
  if (Contains(u, "SMALLINT") || Contains(u, "TINYINT")) return known(TFieldType::ftSmallint);
  if (Contains(u, "INT")) return known(TFieldType::ftInteger);
  if (Contains(u, "CHAR") || Contains(u, "CLOB") || Contains(u, "TEXT")) {
    // A size is read only for CHAR forms: "VARCHAR( 40)" finds '(' at 7, skips the blank and reads
    // 40, giving ftString with 40; "TEXT(10)" or a CHAR without a positive number becomes ftMemo.
    const auto open = u.find('(');
    if (Contains(u, "CHAR") && open != std::string_view::npos) {
      int n = 0;
      std::size_t i = open + 1;
      while (i < u.size() && u[i] == ' ') ++i;
      const auto res = std::from_chars(u.data() + i, u.data() + u.size(), n);
      if (res.ec == std::errc() && n > 0) return known(TFieldType::ftString, n);
    }
    return known(TFieldType::ftMemo);
  }
  if (Contains(u, "BLOB") || Contains(u, "BINARY") || Contains(u, "BYTEA")) return known(TFieldType::ftBlob);
  if (Contains(u, "REAL") || Contains(u, "FLOA") || Contains(u, "DOUB")) return known(TFieldType::ftFloat);
  if (Contains(u, "MONEY") || Contains(u, "CURRENCY")) return known(TFieldType::ftCurrency);
  if (Contains(u, "NUMERIC") || Contains(u, "DECIMAL")) return known(TFieldType::ftBCD);
  // known stays false, so Open may type the column from its first row.
  return SqliteColumnType{};
}

namespace {

class SqliteQuery;

struct StmtDeleter {
  // Finalizing returns the statement's resources; it must happen before the handle closes or the
  // close cannot complete.
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtDeleter>;
struct DbDeleter {
  // Every statement is finalized first, so the handle closes at once (an open transaction
  // is rolled back by SQLite).
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};

// The handle shared by a connection and its statement objects; queries register here so
// that closing the connection finalizes their statements first.
struct SqliteLink {
  std::unique_ptr<sqlite3, DbDeleter> db;
  // Raw pointers: each SqliteQuery adds itself in its constructor and removes itself in its
  // destructor, so the list holds only live queries.
  std::vector<SqliteQuery*> queries;
  // Reset statements no query holds, by text; declared after db so that they are finalized
  // before it closes.
  StatementLru<Stmt> statements;
};

class SqliteQuery final : public Query {
 public:
  // The link is shared, so a query that outlives its connection still has it; Db() then finds the
  // handle gone and throws.
  explicit SqliteQuery(std::shared_ptr<SqliteLink> link) : link_(std::move(link)) {
    link_->queries.push_back(this);
  }
  ~SqliteQuery() override {
    // Close resets a running statement and Shelve then hands it to the cache, where a later query
    // with the same text can take it.
    Close();
    Shelve();
    auto& q = link_->queries;
    q.erase(std::remove(q.begin(), q.end(), this), q.end());
  }

  // The connection is closing: its statements must be finalized before the handle closes.
  void Release() {
    // Destroying stmt_ finalizes it here rather than caching it, because the cache is cleared and
    // the handle closed right after.
    Close();
    stmt_.reset();
  }

  void Close() override {
    // Resetting ends the statement's read so it holds no lock; a closed query's statement is
    // already reset.
    if (stmt_ && state_ != State::kClosed) sqlite3_reset(stmt_.get());
    state_ = State::kClosed;
    fields_.clear();
    kinds_.clear();
  }

  void SetSQL(std::string text) override {
    // Equal text keeps the prepared statement and the current result; only different text shelves
    // the statement.
    if (text == sql_) return;  // keeps the prepared statement
    Close();
    Shelve();
    sql_ = std::move(text);
  }

  void ClearParams() override { params_.clear(); }

  Param& AddParam(std::string name, TParamType direction, TFieldType type) override {
    // Names are matched in Bind against SQLite's parameter names without their prefix character.
    params_.push_back(Param{std::move(name), direction, type, ParamValue{}});
    return params_.back();
  }

  void Open() override {
    // Run steps to the first row before the columns are read, so an untyped column can take its
    // type from the storage class of that row's value; with no row it keeps ftMemo.
    Run();
    const int n = sqlite3_column_count(stmt_.get());
    fields_.resize(static_cast<std::size_t>(n));
    kinds_.resize(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      FieldInfo& f = fields_[static_cast<std::size_t>(i)];
      const char* name = sqlite3_column_name(stmt_.get(), i);
      f.name = name ? name : "";
      const char* decl = sqlite3_column_decltype(stmt_.get(), i);
      SqliteColumnType t = decl ? MapSqliteDeclaredType(decl) : SqliteColumnType{};
      if (!t.known && state_ == State::kOnRow) {
        switch (sqlite3_column_type(stmt_.get(), i)) {
          case SQLITE_INTEGER: t.type = TFieldType::ftInteger; break;
          case SQLITE_FLOAT: t.type = TFieldType::ftFloat; break;
          case SQLITE_BLOB: t.type = TFieldType::ftBlob; break;
          default: t.type = TFieldType::ftMemo; break;
        }
      }
      f.type = t.type;
      f.size = DeclaredSize(t.type, t.declared);
      kinds_[static_cast<std::size_t>(i)] = KindOf(t.type);
    }
  }

  int64_t ExecSQL() override {
    // Db() throws before anything touches the statement when the connection is closed.
    sqlite3* db = Db();
    Close();
    Prepare();
    Bind();
    const int64_t before = sqlite3_total_changes64(db);
    int rc;
    // Rows a statement returns are stepped through and dropped, so a statement that also yields
    // rows still runs to its end.
    while ((rc = sqlite3_step(stmt_.get())) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) {
      // The error is built before the reset, which could change the handle's message.
      EDatabaseError error = SqliteError(db, rc);
      sqlite3_reset(stmt_.get());
      throw error;
    }
    // changes() keeps the count of the last data change, so it only counts when this
    // statement changed something.
    const int64_t rows = sqlite3_total_changes64(db) != before ? sqlite3_changes64(db) : 0;
    sqlite3_reset(stmt_.get());
    return rows;
  }

  int FieldCount() const override { return static_cast<int>(fields_.size()); }

  const FieldInfo& Field(int i) const override {
    CheckIndex(i);
    return fields_[static_cast<std::size_t>(i)];
  }

  void First() override {
    if (state_ == State::kClosed) throw EDatabaseError(kErrNoCurrentRow, "The query is not open");
    // Already on the first row: nothing to redo.
    if (state_ == State::kOnRow && row_ == 0) return;
    // Reset keeps the bindings, so stepping again reruns the statement with the same values from
    // its first row.
    sqlite3_reset(stmt_.get());
    row_ = 0;
    Step();
  }

  void Next() override {
    // Past the end or closed, Next does nothing, so a loop on Eof stops without an error.
    if (state_ != State::kOnRow) return;
    Step();
    ++row_;
  }

  bool Eof() const override { return state_ != State::kOnRow; }

  bool IsNull(int i) const override {
    CheckRow(i);
    return sqlite3_column_type(stmt_.get(), i) == SQLITE_NULL;
  }

  void AppendValueText(int i, std::string& out) const override {
    CheckRow(i);
    const int storage = sqlite3_column_type(stmt_.get(), i);
    if (storage == SQLITE_NULL) return;
    // The field's kind, not the value's storage class, chooses the text, since SQLite lets any
    // column hold any class.
    switch (kinds_[static_cast<std::size_t>(i)]) {
      case ValueKind::kInteger:
        if (storage == SQLITE_INTEGER) return AppendIntegerText(sqlite3_column_int64(stmt_.get(), i), out);
        if (storage == SQLITE_FLOAT) {
          const double d = sqlite3_column_double(stmt_.get(), i);
          // An integral double prints as an integer: 3.0 gives "3", while 2.5 keeps float text;
          // the 9e15 bound keeps the value below 2^53, where every integer is exact and the cast
          // cannot overflow.
          if (d == std::trunc(d) && std::fabs(d) < 9e15) return AppendIntegerText(static_cast<int64_t>(d), out);
          return AppendFloatText(d, out);
        }
        return AppendRaw(i, storage, out);
      case ValueKind::kFloat:
        if (storage == SQLITE_INTEGER || storage == SQLITE_FLOAT) {
          return AppendFloatText(sqlite3_column_double(stmt_.get(), i), out);
        }
        return AppendRaw(i, storage, out);
      case ValueKind::kBoolean: return AppendBooleanText(BooleanValue(i, storage), out);
      case ValueKind::kDate: return AppendDate(i, storage, DateTimeMode::dmDate, out);
      case ValueKind::kTime: return AppendDate(i, storage, DateTimeMode::dmTime, out);
      case ValueKind::kDateTime: return AppendDate(i, storage, DateTimeMode::dmDateTime, out);
      case ValueKind::kBlob: {
        const void* p = sqlite3_column_blob(stmt_.get(), i);
        const int n = sqlite3_column_bytes(stmt_.get(), i);
        if (p && n > 0) out.append(static_cast<const char*>(p), static_cast<std::size_t>(n));
        return;
      }
      // Text columns give SQLite's own text for numbers as well.
      case ValueKind::kText: return AppendRaw(i, storage, out);
    }
  }

  std::optional<std::string_view> ValueView(int i) const override {
    CheckRow(i);
    const auto kind = kinds_[static_cast<std::size_t>(i)];
    const int storage = sqlite3_column_type(stmt_.get(), i);
    // Only blob and non-null text columns are viewed directly; any other case returns nullopt so
    // the caller formats the value through AppendValueText.
    if (kind != ValueKind::kBlob && !(kind == ValueKind::kText && storage != SQLITE_NULL)) {
      return std::nullopt;
    }
    // The pointer first, then the size: asking for the pointer may convert the value.
    const void* p = storage == SQLITE_BLOB || kind == ValueKind::kBlob
                        ? sqlite3_column_blob(stmt_.get(), i)
                        : static_cast<const void*>(sqlite3_column_text(stmt_.get(), i));
    const int n = sqlite3_column_bytes(stmt_.get(), i);
    // A null blob or a zero-length value gives an empty view, not nullopt.
    if (!p || n <= 0) return std::string_view();
    return std::string_view(static_cast<const char*>(p), static_cast<std::size_t>(n));
  }

 private:
  enum class State { kClosed, kOnRow, kAtEnd };

  sqlite3* Db() const {
    // After the connection's Close the link holds no handle; every path that would run SQL passes
    // here first.
    if (!link_->db) throw NotConnectedError();
    return link_->db.get();
  }

  void CheckIndex(int i) const {
    if (i < 0 || i >= FieldCount()) {
      throw EDatabaseError(kErrFieldIndex, "Field index " + std::to_string(i) + " out of range");
    }
  }
  void CheckRow(int i) const {
    CheckIndex(i);
    // Reading values needs a current row: none before Open, after the last row or after Close.
    if (state_ != State::kOnRow) throw EDatabaseError(kErrNoCurrentRow, "No current record");
  }

  void AppendRaw(int i, int storage, std::string& out) const {
    if (storage == SQLITE_BLOB) {
      const void* p = sqlite3_column_blob(stmt_.get(), i);
      const int n = sqlite3_column_bytes(stmt_.get(), i);
      if (p && n > 0) out.append(static_cast<const char*>(p), static_cast<std::size_t>(n));
      return;
    }
    const unsigned char* t = sqlite3_column_text(stmt_.get(), i);
    const int n = sqlite3_column_bytes(stmt_.get(), i);
    if (t && n > 0) out.append(reinterpret_cast<const char*>(t), static_cast<std::size_t>(n));
  }

  bool BooleanValue(int i, int storage) const {
    // Numbers are true when non-zero; text looks only at its first byte, so "true", "yes" and "1"
    // are true, "false" and an empty string false, and "10" true.
    if (storage == SQLITE_INTEGER || storage == SQLITE_FLOAT) return sqlite3_column_double(stmt_.get(), i) != 0;
    const unsigned char* t = sqlite3_column_text(stmt_.get(), i);
    if (!t) return false;
    switch (t[0]) {
      case 'T': case 't': case 'Y': case 'y': case '1': return true;
      default: return false;
    }
  }

  void AppendDate(int i, int storage, DateTimeMode mode, std::string& out) const {
    IsoDateTime value;
    if (storage == SQLITE_INTEGER || storage == SQLITE_FLOAT) {
      // Numbers are Julian day numbers, as SQLite's own date functions read them.
      const double jd = sqlite3_column_double(stmt_.get(), i);
      if (!JulianDayToParts(jd, value.parts)) {
        // The error names the column so a bad stored value can be found.
        throw EConvertError("'" + FloatText(jd) + "' is not a valid Julian day number in column " +
                            fields_[static_cast<std::size_t>(i)].name);
      }
      value.has_date = value.has_time = true;
    } else {
      const unsigned char* t = sqlite3_column_text(stmt_.get(), i);
      const std::string_view text(reinterpret_cast<const char*>(t), static_cast<std::size_t>(sqlite3_column_bytes(stmt_.get(), i)));
      if (!ParseIsoDateTime(text, value)) {
        throw EConvertError("'" + std::string(text) + "' is not a valid date-time value in column " +
                            fields_[static_cast<std::size_t>(i)].name);
      }
    }
    // mode cuts the value to its date part, time part or both.
    AppendModeTimestamp(value, mode, out);
  }

  // Hands the statement to the connection's cache, which finalizes it when full (or off).
  void Shelve() {
    // Nothing is prepared: nothing to keep.
    if (!stmt_) return;
    if (!link_->db) {
      stmt_.reset();
      return;
    }
    // Reset and cleared bindings leave the cached statement holding no read and no old values for
    // the next query that takes it.
    sqlite3_reset(stmt_.get());
    sqlite3_clear_bindings(stmt_.get());
    // Put returns what the cache drops (the entry this replaces, the least recently used ones, or
    // this statement when the capacity is 0); that vector is destroyed here, which finalizes them.
    link_->statements.Put(sql_, std::move(stmt_));
  }

  void Prepare() {
    sqlite3* db = Db();
    if (stmt_) {
      // Rerunning the held statement: old bindings are cleared so a parameter with no value binds
      // NULL, not the value of a former run.
      sqlite3_reset(stmt_.get());
      sqlite3_clear_bindings(stmt_.get());
      return;
    }
    // Already checked for a single statement when it was first prepared. A statement whose
    // tables changed since is compiled again by sqlite3_step itself.
    if (std::optional<Stmt> cached = link_->statements.Take(sql_)) {
      stmt_ = std::move(*cached);
      return;
    }
    const char* begin = sql_.c_str();
    const char* end = begin + sql_.size();
    const char* tail = nullptr;
    sqlite3_stmt* stmt = nullptr;
    // SQLITE_PREPARE_PERSISTENT tells SQLite the statement will be kept long; it is asked for only
    // when a cache can keep it.
    const unsigned flags = link_->statements.Capacity() > 0 ? SQLITE_PREPARE_PERSISTENT : 0;
    int rc = sqlite3_prepare_v3(db, begin, static_cast<int>(sql_.size()), flags, &stmt, &tail);
    stmt_.reset(stmt);
    if (rc != SQLITE_OK) throw SqliteError(db, rc);
    if (!stmt_) throw EDatabaseError(kErrEmptyStatement, "The statement is empty");
    // A second statement would be ignored silently; refuse the text instead.
    while (tail && tail < end) {
      sqlite3_stmt* raw_next = nullptr;
      const char* after = nullptr;
      rc = sqlite3_prepare_v3(db, tail, static_cast<int>(end - tail), 0, &raw_next, &after);
      const Stmt next(raw_next);
      if (rc != SQLITE_OK || next) {
        // The first statement is finalized too, so a refused text is never run or kept.
        stmt_.reset();
        throw EDatabaseError(kErrMultipleStatements, "Only one statement may be sent at a time");
      }
      // No progress means nothing more can be read; breaking stops an endless loop.
      if (after == tail) break;
      tail = after;
    }
  }

  void Bind() {
    // Slots run from 1 to the highest parameter index the statement uses.
    const int count = sqlite3_bind_parameter_count(stmt_.get());
    for (int i = 1; i <= count; ++i) {
      const char* name = sqlite3_bind_parameter_name(stmt_.get(), i);
      const Param* p = nullptr;
      if (!name || name[0] == '?') {
        // Anonymous and numbered markers take the parameters by position.
        const long pos = name && name[1] ? std::strtol(name + 1, nullptr, 10) : i;
        if (pos >= 1 && static_cast<std::size_t>(pos) <= params_.size()) p = &params_[static_cast<std::size_t>(pos - 1)];
      } else {
        // The name's first byte is its prefix (':', '@' or '$'), so ":id" looks for "id".
        p = FindParam(params_, name + 1);
      }
      // A slot with no matching parameter stays unbound, which SQLite reads as NULL.
      if (p) BindValue(i, p->value);
    }
  }

  void BindValue(int i, const ParamValue& v) {
    using Kind = ParamValue::Kind;
    int rc = SQLITE_OK;
    switch (v.kind) {
      case Kind::kNull: rc = sqlite3_bind_null(stmt_.get(), i); break;
      case Kind::kText:
      case Kind::kMemo:
        // SQLITE_TRANSIENT makes SQLite copy the bytes, so the value may change or go away after
        // binding.
        rc = sqlite3_bind_text64(stmt_.get(), i, v.text.data(), v.text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        break;
      case Kind::kInteger: rc = sqlite3_bind_int64(stmt_.get(), i, v.integer); break;
      case Kind::kFloat: rc = sqlite3_bind_double(stmt_.get(), i, v.number); break;
      case Kind::kCurrency:
        rc = v.currency_as_text
                 ? sqlite3_bind_text64(stmt_.get(), i, v.text.data(), v.text.size(), SQLITE_TRANSIENT, SQLITE_UTF8)
                 : sqlite3_bind_double(stmt_.get(), i, v.number);
        break;
      case Kind::kBoolean: rc = sqlite3_bind_int(stmt_.get(), i, v.boolean ? 1 : 0); break;
      case Kind::kDateTime: {
        std::string iso;
        // Date-times are stored as ISO text, which AppendDate parses back on reading.
        AppendIsoText(v.datetime, v.datetime_mode, iso);
        rc = sqlite3_bind_text64(stmt_.get(), i, iso.data(), iso.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        break;
      }
      case Kind::kBlob:
        // An empty blob binds as a zero-length blob rather than NULL.
        rc = v.text.empty() ? sqlite3_bind_zeroblob(stmt_.get(), i, 0)
                            : sqlite3_bind_blob64(stmt_.get(), i, v.text.data(), v.text.size(), SQLITE_TRANSIENT);
        break;
    }
    if (rc != SQLITE_OK) throw SqliteError(link_->db.get(), rc);
  }

  void Run() {
    // Checked first so a closed connection throws before Close or Prepare runs.
    Db();
    Close();
    Prepare();
    Bind();
    // row_ counts rows since the start of the result; First relies on 0 meaning the first row is
    // current.
    row_ = 0;
    Step();
  }

  void Step() {
    const int rc = sqlite3_step(stmt_.get());
    if (rc == SQLITE_ROW) {
      state_ = State::kOnRow;
      return;
    }
    // kAtEnd is set before an error is thrown, so Eof is true and value reads throw after a failed
    // step.
    state_ = State::kAtEnd;
    if (rc == SQLITE_DONE) {
      // Ending the statement ends its read transaction, so writers of other slots go on.
      sqlite3_reset(stmt_.get());
      return;
    }
    // As in ExecSQL, the message is taken before the reset.
    EDatabaseError error = SqliteError(link_->db.get(), rc);
    sqlite3_reset(stmt_.get());
    throw error;
  }

  std::shared_ptr<SqliteLink> link_;
  std::string sql_;
  Stmt stmt_;  // prepared for sql_; held between runs while sql_ stays
  ParamList params_;
  std::vector<FieldInfo> fields_;
  std::vector<ValueKind> kinds_;
  State state_ = State::kClosed;
  // Index of the current row in the result, 0 for the first.
  int64_t row_ = 0;
};

// Every run or read throws kErrNotSupported; Eof is true and the cursor has no fields, so a row
// loop ends at once.
class SqliteStoredProc final : public StoredProc {
 public:
  void Close() override {}
  void SetProcName(std::string name) override { name_ = std::move(name); }
  void ClearParams() override { params_.clear(); }
  std::vector<Param>& Params() override { return params_; }
  void Open() override { throw EDatabaseError(kErrNotSupported, kNoProcedures); }
  void ExecProc() override { throw EDatabaseError(kErrNotSupported, kNoProcedures); }
  int FieldCount() const override { return 0; }
  const FieldInfo& Field(int i) const override {
    throw EDatabaseError(kErrFieldIndex, "Field index " + std::to_string(i) + " out of range");
  }
  void First() override {}
  void Next() override {}
  bool Eof() const override { return true; }
  bool IsNull(int) const override { throw EDatabaseError(kErrNoCurrentRow, "No current record"); }
  void AppendValueText(int, std::string&) const override {
    throw EDatabaseError(kErrNoCurrentRow, "No current record");
  }

 private:
  std::string name_;
  std::vector<Param> params_;
};

class SqliteConnection final : public Connection {
 public:
  SqliteConnection(std::string alias, std::string user, std::filesystem::path file, std::string journal_mode)
      : Connection(std::move(alias), std::move(user)), file_(std::move(file)),
        journal_mode_(std::move(journal_mode)), link_(std::make_shared<SqliteLink>()) {}
  ~SqliteConnection() override { Close(); }

  void Open() override {
    // Opening an open connection does nothing.
    if (link_->db) return;
    std::error_code ec;
    // The file must already exist as a regular file; a directory or missing path is refused with
    // its own error before SQLite is asked.
    if (!std::filesystem::is_regular_file(file_, ec)) {
      throw EDatabaseError(kErrDatabaseMissing, "The database file " + file_.string() + " does not exist");
    }
    sqlite3* raw = nullptr;
    // SQLITE_OPEN_NOMUTEX drops SQLite's own locking of the handle, which relies on one thread
    // using the connection at a time.
    const int rc = sqlite3_open_v2(file_.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    std::unique_ptr<sqlite3, DbDeleter> db(raw);  // SQLite hands out a handle even on failure
    if (rc != SQLITE_OK) {
      const std::string message = db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(rc);
      throw EDatabaseError(kErrCannotConnect, "Cannot open " + file_.string() + ": " + message);
    }
    // Extended codes let SqliteError see subcodes such as SQLITE_READONLY_DBMOVED.
    sqlite3_extended_result_codes(db.get(), 1);
    // A locked database is retried for up to 5000 ms before SQLITE_BUSY comes back.
    sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
    if (!journal_mode_.empty()) {
      const std::string pragma = "PRAGMA journal_mode=" + journal_mode_;
      const int prc = sqlite3_exec(db.get(), pragma.c_str(), nullptr, nullptr, nullptr);
      // The local handle closes the database when this throws, so a failed open leaves the link
      // without a handle.
      if (prc != SQLITE_OK) throw SqliteError(db.get(), prc);
    }
    link_->db = std::move(db);
  }

  void Close() override {
    if (!link_->db) return;
    // Order matters: queries finalize their statements, then the cache drops its own (the returned
    // vector finalizes them as it is destroyed), and only then can the handle close.
    for (SqliteQuery* q : link_->queries) q->Release();
    link_->statements.Clear();
    link_->db.reset();
  }

  bool Connected() const override { return link_->db != nullptr; }

  void StartTransaction() override { Exec("BEGIN"); }
  void Commit() override { Exec("COMMIT"); }
  void Rollback() override { Exec("ROLLBACK"); }

  // sqlite3_get_autocommit is zero inside a transaction started by BEGIN.
  bool InTransaction() const override { return link_->db && !sqlite3_get_autocommit(link_->db.get()); }

  // Shrinking the cache finalizes the entries that no longer fit as the returned vector is
  // destroyed; 0 turns caching off.
  void SetStatementCacheSize(std::size_t n) override { link_->statements.SetCapacity(n); }

  std::unique_ptr<Query> CreateQuery() override { return std::make_unique<SqliteQuery>(link_); }
  std::unique_ptr<StoredProc> CreateStoredProc() override { return std::make_unique<SqliteStoredProc>(); }
  std::vector<ProcParamDesc> ListProcParams(const std::string&) override {
    throw EDatabaseError(kErrNotSupported, kNoProcedures);
  }

 private:
  void Exec(const char* sql) {
    if (!link_->db) throw NotConnectedError();
    // Results left open by a query must not keep the transaction from ending.
    for (SqliteQuery* q : link_->queries) q->Close();
    const int rc = sqlite3_exec(link_->db.get(), sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) throw SqliteError(link_->db.get(), rc);
  }

  std::filesystem::path file_;
  std::string journal_mode_;
  std::shared_ptr<SqliteLink> link_;
};

}  // namespace

std::unique_ptr<Connection> MakeSqliteConnection(std::string alias, std::string user,
                                                 std::filesystem::path database_file, std::string journal_mode) {
  for (char c : journal_mode) {
    if (!std::isalpha(static_cast<unsigned char>(c))) {
      throw EDatabaseError(kErrBadSettings, "JournalMode of alias " + alias + " is not a journal mode: " + journal_mode);
    }
  }
  return std::make_unique<SqliteConnection>(std::move(alias), std::move(user), std::move(database_file),
                                            std::move(journal_mode));
}

}  // namespace telvo::server::db
