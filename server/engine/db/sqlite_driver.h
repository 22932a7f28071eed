// The SQLite driver: one sqlite3 handle per connection through the system libsqlite3, the
// statement object with native ":NAME" binding, and column typing from declared types.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "server/engine/db/engine.h"
#include "server/engine/db/db_errors.h"

namespace telvo::server::db {

// The field type of a column by its declared type (SQLite's affinity rules, refined for
// dates, booleans, money and sized character types). known == false when the declared type
// says nothing (expressions, untyped or unrecognised columns): the first row's value decides.
struct SqliteColumnType {
  TFieldType type = TFieldType::ftMemo;
  int declared = 0;  // CHAR(n)/VARCHAR(n): n
  bool known = false;
};
SqliteColumnType MapSqliteDeclaredType(std::string_view declared_type);

// A connection to an existing database file (never created here). user is only reported;
// SQLite has no logins. journal_mode (alias key JournalMode, e.g. "WAL") is set at each
// open when given: in WAL mode a result left half-read by one slot does not hold off the
// writers of other slots. EDatabaseError (kErrBadSettings) for a journal mode that is no
// word. Thread rules of Connection.
std::unique_ptr<Connection> MakeSqliteConnection(std::string alias, std::string user,
                                                 std::filesystem::path database_file, std::string journal_mode = {});

}  // namespace telvo::server::db
