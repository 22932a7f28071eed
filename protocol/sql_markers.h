// The one reading of a statement's ":NAME" parameter markers, used by the client when it
// lists a statement's parameters and by the server when it binds them, so that every name the
// client sends is one the server binds: the marker name rule and the walk over a statement
// that tells markers from literals, quoted identifiers, comments and casts.
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

namespace telvo::protocol {

// A marker name starts with a letter, "_" or a byte >= 0x80 (UTF-8) and goes on with those
// and digits; anything else (blank, operator, bracket, quote, "$", ".", ...) ends it.
constexpr bool IsMarkerNameStart(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
}
constexpr bool IsMarkerNameChar(unsigned char c) {
  return IsMarkerNameStart(c) || (c >= '0' && c <= '9');
}

// The marker whose ":" is at text[colon]. A name in double quotes may hold any character
// but the quote (":"two words""). consumed is the count of characters after the colon that
// belong to the marker (quotes included); 0 when the colon starts no marker (":" before a
// digit, a blank, a second ":", an unclosed quote, the end of the text).
struct MarkerName {
  std::string_view name;
  std::size_t consumed = 0;
  bool quoted = false;
};
MarkerName ScanMarkerName(std::string_view text, std::size_t colon);

// A positional "$n" above this is no parameter any database takes; it is left as text so
// that a statement cannot make its reader number millions of parameters.
inline constexpr int kMaxPositional = 65535;

// One piece of a statement. The pieces, in order, give back the text exactly.
struct SqlPiece {
  enum class Kind {
    kText,        // anything else: words, literals ('...', E'...', `...`, $tag$...$tag$),
                  // quoted identifiers, -- and nested /* */ comments
    kCast,        // "::"
    kPositional,  // "$n" outside a word, n from 1 to kMaxPositional
    kMarker,      // ":NAME" or ':"NAME"'
  };
  Kind kind = Kind::kText;
  std::string_view text;  // the piece as written
  MarkerName marker;      // kMarker
  int number = 0;         // kPositional
};
// backslash_escapes: a backslash hides the next character in every '...' and "..." string
// (MySQL and MariaDB), not only in E'...'.
void ScanSql(std::string_view sql, const std::function<void(const SqlPiece&)>& visit,
             bool backslash_escapes = false);

}  // namespace telvo::protocol
