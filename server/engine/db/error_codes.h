// Codes of the engine errors the drivers raise themselves, and the helpers that build
// EDatabaseError lists. Database errors keep the database's own code next to these.
#pragma once

#include <string>
#include <string_view>

#include "protocol/errors.h"
#include "server/engine/db/db_errors.h"

namespace telvo::server::db {

// The lost-connection code: the caller closes and reopens the connection and tries once more.
inline constexpr int kGeneralSqlError = EDatabaseError::kGeneralSqlError;  // 13059

// Errors raised by the engine layer itself (not by a database).
inline constexpr int kErrUnknownAlias = 13100;
inline constexpr int kErrUnknownDriver = 13101;
inline constexpr int kErrDatabaseMissing = 13102;
inline constexpr int kErrBadSettings = 13103;
inline constexpr int kErrCannotConnect = 13104;
inline constexpr int kErrNotSupported = 13105;
inline constexpr int kErrNoTransaction = 13106;
inline constexpr int kErrTransactionActive = 13107;
inline constexpr int kErrEmptyStatement = 13108;
inline constexpr int kErrMultipleStatements = 13109;
inline constexpr int kErrNoCurrentRow = 13110;
inline constexpr int kErrBadParameter = 13111;
inline constexpr int kErrUnknownProcedure = 13112;
inline constexpr int kErrFieldIndex = 13113;
inline constexpr int kErrNotConnected = 13114;  // second item; the first is kGeneralSqlError
inline constexpr int kErrTransactionAborted = 13115;

// PostgreSQL errors carry their SQLSTATE read as a base-36 number ("23505" -> 3505685),
// which is reversible and never collides with the codes above.
int SqlStateCode(std::string_view sqlstate);
std::string SqlStateFromCode(int code);

// An EDatabaseError whose first item is kGeneralSqlError and whose second item keeps the
// database's own code, so that callers reconnect and logs still show the cause.
EDatabaseError LostConnectionError(int native_code, const std::string& message);

// Folds a multi-line database message into one line (error replies are one line).
std::string OneLine(std::string_view message);

}  // namespace telvo::server::db
