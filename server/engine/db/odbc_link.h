// Internals of the ODBC driver: the handles shared by a connection and its statement
// objects, diagnostics turned into engine errors (a lost connection as the reconnect code),
// parameter binding, and the row stream that fetches blocks of rows into bound column
// buffers and reads long values in pieces. Not thread-safe: one thread at a time per connection.
#pragma once

#include <sql.h>
#include <sqlext.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/engine/db/engine.h"
#include "server/engine/db/error_codes.h"
#include "server/engine/db/sql_markers.h"

namespace telvo::server::db {

class OdbcRowStream;

// The diagnostics of a failed call as an engine error: the first item's code is the
// SQLSTATE read as SqlStateCode, or kGeneralSqlError when the connection is gone.
// lost is set when the failure means a lost connection.
EDatabaseError OdbcError(SQLSMALLINT handle_type, SQLHANDLE handle, SQLHDBC dbc, bool* lost = nullptr);

struct OdbcLink {
  SQLHENV env = SQL_NULL_HENV;         // the connection's own environment
  SQLHDBC dbc = SQL_NULL_HDBC;
  bool broken = false;                 // a lost connection was seen; Close ends it
  bool in_transaction = false;
  MarkerRules markers;                 // the database's quoting, for the "?" translation
  OdbcRowStream* active = nullptr;     // its rows are still to be fetched from the server
  std::vector<OdbcRowStream*> streams;  // every stream of this connection's objects
  std::map<std::string, std::vector<ProcParamDesc>> routines;  // discovery results by name
  std::size_t statement_cache = kDefaultStatementCacheSize;    // 0: no statement kept prepared
  SQLUINTEGER getdata_extensions = 0;  // the driver's SQL_GETDATA_EXTENSIONS, read once
  bool getdata_known = false;
  bool sizes_enforced = true;          // a text never exceeds its column's declared size
  bool floats_as_text = false;         // the driver keeps values as text: floats are read so

  ~OdbcLink();
  // The connection ready for a new statement: the active result is closed first.
  // Throws the lost-connection error when not connected.
  SQLHDBC Ready();
  // Raises the error of a failed call on a handle of this connection, noting a loss.
  [[noreturn]] void Fail(SQLSMALLINT handle_type, SQLHANDLE handle);
  // Frees every statement, rolls back an open transaction and disconnects.
  void Disconnect();
};

// Parameter values in the buffers SQLBindParameter points at; the buffers stay in place
// until Clear (a deque never moves its elements).
class OdbcParamSet {
 public:
  void Clear() { slots_.clear(); }
  // Binds parameter number slots + 1. value == nullptr or kNull binds NULL of the type.
  void Bind(SQLHSTMT stmt, const ParamValue* value, TFieldType type, TParamType direction, OdbcLink& link);
  // The output value of parameter i after the call, read as the parameter's type.
  ParamValue Output(std::size_t i, TFieldType type) const;
  std::size_t Size() const { return slots_.size(); }

 private:
  struct Slot {
    SQLLEN indicator = 0;
    SQLBIGINT integer = 0;
    double number = 0;
    unsigned char bit = 0;
    SQL_TIMESTAMP_STRUCT timestamp{};
    SQL_DATE_STRUCT date{};
    SQL_TIME_STRUCT time{};
    std::string text;
    SQLSMALLINT c_type = SQL_C_CHAR;
  };
  std::deque<Slot> slots_;
};

// One result walked forward. Registered with its link so that a new statement or a
// disconnect closes it first. The statement handle belongs to the stream and lives until
// the connection closes.
class OdbcRowStream {
 public:
  explicit OdbcRowStream(std::shared_ptr<OdbcLink> link);
  ~OdbcRowStream();
  OdbcRowStream(const OdbcRowStream&) = delete;
  OdbcRowStream& operator=(const OdbcRowStream&) = delete;

  // The statement handle, allocated on first use; the current result is closed.
  SQLHSTMT Statement();
  // Runs sql (prepared and kept while the text repeats, unless the cache is off) with the
  // parameters bound by bind; returns the SQLExecute result (SQL_NO_DATA included).
  SQLRETURN Execute(const std::string& sql, const std::function<void(SQLHSTMT)>& bind);
  // After Execute: describes the result and stands on its first row.
  void Begin();
  // Runs sql with bind and stands on its first row; First() runs it again.
  void Start(std::string sql, std::function<void(SQLHSTMT)> bind);
  void Close();
  // Reads every further result and row of the statement, so that output parameters arrive.
  void Drain();
  // Rows the statement changed (0 for a result set).
  int64_t RowCount();

  int FieldCount() const { return static_cast<int>(fields_.size()); }
  const FieldInfo& Field(int i) const;
  void First();
  void Next();
  bool Eof() const { return !on_row_; }
  bool IsNull(int i) const;
  void AppendValueText(int i, std::string& out) const;
  // Values arrive in pieces through SQLGetData, so there is no stored text to look at.
  std::optional<std::string_view> ValueView(int) const { return std::nullopt; }

  // Called by the link when the connection closes.
  void Release();

 private:
  enum class Kind : unsigned char { kInteger, kFloat, kBoolean, kDate, kTime, kTimestamp, kText, kBinary };
  // A column fetched into buffers, a block of rows at a time (column-wise binding).
  struct Column {
    bool bound = false;
    SQLSMALLINT c_type = SQL_C_CHAR;
    bool float_text = false;  // a float bound as the driver's text of it
    std::size_t width = 0;  // bytes of one row's value
    std::vector<char> data;
    std::vector<SQLLEN> indicators;
  };
  struct Cell {
    bool in_buffer = false;  // the value is the bound buffer's for the current row
    bool null = false;
    bool ready = false;      // text is already the value text
    SQLBIGINT integer = 0;
    double number = 0;
    SQL_TIMESTAMP_STRUCT timestamp{};
    std::string text;
  };
  void Fetch();
  void BindColumns();
  void Unbind();
  void LoadRow();
  void Position();
  void ReadCell(SQLUSMALLINT column, Kind kind, Cell& cell);
  void ReadPieces(SQLUSMALLINT column, SQLSMALLINT c_type, Cell& cell);
  bool TakeFloatText(std::size_t k, SQLLEN indicator, Cell& cell) const;
  void CheckRow(int i) const;
  void AppendBufferText(std::size_t k, std::string& out) const;

  std::shared_ptr<OdbcLink> link_;
  SQLHSTMT stmt_ = SQL_NULL_HSTMT;
  std::string prepared_;  // the text prepared on stmt_
  std::string sql_;
  std::function<void(SQLHSTMT)> bind_;
  std::vector<FieldInfo> fields_;
  std::vector<Kind> kinds_;
  std::vector<Cell> cells_;
  std::vector<Column> columns_;
  SQLULEN rowset_ = 1;    // rows one fetch brings
  SQLULEN fetched_ = 0;   // rows the last fetch brought
  SQLULEN pos_ = 0;       // the current row within them
  bool positioned_ = false;  // SQLSetPos has made pos_ the driver's current row
  bool open_ = false;     // a cursor is open on stmt_
  bool on_row_ = false;
  int64_t row_index_ = 0;
};

// Field type, declared size and value kind of an ODBC SQL type (SQLDescribeCol's answer).
TFieldType MapOdbcSqlType(SQLSMALLINT sql_type, SQLULEN column_size, int& declared);

}  // namespace telvo::server::db
