// Internals of the PostgreSQL driver: the connection handle shared by a connection and its
// statement objects, the session's prepared-statement cache, parameter sets for the extended
// protocol, errors, and the row stream that walks a result in single-row mode without
// holding it in memory.
// Not thread-safe: one thread at a time per connection, as the engine interface says.
#pragma once

#include <libpq-fe.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/engine/db/engine.h"
#include "server/engine/db/error_codes.h"
#include "server/engine/db/pg_types.h"
#include "server/engine/db/statement_lru.h"
#include "server/engine/db/db_errors.h"

namespace telvo::server::db {

struct PgResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using PgResult = std::unique_ptr<PGresult, PgResultDeleter>;
struct PgConnDeleter {
  void operator()(PGconn* c) const { PQfinish(c); }  // the server rolls an open transaction back
};

class PgRowStream;

// A function or procedure found in the catalogue (see pg_routines.h).
struct PgRoutineArg {
  std::string name;   // the declared name, or "$n" for an unnamed argument (n from 1)
  char mode = 'i';    // i in, o out, b inout, v variadic
  PgOid type = 0;
};

struct PgRoutine {
  PgOid oid = 0;
  bool is_procedure = false;
  std::string schema, name;
  std::vector<PgRoutineArg> args;  // TABLE columns excluded
  bool has_result = false;         // a function's scalar return value ("Result")
  PgOid result_type = 0;

  // Result first, then the arguments in order.
  std::vector<ProcParamDesc> Describe() const;
};

// The error of a failed command or of a broken connection (then kGeneralSqlError first).
EDatabaseError PgError(PGconn* conn, const PGresult* result);

struct PgSent;

struct PgLink {
  std::unique_ptr<PGconn, PgConnDeleter> conn;
  PgRowStream* active = nullptr;         // its rows are still arriving on conn
  std::vector<PgRowStream*> streams;     // every stream of this connection's objects
  bool in_transaction = false;           // last state seen while idle
  std::map<std::string, std::vector<PgRoutine>> routines;  // discovery results by name
  // Statements prepared in this session by statement key; the values are their names.
  StatementLru<std::string> statements;
  // Keys run once, unnamed: a second run prepares them. Bounded like statements.
  StatementLru<bool> seen_statements;
  std::vector<std::string> stale_statements;  // out of the cache, still prepared on the server
  uint64_t statement_serial = 0;              // the last "telvo_sN" number given out
  bool pipelined = false;                     // the command in flight went out in pipeline mode
  int pipeline_syncs = 0;                     // its sync points whose results are still to come

  // The connection ready for a new command: a streaming result is abandoned first.
  // Throws the lost-connection error when not connected.
  PGconn* Ready();
  void NoteTransactionState();
  bool InTransaction() const;
  // Closes every result, then the handle; the session's prepared statements go with it.
  void Disconnect();
  // After the last result of a pipelined command: reads its sync points and leaves
  // pipeline mode. Harmless when the command was not pipelined.
  void EndPipeline();
  // What a successful command did to the session's prepared statements behind the cache's
  // back (DEALLOCATE, DISCARD ALL run by a client).
  void NoteCommand(const PGresult* result, std::string_view sql);
  // The first result of a statement sent by PgSend failed: when the failure says that the
  // cached statement it ran is out of date (its result type changed, or it is gone), the
  // entry leaves the cache and the answer is true.
  bool DropOutdated(const PgSent& sent, const PGresult* failure);
};

// Parameters for PQexecParams / PQsendQueryParams.
class PgParamSet {
 public:
  // value == nullptr or kNull binds NULL. type 0 lets the server infer the type; blobs go
  // in binary format as bytea. Throws EDatabaseError for text holding a NUL byte.
  void Add(const ParamValue* value, PgOid type);
  int Count() const { return static_cast<int>(types_.size()); }
  const PgOid* Types() const { return types_.data(); }
  // Pointers into this set; valid until the set is changed, copied or moved.
  const char* const* Values();
  const int* Lengths() const { return lengths_.data(); }
  const int* Formats() const { return formats_.data(); }

 private:
  std::vector<PgOid> types_;
  std::vector<std::string> texts_;
  std::vector<bool> null_;
  std::vector<int> lengths_;
  std::vector<int> formats_;
  std::vector<const char*> values_;
};

// How PgSend sent a statement.
struct PgSent {
  std::string key;        // the cache key, when a cached prepared statement ran
  bool reused = false;    // that statement was prepared by an earlier send, so may be out of date
  bool was_idle = false;  // no transaction block was open: a failure undid this statement alone
  PgResult failure;       // the statement failed to prepare: its error, the only result
};

// Sends a statement for execution in single-row mode. With the statement cache on, a cached
// statement runs by name (Bind/Execute/Sync in one write); a text met for the first time
// runs unnamed, as with the cache off, and on its second run it is prepared in the same
// write as its execution, in pipeline mode, behind the DEALLOCATE of what the cache let go. Read the results with PQgetResult up to its null (after failure, when set), then call
// link.EndPipeline(). Throws PgError when nothing could be sent.
PgSent PgSend(PgLink& link, const std::string& sql, PgParamSet& params);

// Runs a command to completion and returns its result with all rows (for small results:
// catalogue queries, transaction control). Throws PgError; COPY is refused.
PgResult PgExec(PgLink& link, const std::string& sql, PgParamSet& params);
// Runs a command to completion through PgSend, reading its rows one at a time and dropping
// them, so a statement of any size needs no memory; returns the final result (command tag,
// count).
PgResult PgExecDroppingRows(PgLink& link, const std::string& sql, PgParamSet& params);

// One streamed result. Registered with its link so that a new command or a disconnect
// closes it first.
class PgRowStream {
 public:
  explicit PgRowStream(std::shared_ptr<PgLink> link);
  ~PgRowStream();
  PgRowStream(const PgRowStream&) = delete;
  PgRowStream& operator=(const PgRowStream&) = delete;

  // Sends the statement (through PgSend) and stands on the first row. EDatabaseError.
  void Start(std::string sql, PgParamSet params);
  void Close();
  bool IsOpen() const { return open_; }

  int FieldCount() const { return static_cast<int>(fields_.size()); }
  const FieldInfo& Field(int i) const;
  const PgColumnType& Column(int i) const;
  void First();
  void Next();
  bool Eof() const { return !row_; }
  bool IsNull(int i) const;
  void AppendValueText(int i, std::string& out) const;
  std::optional<std::string_view> ValueView(int i) const;
  // The current row as a one-row result; nullptr at the end.
  const PGresult* RowResult() const { return row_.get(); }

  // Called by the link: stops the rows that are still arriving.
  void Abandon();
  // Called by the link when the handle is gone.
  void Forget();

 private:
  void Send();
  void Fetch(bool first);
  void Describe(const PGresult* r);
  void Finish();
  void CheckRow(int i) const;

  std::shared_ptr<PgLink> link_;
  std::string sql_;
  PgParamSet params_;
  PgSent sent_;
  bool resent_ = false;  // an out-of-date cached statement was prepared again and resent
  std::vector<FieldInfo> fields_;
  std::vector<PgColumnType> columns_;
  PgResult row_;
  bool open_ = false;
  bool pending_ = false;         // results of the statement still to be read
  bool in_transaction_ = false;  // a transaction was open when the statement started
  int64_t row_index_ = 0;
};

}  // namespace telvo::server::db
