// The little HTTP/1.1 the status endpoint speaks: finding the end of a request head,
// reading its request line, and writing a whole answer that closes the connection.
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace telvo::server {

// A request head larger than this is refused (431) instead of being buffered further.
inline constexpr std::size_t kMaxHttpHeadBytes = 8192;

struct THttpRequestLine {
  std::string method;   // as sent, case kept ("GET")
  std::string path;     // the target without its query ("/metrics")
  std::string version;  // "HTTP/1.1"
};

// The length of the head (through its empty line, "\r\n\r\n" or a bare "\n\n"), or
// std::string_view::npos while it is incomplete.
std::size_t HttpHeadLength(std::string_view received);

// The request line of a complete head; nothing when it is not "METHOD SP target SP
// HTTP/x.y" with an origin-form target.
std::optional<THttpRequestLine> ParseHttpRequestLine(std::string_view head);

// A whole answer: status line, Content-Type, Content-Length, "Connection: close" and, unless
// head_only, the body. extra_headers are complete lines ("Allow: GET, HEAD\r\n").
std::string HttpAnswer(int status, std::string_view content_type, std::string_view body,
                       bool head_only = false, std::string_view extra_headers = {});

}  // namespace telvo::server
