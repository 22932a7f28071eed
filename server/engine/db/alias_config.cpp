// Aliases.ini reader. Comments start with ';' or '#' (also after a value); a value in
// double quotes keeps those characters.
#include "server/engine/db/alias_config.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "protocol/errors.h"

namespace telvo::server::db {
namespace {

// Lowers only ASCII 'A'..'Z'; every other byte, including each byte of a UTF-8 letter, passes
// through unchanged, so non-ASCII names match only when written exactly alike.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Removes CR along with spaces and tabs so that CRLF files work: Parse splits on '\n' only, which
// leaves the '\r' at each line end. An all-blank input gives an empty view.
std::string_view Trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Every parse error goes through here, so messages always read "file:line: what", e.g.
// "Aliases.ini:7: empty key name".
[[noreturn]] void Fail(const std::filesystem::path& file, int line, const std::string& what) {
  throw EConfigError(file.string() + ":" + std::to_string(line) + ": " + what);
}

// The value part after '=': quoted text as written, otherwise up to a comment character.
std::string ReadValue(std::string_view raw, const std::filesystem::path& file, int line) {
  std::string_view v = Trim(raw);
  // A quoted value runs from the opening quote to the very next quote, and the text between is
  // returned as written. There is no escape, so a value cannot contain '"'. For example, "a;b" ;
  // note gives a;b.
  if (!v.empty() && v.front() == '"') {
    const auto close = v.find('"', 1);
    if (close == std::string_view::npos) Fail(file, line, "unterminated quoted value");
    std::string_view rest = Trim(v.substr(close + 1));
    // After the closing quote, only a comment may follow.
    if (!rest.empty() && rest.front() != ';' && rest.front() != '#') {
      Fail(file, line, "unexpected text after a quoted value");
    }
    return std::string(v.substr(1, close - 1));
  }
  // Unquoted values end at the first ';' or '#'. With neither present, find_first_of gives npos
  // and substr keeps the whole value. For example, "x.db  # main" gives x.db.
  const auto comment = v.find_first_of(";#");
  return std::string(Trim(v.substr(0, comment)));
}

// Used only to recognise the Driver key in any spelling, such as "driver" or "DRIVER".
bool SameKey(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return Lower(x) == Lower(y); });
}

}  // namespace

// Compares lowered bytes, so "Path" and "path" are equivalent keys in AliasInfo::keys. This is
// what lets Parse reject them as a duplicate.
bool CaseInsensitiveLess::operator()(std::string_view a, std::string_view b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char x, char y) { return Lower(x) < Lower(y); });
}

std::string AliasInfo::Get(std::string_view key, std::string_view fallback) const {
  // The transparent comparator lets find take the string_view directly, without building a
  // std::string.
  auto it = keys.find(key);
  return it == keys.end() ? std::string(fallback) : it->second;
}

AliasConfig AliasConfig::Load(const std::filesystem::path& file) {
  std::error_code ec;
  // The error_code overload returns false rather than throwing when the check itself fails, so an
  // unreachable path also yields an empty config.
  if (!std::filesystem::exists(file, ec)) return AliasConfig{};
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  // Streaming an empty rdbuf sets failbit because no characters were inserted, which is why a
  // zero-size regular file is checked for before reporting a read failure.
  if (!in || !(text << in.rdbuf())) {
    // An empty regular file reads as nothing, which is not a failure.
    if (std::filesystem::is_regular_file(file, ec) && std::filesystem::file_size(file, ec) == 0) {
      return AliasConfig{};
    }
    throw EConfigError(file.string() + ": cannot be read");
  }
  return Parse(text.str(), file);
}

AliasConfig AliasConfig::Parse(std::string_view text, const std::filesystem::path& file) {
  AliasConfig config;
  // Skips a UTF-8 byte order mark so that the first line parses as a section name.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  // A bare file name gives ".", so relative paths in such a config resolve against the process's
  // working directory.
  const std::filesystem::path base = file.has_parent_path() ? file.parent_path() : ".";
  int line_no = 0;
  while (!text.empty()) {
    const auto eol = text.find('\n');
    std::string_view line = Trim(text.substr(0, eol));
    // A last line without a newline is still parsed; text then becomes empty and the loop ends. A
    // trailing newline adds no extra empty line.
    text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
    // Counts every physical line, including blanks and comments, so error line numbers match what
    // an editor shows.
    ++line_no;
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[') {
      const auto close = line.find(']');
      if (close == std::string_view::npos) Fail(file, line_no, "missing ']' in a section name");
      std::string_view after = Trim(line.substr(close + 1));
      if (!after.empty() && after.front() != ';' && after.front() != '#') {
        Fail(file, line_no, "unexpected text after a section name");
      }
      const std::string name(Trim(line.substr(1, close - 1)));
      if (name.empty()) Fail(file, line_no, "empty section name");
      // Find ignores case, so [Main] followed by [MAIN] fails here.
      if (config.Find(name)) Fail(file, line_no, "alias '" + name + "' is defined twice");
      AliasInfo info;
      info.name = name;
      info.base_dir = base;
      config.aliases_.push_back(std::move(info));
      continue;
    }
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) Fail(file, line_no, "expected \"key=value\" or \"[alias]\"");
    const std::string key(Trim(line.substr(0, eq)));
    if (key.empty()) Fail(file, line_no, "empty key name");
    if (config.aliases_.empty()) Fail(file, line_no, "key '" + key + "' outside an [alias] section");
    AliasInfo& alias = config.aliases_.back();
    std::string value = ReadValue(line.substr(eq + 1), file, line_no);
    // emplace reports a duplicate through the case-insensitive map, so Path= and PATH= in one
    // section fail.
    if (!alias.keys.emplace(key, value).second) {
      Fail(file, line_no, "key '" + key + "' is given twice in alias '" + alias.name + "'");
    }
    // Driver stays in keys as well; the duplicate check above means it is set at most once per
    // alias.
    if (SameKey(key, "Driver")) alias.driver = std::move(value);
  }
  return config;
}

std::vector<std::string> AliasConfig::AliasNames() const {
  std::vector<std::string> names;
  names.reserve(aliases_.size());
  for (const auto& a : aliases_) names.push_back(a.name);
  return names;
}

const AliasInfo* AliasConfig::Find(std::string_view name) const {
  CaseInsensitiveLess less;
  for (const auto& a : aliases_) {
    // Equality is expressed as neither name ordering before the other under CaseInsensitiveLess.
    // The scan is linear and in file order.
    if (!less(a.name, name) && !less(name, a.name)) return &a;
  }
  return nullptr;
}

}  // namespace telvo::server::db
