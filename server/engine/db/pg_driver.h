// The PostgreSQL driver: one libpq connection per slot, logged in with the slot's user and
// password; statements through the extended protocol with ":NAME" markers rewritten to $n,
// prepared on their second run and kept by the connection's statement cache (named
// "telvo_s1", "telvo_s2"... in the session); functions and procedures as stored procedures.
#pragma once

#include <memory>
#include <string>

#include "server/engine/db/alias_config.h"
#include "server/engine/db/engine.h"
#include "server/engine/db/db_errors.h"

namespace telvo::server::db {

// Settings from the alias: Host, Port, Database and Options (further libpq conninfo
// keywords, e.g. "sslmode=disable connect_timeout=5"). EDatabaseError (kErrBadSettings) for
// a port that is no number or Options libpq cannot parse. Thread rules of Connection.
std::unique_ptr<Connection> MakePgConnection(const AliasInfo& alias, std::string user, std::string password);

}  // namespace telvo::server::db
