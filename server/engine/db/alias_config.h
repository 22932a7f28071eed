// The alias configuration Aliases.ini: one INI section per alias naming its driver and the
// driver's settings (SQLite: Path, JournalMode; PostgreSQL: Host, Port, Database, Options).
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>
#include "server/engine/db/db_errors.h"

namespace telvo::server::db {

// ASCII case-insensitive ordering: alias names and keys are matched regardless of case.
struct CaseInsensitiveLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
};

struct AliasInfo {
  std::string name;                  // the section name as written
  std::string driver;                // Driver= as written (e.g. "SQLITE", "POSTGRESQL")
  std::map<std::string, std::string, CaseInsensitiveLess> keys;  // every key, Driver included
  std::filesystem::path base_dir;    // folder of the file; relative paths start there

  // The value of a key, or fallback when absent.
  std::string Get(std::string_view key, std::string_view fallback = {}) const;
};

// Immutable after loading; safe to read from any thread.
class AliasConfig {
 public:
  // Reads the file. A missing file means no aliases; a file that cannot be read or a
  // malformed line throws EConfigError naming the file and the line number.
  static AliasConfig Load(const std::filesystem::path& file);
  // Parses text as if read from file (which only names the source and the base folder).
  static AliasConfig Parse(std::string_view text, const std::filesystem::path& file);

  // Section names in file order.
  std::vector<std::string> AliasNames() const;
  // Case-insensitive; nullptr when unknown. The pointer lives as long as the config.
  const AliasInfo* Find(std::string_view name) const;

 private:
  std::vector<AliasInfo> aliases_;
};

}  // namespace telvo::server::db
