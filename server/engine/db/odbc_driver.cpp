// ODBC connection, query and stored-procedure objects.
#include "server/engine/db/odbc_driver.h"

#include <odbcinst.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <utility>
#include <vector>

#include "server/engine/db/odbc_link.h"
#include "server/engine/db/sql_markers.h"
#include "server/engine/db/stream_cursor.h"

namespace telvo::server::db {
using namespace telvo::protocol;
namespace {

// In seconds; Open sets it on each new connection handle before SQLDriverConnect.
constexpr SQLULEN kLoginTimeoutSeconds = 10;

// Vendor drivers are not all safe to connect from several threads at once: MariaDB's
// writes into its environment's diagnostics, psqlODBC switches the process's locale. So
// every connection has an environment of its own, and one connect runs at a time (slots
// open rarely; a database that does not answer holds the others up to its login timeout).
std::mutex g_connect_lock;  // serialises SQLDriverConnect across the process


// The caller owns the handle: Open frees it when the connect fails, otherwise it goes to the link,
// whose Disconnect frees it. The ODBC 3 version attribute has to be on the environment before a
// connection handle can be allocated from it.
SQLHENV NewEnvironment() {
  SQLHENV h = SQL_NULL_HENV;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &h))) {
    throw EDatabaseError(kErrCannotConnect, "The ODBC driver manager cannot be initialised");
  }
  SQLSetEnvAttr(h, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  return h;
}

// The unsigned char cast keeps std::tolower defined for bytes above 127; driver names are lowered
// so that the substring tests below ignore case.
std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// "KEY=value;KEY={va;lue}" as pairs; keys as written.
std::vector<std::pair<std::string, std::string>> SplitConnectionString(std::string_view text) {
  // Pairs come back in written order with duplicates kept: "DSN=x; PWD={a;b}" gives (DSN, x) and
  // (PWD, a;b). Separators and blanks before a key are skipped and blanks after it trimmed; a
  // braced value ends at the first '}', an unclosed one takes the rest, and a piece with no '='
  // after it ends the parse.
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ';' || text[i] == ' ')) ++i;
    const std::size_t eq = text.find('=', i);
    if (i >= text.size() || eq == std::string_view::npos) break;
    std::string key(text.substr(i, eq - i));
    while (!key.empty() && key.back() == ' ') key.pop_back();
    i = eq + 1;
    std::string value;
    if (i < text.size() && text[i] == '{') {
      const std::size_t close = text.find('}', i);
      value = text.substr(i + 1, (close == std::string_view::npos ? text.size() : close) - i - 1);
      i = close == std::string_view::npos ? text.size() : close + 1;
    } else {
      const std::size_t end = std::min(text.find(';', i), text.size());
      value = text.substr(i, end - i);
      i = end;
    }
    out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

// True when any pair's key matches any of the given spellings by SameName, so {"UID", "User"}
// accepts either.
bool HasKey(const std::vector<std::pair<std::string, std::string>>& pairs, std::initializer_list<std::string_view> keys) {
  for (const auto& [k, v] : pairs) {
    for (std::string_view key : keys) {
      if (SameName(k, key)) return true;
    }
  }
  return false;
}

// The first matching pair wins; an absent key and an empty value both give an empty string.
std::string ValueOf(const std::vector<std::pair<std::string, std::string>>& pairs, std::string_view key) {
  for (const auto& [k, v] : pairs) {
    if (SameName(k, key)) return v;
  }
  return {};
}

void AppendPair(std::string& out, std::string_view key, std::string_view value) {
  // A separator goes only between pairs, so appending to "" or to "DSN=x;" adds none: AppendPair
  // on "DSN=x" with PWD and "a b" gives "DSN=x;PWD={a b}".
  if (!out.empty() && out.back() != ';') out += ';';
  out += key;
  out += '=';
  // Braces let a value hold ';' and '=' (and blanks at its ends).
  const bool brace = value.find_first_of(";={} ") != std::string_view::npos;
  if (brace) out += '{';
  out += value;
  if (brace) out += '}';
}

// Which driver the string reaches: its Driver= name, or the Driver of its DSN in odbc.ini.
std::string DriverNameOf(const std::vector<std::pair<std::string, std::string>>& pairs) {
  // A Driver= pair wins over the DSN's entry; for an unknown DSN SQLGetPrivateProfileString leaves
  // its "" default, so the name is empty and neither driver test below matches.
  std::string driver = ValueOf(pairs, "Driver");
  const std::string dsn = ValueOf(pairs, "DSN");
  if (driver.empty() && !dsn.empty()) {
    char buffer[512] = {};
    SQLGetPrivateProfileString(dsn.c_str(), "Driver", "", buffer, sizeof buffer, "odbc.ini");
    driver = buffer;
  }
  return Lower(driver);
}

// Substring tests on the lowered name, so a descriptive driver name and a library path ending in
// libmaodbc.so both count.
bool IsMySqlDriver(const std::string& driver) {
  return driver.find("maria") != std::string::npos || driver.find("mysql") != std::string::npos ||
         driver.find("maodbc") != std::string::npos;
}
bool IsPsqlDriver(const std::string& driver) {
  return driver.find("postgres") != std::string::npos || driver.find("psql") != std::string::npos;
}

// ---- Objects ------------------------------------------------------------------------------

// The statement's parameters are bound from here, so they live as long as the statement.
template <class Base>
class OdbcStreamCursor : public StreamCursor<Base, OdbcLink, OdbcRowStream> {
 public:
  using StreamCursor<Base, OdbcLink, OdbcRowStream>::StreamCursor;

 protected:
  // Refilled by each bind callback; the ODBC parameter bindings point into it, and OdbcStoredProc
  // reads its output slots after the call, so it must stay untouched until then.
  OdbcParamSet bound_;
};

class OdbcQuery final : public OdbcStreamCursor<Query> {
 public:
  using OdbcStreamCursor::OdbcStreamCursor;

  // Only the cursor closes; SQL text and parameters stay for the next Open.
  void Close() override { stream_.Close(); }
  // Unchanged text skips the translation; translated_ holds the "?" text and the marker names in
  // order, by the link's dialect rules.
  void SetSQL(std::string text) override {
    if (text == sql_) return;
    sql_ = std::move(text);
    translated_ = TranslateMarkersToQuestionMarks(sql_, link_->markers);
  }
  void ClearParams() override { params_.clear(); }
  Param& AddParam(std::string name, TParamType direction, TFieldType type) override {
    params_.push_back(Param{std::move(name), direction, type, ParamValue{}});
    return params_.back();
  }

  // Start keeps the text and binder so that First can run the statement again; the binder runs
  // after the old bindings are reset and before execution.
  void Open() override {
    stream_.Start(translated_.text, [this](SQLHSTMT stmt) { BindMarkers(stmt); });
  }

  // RowCount gives 0 when the statement produced a result set; closing at once frees the
  // connection for the next statement.
  int64_t ExecSQL() override {
    stream_.Execute(translated_.text, [this](SQLHSTMT stmt) { BindMarkers(stmt); });
    const int64_t rows = stream_.RowCount();
    stream_.Close();
    return rows;
  }

 private:
  // One value per "?"; a marker without a parameter binds NULL.
  void BindMarkers(SQLHSTMT stmt) {
    // A name used by two markers binds twice, one slot per "?"; a name with no parameter binds a
    // NULL string, because Bind treats a null value pointer as NULL.
    bound_.Clear();
    for (const std::string& name : translated_.names) {
      const Param* p = FindParam(params_, name);
      bound_.Bind(stmt, p ? &p->value : nullptr, p ? p->type : TFieldType::ftString, TParamType::ptInput, *link_);
    }
  }

  std::string sql_;
  TranslatedSql translated_;
  ParamList params_;
};

// The routine's parameters by SQLProcedureColumns: return value ("Result") first, then the
// arguments in order; result-set columns left out.
std::vector<ProcParamDesc> DiscoverProcParams(OdbcLink& link, const std::string& name) {
  // Ready closes any stream still active on the link and throws when the connection is closed or
  // broken.
  const SQLHDBC dbc = link.Ready();
  SQLHSTMT raw = SQL_NULL_HSTMT;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &raw))) link.Fail(SQL_HANDLE_DBC, dbc);
  // Frees the catalogue statement on every way out, the throws of Fail below included.
  std::unique_ptr<void, void (*)(void*)> stmt(raw, [](void* h) { SQLFreeHandle(SQL_HANDLE_STMT, h); });
  std::string schema, proc = name;
  // The last dot splits schema from routine: "app.sales.total" gives schema "app.sales" and
  // routine "total"; a name without a dot passes a null schema, which matches every schema.
  if (const auto dot = name.rfind('.'); dot != std::string::npos) {
    schema = name.substr(0, dot);
    proc = name.substr(dot + 1);
  }
  auto* schema_text = schema.empty() ? nullptr : reinterpret_cast<SQLCHAR*>(schema.data());
  SQLRETURN rc = SQLProcedureColumns(raw, nullptr, 0, schema_text, schema.empty() ? 0 : SQL_NTS,
                                     reinterpret_cast<SQLCHAR*>(proc.data()), SQL_NTS, nullptr, 0);
  if (!SQL_SUCCEEDED(rc)) link.Fail(SQL_HANDLE_STMT, raw);
  std::vector<ProcParamDesc> out;
  bool has_result = false;
  while (SQL_SUCCEEDED(rc = SQLFetch(raw))) {
    SQLCHAR column[256] = {};
    SQLSMALLINT kind = 0, data_type = 0;
    SQLLEN ind = 0;
    // Columns 4, 5 and 6 of the SQLProcedureColumns result are COLUMN_NAME, COLUMN_TYPE and
    // DATA_TYPE.
    SQLGetData(raw, 4, SQL_C_CHAR, column, sizeof column, &ind);
    SQLGetData(raw, 5, SQL_C_SSHORT, &kind, 0, &ind);
    SQLGetData(raw, 6, SQL_C_SSHORT, &data_type, 0, &ind);
    int declared = 0;
    ProcParamDesc d;
    d.name = reinterpret_cast<const char*>(column);
    // No size is known here, so character parameters map to ftMemo.
    d.type = MapOdbcSqlType(data_type, 0, declared);
    switch (kind) {
      case SQL_PARAM_INPUT: d.direction = TParamType::ptInput; break;
      case SQL_PARAM_INPUT_OUTPUT: d.direction = TParamType::ptInputOutput; break;
      case SQL_PARAM_OUTPUT: d.direction = TParamType::ptOutput; break;
      case SQL_RETURN_VALUE:
        d.direction = TParamType::ptResult;
        d.name = "Result";
        break;
      default: continue;  // result-set columns are no parameters
    }
    // Only the first return value is kept, and it goes to the front whatever position the driver
    // lists it in.
    if (d.direction == TParamType::ptResult) {
      if (has_result) continue;
      has_result = true;
      out.insert(out.begin(), std::move(d));
    } else {
      out.push_back(std::move(d));
    }
  }
  // The fetch loop must end by running out of rows; any other return is a failure.
  if (rc != SQL_NO_DATA) link.Fail(SQL_HANDLE_STMT, raw);
  return out;
}

class OdbcStoredProc final : public OdbcStreamCursor<StoredProc> {
 public:
  using OdbcStreamCursor::OdbcStreamCursor;

  void Close() override { stream_.Close(); }
  void SetProcName(std::string name) override { name_ = std::move(name); }
  void ClearParams() override { params_.clear(); }
  std::vector<Param>& Params() override { return params_; }

  void Open() override {
    // Run executes the call; Begin then describes its first result set and fetches the first row.
    Run();
    stream_.Begin();
  }

  void ExecProc() override {
    Run();
    // A function called as a SELECT returns its value as column 0 of the first row; no row, or a
    // NULL there, leaves the Result parameter an empty ParamValue.
    if (select_result_) {
      stream_.Begin();
      for (Param& p : params_) {
        if (p.direction != TParamType::ptResult) continue;
        std::string text;
        if (!stream_.Eof() && !stream_.IsNull(0)) stream_.AppendValueText(0, text);
        p.value = stream_.Eof() || stream_.IsNull(0) ? ParamValue{} : ReadParamValue(p.type, text, true);
      }
    }
    // Output parameters arrive once every result of the call has been read.
    stream_.Drain();
    // order_[k] is the params_ index bound to slot k, so slots are matched by bind order rather
    // than list order.
    for (std::size_t k = 0; k < order_.size(); ++k) {
      Param& p = params_[order_[k]];
      if (IsOutputParam(p.direction)) p.value = bound_.Output(k, p.type);
    }
    stream_.Close();
  }

 private:
  void Run() {
    // The catalogue list is looked up once per name and kept on the link until Disconnect; an
    // empty list counts as a missing routine.
    auto it = link_->routines.find(name_);
    if (it == link_->routines.end()) it = link_->routines.emplace(name_, DiscoverProcParams(*link_, name_)).first;
    if (it->second.empty()) {
      throw EDatabaseError(kErrUnknownProcedure, "Stored procedure " + name_ + " does not exist");
    }
    // The caller's list decides; a caller that sent none gets the catalogue's.
    if (params_.empty()) {
      for (const ProcParamDesc& d : it->second) params_.push_back(Param{d.name, d.direction, d.type, ParamValue{}});
    }
    const bool has_result =
        std::any_of(params_.begin(), params_.end(), [](const Param& p) { return p.direction == TParamType::ptResult; });
    // MySQL's drivers know no "{? = call}": a function there is a SELECT whose one column
    // is the return value.
    select_result_ = has_result && link_->markers.backquoted_names;
    // For a routine calc with a Result and one input: "SELECT calc(?)" in the MySQL dialect, "{? =
    // call calc(?)}" otherwise; without a Result, "{call calc(?)}".
    std::string call = select_result_ ? "SELECT " : has_result ? "{? = call " : "{call ";
    call += name_;
    call += '(';
    bool first = true;
    for (const Param& p : params_) {
      if (p.direction == TParamType::ptResult) continue;
      call += first ? "?" : ", ?";
      first = false;
    }
    call += select_result_ ? ")" : ")}";
    // The return value's marker comes first, whatever the list's order.
    std::vector<std::size_t> order;
    // With params [a input, Result, b output] and the escape form, order becomes [1, 0, 2]:
    // Result's slot first, as its "?" is first. In SELECT form Result gets no slot.
    for (std::size_t i = 0; i < params_.size(); ++i) {
      if (params_[i].direction != TParamType::ptResult) order.push_back(i);
      else if (!select_result_) order.insert(order.begin(), i);
    }
    // Execute calls the binder before it returns, so capturing the local order by reference holds;
    // order_ is saved only once every Bind succeeded.
    stream_.Execute(call, [this, &order](SQLHSTMT stmt) {
      bound_.Clear();
      for (std::size_t i : order) {
        const Param& p = params_[i];
        const bool input = p.direction == TParamType::ptInput || p.direction == TParamType::ptInputOutput;
        // Output and Result parameters bind with no value, which gives them an 8000-byte text or
        // binary buffer for the driver to write.
        bound_.Bind(stmt, input ? &p.value : nullptr, p.type, p.direction, *link_);
      }
      order_ = order;
    });
  }

  std::string name_;
  std::vector<Param> params_;
  std::vector<std::size_t> order_;
  bool select_result_ = false;  // the call is a SELECT of the function
};

class OdbcConnection final : public Connection {
 public:
  // Queries and procedures made here are handed this link_, so they share its handles, active
  // stream and transaction state.
  OdbcConnection(std::string alias, std::string user, std::string connection_string, MarkerRules markers)
      : Connection(std::move(alias), std::move(user)), connection_string_(std::move(connection_string)),
        link_(std::make_shared<OdbcLink>()) {
    link_->markers = markers;
  }
  // Closing rolls back an open transaction on a healthy connection before the handles are freed.
  ~OdbcConnection() override { Close(); }

  void Open() override {
    // A healthy connection is kept; a broken one is closed first so that its handles are freed
    // before new ones are made.
    if (link_->dbc != SQL_NULL_HDBC && !link_->broken) return;
    Close();
    SQLHENV env = NewEnvironment();
    SQLHDBC dbc = SQL_NULL_HDBC;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc))) {
      SQLFreeHandle(SQL_HANDLE_ENV, env);
      throw EDatabaseError(kErrCannotConnect, "Cannot allocate an ODBC connection");
    }
    SQLSetConnectAttr(dbc, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(kLoginTimeoutSeconds), 0);
    SQLCHAR out[1024];
    SQLSMALLINT out_length = 0;
    SQLRETURN rc;
    {
      // The lock covers only SQLDriverConnect; allocation and diagnostics run outside it.
      std::lock_guard guard(g_connect_lock);
      rc = SQLDriverConnect(dbc, nullptr, reinterpret_cast<SQLCHAR*>(connection_string_.data()),
                            static_cast<SQLSMALLINT>(connection_string_.size()), out, sizeof out, &out_length,
                            SQL_DRIVER_NOPROMPT);
    }
    if (!SQL_SUCCEEDED(rc)) {
      // Diagnostics are read before the handle is freed; the null third argument skips the
      // dead-connection probe, and the new error carries cause.what() under kErrCannotConnect, not
      // cause's items.
      const EDatabaseError cause = OdbcError(SQL_HANDLE_DBC, dbc, SQL_NULL_HDBC);
      SQLFreeHandle(SQL_HANDLE_DBC, dbc);
      SQLFreeHandle(SQL_HANDLE_ENV, env);
      throw EDatabaseError(kErrCannotConnect, cause.what());
    }
    // Handles reach the link only after success, so a failed Open leaves it closed.
    link_->env = env;
    link_->dbc = dbc;
    link_->broken = false;
    link_->in_transaction = false;
  }

  void Close() override { link_->Disconnect(); }

  bool Connected() const override { return link_->dbc != SQL_NULL_HDBC && !link_->broken; }

  void StartTransaction() override {
    const SQLHDBC dbc = link_->Ready();
    if (link_->in_transaction) throw EDatabaseError(kErrTransactionActive, "A transaction is already active");
    // With autocommit off the next statement opens the transaction; the flag is set only after the
    // switch succeeded.
    SetAutocommit(dbc, false);
    link_->in_transaction = true;
  }

  void Commit() override { EndTransaction(SQL_COMMIT); }
  void Rollback() override { EndTransaction(SQL_ROLLBACK); }

  bool InTransaction() const override { return link_->in_transaction; }

  // Execute only tests this against zero: zero runs each statement directly, any other value keeps
  // one prepared statement per stream.
  void SetStatementCacheSize(std::size_t n) override { link_->statement_cache = n; }

  std::unique_ptr<Query> CreateQuery() override { return std::make_unique<OdbcQuery>(link_); }
  std::unique_ptr<StoredProc> CreateStoredProc() override { return std::make_unique<OdbcStoredProc>(link_); }

  // Reads the catalogue every time and replaces the cached entry, so later calls of that routine
  // see the fresh list.
  std::vector<ProcParamDesc> ListProcParams(const std::string& proc_name) override {
    auto params = DiscoverProcParams(*link_, proc_name);
    link_->routines[proc_name] = params;
    return params;
  }

 private:
  void SetAutocommit(SQLHDBC dbc, bool on) {
    const SQLRETURN rc = SQLSetConnectAttr(
        dbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(on ? SQL_AUTOCOMMIT_ON : SQL_AUTOCOMMIT_OFF), 0);
    if (!SQL_SUCCEEDED(rc)) link_->Fail(SQL_HANDLE_DBC, dbc);
  }

  void EndTransaction(SQLSMALLINT completion) {
    if (!link_->in_transaction) throw EDatabaseError(kErrNoTransaction, "No transaction is active");
    if (link_->broken || link_->dbc == SQL_NULL_HDBC) {
      // The database discarded the transaction with the connection: a rollback has happened,
      // a commit has not.
      link_->in_transaction = false;
      if (completion == SQL_ROLLBACK) return;
      throw LostConnectionError(kErrTransactionAborted, "The connection was lost; the transaction was rolled back");
    }
    const SQLHDBC dbc = link_->Ready();
    const SQLRETURN rc = SQLEndTran(SQL_HANDLE_DBC, dbc, completion);
    if (!SQL_SUCCEEDED(rc)) {
      bool lost = false;
      // A connection lost while ending is handled like the broken case above: a rollback returns
      // quietly, a commit throws the error, whose first item OdbcError made kGeneralSqlError.
      // Other failures leave in_transaction set, so the caller can retry or roll back.
      EDatabaseError error = OdbcError(SQL_HANDLE_DBC, dbc, dbc, &lost);
      if (lost) {
        link_->broken = true;
        link_->in_transaction = false;
        if (completion == SQL_ROLLBACK) return;
      }
      throw error;
    }
    // The flag clears before autocommit is restored, so a failure of that switch does not leave a
    // transaction marked active.
    link_->in_transaction = false;
    SetAutocommit(dbc, true);
  }

  std::string connection_string_;
  std::shared_ptr<OdbcLink> link_;
};

}  // namespace

std::string OdbcConnectionString(const AliasInfo& alias, const std::string& user, const std::string& password) {
  // ConnectionString wins over DSN. With DSN "sales", user "app" and password "p;w" the text
  // becomes "DSN=sales;UID=app;PWD={p;w}", plus the driver options below when odbc.ini names a
  // matching driver for that DSN.
  std::string text = alias.Get("ConnectionString");
  if (text.empty()) {
    const std::string dsn = alias.Get("DSN");
    if (dsn.empty()) throw EDatabaseError(kErrBadSettings, "Alias " + alias.name + " has no ConnectionString or DSN");
    AppendPair(text, "DSN", dsn);
  }
  // Parsed before UID, PWD and the driver options are appended, so the key tests see only what the
  // alias wrote.
  const auto pairs = SplitConnectionString(text);
  if (!HasKey(pairs, {"UID", "User"})) AppendPair(text, "UID", user);
  if (!HasKey(pairs, {"PWD", "Password"})) AppendPair(text, "PWD", password);
  const std::string driver = DriverNameOf(pairs);
  if (IsMySqlDriver(driver)) {
    // Rows one at a time from the server (drivers that know the option) in UTF-8.
    if (!HasKey(pairs, {"NO_CACHE", "STREAMRS"})) AppendPair(text, "NO_CACHE", "1");
    if (!HasKey(pairs, {"FORWARDONLY"})) AppendPair(text, "FORWARDONLY", "1");
    if (!HasKey(pairs, {"CHARSET"})) AppendPair(text, "CHARSET", "utf8mb4");
  } else if (IsPsqlDriver(driver)) {
    // A cursor fetched in blocks instead of the whole result; booleans as bits.
    if (!HasKey(pairs, {"UseDeclareFetch"})) AppendPair(text, "UseDeclareFetch", "1");
    if (!HasKey(pairs, {"Fetch"})) AppendPair(text, "Fetch", "10000");
    if (!HasKey(pairs, {"BoolsAsChar"})) AppendPair(text, "BoolsAsChar", "0");
    // psqlODBC 13 loses about 340 bytes for every statement whose prepare on the server
    // fails (a syntax error, say), which a long-running slot would pile up. Its own
    // substitution of the parameters, as quoted literals, is as fast for these requests.
    if (!HasKey(pairs, {"UseServerSidePrepare"})) AppendPair(text, "UseServerSidePrepare", "0");
  }
  return text;
}

std::unique_ptr<Connection> MakeOdbcConnection(const AliasInfo& alias, std::string user, std::string password) {
  const std::string text = OdbcConnectionString(alias, user, password);
  MarkerRules markers;
  const std::string dialect = alias.Get("Dialect");
  // Without a Dialect, a MySQL or MariaDB driver selects that dialect; "Standard" keeps the
  // default rules, and names are compared by SameName.
  if (dialect.empty()) {
    if (IsMySqlDriver(DriverNameOf(SplitConnectionString(text)))) markers = MarkerRules{true, true};
  } else if (SameName(dialect, "MySQL") || SameName(dialect, "MariaDB")) {
    markers = MarkerRules{true, true};
  } else if (!SameName(dialect, "Standard")) {
    throw EDatabaseError(kErrBadSettings, "Unknown Dialect " + dialect + " of alias " + alias.name);
  }
  return std::make_unique<OdbcConnection>(alias.name, std::move(user), text, markers);
}

}  // namespace telvo::server::db
