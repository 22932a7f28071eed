// Exception classes of the whole system. Every failure Telvo raises derives from
// telvo::Exception; the named classes carry only their message text, so callers can catch
// by subsystem (socket, connection, dataset, FTP) or catch everything at once.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace telvo {

class Exception : public std::runtime_error {
 public:
  explicit Exception(const std::string& message) : std::runtime_error(message) {}
  const std::string Message() const { return what(); }
};

// Malformed frames, length fields, counted values or a stream that ended early.
class EProtocolError : public Exception {
  using Exception::Exception;
};

// A text that does not convert to the number, date or time asked for.
class EConvertError : public Exception {
  using Exception::Exception;
};

// Server socket layer.
class EXSocketError : public Exception {
  using Exception::Exception;
};

// Client blocking socket.
class EReduzSocketError : public Exception {
  using Exception::Exception;
};

// Client connection component.
class ETelvoNECTORException : public Exception {
  using Exception::Exception;
};

// Client datasets.
class EXDataSetException : public Exception {
  using Exception::Exception;
};

// Client file transfer.
class ETelvoFtpException : public Exception {
  using Exception::Exception;
};

// Index errors of the client's string lists ("List index out of bounds (%d)").
class EStringListError : public Exception {
  using Exception::Exception;
};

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

}  // namespace telvo
