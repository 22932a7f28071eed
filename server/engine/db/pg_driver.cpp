// PostgreSQL connection, query and stored-procedure objects.
#include "server/engine/db/pg_driver.h"

#include <charconv>
#include <cstring>
#include <utility>
#include <vector>

#include "server/engine/db/pg_link.h"
#include "server/engine/db/pg_routines.h"
#include "server/engine/db/sql_markers.h"
#include "server/engine/db/stream_cursor.h"

namespace telvo::server::db {
using namespace telvo::protocol;
namespace {

// Settings every session needs for the value texts to read as expected.
constexpr const char* kSessionOptions = "-c DateStyle=ISO,YMD -c IntervalStyle=postgres";
// Seconds libpq waits for a connection; used only when the alias Options give no connect_timeout
// of their own.
constexpr const char* kDefaultConnectTimeout = "10";

// Notice receiver that drops every notice it is handed; PgConnection::Open installs it on each new
// connection.
void IgnoreNotice(void*, const PGresult*) {}

template <class Base>
using PgStreamCursor = StreamCursor<Base, PgLink, PgRowStream>;

// Keeps the caller's SQL, its marker-translated form and the named parameters. Open streams rows
// through stream_, while ExecSQL runs the statement to its end and reports a row count.
class PgQuery final : public PgStreamCursor<Query> {
 public:
  using StreamCursor::StreamCursor;

  void Close() override { stream_.Close(); }
  void SetSQL(std::string text) override {
    // Unchanged text keeps translated_ as it is, so setting the same SQL before every run costs no
    // new translation.
    if (text == sql_) return;
    sql_ = std::move(text);
    translated_ = TranslateMarkers(sql_);
  }
  void ClearParams() override { params_.clear(); }
  Param& AddParam(std::string name, TParamType direction, TFieldType type) override {
    params_.push_back(Param{std::move(name), direction, type, ParamValue{}});
    return params_.back();
  }

  // Parameters are bound again on each Open, so values changed since the last run take effect.
  void Open() override { stream_.Start(translated_.text, BindMarkers()); }

  int64_t ExecSQL() override {
    // Ending this query's own stream first reads its pending results, so the connection is free
    // for the statement sent next.
    stream_.Close();
    PgParamSet params = BindMarkers();
    PgResult r = PgExecDroppingRows(*link_, translated_.text, params);
    // A SELECT changes no rows, whatever count its command tag carries.
    if (std::strncmp(PQcmdStatus(r.get()), "SELECT", 6) == 0) return 0;
    // PQcmdTuples gives the count from the command tag, e.g. "3" for "UPDATE 3" or "5" for "INSERT
    // 0 5", and an empty text for commands without one; from_chars then fails and rows stays 0.
    const char* tuples = PQcmdTuples(r.get());
    int64_t rows = 0;
    std::from_chars(tuples, tuples + std::char_traits<char>::length(tuples), rows);
    return rows;
  }

 private:
  // One value per distinct marker; a marker without a parameter binds NULL.
  PgParamSet BindMarkers() const {
    // Entries follow translated_.names in order, so the nth entry fills $n. Type 0 lets the server
    // infer each type; PgParamSet::Add still sends blob values as bytea.
    PgParamSet set;
    for (const std::string& name : translated_.names) {
      const Param* p = FindParam(params_, name);
      set.Add(p ? &p->value : nullptr, 0);
    }
    return set;
  }

  std::string sql_;
  TranslatedSql translated_;
  ParamList params_;
};

// Calls a server function or procedure by name. Resolve picks the overload that fits params_,
// BuildPgCall turns it into SQL with parameters, and TakePgOutputs copies output values from the
// first result row back into params_.
class PgStoredProc final : public PgStreamCursor<StoredProc> {
 public:
  using StreamCursor::StreamCursor;

  void Close() override { stream_.Close(); }
  void SetProcName(std::string name) override { name_ = std::move(name); }
  void ClearParams() override { params_.clear(); }
  std::vector<Param>& Params() override { return params_; }

  void Open() override {
    const PgRoutine routine = Resolve();
    PgCall call = BuildPgCall(link_->Ready(), routine, params_);
    stream_.Start(std::move(call.sql), std::move(call.params));
    TakePgOutputs(routine, stream_.RowResult(), 0, params_);
  }

  void ExecProc() override {
    stream_.Close();
    const PgRoutine routine = Resolve();
    PgCall call = BuildPgCall(link_->Ready(), routine, params_);
    stream_.Start(std::move(call.sql), std::move(call.params));
    TakePgOutputs(routine, stream_.RowResult(), 0, params_);
    // The routine runs to its end (a cancel would undo what it wrote); further rows of a
    // set-returning function pass without being kept.
    while (!stream_.Eof()) stream_.Next();
    stream_.Close();
  }

 private:
  // Overload lists are cached per name in the shared link. An empty list stays cached, so a later
  // call with that name throws again without reloading, until ListProcParams reloads it or a
  // disconnect clears the cache.
  PgRoutine Resolve() {
    auto it = link_->routines.find(name_);
    if (it == link_->routines.end()) it = link_->routines.emplace(name_, LoadPgRoutines(*link_, name_)).first;
    if (it->second.empty()) {
      throw EDatabaseError(kErrUnknownProcedure, "Stored procedure " + name_ + " does not exist");
    }
    return ChoosePgOverload(it->second, params_);
  }

  std::string name_;
  std::vector<Param> params_;
};

// One libpq session held in link_, which every query and stored procedure created here shares.
// Close drops the session and leaves those objects' streams forgotten rather than read.
class PgConnection final : public Connection {
 public:
  PgConnection(std::string alias, std::string user, std::vector<std::pair<std::string, std::string>> settings)
      : Connection(std::move(alias), std::move(user)), settings_(std::move(settings)),
        link_(std::make_shared<PgLink>()) {}
  ~PgConnection() override { Close(); }

  // Calling Open on an open connection does nothing. The key and value arrays end in nullptr as
  // PQconnectdbParams requires; expand_dbname 0 keeps a dbname value from being read as a conninfo
  // string.
  void Open() override {
    if (link_->conn) return;
    std::vector<const char*> keys, values;
    for (const auto& [k, v] : settings_) {
      keys.push_back(k.c_str());
      values.push_back(v.c_str());
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);
    std::unique_ptr<PGconn, PgConnDeleter> conn(PQconnectdbParams(keys.data(), values.data(), 0));
    if (!conn) throw EDatabaseError(kErrCannotConnect, "Out of memory while connecting");
    if (PQstatus(conn.get()) != CONNECTION_OK) {
      const std::string message = OneLine(PQerrorMessage(conn.get()));
      throw EDatabaseError(kErrCannotConnect, message.empty() ? "Cannot connect to PostgreSQL" : message);
    }
    // Notices (e.g. NOTICE from a function) would go to stderr otherwise.
    PQsetNoticeReceiver(conn.get(), IgnoreNotice, nullptr);
    link_->conn = std::move(conn);
    // A fresh session starts outside any transaction block.
    link_->in_transaction = false;
  }

  void Close() override {
    if (!link_->conn) return;
    link_->Disconnect();
  }

  // A broken connection reads as not connected even while the PGconn is still held.
  bool Connected() const override { return link_->conn && PQstatus(link_->conn.get()) == CONNECTION_OK; }

  // Ready throws on a closed link and abandons any active stream before BEGIN is sent.
  void StartTransaction() override {
    link_->Ready();
    if (link_->InTransaction()) throw EDatabaseError(kErrTransactionActive, "A transaction is already active");
    Exec("BEGIN");
  }

  void Commit() override {
    PGconn* conn = link_->Ready();
    if (!link_->InTransaction()) throw EDatabaseError(kErrNoTransaction, "No transaction is active");
    if (PQstatus(conn) == CONNECTION_BAD) {
      link_->in_transaction = false;  // the server discarded it with the connection
      throw LostConnectionError(kErrTransactionAborted,
                                "The connection was lost; the transaction was rolled back");
    }
    // The status must be read before COMMIT, because once the block has ended the session reads
    // idle.
    const bool failed = PQtransactionStatus(conn) == PQTRANS_INERROR;
    Exec("COMMIT");
    // PostgreSQL answers COMMIT of a failed transaction with a rollback, not an error.
    if (failed) {
      throw EDatabaseError(kErrTransactionAborted,
                           "The transaction was rolled back because a statement in it failed");
    }
  }

  void Rollback() override {
    PGconn* conn = link_->Ready();
    if (!link_->InTransaction()) throw EDatabaseError(kErrNoTransaction, "No transaction is active");
    if (PQstatus(conn) == CONNECTION_BAD) {
      // A lost connection took the transaction with it: what was asked for has happened,
      // and the slot is free for a reconnect again.
      link_->in_transaction = false;
      return;
    }
    Exec("ROLLBACK");
  }

  bool InTransaction() const override { return link_->InTransaction(); }

  // Names that SetCapacity pushes out are queued in stale_statements, and PgSend deallocates them
  // in its next pipelined write. A size of 0 turns caching off, since PgSend only names statements
  // when Capacity() > 0.
  void SetStatementCacheSize(std::size_t n) override {
    // What no longer fits is deallocated on the way of the next statement.
    for (std::string& name : link_->statements.SetCapacity(n)) link_->stale_statements.push_back(std::move(name));
    link_->seen_statements.SetCapacity(n);
  }

  // The query holds a shared_ptr to the link, so the link outlives this connection for as long as
  // the query does.
  std::unique_ptr<Query> CreateQuery() override { return std::make_unique<PgQuery>(link_); }
  std::unique_ptr<StoredProc> CreateStoredProc() override { return std::make_unique<PgStoredProc>(link_); }

  // Always reloads the overloads and replaces the cached list. Only the first overload is
  // described, and an unknown name yields an empty list.
  std::vector<ProcParamDesc> ListProcParams(const std::string& proc_name) override {
    auto& overloads = link_->routines[proc_name];
    overloads = LoadPgRoutines(*link_, proc_name);
    if (overloads.empty()) return {};
    return overloads.front().Describe();
  }

 private:
  // Runs through PgExec: never prepared or cached, with the transaction state noted afterwards.
  void Exec(const char* sql) {
    PgParamSet none;
    PgExec(*link_, sql, none);
  }

  std::vector<std::pair<std::string, std::string>> settings_;
  std::shared_ptr<PgLink> link_;
};

}  // namespace

// Builds an ordered keyword list for PQconnectdbParams. For example, Options "sslmode=disable
// options='-c search_path=x'" yields sslmode=disable, and options becomes "-c search_path=x -c
// DateStyle=ISO,YMD -c IntervalStyle=postgres".
std::unique_ptr<Connection> MakePgConnection(const AliasInfo& alias, std::string user, std::string password) {
  std::vector<std::pair<std::string, std::string>> settings;
  std::string user_session_options;
  bool has_timeout = false, has_app_name = false;
  const std::string options = alias.Get("Options");
  if (!options.empty()) {
    char* error = nullptr;
    PQconninfoOption* parsed = PQconninfoParse(options.c_str(), &error);
    if (!parsed) {
      std::string message = error ? OneLine(error) : "cannot be parsed";
      if (error) PQfreemem(error);
      throw EDatabaseError(kErrBadSettings, "Options of alias " + alias.name + ": " + message);
    }
    // PQconninfoParse returns every known keyword, unset ones with a null val, in an array that
    // ends at a null keyword.
    for (PQconninfoOption* o = parsed; o->keyword; ++o) {
      if (!o->val) continue;
      const std::string key = o->keyword;
      if (key == "options") {
        user_session_options = o->val;
        continue;
      }
      has_timeout = has_timeout || key == "connect_timeout";
      has_app_name = has_app_name || key == "application_name";
      settings.emplace_back(key, o->val);
    }
    PQconninfoFree(parsed);
  }
  const std::string port = alias.Get("Port");
  if (!port.empty()) {
    int n = 0;
    const auto res = std::from_chars(port.data(), port.data() + port.size(), n);
    // The whole text must be a decimal number from 1 to 65535: "5432x" fails the end check and "0"
    // fails the range check.
    if (res.ec != std::errc() || res.ptr != port.data() + port.size() || n < 1 || n > 65535) {
      throw EDatabaseError(kErrBadSettings, "Port of alias " + alias.name + " is not a port number: " + port);
    }
    settings.emplace_back("port", port);
  }
  if (const std::string host = alias.Get("Host"); !host.empty()) settings.emplace_back("host", host);
  if (const std::string db = alias.Get("Database"); !db.empty()) settings.emplace_back("dbname", db);
  settings.emplace_back("user", user);
  settings.emplace_back("password", password);
  // The value texts rely on ISO dates: these settings come last, so they win.
  settings.emplace_back("options", user_session_options.empty() ? std::string(kSessionOptions)
                                                                 : user_session_options + " " + kSessionOptions);
  // Defaults are added only for keys Options did not set.
  if (!has_timeout) settings.emplace_back("connect_timeout", kDefaultConnectTimeout);
  if (!has_app_name) settings.emplace_back("application_name", "TelvoServer");
  return std::make_unique<PgConnection>(alias.name, std::move(user), std::move(settings));
}

}  // namespace telvo::server::db
