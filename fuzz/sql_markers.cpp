// Fuzz target: the parameter markers of a statement as the client lists them (ParseSQL) and
// as the server binds them on PostgreSQL (TranslateMarkers). Both must find the same names,
// or a parameter the client sends would go unbound (or one it never sent be expected).
#include <algorithm>
#include <cctype>
#include <set>
#include <string>

#include "client/dataset/telvo_dataset.h"
#include "fuzz/fuzz_input.h"
#include "protocol/sql_markers.h"
#include "server/engine/db/sql_markers.h"

using namespace telvo;

namespace {

// Names compared as the server compares them: ASCII letters in any case.
std::string Folded(std::string_view name) {
  std::string out(name);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view sql = fuzz::AsText(data, size);
  client::TParams params;
  client::TTelvo::ParseSQL(sql, &params);
  std::set<std::string> client_names;
  for (int i = 0; i < params.Count(); ++i) client_names.insert(Folded(params.Items(i).Name()));

  // The server's names start with one "$n" per positional number the text holds; a quoted
  // marker may be named "$..." too, so they are skipped by count, not by their look.
  int positional = 0;
  protocol::ScanSql(sql, [&](const protocol::SqlPiece& piece) {
    if (piece.kind == protocol::SqlPiece::Kind::kPositional) positional = std::max(positional, piece.number);
  });
  const server::db::TranslatedSql translated = server::db::TranslateMarkers(sql);
  std::set<std::string> server_names;
  for (std::size_t k = static_cast<std::size_t>(positional); k < translated.names.size(); ++k) {
    server_names.insert(Folded(translated.names[k]));
  }
  if (client_names != server_names) {
    std::fprintf(stderr, "client finds %zu names, server %zu\n", client_names.size(), server_names.size());
    std::abort();
  }
  return 0;
}
