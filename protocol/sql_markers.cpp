// The marker name rule shared by the client's parameter scan and the server's binding.
#include "protocol/sql_markers.h"

namespace telvo::protocol {

MarkerName ScanMarkerName(std::string_view text, std::size_t colon) {
  MarkerName m;
  const std::size_t start = colon + 1;
  if (start >= text.size()) return m;
  if (text[start] == '"') {
    const std::size_t close = text.find('"', start + 1);
    if (close == std::string_view::npos || close == start + 1) return m;
    m.name = text.substr(start + 1, close - start - 1);
    m.consumed = close + 1 - start;
    m.quoted = true;
    return m;
  }
  if (!IsMarkerNameStart(static_cast<unsigned char>(text[start]))) return m;
  std::size_t end = start + 1;
  while (end < text.size() && IsMarkerNameChar(static_cast<unsigned char>(text[end]))) ++end;
  m.name = text.substr(start, end - start);
  m.consumed = end - start;
  return m;
}

}  // namespace telvo::protocol
