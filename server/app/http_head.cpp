// Request-head reading for the status endpoint. Only the request line matters to it; the
// header fields are skipped unread (no body is ever expected), so their form is not checked.
#include "server/app/http_head.h"

#include <algorithm>

namespace telvo::server {
namespace {

// Maps the status codes this endpoint writes to their reason phrases; any other code still gives a
// well-formed status line that reads "Unknown".
const char* ReasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Unknown";
  }
}

// The token alphabet of an HTTP method: letters, digits and the listed marks. A method holding
// anything else, such as a control character, makes the request line unparsable.
bool IsTokenChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

std::size_t HttpHeadLength(std::string_view received) {
  // Each '\n' is tried in turn. For "GET / HTTP/1.1\r\n\r\n" the first '\n' sits at 15 and is
  // followed by "\r\n", so the length is 15 + 3 = 18, the whole text. A bare "\n\n" ends the head
  // the same way, with at + 2.
  for (std::size_t at = received.find('\n'); at != std::string_view::npos;
       at = received.find('\n', at + 1)) {
    // The head ends with the first empty line after a line end.
    const std::string_view after = received.substr(at + 1);
    if (after.starts_with("\r\n")) return at + 3;
    if (after.starts_with("\n")) return at + 2;
  }
  return std::string_view::npos;
}

std::optional<THttpRequestLine> ParseHttpRequestLine(std::string_view head) {
  // Only the first line is used. With no '\n', find gives npos and substr takes the whole text.
  std::string_view line = head.substr(0, head.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  const auto first = line.find(' ');
  const auto last = line.rfind(' ');
  // The first and last spaces split the line into three fields. first == 0 would mean an empty
  // method, and last == first means only one space. A target with a space inside, "/a b", is
  // caught by the check below.
  if (first == std::string_view::npos || first == 0 || last == first) return std::nullopt;
  THttpRequestLine request{std::string(line.substr(0, first)),
                           std::string(line.substr(first + 1, last - first - 1)),
                           std::string(line.substr(last + 1))};
  if (!std::all_of(request.method.begin(), request.method.end(), IsTokenChar)) return std::nullopt;
  if (request.path.empty() || request.path.front() != '/' ||
      request.path.find_first_of(" \t") != std::string::npos) {
    return std::nullopt;
  }
  const std::string_view v = request.version;
  // The version must be exactly "HTTP/" digit '.' digit: "HTTP/1.1" passes, while "HTTP/2" and
  // "HTTP/1.10" fail on length.
  if (v.size() != 8 || !v.starts_with("HTTP/") || v[6] != '.' || v[5] < '0' || v[5] > '9' ||
      v[7] < '0' || v[7] > '9') {
    return std::nullopt;
  }
  // Drops the query: "/metrics?x=1" becomes "/metrics". With no '?', find gives npos, min clamps
  // it to size, and nothing is erased.
  request.path.erase(std::min(request.path.find('?'), request.path.size()));
  return request;
}

std::string HttpAnswer(int status, std::string_view content_type, std::string_view body,
                       bool head_only, std::string_view extra_headers) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + ReasonPhrase(status) + "\r\n";
  out.append("Content-Type: ").append(content_type).append("\r\n");
  out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  // Appended verbatim, so each extra header must end in "\r\n" or it runs into the Connection
  // line.
  out.append(extra_headers);
  out.append("Connection: close\r\n\r\n");
  // For HEAD, Content-Length still states the body's size, though no body follows.
  if (!head_only) out.append(body);
  return out;
}

}  // namespace telvo::server
