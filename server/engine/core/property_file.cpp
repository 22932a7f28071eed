// Property.ini readers and writer. Keys are found by text search and values cut by the
// lengths between them, so a password containing "#ofDatabase=" is cut short just as the
// file format has always done; the added checks only reject lines the cut cannot read.
#include "server/engine/core/property_file.h"

#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "protocol/errors.h"
#include "server/engine/core/atomic_file.h"

namespace telvo::server {
namespace {

// Upper-cases through unsigned char, since std::toupper needs a non-negative value for non-ASCII
// bytes.
std::string Upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Length of the line from the first occurrence of key to its end; 0 when absent.
std::size_t TailLength(std::string_view line, std::string_view key) {
  // Example: in "Database=A, UserID=u" (20 characters), "UserID=" starts at 12, giving 8.
  const auto at = line.find(key);
  return at == std::string_view::npos ? 0 : line.size() - at;
}

// Characters of the tail of key from 1-based position pos, count characters.
std::string Cut(std::string_view line, std::string_view key, std::size_t pos, long long count) {
  const auto at = line.find(key);
  if (at == std::string_view::npos || count <= 0) return {};
  std::string_view tail = line.substr(at);
  // pos is 1-based. A start past the tail's end gives an empty string, as do a missing key and a
  // count of zero or less. ParseEntry's length differences produce such counts when keys are
  // missing or out of order.
  if (pos - 1 >= tail.size()) return {};
  return std::string(tail.substr(pos - 1, static_cast<std::size_t>(count)));
}

bool ParseDecimal(std::string_view text, long long& value) {
  std::size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool neg = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) neg = text[i++] == '-';
  if (i >= text.size()) return false;
  long long v = 0;
  for (; i < text.size(); ++i) {
    // v is at most 10^11 before the multiplication, so it cannot overflow. Leading spaces and one
    // sign are accepted. A bare sign, trailing spaces or any other character fail.
    if (text[i] < '0' || text[i] > '9' || v > 100000000000LL) return false;
    v = v * 10 + (text[i] - '0');
  }
  value = neg ? -v : v;
  return true;
}

std::string LineRef(int number) {
  return std::string(TPropertyFile::kFileName) + " line " + std::to_string(number);
}

}  // namespace

std::string TPropertyFile::EntryText(std::string_view alias, std::string_view user_id,
                                     std::string_view password, std::string_view count) {
  // The keys are written in the order ParseEntry expects, each value followed by ", " before the
  // next key. That separator is what ParseEntry's length arithmetic subtracts.
  std::string s = "Database=";
  s.append(alias).append(", UserID=").append(user_id).append(", Password=");
  s.append(password).append(", #ofDatabase=").append(count);
  return s;
}

std::string TPropertyFile::Write(const std::vector<TPropertyListItem>& entries,
                                 std::string_view port_text, bool auto_connect) {
  std::string out;
  for (const auto& e : entries) {
    // Active is written first on the line because ParseEntry reads its value from position 7.
    out += e.checked ? "Active=True, " : "Active=False, ";
    out += e.text;
    out += '\n';
  }
  out += "Port=";
  out.append(port_text);
  out += '\n';
  out += auto_connect ? "Auto=1\n" : "Auto=0\n";
  return out;
}

std::vector<std::string> TPropertyFile::SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // Strips a trailing carriage return so files with CRLF line ends read the same as LF ones.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// Matches the first four characters case-insensitively; a shorter line simply fails to match.
bool TPropertyFile::IsPortLine(std::string_view line) { return Upper(line.substr(0, 4)) == "PORT"; }
bool TPropertyFile::IsAutoLine(std::string_view line) { return Upper(line.substr(0, 4)) == "AUTO"; }

TPropertyEntry TPropertyFile::ParseEntry(std::string_view line, int line_number) {
  TPropertyEntry e;
  e.line = line_number;
  const long long active = TailLength(line, "Active=");
  const long long database = TailLength(line, "Database=");
  const long long user = TailLength(line, "UserID=");
  const long long password = TailLength(line, "Password=");
  const long long count = TailLength(line, "#ofDatabase=");
  // The active value is counted from the start of the line, as the writer puts it there.
  if (active - database - 9 > 0 && line.size() > 7) {
    e.active_text = std::string(line.substr(7, static_cast<std::size_t>(active - database - 9)));
  }
  e.alias = Cut(line, "Database=", 10, database - user - 11);
  e.user_id = Cut(line, "UserID=", 8, user - password - 9);
  e.password = Cut(line, "Password=", 10, password - count - 11);
  // "#ofDatabase=" is the last key, so its value runs to the end of the line: count − 12
  // characters.
  e.count_text = Cut(line, "#ofDatabase=", 13, count > 12 ? count - 12 : 0);
  e.active = Upper(e.active_text) == "TRUE";
  return e;
}

bool TPropertyFile::AutoConnect(const std::vector<std::string>& lines) {
  for (const auto& line : lines) {
    // Only the first Auto line counts, and only a '1' directly after "Auto=" turns it on.
    if (IsAutoLine(line)) return line.size() >= 6 && line[5] == '1';
  }
  return false;
}

TPropertyCount TPropertyFile::CountingPass(const std::vector<std::string>& lines) {
  TPropertyCount result;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    const int number = static_cast<int>(i) + 1;
    // A port that is not a decimal in 0..65535 becomes 0 with a warning rather than an error. A
    // later Port line overrides an earlier one.
    if (IsPortLine(line)) {
      long long port = 0;
      const std::string value = line.size() > 5 ? line.substr(5) : std::string();
      if (ParseDecimal(value, port) && port >= 0 && port <= 65535) {
        result.port = static_cast<int>(port);
      } else {
        result.port = 0;
        result.warnings.push_back(LineRef(number) + ": '" + value + "' is not a valid port");
      }
      continue;
    }
    if (IsAutoLine(line)) continue;
    const TPropertyEntry e = ParseEntry(line, number);
    // Inactive lines are not validated. An active line needs all four keys and a decimal count, or
    // the whole pass throws.
    if (!e.active) continue;
    for (const char* key : {"Database=", "UserID=", "Password=", "#ofDatabase="}) {
      if (line.find(key) == std::string::npos) {
        throw EConfigError(LineRef(number) + ": the key \"" + key + "\" is missing");
      }
    }
    long long n = 0;
    if (!ParseDecimal(e.count_text, n)) {
      throw EConfigError(LineRef(number) + ": '" + e.count_text +
                         "' is not a valid integer value for #ofDatabase");
    }
    // Zero and negative counts add no slots.
    if (n > 0) result.slots += n;
  }
  return result;
}

std::vector<TPropertyEntry> TPropertyFile::BuildingPass(const std::vector<std::string>& lines) {
  std::vector<TPropertyEntry> entries;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    // Does no validation; only active entries are kept, each with its 1-based line number.
    if (IsPortLine(line) || IsAutoLine(line)) continue;
    TPropertyEntry e = ParseEntry(line, static_cast<int>(i) + 1);
    if (e.active) entries.push_back(std::move(e));
  }
  return entries;
}

TPropertyDialogView TPropertyFile::ReadForDialog(const std::vector<std::string>& lines) {
  TPropertyDialogView view;
  for (const auto& line : lines) {
    if (IsPortLine(line)) {
      view.port = line.size() > 5 ? line.substr(5) : std::string();
    } else if (IsAutoLine(line)) {
      long long v = 0;
      // Here any nonzero decimal after "Auto=" means on, and every Auto line is read, so the last
      // one wins.
      view.auto_connect = line.size() > 5 && ParseDecimal(line.substr(5), v) && v != 0;
    } else if (line.find("Active=") != std::string::npos ||
               line.find("Database=") != std::string::npos) {
      const auto at = line.find("Database=");
      view.entries.push_back(TPropertyListItem{
          ParseEntry(line, 0).active, at == std::string::npos ? std::string() : line.substr(at)});
    }
  }
  return view;
}

bool TPropertyFile::Load(const std::filesystem::path& path, std::vector<std::string>& lines) {
  std::error_code ec;
  // A missing file, or one whose existence cannot be checked, gives false and leaves lines
  // unchanged. A file that exists but cannot be opened throws.
  if (!std::filesystem::exists(path, ec)) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw EConfigError(path.string() + " cannot be read");
  std::stringstream buf;
  buf << in.rdbuf();
  lines = SplitLines(buf.str());
  return true;
}

void TPropertyFile::Save(const std::filesystem::path& path, const std::string& text) {
  // Replaces the file atomically, so a crash leaves either the old or the new file whole under the
  // name.
  ReplaceFileAtomically(path, text);
}

}  // namespace telvo::server
