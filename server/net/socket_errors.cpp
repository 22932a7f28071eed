// Error texts of the socket layer: the system's description of an errno value, framed the
// way the server's logs have always shown socket failures.
#include "server/net/socket_errors.h"

#include <cerrno>
#include <cstring>

namespace telvo::server {
namespace {

std::string SystemErrorText(int code) {
  char buffer[256];
  // GNU strerror_r may return a static string instead of filling the buffer.
  const char* text = strerror_r(code, buffer, sizeof buffer);
  return text ? text : "Unknown error";
}

}  // namespace

std::string ExceptionText(const std::exception_ptr& failure) {
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
  return {};
}

std::string SocketErrorText(int error_code, std::string_view operation) {
  return "Windows socket error: " + SystemErrorText(error_code) + " (" +
         std::to_string(error_code) + "), on API '" + std::string(operation) + "'";
}

int CheckSocketResult(int result_code, std::string_view operation) {
  if (result_code == 0) return 0;
  const int code = errno;
  if (code == EWOULDBLOCK || code == EAGAIN) return 0;
  throw EXSocketError(SocketErrorText(code, operation));
}

}  // namespace telvo::server
