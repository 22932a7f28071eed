// Marker scanner for statement texts: PostgreSQL's "$n" and ODBC's "?" forms.
#include "server/engine/db/sql_markers.h"

#include <algorithm>

#include "protocol/sql_markers.h"
#include "server/engine/db/engine.h"

namespace telvo::server::db {
using namespace telvo::protocol;
namespace {

bool IsIdentStart(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
}
bool IsIdentChar(unsigned char c) { return IsIdentStart(c) || (c >= '0' && c <= '9'); }

// Index just past a quoted run starting at i (sql[i] is the quote). A doubled quote stays
// inside; with backslash escapes (E'...') a backslash hides the next character.
std::size_t SkipQuoted(std::string_view sql, std::size_t i, char quote, bool backslash) {
  for (++i; i < sql.size(); ++i) {
    if (backslash && sql[i] == '\\') {
      ++i;
    } else if (sql[i] == quote) {
      if (i + 1 < sql.size() && sql[i + 1] == quote) {
        ++i;
      } else {
        return i + 1;
      }
    }
  }
  return sql.size();
}

// Nested /* */ comment starting at i.
std::size_t SkipBlockComment(std::string_view sql, std::size_t i) {
  int depth = 0;
  while (i < sql.size()) {
    if (sql.compare(i, 2, "/*") == 0) {
      ++depth;
      i += 2;
    } else if (sql.compare(i, 2, "*/") == 0) {
      i += 2;
      if (--depth == 0) return i;
    } else {
      ++i;
    }
  }
  return sql.size();
}

// A dollar-quoted string starting at i ("$tag$...$tag$"); returns i when sql[i] opens none.
std::size_t SkipDollarQuoted(std::string_view sql, std::size_t i) {
  std::size_t j = i + 1;
  if (j < sql.size() && IsIdentStart(static_cast<unsigned char>(sql[j]))) {
    while (j < sql.size() && IsIdentChar(static_cast<unsigned char>(sql[j])) && sql[j] != '$') ++j;
  }
  if (j >= sql.size() || sql[j] != '$') return i;
  const std::string_view tag = sql.substr(i, j - i + 1);
  const auto close = sql.find(tag, j + 1);
  return close == std::string_view::npos ? sql.size() : close + tag.size();
}

// Walks sql, copying everything to out except markers, which go to on_marker(name, out) to
// write their replacement; on_positional(n) sees every "$n" the text already holds.
template <typename OnMarker, typename OnPositional>
void Scan(std::string_view sql, std::string& out, OnMarker on_marker, OnPositional on_positional,
          MarkerRules rules = {}) {
  std::size_t i = 0;
  auto copy_to = [&](std::size_t end) {
    out.append(sql.substr(i, end - i));
    i = end;
  };
  while (i < sql.size()) {
    const char c = sql[i];
    const unsigned char prev = i > 0 ? static_cast<unsigned char>(sql[i - 1]) : ' ';
    const char next = i + 1 < sql.size() ? sql[i + 1] : '\0';
    if (c == '\'') {
      // E'...' strings honour backslash escapes; the E must start a word of its own.
      const bool escape = rules.backslash_escapes ||
                          ((prev == 'E' || prev == 'e') &&
                           (i < 2 || !IsIdentChar(static_cast<unsigned char>(sql[i - 2]))));
      copy_to(SkipQuoted(sql, i, '\'', escape));
    } else if (c == '"') {
      copy_to(SkipQuoted(sql, i, '"', rules.backslash_escapes));
    } else if (c == '`' && rules.backquoted_names) {
      copy_to(SkipQuoted(sql, i, '`', false));
    } else if (c == '-' && next == '-') {
      const auto eol = sql.find('\n', i);
      copy_to(eol == std::string_view::npos ? sql.size() : eol);
    } else if (c == '/' && next == '*') {
      copy_to(SkipBlockComment(sql, i));
    } else if (c == '$' && !IsIdentChar(prev)) {
      std::size_t end = SkipDollarQuoted(sql, i);
      if (end == i) {
        end = i + 1;
        int n = 0;
        while (end < sql.size() && sql[end] >= '0' && sql[end] <= '9') n = n * 10 + (sql[end++] - '0');
        if (end > i + 1) on_positional(n);
      }
      copy_to(end);
    } else if (c == ':' && next == ':') {
      copy_to(i + 2);
    } else if (c == ':' && ScanMarkerName(sql, i).consumed > 0) {
      // The client names its parameters by the same rule, so every name it sends binds.
      const MarkerName marker = ScanMarkerName(sql, i);
      const std::string_view name = marker.name;
      const std::size_t end = i + 1 + marker.consumed;
      on_marker(name, out);
      i = end;
    } else {
      out += c;
      ++i;
    }
  }
}

}  // namespace

TranslatedSql TranslateMarkers(std::string_view sql) {
  // Numbers the text already uses stay its own ("$1" binds a parameter named "$1"), and the
  // markers are numbered after them, so that no two meanings share a number.
  int highest = 0;
  std::string scratch;
  Scan(sql, scratch, [](std::string_view, std::string&) {}, [&](int n) { highest = std::max(highest, n); });
  TranslatedSql out;
  for (int n = 1; n <= highest; ++n) out.names.push_back("$" + std::to_string(n));
  out.text.reserve(sql.size() + 8);
  Scan(
      sql, out.text,
      [&](std::string_view name, std::string& text) {
        std::size_t number = 0;
        for (std::size_t k = static_cast<std::size_t>(highest); k < out.names.size() && number == 0; ++k) {
          if (SameName(out.names[k], name)) number = k + 1;
        }
        if (number == 0) {
          out.names.emplace_back(name);
          number = out.names.size();
        }
        text += '$';
        text += std::to_string(number);
      },
      [](int) {});
  return out;
}

TranslatedSql TranslateMarkersToQuestionMarks(std::string_view sql, MarkerRules rules) {
  TranslatedSql out;
  out.text.reserve(sql.size());
  Scan(
      sql, out.text,
      [&](std::string_view name, std::string& text) {
        out.names.emplace_back(name);
        text += '?';
      },
      [](int) {}, rules);
  return out;
}

}  // namespace telvo::server::db
