// Marker translation for PostgreSQL's "$n" and ODBC's "?" forms, on the statement walk the
// client's parameter scan uses too.
#include "server/engine/db/sql_markers.h"

#include <algorithm>

#include "protocol/sql_markers.h"
#include "server/engine/db/engine.h"

namespace telvo::server::db {
using namespace telvo::protocol;

TranslatedSql TranslateMarkers(std::string_view sql) {
  // Numbers the text already uses stay its own ("$1" binds a parameter named "$1"), and the
  // markers are numbered after them, so that no two meanings share a number.
  int highest = 0;
  ScanSql(sql, [&](const SqlPiece& piece) {
    if (piece.kind == SqlPiece::Kind::kPositional) highest = std::max(highest, piece.number);
  });
  TranslatedSql out;
  for (int n = 1; n <= highest; ++n) out.names.push_back(std::to_string(n).insert(0, 1, '$'));
  out.text.reserve(sql.size() + 8);
  ScanSql(sql, [&](const SqlPiece& piece) {
    if (piece.kind != SqlPiece::Kind::kMarker) {
      out.text.append(piece.text);
      return;
    }
    std::size_t number = 0;
    for (std::size_t k = static_cast<std::size_t>(highest); k < out.names.size() && number == 0; ++k) {
      if (SameName(out.names[k], piece.marker.name)) number = k + 1;
    }
    if (number == 0) {
      out.names.emplace_back(piece.marker.name);
      number = out.names.size();
    }
    out.text += '$';
    out.text += std::to_string(number);
  });
  return out;
}

TranslatedSql TranslateMarkersToQuestionMarks(std::string_view sql, MarkerRules rules) {
  TranslatedSql out;
  out.text.reserve(sql.size());
  ScanSql(
      sql,
      [&](const SqlPiece& piece) {
        if (piece.kind != SqlPiece::Kind::kMarker) {
          out.text.append(piece.text);
          return;
        }
        out.names.emplace_back(piece.marker.name);
        out.text += '?';
      },
      rules.backslash_escapes);
  return out;
}

}  // namespace telvo::server::db
