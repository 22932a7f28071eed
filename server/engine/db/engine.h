// The database engine interface of the server's slots: a connection per slot (alias + user),
// its statement object ("query") and its stored-procedure object, with a forward-only walk
// over results that writes the protocol's value texts. Drivers: SQLite, PostgreSQL (libpq)
// and ODBC (MariaDB/MySQL and any other data source with an ODBC driver).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/errors.h"
#include "protocol/value_text.h"
#include "protocol/wire.h"
#include "server/engine/db/statement_lru.h"
#include "server/engine/db/db_errors.h"

namespace telvo::server::db {

// The engine's interface speaks the protocol's field, parameter and value vocabulary.
using protocol::ParamValue;
using protocol::TFieldType;
using protocol::TParamType;

class AliasConfig;

// One result column. size is already the declared size of the column header.
struct FieldInfo {
  std::string name;
  TFieldType type = TFieldType::ftUnknown;
  int size = 0;
};

// One parameter of a stored procedure as the catalogue describes it.
struct ProcParamDesc {
  std::string name;
  TParamType direction = TParamType::ptUnknown;
  TFieldType type = TFieldType::ftUnknown;
};

// A statement or procedure parameter; value is what ReadParamValue produced (kNull unset).
struct Param {
  std::string name;
  TParamType direction = TParamType::ptUnknown;
  TFieldType type = TFieldType::ftUnknown;
  ParamValue value;
};

// A parameter name as markers spell it: one leading ':' or '@' is not part of the name.
std::string_view BareParamName(std::string_view name);
// ASCII case-insensitive equality of two names.
bool SameName(std::string_view a, std::string_view b);

// Forward walk over an open result. After Open the walk stands on the first row (or at the
// end for an empty result). Value accessors throw EDatabaseError when no row is current and
// EConvertError when a stored value has no text form of the column's type.
class Cursor {
 public:
  virtual ~Cursor();
  virtual int FieldCount() const = 0;
  virtual const FieldInfo& Field(int i) const = 0;  // 0 <= i < FieldCount()
  virtual void First() = 0;                         // may run the statement again
  virtual void Next() = 0;                          // EDatabaseError when the database fails mid-walk
  virtual bool Eof() const = 0;
  virtual bool IsNull(int i) const = 0;
  // Appends the column value text of the current row; a NULL appends nothing.
  virtual void AppendValueText(int i, std::string& out) const = 0;
  // The same text without a copy, where it is the driver's stored bytes (text and binary
  // columns): a large value then costs its size once. Valid until the walk moves or the
  // result closes. nullopt: the text must be built with AppendValueText.
  virtual std::optional<std::string_view> ValueView(int i) const;
};

// The slot's statement object. Used by one thread at a time; not locked inside. Holds no
// ownership of its Connection: closing or reconnecting the connection closes the query's
// result, and destroying the connection first is safe.
class Query : public Cursor {
 public:
  virtual void Close() = 0;  // closes an open result; harmless when closed
  // The statement with ":NAME" markers. Exactly one statement.
  virtual void SetSQL(std::string text) = 0;
  virtual void ClearParams() = 0;
  // The reference stays valid until ClearParams().
  virtual Param& AddParam(std::string name, TParamType direction, TFieldType type) = 0;
  virtual void Open() = 0;        // a statement that returns rows; EDatabaseError
  virtual int64_t ExecSQL() = 0;  // rows affected; EDatabaseError
};

// The slot's stored-procedure object; same threading and ownership rules as Query.
class StoredProc : public Cursor {
 public:
  virtual void Close() = 0;
  virtual void SetProcName(std::string name) = 0;
  virtual void ClearParams() = 0;
  // Filled from Connection::ListProcParams, then values set by the caller.
  virtual std::vector<Param>& Params() = 0;
  // Runs the procedure for its result set; output values are taken from its first row.
  virtual void Open() = 0;
  // Runs the procedure; output parameter values land in Params()[i].value.
  virtual void ExecProc() = 0;
  // Parameter value text: like a column's, but NULL is the zero value of the type.
  virtual void AppendParamText(const Param& param, std::string& out) const;
};

// The "database connection" of one slot: alias + user + password. One thread at a time;
// different connections may be used from different threads at once.
class Connection {
 public:
  virtual ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Logs in; harmless when connected. EDatabaseError on failure.
  virtual void Open() = 0;
  // Logs out, rolling back an open transaction and closing every result; harmless when closed.
  virtual void Close() = 0;
  virtual bool Connected() const = 0;
  // EDatabaseError, also for a second start or a commit/rollback without a transaction.
  virtual void StartTransaction() = 0;
  virtual void Commit() = 0;
  virtual void Rollback() = 0;
  // Also true after the connection broke inside a transaction, so that no caller retries
  // outside the transaction it lost; Rollback (which then succeeds, the database having
  // discarded the transaction), Commit (which then fails) or Close end that state.
  virtual bool InTransaction() const = 0;
  virtual std::unique_ptr<Query> CreateQuery() = 0;
  virtual std::unique_ptr<StoredProc> CreateStoredProc() = 0;
  // How many prepared statements the connection keeps for reuse by statement text (and, on
  // PostgreSQL, parameter types), across all of its queries and procedures; the least
  // recently used one is released when a new one needs the room. 0 prepares every statement
  // afresh. Default kDefaultStatementCacheSize (256). The statements belong to the
  // connection: Close (and so a reconnect) releases them all, and the size set here still
  // holds after the next Open. May be called at any time, open or closed; one thread at a
  // time, like every call here.
  virtual void SetStatementCacheSize(std::size_t n) = 0;
  // The parameters of a routine, in call order (a function's return value first, named
  // "Result"). An unknown name gives an empty list. EDatabaseError when the driver has no
  // stored procedures or the database fails.
  virtual std::vector<ProcParamDesc> ListProcParams(const std::string& proc_name) = 0;

  const std::string& AliasName() const { return alias_; }
  const std::string& UserName() const { return user_; }

 protected:
  Connection(std::string alias, std::string user) : alias_(std::move(alias)), user_(std::move(user)) {}

 private:
  std::string alias_;
  std::string user_;
};

// Creates the driver's connection for (alias, user, password) without opening it.
// EDatabaseError for an unknown alias, an unknown or missing driver, a missing SQLite
// database file or unusable connection settings. Thread-safe (reads config only).
std::unique_ptr<Connection> CreateConnection(const AliasConfig& config, const std::string& alias,
                                             const std::string& user, const std::string& password);

// Parameter storage with stable references, shared by the drivers' queries.
using ParamList = std::deque<Param>;
// The first parameter whose bare name equals the marker's bare name (case-insensitive).
const Param* FindParam(const ParamList& params, std::string_view marker_name);

}  // namespace telvo::server::db
