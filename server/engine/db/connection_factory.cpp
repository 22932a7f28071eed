// Chooses the driver of an alias and creates its connection object.
#include <system_error>

#include "server/engine/db/alias_config.h"
#include "server/engine/db/engine.h"
#include "server/engine/db/error_codes.h"
#include "server/engine/db/odbc_driver.h"
#include "server/engine/db/pg_driver.h"
#include "server/engine/db/sqlite_driver.h"

namespace telvo::server::db {

std::unique_ptr<Connection> CreateConnection(const AliasConfig& config, const std::string& alias,
                                             const std::string& user, const std::string& password) {
  const AliasInfo* info = config.Find(alias);
  // The lookup ignores case, as does the driver comparison below, so "sqlite" selects the SQLite
  // driver.
  if (!info) throw EDatabaseError(kErrUnknownAlias, "Unknown database alias: " + alias);
  if (SameName(info->driver, "SQLITE")) {
    const std::string path_text = info->Get("Path");
    if (path_text.empty()) throw EDatabaseError(kErrBadSettings, "Alias " + info->name + " has no Path");
    std::filesystem::path path(path_text);
    // A relative Path is joined to the folder of Aliases.ini. For example, Path=data/app.db in
    // /etc/telvo/Aliases.ini gives /etc/telvo/data/app.db.
    if (path.is_relative()) path = info->base_dir / path;
    std::error_code ec;
    // With the error_code overload, a directory, a missing file or an unreadable status all fail
    // here before any connection object is made. The password is not passed to SQLite.
    if (!std::filesystem::is_regular_file(path, ec)) {
      throw EDatabaseError(kErrDatabaseMissing,
                           "The database file " + path.string() + " of alias " + info->name + " does not exist");
    }
    return MakeSqliteConnection(info->name, user, std::move(path), info->Get("JournalMode"));
  }
  if (SameName(info->driver, "POSTGRESQL")) return MakePgConnection(*info, user, password);
  if (SameName(info->driver, "ODBC")) return MakeOdbcConnection(*info, user, password);
  // Reports an absent Driver= separately from an unrecognised one; both carry kErrUnknownDriver.
  if (info->driver.empty()) throw EDatabaseError(kErrUnknownDriver, "Alias " + info->name + " names no Driver");
  throw EDatabaseError(kErrUnknownDriver, "Unknown driver " + info->driver + " of alias " + info->name);
}

}  // namespace telvo::server::db
