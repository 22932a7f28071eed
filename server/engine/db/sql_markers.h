// Rewriting of ":NAME" parameter markers into PostgreSQL's positional "$n" markers or ODBC's
// "?" markers, leaving literals, quoted identifiers, dollar-quoted strings, comments and "::"
// casts untouched.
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

// Quoting a database adds to the standard one: backslash escapes inside '...' and "..."
// strings (MySQL/MariaDB). backquoted_names marks a database that quotes names in `...`
// (the walk always reads `...` as one quoted run).
struct MarkerRules {
  bool backquoted_names = false;
  bool backslash_escapes = false;
};

// Every marker becomes one "?"; names[k] is the marker name of the k-th "?" (a repeated
// name appears once per use). Same marker rule as above; "$n" and "?" in the text stay.
TranslatedSql TranslateMarkersToQuestionMarks(std::string_view sql, MarkerRules rules = {});

}  // namespace telvo::server::db
