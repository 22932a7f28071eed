// Property.ini: the slot configuration. Three kinds of line: database entries
// ("Active=True, Database=A, UserID=u, Password=p, #ofDatabase=2"), "Port=8888" and
// "Auto=1". The readers cut entries by position exactly as the writer lays them out; the
// checks on top of that name the offending line instead of building a half-right pool.
// Pure functions; safe from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>
#include "server/engine/db/db_errors.h"

namespace telvo::server {

struct TPropertyEntry {
  int line = 0;              // 1-based line number in the file
  bool active = false;
  std::string active_text;   // the value after "Active=" as cut
  std::string alias;
  std::string user_id;
  std::string password;
  std::string count_text;    // the text after "#ofDatabase="
};

// One entry of the Properties dialog's list.
struct TPropertyListItem {
  bool checked = false;
  std::string text;  // "Database=... #ofDatabase=n"
};

struct TPropertyDialogView {
  std::string port;                     // the port line's value, empty when none
  bool auto_connect = false;
  std::vector<TPropertyListItem> entries;
};

// Result of Connect's counting pass.
struct TPropertyCount {
  int port = 0;            // the last port line's value, 0 when none or not a number
  long long slots = 0;     // sum of the counts of active entries
  std::vector<std::string> warnings;  // e.g. a port line that is not a number
};

class TPropertyFile {
 public:
  static constexpr const char* kFileName = "Property.ini";

  // "Database=" + alias + ", UserID=" + user + ", Password=" + password + ", #ofDatabase=" + n
  static std::string EntryText(std::string_view alias, std::string_view user_id,
                               std::string_view password, std::string_view count);
  // The whole file as the Properties dialog's Save writes it.
  static std::string Write(const std::vector<TPropertyListItem>& entries,
                           std::string_view port_text, bool auto_connect);

  static std::vector<std::string> SplitLines(const std::string& text);
  // The line kind by its first four characters, upper-cased.
  static bool IsPortLine(std::string_view line);
  static bool IsAutoLine(std::string_view line);
  // Position-based cut of a database entry.
  static TPropertyEntry ParseEntry(std::string_view line, int line_number);

  // Start-up auto check: the first auto line's sixth character is "1".
  static bool AutoConnect(const std::vector<std::string>& lines);
  // Connect's counting pass. Throws EConfigError naming the line for an active entry with a
  // missing key or a count that is not a decimal integer.
  static TPropertyCount CountingPass(const std::vector<std::string>& lines);
  // Connect's building pass: the active entries (counts already validated).
  static std::vector<TPropertyEntry> BuildingPass(const std::vector<std::string>& lines);
  // The Properties dialog's reader.
  static TPropertyDialogView ReadForDialog(const std::vector<std::string>& lines);

  // Reads the file; false when it does not exist. Throws EConfigError when unreadable.
  static bool Load(const std::filesystem::path& path, std::vector<std::string>& lines);
  // Replaces the file (written to a temporary file first, then renamed into place).
  static void Save(const std::filesystem::path& path, const std::string& text);
};

}  // namespace telvo::server
