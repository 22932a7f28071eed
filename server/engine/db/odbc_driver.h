// The ODBC driver: one unixODBC connection per slot, opened with SQLDriverConnect without a
// prompt, so that a slot reaches any database with an ODBC driver (MariaDB/MySQL, SQL
// Server, Oracle, DB2, and PostgreSQL or SQLite through theirs). Statements run with ":NAME"
// markers rewritten to "?", results stream row by row, procedures are called by the ODBC
// escapes "{call p(?)}" and "{? = call f(?)}".
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "server/engine/db/alias_config.h"
#include "server/engine/db/engine.h"

namespace telvo::server::db {

// Settings from the alias: ConnectionString (a full ODBC connection string) or DSN (a data
// source of odbc.ini), and Dialect ("MySQL" for backquoted names and backslash escapes in
// string literals; taken from a MariaDB/MySQL driver name when absent). The slot's user and
// password go in as UID and PWD unless the string has them. Drivers known to hold whole
// results in memory get their streaming options (MariaDB: NO_CACHE, FORWARDONLY;
// psqlODBC: UseDeclareFetch) unless the string sets them. EDatabaseError (kErrBadSettings)
// when neither ConnectionString nor DSN is given or the Dialect is unknown.
std::unique_ptr<Connection> MakeOdbcConnection(const AliasInfo& alias, std::string user, std::string password);

// The connection string a slot opens with (exposed for tests).
std::string OdbcConnectionString(const AliasInfo& alias, const std::string& user, const std::string& password);

}  // namespace telvo::server::db
