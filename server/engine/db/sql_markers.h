// Rewriting of ":NAME" parameter markers into PostgreSQL's positional "$n" markers, leaving
// literals, quoted identifiers, dollar-quoted strings, comments and "::" casts untouched.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace telvo::server::db {

struct TranslatedSql {
  std::string text;                // the statement with $1, $2, ...
  std::vector<std::string> names;  // names[n-1] is the marker name of $n (first spelling)
};

// Pure function; thread-safe. A name repeated (in any letter case) reuses its number.
// Positional "$n" already in the text keep their numbers (names[n-1] is "$n") and the
// markers are numbered after the highest of them.
// A marker is ':' followed by a letter, '_' or a byte >= 0x80 and further such characters or
// digits, or by a double-quoted name; ':' before a digit (array slices) is left alone.
TranslatedSql TranslateMarkers(std::string_view sql);

}  // namespace telvo::server::db
