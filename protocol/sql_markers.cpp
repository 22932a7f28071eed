// The marker name rule and the statement walk shared by the client's parameter scan and the
// server's binding.
#include "protocol/sql_markers.h"

namespace telvo::protocol {
namespace {

// Index just past a quoted run starting at i (sql[i] is the quote). A doubled quote stays
// inside; with backslash escapes (E'...') a backslash hides the next character.
std::size_t SkipQuoted(std::string_view sql, std::size_t i, char quote, bool backslash) {
  // The loop starts just past the opening quote. With 'it''s' the doubled quote is stepped over
  // and the run ends after the last quote. A backslash advances i here and again in the loop, so
  // it hides one character. An unclosed run goes to the end of the text.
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
  // "$$" gives an empty tag. With "$1", the digit cannot start a tag, so the check below finds '1'
  // and not '$', and returns i for the positional check.
  std::size_t j = i + 1;
  if (j < sql.size() && IsMarkerNameStart(static_cast<unsigned char>(sql[j]))) {
    while (j < sql.size() && IsMarkerNameChar(static_cast<unsigned char>(sql[j]))) ++j;
  }
  if (j >= sql.size() || sql[j] != '$') return i;
  const std::string_view tag = sql.substr(i, j - i + 1);
  const auto close = sql.find(tag, j + 1);
  // The search for the closing tag starts after the opening tag; an unclosed string runs to the
  // end of the text.
  return close == std::string_view::npos ? sql.size() : close + tag.size();
}

}  // namespace

MarkerName ScanMarkerName(std::string_view text, std::size_t colon) {
  MarkerName m;
  const std::size_t start = colon + 1;
  if (start >= text.size()) return m;
  // For a quoted name, consumed counts both quotes: ':"a b"' gives name "a b" and consumed 5. An
  // empty "" is no marker.
  if (text[start] == '"') {
    const std::size_t close = text.find('"', start + 1);
    if (close == std::string_view::npos || close == start + 1) return m;
    m.name = text.substr(start + 1, close - start - 1);
    m.consumed = close + 1 - start;
    m.quoted = true;
    return m;
  }
  if (!IsMarkerNameStart(static_cast<unsigned char>(text[start]))) return m;
  // Unquoted, ":id," gives name "id" and consumed 2.
  std::size_t end = start + 1;
  while (end < text.size() && IsMarkerNameChar(static_cast<unsigned char>(text[end]))) ++end;
  m.name = text.substr(start, end - start);
  m.consumed = end - start;
  return m;
}

void ScanSql(std::string_view sql, const std::function<void(const SqlPiece&)>& visit,
             bool backslash_escapes) {
  std::size_t text_start = 0, i = 0;
  // emit first hands over any pending plain text, then the piece, then moves both i and text_start
  // past the piece.
  auto emit = [&](SqlPiece piece, std::size_t end) {
    if (text_start < i) visit(SqlPiece{SqlPiece::Kind::kText, sql.substr(text_start, i - text_start)});
    piece.text = sql.substr(i, end - i);
    visit(piece);
    i = text_start = end;
  };
  while (i < sql.size()) {
    const char c = sql[i];
    // At the start of the text the previous character counts as a blank, so a "$" there counts as
    // outside a word.
    const unsigned char prev = i > 0 ? static_cast<unsigned char>(sql[i - 1]) : ' ';
    const char next = i + 1 < sql.size() ? sql[i + 1] : '\0';
    if (c == '\'') {
      // E'...' strings honour backslash escapes; the E must start a word of its own.
      const bool escape = backslash_escapes ||
                          ((prev == 'E' || prev == 'e') &&
                           (i < 2 || !IsMarkerNameChar(static_cast<unsigned char>(sql[i - 2]))));
      i = SkipQuoted(sql, i, '\'', escape);
    } else if (c == '"' || c == '`') {
      // Backquoted runs never take backslash escapes; "..." runs take them only in backslash mode.
      i = SkipQuoted(sql, i, c, backslash_escapes && c == '"');
    } else if (c == '-' && next == '-') {
      const auto eol = sql.find('\n', i);
      // A "--" comment runs up to, but not including, its line feed, and stays in the plain text.
      i = eol == std::string_view::npos ? sql.size() : eol;
    } else if (c == '/' && next == '*') {
      i = SkipBlockComment(sql, i);
    } else if (c == '$' && !IsMarkerNameChar(prev)) {
      const std::size_t end = SkipDollarQuoted(sql, i);
      if (end != i) {
        i = end;
        continue;
      }
      std::size_t digits = i + 1;
      long long n = 0;
      while (digits < sql.size() && sql[digits] >= '0' && sql[digits] <= '9') {
        // n stops growing once it passes kMaxPositional, so a long run of digits cannot overflow.
        // "$99999999" and "$0" stay plain text.
        if (n <= kMaxPositional) n = n * 10 + (sql[digits] - '0');
        ++digits;
      }
      if (n >= 1 && n <= kMaxPositional) {
        SqlPiece piece{SqlPiece::Kind::kPositional};
        piece.number = static_cast<int>(n);
        emit(piece, digits);
      } else {
        i = digits;
      }
    } else if (c == ':' && next == ':') {
      // Both colons are taken as one piece, so "x::int" is never read as the marker ":int".
      emit(SqlPiece{SqlPiece::Kind::kCast}, i + 2);
    } else if (c == ':' && ScanMarkerName(sql, i).consumed > 0) {
      SqlPiece piece{SqlPiece::Kind::kMarker};
      piece.marker = ScanMarkerName(sql, i);
      emit(piece, i + 1 + piece.marker.consumed);
    } else {
      ++i;
    }
  }
  // Any text after the last piece is handed over as plain text.
  if (text_start < sql.size()) visit(SqlPiece{SqlPiece::Kind::kText, sql.substr(text_start)});
}

}  // namespace telvo::protocol
