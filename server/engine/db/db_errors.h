// Failures of the server's database engine and of its configuration files.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "protocol/errors.h"

namespace telvo::server {

// Configuration files (Property.ini, Aliases.ini, Server.ini) that cannot be read.
class EConfigError : public Exception {
  using Exception::Exception;
};

// The database engine's error: a list of errors, the first one's code decides the caller's
// reaction (kGeneralSqlError starts the one reconnect-and-retry).
struct DbErrorItem {
  int code = 0;
  std::string message;
};

class EDatabaseError : public Exception {
 public:
  static constexpr int kGeneralSqlError = 13059;

  EDatabaseError(int code, const std::string& message)
      : Exception(message), errors_{DbErrorItem{code, message}} {}
  EDatabaseError(std::vector<DbErrorItem> errors, const std::string& message)
      : Exception(message), errors_(std::move(errors)) {}

  const std::vector<DbErrorItem>& Errors() const { return errors_; }
  int FirstErrorCode() const { return errors_.empty() ? 0 : errors_.front().code; }

 private:
  std::vector<DbErrorItem> errors_;
};

}  // namespace telvo::server
