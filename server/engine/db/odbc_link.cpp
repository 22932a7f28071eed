// ODBC handles, diagnostics, parameter buffers and the forward row stream.
#include "server/engine/db/odbc_link.h"

#include <algorithm>
#include <cstring>

#include "server/engine/db/text_values.h"

namespace telvo::server::db {
using namespace telvo::protocol;
namespace {

// Character and binary columns up to this size are strings; longer ones are memos.
constexpr SQLULEN kMaxStringColumn = 8000;
// The first piece of a long value; later pieces take what the driver says is left.
constexpr std::size_t kFirstPiece = 256;
// Short text is fetched into bound buffers of at most this many bytes a value; longer or
// unbounded values that do not fit are read in pieces.
constexpr std::size_t kMaxBoundText = 4096;
// The room an unbounded text gets in the buffers, enough for the usual short value.
constexpr std::size_t kUnboundedTextRoom = 256;
// The room a float's text gets: the longest double takes 24 bytes.
constexpr std::size_t kFloatTextRoom = 32;
// Bytes a UTF-8 character can take.
constexpr std::size_t kMaxCharBytes = 4;
// A block of rows: at most this many rows and about this many bytes of buffers.
constexpr SQLULEN kMaxRowset = 256;
// Rows per block are kBlockBytes over the bound bytes of one row, kept between 1 and kMaxRowset: a
// row of 4096 bytes gives 256 rows, one of 8192 bytes gives 128.
constexpr std::size_t kBlockBytes = 1 << 20;
// What lets long values be read beside bound columns of a block of rows, and lets a bound
// value that did not fit be read again.
constexpr SQLUINTEGER kBlockGetData = SQL_GD_ANY_COLUMN | SQL_GD_BLOCK | SQL_GD_BOUND;
// Room for a character output parameter.
constexpr SQLLEN kOutputTextRoom = 8000;

// MariaDB/MySQL client codes of a connection that is gone (server gone away, lost during a
// query, lost while reading a packet, killed, closed for inactivity).
constexpr SQLINTEGER kLostNativeCodes[] = {2006, 2013, 2055, 1927, 4031};

// SQLSTATE class 08 is the standard connection-exception class; the native codes catch drivers
// that report a lost link under another state.
bool LostSqlState(const char* state, SQLINTEGER native) {
  if (std::strncmp(state, "08", 2) == 0) return true;
  return std::find(std::begin(kLostNativeCodes), std::end(kLostNativeCodes), native) != std::end(kLostNativeCodes);
}

// Asks the driver itself; a null handle, or a driver that cannot answer SQL_ATTR_CONNECTION_DEAD,
// counts as alive.
bool ConnectionDead(SQLHDBC dbc) {
  if (dbc == SQL_NULL_HDBC) return false;
  SQLUINTEGER dead = SQL_CD_FALSE;
  const SQLRETURN rc = SQLGetConnectAttr(dbc, SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr);
  return SQL_SUCCEEDED(rc) && dead == SQL_CD_TRUE;
}

// The SQL type a NULL or output parameter is declared with, taken from the parameter's field type:
// every integer type goes as BIGINT, currency as DOUBLE, and unlisted types as VARCHAR.
SQLSMALLINT SqlTypeOf(TFieldType type) {
  switch (type) {
    case TFieldType::ftSmallint:
    case TFieldType::ftInteger:
    case TFieldType::ftWord:
    case TFieldType::ftAutoInc: return SQL_BIGINT;
    case TFieldType::ftFloat:
    case TFieldType::ftCurrency: return SQL_DOUBLE;
    case TFieldType::ftBCD: return SQL_DECIMAL;
    case TFieldType::ftBoolean: return SQL_BIT;
    case TFieldType::ftDate: return SQL_TYPE_DATE;
    case TFieldType::ftTime: return SQL_TYPE_TIME;
    case TFieldType::ftDateTime: return SQL_TYPE_TIMESTAMP;
    case TFieldType::ftBlob:
    case TFieldType::ftGraphic:
    case TFieldType::ftBytes:
    case TFieldType::ftVarBytes: return SQL_VARBINARY;
    default: return SQL_VARCHAR;
  }
}

// A Result is an output parameter, the "?" of "{? = call}"; every direction not listed is input.
SQLSMALLINT InputOutputType(TParamType direction) {
  switch (direction) {
    case TParamType::ptOutput:
    case TParamType::ptResult: return SQL_PARAM_OUTPUT;
    case TParamType::ptInputOutput: return SQL_PARAM_INPUT_OUTPUT;
    default: return SQL_PARAM_INPUT;
  }
}

// ODBC fractions are nanoseconds, so 123456789 becomes 123 ms and anything below a millisecond is
// dropped.
DateTimeParts PartsOf(const SQL_TIMESTAMP_STRUCT& t) {
  DateTimeParts p;
  p.year = t.year;
  p.month = t.month;
  p.day = t.day;
  p.hour = t.hour;
  p.minute = t.minute;
  p.second = t.second;
  p.msec = static_cast<int>(t.fraction / 1000000);
  return p;
}

}  // namespace

// declared is set only for character types sized 1 to kMaxStringColumn: VARCHAR(40) gives ftString
// with 40, VARCHAR(10000) or size 0 gives ftMemo with 0. Types not listed, long character types
// among them, also become ftMemo.
TFieldType MapOdbcSqlType(SQLSMALLINT sql_type, SQLULEN column_size, int& declared) {
  declared = 0;
  switch (sql_type) {
    case SQL_TINYINT:
    case SQL_SMALLINT: return TFieldType::ftSmallint;
    case SQL_INTEGER:
    case SQL_BIGINT: return TFieldType::ftInteger;
    case SQL_BIT: return TFieldType::ftBoolean;
    case SQL_REAL:
    case SQL_FLOAT:
    case SQL_DOUBLE: return TFieldType::ftFloat;
    case SQL_DECIMAL:
    case SQL_NUMERIC: return TFieldType::ftBCD;
    case SQL_TYPE_DATE:
    case SQL_DATE: return TFieldType::ftDate;
    case SQL_TYPE_TIME:
    case SQL_TIME: return TFieldType::ftTime;
    case SQL_TYPE_TIMESTAMP:
    case SQL_TIMESTAMP: return TFieldType::ftDateTime;
    case SQL_BINARY:
    case SQL_VARBINARY:
    case SQL_LONGVARBINARY: return TFieldType::ftBlob;
    case SQL_CHAR:
    case SQL_VARCHAR:
    case SQL_WCHAR:
    case SQL_WVARCHAR:
      if (column_size > 0 && column_size <= kMaxStringColumn) {
        declared = static_cast<int>(column_size);
        return TFieldType::ftString;
      }
      return TFieldType::ftMemo;
    default: return TFieldType::ftMemo;
  }
}

// Walks the diagnostic records from 1 until SQLGetDiagRec stops succeeding; each becomes an item
// coded by its SQLSTATE in base 36, with its message on one line, and the first message is the
// error's text. If any record shows a lost connection or the driver reports the connection dead, a
// kGeneralSqlError item goes first so that callers reconnect; lost, when given, receives the same
// verdict.
EDatabaseError OdbcError(SQLSMALLINT handle_type, SQLHANDLE handle, SQLHDBC dbc, bool* lost) {
  std::vector<DbErrorItem> items;
  std::string text;
  bool gone = false;
  for (SQLSMALLINT record = 1;; ++record) {
    SQLCHAR state[6] = {};
    SQLINTEGER native = 0;
    // A longer message is cut to this buffer, which SQLGetDiagRec reports as
    // SQL_SUCCESS_WITH_INFO, so the record is still taken.
    SQLCHAR message[SQL_MAX_MESSAGE_LENGTH + 1] = {};
    SQLSMALLINT length = 0;
    const SQLRETURN rc = SQLGetDiagRec(handle_type, handle, record, state, &native, message,
                                       static_cast<SQLSMALLINT>(sizeof message), &length);
    if (!SQL_SUCCEEDED(rc)) break;
    const char* s = reinterpret_cast<const char*>(state);
    gone = gone || LostSqlState(s, native);
    std::string line = OneLine(reinterpret_cast<const char*>(message));
    items.push_back(DbErrorItem{SqlStateCode(s), line});
    if (text.empty()) text = std::move(line);
  }
  // A failure with no records still yields one item, under SQLSTATE HY000, so the list is never
  // empty.
  if (items.empty()) {
    text = "The ODBC driver reported an error without diagnostics";
    items.push_back(DbErrorItem{SqlStateCode("HY000"), text});
  }
  gone = gone || ConnectionDead(dbc);
  if (lost) *lost = gone;
  if (gone) items.insert(items.begin(), DbErrorItem{kGeneralSqlError, text});
  return EDatabaseError(std::move(items), text);
}

// ---- Link --------------------------------------------------------------------------------

OdbcLink::~OdbcLink() { Disconnect(); }

// A closed or broken link throws a list led by kGeneralSqlError, so the caller reconnects.
// Otherwise the stream still active is closed first, so that a new statement does not start while
// another result is pending on the connection.
SQLHDBC OdbcLink::Ready() {
  if (dbc == SQL_NULL_HDBC || broken) {
    throw LostConnectionError(kErrNotConnected, "The database connection is closed");
  }
  if (active) active->Close();
  return dbc;
}

// Never returns. Marking the link broken makes the next Ready throw and lets Open reconnect
// instead of reusing the handles.
void OdbcLink::Fail(SQLSMALLINT handle_type, SQLHANDLE handle) {
  bool lost = false;
  EDatabaseError error = OdbcError(handle_type, handle, dbc, &lost);
  if (lost) broken = true;
  throw error;
}

void OdbcLink::Disconnect() {
  // Statement handles are released while the connection handle still exists; the routine cache and
  // the get-data probe are dropped, so the next connection reads the catalogue and probes the
  // driver afresh.
  for (OdbcRowStream* s : streams) s->Release();
  active = nullptr;
  routines.clear();
  getdata_known = false;
  if (dbc != SQL_NULL_HDBC) {
    if (in_transaction && !broken) SQLEndTran(SQL_HANDLE_DBC, dbc, SQL_ROLLBACK);
    SQLDisconnect(dbc);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    dbc = SQL_NULL_HDBC;
  }
  if (env != SQL_NULL_HENV) {
    SQLFreeHandle(SQL_HANDLE_ENV, env);
    env = SQL_NULL_HENV;
  }
  // Every field ends reset, so a second call finds nothing to free.
  in_transaction = false;
  broken = false;
}

// ---- Parameters --------------------------------------------------------------------------

void OdbcParamSet::Bind(SQLHSTMT stmt, const ParamValue* value, TFieldType type, TParamType direction,
                        OdbcLink& link) {
  using Kind = ParamValue::Kind;
  // The new slot's position in slots_ is its 1-based parameter number, so Bind must follow the
  // markers' order and Clear must come before a new statement's bindings.
  Slot& s = slots_.emplace_back();
  const SQLSMALLINT io = InputOutputType(direction);
  const bool output = io != SQL_PARAM_INPUT;
  SQLSMALLINT sql_type = SqlTypeOf(type);
  SQLULEN column_size = 0;
  SQLSMALLINT digits = 0;
  void* buffer = nullptr;
  SQLLEN room = 0;
  const Kind kind = value ? value->kind : Kind::kNull;
  // For input text, indicator and room are its length: "abc" gives 3 and 3. Output text is padded
  // to kOutputTextRoom bytes so the driver has room to write, and its column size is that room;
  // the column size is never below 1.
  auto as_text = [&](const std::string& text, SQLSMALLINT c_type) {
    s.c_type = c_type;
    s.text = text;
    s.indicator = static_cast<SQLLEN>(s.text.size());
    if (output && static_cast<SQLLEN>(s.text.size()) < kOutputTextRoom) s.text.resize(kOutputTextRoom);
    buffer = s.text.data();
    room = static_cast<SQLLEN>(s.text.size());
    column_size = std::max<SQLULEN>(1, static_cast<SQLULEN>(output ? room : s.indicator));
  };
  switch (kind) {
    // NULL output parameters still get a text or binary buffer, with NULL as their input value.
    case Kind::kNull:
      if (output) {
        // Output values come back as text (some drivers write text whatever the buffer's
        // type) and are read by the parameter's type afterwards.
        const bool binary = SqlTypeOf(type) == SQL_VARBINARY;
        as_text({}, binary ? SQL_C_BINARY : SQL_C_CHAR);
        sql_type = binary ? SQL_VARBINARY : SqlTypeOf(type);
        s.indicator = SQL_NULL_DATA;
        break;
      }
      // A NULL input is bound with a typed buffer of its field type; the three date types all go
      // as a timestamp.
      switch (type) {
        case TFieldType::ftSmallint:
        case TFieldType::ftInteger:
        case TFieldType::ftWord:
        case TFieldType::ftAutoInc: s.c_type = SQL_C_SBIGINT; buffer = &s.integer; break;
        case TFieldType::ftFloat:
        case TFieldType::ftCurrency: s.c_type = SQL_C_DOUBLE; buffer = &s.number; break;
        case TFieldType::ftBoolean: s.c_type = SQL_C_BIT; buffer = &s.bit; break;
        case TFieldType::ftDate:
        case TFieldType::ftTime:
        case TFieldType::ftDateTime:
          s.c_type = SQL_C_TYPE_TIMESTAMP;
          buffer = &s.timestamp;
          sql_type = SQL_TYPE_TIMESTAMP;
          // 23 is the length of "yyyy-mm-dd hh:mm:ss.fff", with its 3 fraction digits.
          column_size = 23;
          digits = 3;
          break;
        case TFieldType::ftBlob:
        case TFieldType::ftGraphic:
        case TFieldType::ftBytes:
        case TFieldType::ftVarBytes: as_text({}, SQL_C_BINARY); break;
        default: as_text({}, SQL_C_CHAR); break;
      }
      s.indicator = SQL_NULL_DATA;
      break;
    case Kind::kInteger:
      s.c_type = SQL_C_SBIGINT;
      s.integer = value->integer;
      buffer = &s.integer;
      // From here on the value's kind, not the field type, decides the SQL type.
      sql_type = SQL_BIGINT;
      break;
    case Kind::kFloat:
      s.c_type = SQL_C_DOUBLE;
      s.number = value->number;
      buffer = &s.number;
      sql_type = SQL_DOUBLE;
      break;
    case Kind::kCurrency: {
      // As a decimal text either way: a driver that writes parameters into the statement
      // as literals makes a double a float8, which a money column refuses.
      std::string text;
      if (value->currency_as_text) text = value->text;
      else AppendFloatText(value->number, text);
      as_text(text, SQL_C_CHAR);
      sql_type = SQL_DECIMAL;
      // Declared as a DECIMAL at least 30 wide with 4 fraction digits.
      column_size = std::max<SQLULEN>(column_size, 30);
      digits = 4;
      break;
    }
    case Kind::kBoolean:
      s.c_type = SQL_C_BIT;
      s.bit = value->boolean ? 1 : 0;
      buffer = &s.bit;
      sql_type = SQL_BIT;
      break;
    case Kind::kDateTime: {
      const DateTimeParts& p = value->datetime;
      switch (value->datetime_mode) {
        case DateTimeMode::dmDate:
          s.c_type = SQL_C_TYPE_DATE;
          s.date = SQL_DATE_STRUCT{static_cast<SQLSMALLINT>(p.year), static_cast<SQLUSMALLINT>(p.month),
                                   static_cast<SQLUSMALLINT>(p.day)};
          buffer = &s.date;
          sql_type = SQL_TYPE_DATE;
          // 10 and 8 are the lengths of "yyyy-mm-dd" and "hh:mm:ss"; a time sends no milliseconds.
          column_size = 10;
          break;
        case DateTimeMode::dmTime:
          s.c_type = SQL_C_TYPE_TIME;
          s.time = SQL_TIME_STRUCT{static_cast<SQLUSMALLINT>(p.hour), static_cast<SQLUSMALLINT>(p.minute),
                                   static_cast<SQLUSMALLINT>(p.second)};
          buffer = &s.time;
          sql_type = SQL_TYPE_TIME;
          column_size = 8;
          break;
        case DateTimeMode::dmDateTime:
          s.c_type = SQL_C_TYPE_TIMESTAMP;
          // Milliseconds go into the nanosecond fraction: 123 ms becomes 123000000.
          s.timestamp = SQL_TIMESTAMP_STRUCT{static_cast<SQLSMALLINT>(p.year), static_cast<SQLUSMALLINT>(p.month),
                                             static_cast<SQLUSMALLINT>(p.day), static_cast<SQLUSMALLINT>(p.hour),
                                             static_cast<SQLUSMALLINT>(p.minute), static_cast<SQLUSMALLINT>(p.second),
                                             static_cast<SQLUINTEGER>(p.msec) * 1000000u};
          buffer = &s.timestamp;
          sql_type = SQL_TYPE_TIMESTAMP;
          column_size = 23;
          digits = 3;
          break;
      }
      break;
    }
    case Kind::kText:
    case Kind::kMemo:
      as_text(value->text, SQL_C_CHAR);
      // Text longer than kMaxStringColumn bytes, or any memo, goes as LONGVARCHAR; a text meant
      // for a BCD field goes as DECIMAL.
      sql_type = s.indicator > static_cast<SQLLEN>(kMaxStringColumn) || kind == Kind::kMemo ? SQL_LONGVARCHAR
                                                                                          : SQL_VARCHAR;
      if (type == TFieldType::ftBCD) sql_type = SQL_DECIMAL;
      break;
    case Kind::kBlob:
      as_text(value->text, SQL_C_BINARY);
      sql_type = s.indicator > static_cast<SQLLEN>(kMaxStringColumn) ? SQL_LONGVARBINARY : SQL_VARBINARY;
      break;
  }
  // slots_.size() is the 1-based number of the slot just added; a failure throws through Fail with
  // that slot left in place.
  const SQLRETURN rc = SQLBindParameter(stmt, static_cast<SQLUSMALLINT>(slots_.size()), io, s.c_type, sql_type,
                                        column_size, digits, buffer, room, &s.indicator);
  if (!SQL_SUCCEEDED(rc)) link.Fail(SQL_HANDLE_STMT, stmt);
}

ParamValue OdbcParamSet::Output(std::size_t i, TFieldType type) const {
  // i counts slots from 0 in bind order, one less than the parameter number.
  const Slot& s = slots_.at(i);
  if (s.indicator == SQL_NULL_DATA) return ParamValue{};
  std::string text;
  switch (s.c_type) {
    // Typed buffers are turned into text first, so that every output is parsed by ReadParamValue
    // by the parameter's type.
    case SQL_C_SBIGINT: AppendIntegerText(s.integer, text); break;
    case SQL_C_DOUBLE: AppendFloatText(s.number, text); break;
    case SQL_C_BIT: AppendBooleanText(s.bit != 0, text); break;
    case SQL_C_TYPE_TIMESTAMP: AppendTimestampText(PartsOf(s.timestamp), text); break;
    default: {
      // The indicator gives the written length, capped at the buffer; a negative one such as
      // SQL_NO_TOTAL takes the whole buffer. Character text is then cut at its first NUL, so "42"
      // followed by the zero padding of the 8000-byte buffer gives "42".
      const auto n = std::min<std::size_t>(s.text.size(), s.indicator >= 0 ? static_cast<std::size_t>(s.indicator)
                                                                            : s.text.size());
      text.assign(s.text.data(), n);
      if (s.c_type == SQL_C_CHAR) text.resize(std::strlen(text.c_str()));
      break;
    }
  }
  if (s.c_type == SQL_C_CHAR) {
    // The database's own texts of dates and booleans.
    IsoDateTime iso;
    // Date texts that parse are rewritten as timestamps in the parameter's mode; texts that do not
    // parse go to ReadParamValue unchanged.
    if ((type == TFieldType::ftDate || type == TFieldType::ftTime || type == TFieldType::ftDateTime) &&
        ParseIsoDateTime(text, iso)) {
      const DateTimeMode mode = type == TFieldType::ftDate   ? DateTimeMode::dmDate
                                : type == TFieldType::ftTime ? DateTimeMode::dmTime
                                                             : DateTimeMode::dmDateTime;
      std::string stamp;
      AppendModeTimestamp(iso, mode, stamp);
      text = stamp;
    } else if (type == TFieldType::ftBoolean) {
      // A first character among 1, t, T, y and Y gives "T", anything else "F", so "0" and "false"
      // are false. The strlen cut leaves text[0] non-NUL, which strchr would otherwise match at
      // its terminator.
      text = !text.empty() && std::strchr("1tTyY", text[0]) ? "T" : "F";
    }
  }
  return ReadParamValue(type, text, true);
}

// ---- Row stream --------------------------------------------------------------------------

OdbcRowStream::OdbcRowStream(std::shared_ptr<OdbcLink> link) : link_(std::move(link)) {
  // Registered so that Disconnect can release this stream's statement; the destructor releases it
  // before removing the pointer, so the link never keeps a destroyed stream.
  link_->streams.push_back(this);
}

OdbcRowStream::~OdbcRowStream() {
  Release();
  auto& s = link_->streams;
  s.erase(std::remove(s.begin(), s.end(), this), s.end());
}

void OdbcRowStream::Release() {
  if (link_->active == this) link_->active = nullptr;
  // The handle is freed only while the connection handle exists; an empty prepared_ makes the next
  // Execute prepare again.
  if (stmt_ != SQL_NULL_HSTMT && link_->dbc != SQL_NULL_HDBC) SQLFreeHandle(SQL_HANDLE_STMT, stmt_);
  stmt_ = SQL_NULL_HSTMT;
  prepared_.clear();
  open_ = on_row_ = false;
}

// Ready closes whichever stream is active and throws on a closed link; Close ends this stream's
// own cursor. The handle is allocated once and reused for later statements.
SQLHSTMT OdbcRowStream::Statement() {
  const SQLHDBC dbc = link_->Ready();
  Close();
  if (stmt_ == SQL_NULL_HSTMT) {
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt_))) {
      stmt_ = SQL_NULL_HSTMT;
      link_->Fail(SQL_HANDLE_DBC, dbc);
    }
  }
  return stmt_;
}

SQLRETURN OdbcRowStream::Execute(const std::string& sql, const std::function<void(SQLHSTMT)>& bind) {
  // A statement of only blanks fails before the connection is touched.
  if (sql.find_first_not_of(" \t\r\n") == std::string::npos) {
    throw EDatabaseError(kErrEmptyStatement, "The statement is empty");
  }
  const SQLHSTMT stmt = Statement();
  // SQL_RESET_PARAMS drops the bindings of the previous run, whose slots the binder is about to
  // clear.
  SQLFreeStmt(stmt, SQL_RESET_PARAMS);
  bind(stmt);
  auto* text = reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql.c_str()));
  SQLRETURN rc;
  // With the cache off each run is SQLExecDirect; with it on, the stream prepares again only when
  // the text differs from what this handle last prepared, a cache of one entry.
  if (link_->statement_cache == 0) {
    prepared_.clear();
    rc = SQLExecDirect(stmt, text, static_cast<SQLINTEGER>(sql.size()));
  } else {
    if (prepared_ != sql) {
      prepared_.clear();
      if (!SQL_SUCCEEDED(SQLPrepare(stmt, text, static_cast<SQLINTEGER>(sql.size())))) {
        link_->Fail(SQL_HANDLE_STMT, stmt);
      }
      prepared_ = sql;
    }
    rc = SQLExecute(stmt);
  }
  // SQL_NO_DATA counts as success here: ODBC 3 returns it for an UPDATE or DELETE that touched no
  // rows. Clearing prepared_ on failure forces a fresh prepare next time.
  if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA) {
    // A failed statement may leave no cursor; closing one that is not there is harmless.
    prepared_.clear();
    link_->Fail(SQL_HANDLE_STMT, stmt);
  }
  open_ = true;
  // Marking the stream active lets the next Ready on this link close it.
  link_->active = this;
  return rc;
}

void OdbcRowStream::Begin() {
  // Describes every result column, then binds and fetches the first row; a statement with no
  // result columns leaves the stream closed.
  SQLSMALLINT count = 0;
  if (!SQL_SUCCEEDED(SQLNumResultCols(stmt_, &count))) link_->Fail(SQL_HANDLE_STMT, stmt_);
  fields_.assign(static_cast<std::size_t>(count), FieldInfo{});
  kinds_.assign(static_cast<std::size_t>(count), Kind::kText);
  cells_.resize(static_cast<std::size_t>(count));
  for (SQLUSMALLINT i = 0; i < count; ++i) {
    SQLCHAR name[256] = {};
    SQLSMALLINT name_length = 0, sql_type = 0, digits = 0, nullable = 0;
    SQLULEN size = 0;
    if (!SQL_SUCCEEDED(SQLDescribeCol(stmt_, i + 1, name, sizeof name, &name_length, &sql_type, &size, &digits,
                                      &nullable))) {
      link_->Fail(SQL_HANDLE_STMT, stmt_);
    }
    FieldInfo& f = fields_[i];
    f.name = reinterpret_cast<const char*>(name);
    int declared = 0;
    f.type = MapOdbcSqlType(sql_type, size, declared);
    f.size = DeclaredSize(f.type, declared);
    // The field type picks how the column is read; BCD, strings and memos all fall to text.
    switch (f.type) {
      case TFieldType::ftSmallint:
      case TFieldType::ftInteger: kinds_[i] = Kind::kInteger; break;
      case TFieldType::ftFloat: kinds_[i] = Kind::kFloat; break;
      case TFieldType::ftBoolean: kinds_[i] = Kind::kBoolean; break;
      case TFieldType::ftDate: kinds_[i] = Kind::kDate; break;
      case TFieldType::ftTime: kinds_[i] = Kind::kTime; break;
      case TFieldType::ftDateTime: kinds_[i] = Kind::kTimestamp; break;
      case TFieldType::ftBlob: kinds_[i] = Kind::kBinary; break;
      default: kinds_[i] = Kind::kText; break;
    }
  }
  row_index_ = 0;
  if (count == 0) {
    Close();
    return;
  }
  BindColumns();
  Fetch();
}

void OdbcRowStream::BindColumns() {
  // The driver's abilities are probed once per connection; Disconnect resets getdata_known.
  if (!link_->getdata_known) {
    SQLUINTEGER gd = 0;
    // A driver that cannot answer gets no extensions, which means one row per fetch when anything
    // is unbound.
    if (!SQL_SUCCEEDED(SQLGetInfo(link_->dbc, SQL_GETDATA_EXTENSIONS, &gd, sizeof gd, nullptr))) gd = 0;
    // Reading beside a block needs SQLSetPos to choose the row, which a forward-only
    // cursor (ours) must allow in so many words. psqlODBC does allow it without saying so;
    // MariaDB's driver says so, yet its SQLGetData then reads the block's last row.
    SQLUINTEGER forward = 0;
    if (!SQL_SUCCEEDED(SQLGetInfo(link_->dbc, SQL_FORWARD_ONLY_CURSOR_ATTRIBUTES1, &forward, sizeof forward,
                                  nullptr))) {
      forward = 0;
    }
    SQLCHAR name[128] = {};
    // Driver names are matched case-sensitively against SQL_DRIVER_NAME, the file name the driver
    // reports.
    SQLGetInfo(link_->dbc, SQL_DRIVER_NAME, name, sizeof name, nullptr);
    const std::string driver = reinterpret_cast<const char*>(name);
    auto named = [&driver](const char* part) { return driver.find(part) != std::string::npos; };
    const bool positions = named("psqlodbc") || ((forward & SQL_CA1_POS_POSITION) != 0 && !named("maodbc") &&
                                                 !named("myodbc"));
    // Without positioning SQL_GD_BLOCK is dropped, which turns rich off below.
    if (!positions) gd &= ~SQL_GD_BLOCK;
    // SQLite keeps text of any length whatever the column says.
    link_->sizes_enforced = !named("sqlite");
    // psqlODBC holds every value as the server's text and parses it for a typed buffer; its
    // text of a float is the server's shortest form, which mostly is the value text as is.
    link_->floats_as_text = named("psqlodbc");
    link_->getdata_extensions = gd;
    link_->getdata_known = true;
  }
  // With these a value that did not fit its buffer is read again, and long values are read
  // beside the block; without them only the leading columns of bounded size are bound and
  // a statement with a long column fetches row by row.
  const bool rich = (link_->getdata_extensions & kBlockGetData) == kBlockGetData;
  Unbind();
  columns_.assign(fields_.size(), Column{});
  std::size_t row_bytes = 0;
  bool all_bound = true;
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    Column& c = columns_[i];
    // A bounded text gets 4 bytes per declared character plus a terminator: size 100 gives 401 and
    // is bound; size 2000 gives 8001, over kMaxBoundText, so with rich reads it gets 4096 bytes
    // and longer values are read again, while without them it stays unbound. Binary columns are
    // never bound.
    switch (kinds_[i]) {
      case Kind::kInteger: c.c_type = SQL_C_SBIGINT; c.width = sizeof(SQLBIGINT); break;
      case Kind::kFloat:
        // A text we cannot read is read again typed, which needs the rich reads.
        c.float_text = rich && link_->floats_as_text;
        c.c_type = c.float_text ? SQL_C_CHAR : SQL_C_DOUBLE;
        c.width = c.float_text ? kFloatTextRoom : sizeof(double);
        break;
      case Kind::kBoolean: c.c_type = SQL_C_BIT; c.width = 1; break;
      case Kind::kDate: c.c_type = SQL_C_TYPE_DATE; c.width = sizeof(SQL_DATE_STRUCT); break;
      case Kind::kTime: c.c_type = SQL_C_TYPE_TIME; c.width = sizeof(SQL_TIME_STRUCT); break;
      case Kind::kTimestamp: c.c_type = SQL_C_TYPE_TIMESTAMP; c.width = sizeof(SQL_TIMESTAMP_STRUCT); break;
      case Kind::kText: {
        const bool bounded =
            link_->sizes_enforced && fields_[i].type == TFieldType::ftString && fields_[i].size > 0;
        const std::size_t room = bounded ? kMaxCharBytes * static_cast<std::size_t>(fields_[i].size) + 1 : 0;
        if (bounded && room <= kMaxBoundText) c.width = room;
        else if (rich) c.width = bounded ? kMaxBoundText : kUnboundedTextRoom;
        c.c_type = SQL_C_CHAR;
        break;
      }
      case Kind::kBinary: break;
    }
    // Without SQL_GD_ANY_COLUMN long values must come after every bound column.
    if (c.width == 0 || (!rich && !all_bound)) {
      // Without rich reads one unbound column unbinds every later one: columns [integer, memo,
      // integer] bind only the first.
      c.width = 0;
      all_bound = false;
      continue;
    }
    c.bound = true;
    row_bytes += c.width + sizeof(SQLLEN);
  }
  SQLULEN rowset = 1;
  if (rich || all_bound) rowset = std::clamp<SQLULEN>(kBlockBytes / std::max<std::size_t>(row_bytes, 1), 1, kMaxRowset);
  // The driver may lower the array size, so it is read back; any refusal falls back to one row.
  if (rowset > 1 &&
      (!SQL_SUCCEEDED(SQLSetStmtAttr(stmt_, SQL_ATTR_ROW_BIND_TYPE, reinterpret_cast<SQLPOINTER>(SQL_BIND_BY_COLUMN), 0)) ||
       !SQL_SUCCEEDED(SQLSetStmtAttr(stmt_, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(rowset), 0)) ||
       !SQL_SUCCEEDED(SQLGetStmtAttr(stmt_, SQL_ATTR_ROW_ARRAY_SIZE, &rowset, 0, nullptr)))) {
    rowset = 1;  // a driver without blocks: bound columns still save the calls per value
  }
  rowset_ = std::max<SQLULEN>(rowset, 1);
  fetched_ = 0;
  // The driver writes each fetch's row count into fetched_, so the stream must not move while
  // bound.
  if (!SQL_SUCCEEDED(SQLSetStmtAttr(stmt_, SQL_ATTR_ROWS_FETCHED_PTR, &fetched_, 0))) link_->Fail(SQL_HANDLE_STMT, stmt_);
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    Column& c = columns_[i];
    if (!c.bound) continue;
    // Buffers are column-wise: row r's value starts at r * width and its indicator is
    // indicators[r].
    c.data.assign(c.width * rowset_, 0);
    c.indicators.assign(rowset_, 0);
    if (!SQL_SUCCEEDED(SQLBindCol(stmt_, static_cast<SQLUSMALLINT>(i + 1), c.c_type, c.data.data(),
                                  static_cast<SQLLEN>(c.width), c.indicators.data()))) {
      link_->Fail(SQL_HANDLE_STMT, stmt_);
    }
  }
}

void OdbcRowStream::Unbind() {
  // Back to one row a fetch with nothing bound, as the further results of a call expect.
  SQLFreeStmt(stmt_, SQL_UNBIND);
  if (rowset_ > 1) SQLSetStmtAttr(stmt_, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(SQLULEN{1}), 0);
  SQLSetStmtAttr(stmt_, SQL_ATTR_ROWS_FETCHED_PTR, nullptr, 0);
  rowset_ = 1;
  fetched_ = pos_ = 0;
  for (Column& c : columns_) c.bound = false;
  for (Cell& c : cells_) c.in_buffer = false;
}

// Keeping the text and binder lets First run the statement again, the only way back on a
// forward-only cursor.
void OdbcRowStream::Start(std::string sql, std::function<void(SQLHSTMT)> bind) {
  sql_ = std::move(sql);
  bind_ = std::move(bind);
  Execute(sql_, bind_);
  Begin();
}

void OdbcRowStream::Close() {
  if (link_->active == this) link_->active = nullptr;
  on_row_ = false;
  // open_ makes a second Close do nothing beyond clearing the row.
  if (!open_) return;
  open_ = false;
  // The rest of a streamed result is skipped by the driver; the connection is free again.
  if (stmt_ != SQL_NULL_HSTMT && link_->dbc != SQL_NULL_HDBC && !link_->broken) SQLFreeStmt(stmt_, SQL_CLOSE);
}

void OdbcRowStream::Drain() {
  // Unbinds first, then reads every row of every result and moves on with SQLMoreResults until it
  // reports SQL_NO_DATA; results without columns, such as row counts, are passed over. Any other
  // return is thrown through Fail.
  if (!open_) return;
  Unbind();
  SQLRETURN rc;
  do {
    SQLSMALLINT columns = 0;
    SQLNumResultCols(stmt_, &columns);
    while (columns > 0 && SQL_SUCCEEDED(rc = SQLFetch(stmt_))) {
    }
    if (columns > 0 && rc != SQL_NO_DATA) link_->Fail(SQL_HANDLE_STMT, stmt_);
    rc = SQLMoreResults(stmt_);
  } while (SQL_SUCCEEDED(rc));
  if (rc != SQL_NO_DATA) link_->Fail(SQL_HANDLE_STMT, stmt_);
  on_row_ = false;
}

int64_t OdbcRowStream::RowCount() {
  SQLSMALLINT columns = 0;
  // A statement with a result set reports 0 rows; SQLRowCount's -1 for an unknown count also
  // becomes 0.
  if (SQL_SUCCEEDED(SQLNumResultCols(stmt_, &columns)) && columns > 0) return 0;
  SQLLEN rows = 0;
  if (!SQL_SUCCEEDED(SQLRowCount(stmt_, &rows))) link_->Fail(SQL_HANDLE_STMT, stmt_);
  return rows < 0 ? 0 : rows;
}

const FieldInfo& OdbcRowStream::Field(int i) const {
  if (i < 0 || i >= FieldCount()) {
    throw EDatabaseError(kErrFieldIndex, "Field index " + std::to_string(i) + " out of range");
  }
  return fields_[static_cast<std::size_t>(i)];
}

void OdbcRowStream::First() {
  // Already on the first row there is nothing to do; otherwise the statement runs again from the
  // start, and an empty sql_ means Start never ran.
  if (on_row_ && row_index_ == 0) return;
  if (sql_.empty()) throw EDatabaseError(kErrNoCurrentRow, "The query is not open");
  Execute(sql_, bind_);
  Begin();
}

void OdbcRowStream::Next() {
  // Past the last row the stream is closed and Next does nothing.
  if (!on_row_) return;
  ++row_index_;
  Fetch();
}

void OdbcRowStream::Fetch() {
  // Rows left in the block are served from the buffers; only after the last one does SQLFetch get
  // the next block. With a block of 256, pos_ runs 0 to 255 before the next call.
  if (pos_ + 1 < fetched_) {
    ++pos_;
    LoadRow();
    return;
  }
  fetched_ = pos_ = 0;
  const SQLRETURN rc = SQLFetch(stmt_);
  // The end of data, or a success with no rows, closes the stream and leaves no current row.
  if (rc == SQL_NO_DATA || (SQL_SUCCEEDED(rc) && fetched_ == 0)) {
    Close();
    return;
  }
  if (!SQL_SUCCEEDED(rc)) {
    on_row_ = false;
    link_->Fail(SQL_HANDLE_STMT, stmt_);
  }
  LoadRow();
}

void OdbcRowStream::Position() {
  // SQLSetPos counts rows from 1 within the block; it runs at most once per row, and only when a
  // cell there must be read by SQLGetData.
  if (rowset_ == 1 || positioned_) return;
  if (!SQL_SUCCEEDED(SQLSetPos(stmt_, static_cast<SQLSETPOSIROW>(pos_ + 1), SQL_POSITION, SQL_LOCK_NO_CHANGE))) {
    on_row_ = false;
    link_->Fail(SQL_HANDLE_STMT, stmt_);
  }
  positioned_ = true;
}

void OdbcRowStream::LoadRow() {
  // Each row starts unpositioned, so the first SQLGetData on it moves the cursor.
  positioned_ = false;
  // Read in column order: many drivers hand out values only that way.
  for (std::size_t i = 0; i < cells_.size(); ++i) {
    const Column& c = columns_[i];
    Cell& cell = cells_[i];
    cell.ready = false;
    if (c.bound && c.float_text) {
      // A text that is no number we know is left to the driver's conversion.
      cell.in_buffer = c.indicators[pos_] == SQL_NULL_DATA;
      // A NULL float text stays in the buffer; a text that parses becomes ready text, and any
      // other falls through to a typed read.
      if (cell.in_buffer || TakeFloatText(i, c.indicators[pos_], cell)) continue;
    } else if (c.bound) {
      // Non-text bound values always stay in the buffer. A text stays when NULL or when its length
      // is below the width, which counts the terminator: with width 401 a 400-byte text fits and a
      // 401-byte one is read again.
      const SQLLEN indicator = c.indicators[pos_];
      // A text that did not fit its buffer is read again whole.
      cell.in_buffer = c.c_type != SQL_C_CHAR || indicator == SQL_NULL_DATA ||
                       (indicator != SQL_NO_TOTAL && static_cast<std::size_t>(indicator) < c.width);
      if (cell.in_buffer) continue;
      const SQLUINTEGER gd = link_->getdata_extensions;
      // Reading a bound column again needs SQL_GD_BOUND, and inside a block also SQL_GD_BLOCK;
      // without them the value cannot be had whole.
      if ((gd & SQL_GD_BOUND) == 0 || (rowset_ > 1 && (gd & SQL_GD_BLOCK) == 0)) {
        on_row_ = false;
        throw EDatabaseError(kErrNotSupported, "The value of field " + fields_[i].name +
                                                 " is longer than the field's declared size");
      }
    }
    cell.in_buffer = false;
    Position();
    ReadCell(static_cast<SQLUSMALLINT>(i + 1), kinds_[i], cell);
  }
  on_row_ = true;
}

bool OdbcRowStream::TakeFloatText(std::size_t k, SQLLEN indicator, Cell& cell) const {
  const Column& col = columns_[k];
  // Only a text held whole in the buffer is taken: the indicator must be known and below the
  // width.
  if (indicator == SQL_NO_TOTAL || indicator < 0 || static_cast<std::size_t>(indicator) >= col.width) return false;
  const std::string_view text(col.data.data() + pos_ * col.width, static_cast<std::size_t>(indicator));
  cell.text.clear();
  // A text AppendDecimalFloatText refuses is left for the typed read.
  if (!AppendDecimalFloatText(text, cell.text)) return false;
  cell.null = false;
  cell.ready = true;
  return true;
}

// Typed reads store dates as timestamps at midnight and times as timestamps on 1899-12-30, so
// AppendTimestampText serves all three; text and binary go through ReadPieces.
void OdbcRowStream::ReadCell(SQLUSMALLINT column, Kind kind, Cell& cell) {
  SQLLEN indicator = 0;
  SQLRETURN rc = SQL_SUCCESS;
  switch (kind) {
    case Kind::kInteger:
      rc = SQLGetData(stmt_, column, SQL_C_SBIGINT, &cell.integer, 0, &indicator);
      break;
    case Kind::kFloat: rc = SQLGetData(stmt_, column, SQL_C_DOUBLE, &cell.number, 0, &indicator); break;
    case Kind::kBoolean: {
      unsigned char bit = 0;
      rc = SQLGetData(stmt_, column, SQL_C_BIT, &bit, 0, &indicator);
      cell.integer = bit;
      break;
    }
    case Kind::kDate: {
      SQL_DATE_STRUCT d{};
      rc = SQLGetData(stmt_, column, SQL_C_TYPE_DATE, &d, 0, &indicator);
      cell.timestamp = SQL_TIMESTAMP_STRUCT{d.year, d.month, d.day, 0, 0, 0, 0};
      break;
    }
    case Kind::kTime: {
      SQL_TIME_STRUCT t{};
      rc = SQLGetData(stmt_, column, SQL_C_TYPE_TIME, &t, 0, &indicator);
      cell.timestamp = SQL_TIMESTAMP_STRUCT{1899, 12, 30, t.hour, t.minute, t.second, 0};
      break;
    }
    case Kind::kTimestamp:
      rc = SQLGetData(stmt_, column, SQL_C_TYPE_TIMESTAMP, &cell.timestamp, 0, &indicator);
      break;
    case Kind::kText: return ReadPieces(column, SQL_C_CHAR, cell);
    case Kind::kBinary: return ReadPieces(column, SQL_C_BINARY, cell);
  }
  if (!SQL_SUCCEEDED(rc)) {
    on_row_ = false;
    link_->Fail(SQL_HANDLE_STMT, stmt_);
  }
  // cell.null is set here only for the typed kinds; ReadPieces sets it itself.
  cell.null = indicator == SQL_NULL_DATA;
}

// Reads a value whole through repeated SQLGetData calls, growing cell.text piece by piece; an
// empty value ends as an empty, non-NULL text.
void OdbcRowStream::ReadPieces(SQLUSMALLINT column, SQLSMALLINT c_type, Cell& cell) {
  // Character pieces end in a terminator the driver counts out of the room it is given.
  const std::size_t terminator = c_type == SQL_C_CHAR ? 1 : 0;
  std::string& text = cell.text;
  text.clear();
  cell.null = false;
  // The room the cell already has (from earlier rows) is the first piece, so that rows of
  // similar values read in one call without the buffer growing.
  std::size_t piece = std::max(kFirstPiece, text.capacity() > terminator ? text.capacity() - terminator : 0);
  for (;;) {
    const std::size_t start = text.size();
    text.resize(start + piece + terminator);
    SQLLEN indicator = 0;
    const SQLRETURN rc = SQLGetData(stmt_, column, c_type, text.data() + start,
                                    static_cast<SQLLEN>(piece + terminator), &indicator);
    if (rc == SQL_NO_DATA) {  // the whole value came in the pieces before
      text.resize(start);
      return;
    }
    if (!SQL_SUCCEEDED(rc)) {
      text.resize(start);
      on_row_ = false;
      link_->Fail(SQL_HANDLE_STMT, stmt_);
    }
    if (indicator == SQL_NULL_DATA) {
      text.clear();
      cell.null = true;
      return;
    }
    // The piece held the rest. For 1000 characters and no earlier room, the first call fills 256
    // with indicator 1000, the next asks for 744 and returns SQL_SUCCESS with indicator 744,
    // giving 1000.
    if (rc == SQL_SUCCESS || (indicator != SQL_NO_TOTAL && static_cast<std::size_t>(indicator) <= piece)) {
      text.resize(start + static_cast<std::size_t>(indicator));
      return;
    }
    // A truncated piece filled the room; what is left decides the next room.
    text.resize(start + piece);
    // SQL_NO_TOTAL gives no remaining length, so the room doubles: 256, 512, 1024.
    piece = indicator == SQL_NO_TOTAL ? piece * 2 : static_cast<std::size_t>(indicator) - piece;
  }
}

// Values are found at pos_ * width in the column's buffer; a NULL appends nothing, and bound text
// appends indicator bytes, the terminator left out.
void OdbcRowStream::AppendBufferText(std::size_t k, std::string& out) const {
  const Column& col = columns_[k];
  const SQLLEN indicator = col.indicators[pos_];
  if (indicator == SQL_NULL_DATA) return;
  const char* value = col.data.data() + pos_ * col.width;
  // The buffers are bytes; values are copied out rather than read in place.
  auto read = [value](auto& v) { std::memcpy(&v, value, sizeof v); };
  switch (kinds_[k]) {
    case Kind::kInteger: {
      SQLBIGINT v = 0;
      read(v);
      return AppendIntegerText(v, out);
    }
    case Kind::kFloat: {
      double v = 0;
      read(v);
      return AppendFloatText(v, out);
    }
    case Kind::kBoolean: return AppendBooleanText(*value != 0, out);
    case Kind::kDate: {
      SQL_DATE_STRUCT d{};
      read(d);
      return AppendTimestampText(PartsOf(SQL_TIMESTAMP_STRUCT{d.year, d.month, d.day, 0, 0, 0, 0}), out);
    }
    case Kind::kTime: {
      SQL_TIME_STRUCT t{};
      read(t);
      return AppendTimestampText(PartsOf(SQL_TIMESTAMP_STRUCT{1899, 12, 30, t.hour, t.minute, t.second, 0}), out);
    }
    case Kind::kTimestamp: {
      SQL_TIMESTAMP_STRUCT t{};
      read(t);
      return AppendTimestampText(PartsOf(t), out);
    }
    case Kind::kText:
    case Kind::kBinary: out.append(value, static_cast<std::size_t>(indicator)); return;
  }
}

void OdbcRowStream::CheckRow(int i) const {
  // Field throws for an index out of range before the current-row check.
  Field(i);
  if (!on_row_) throw EDatabaseError(kErrNoCurrentRow, "No current record");
}

bool OdbcRowStream::IsNull(int i) const {
  CheckRow(i);
  const auto k = static_cast<std::size_t>(i);
  const Cell& c = cells_[k];
  // A cell served from the buffers reads NULL from the current block row's indicator.
  return c.in_buffer ? columns_[k].indicators[pos_] == SQL_NULL_DATA : c.null;
}

void OdbcRowStream::AppendValueText(int i, std::string& out) const {
  CheckRow(i);
  const auto k = static_cast<std::size_t>(i);
  const Cell& c = cells_[k];
  // Order matters: buffered cells first, then NULL, then float text already made, then the value
  // ReadCell stored.
  if (c.in_buffer) return AppendBufferText(k, out);
  if (c.null) return;
  if (c.ready) {
    out += c.text;
    return;
  }
  switch (kinds_[k]) {
    case Kind::kInteger: return AppendIntegerText(c.integer, out);
    case Kind::kFloat: return AppendFloatText(c.number, out);
    case Kind::kBoolean: return AppendBooleanText(c.integer != 0, out);
    case Kind::kDate:
    case Kind::kTime:
    case Kind::kTimestamp: return AppendTimestampText(PartsOf(c.timestamp), out);
    case Kind::kText:
    case Kind::kBinary: out += c.text; return;
  }
}

}  // namespace telvo::server::db
