// The root of every failure Telvo raises, and the protocol's own failures. Each subsystem
// declares its exception classes beside its code (the server's socket and engine errors,
// the client's socket, connection and dataset errors), all derived from telvo::Exception,
// so callers can catch by subsystem or catch everything at once.
#pragma once

#include <stdexcept>
#include <string>
#include "telvo/telvo_export.h"

namespace telvo {

class TELVO_EXPORT Exception : public std::runtime_error {
 public:
  explicit Exception(const std::string& message) : std::runtime_error(message) {}
  const std::string Message() const { return what(); }
};

}  // namespace telvo

namespace telvo::protocol {

// Malformed frames, length fields, counted values or a stream that ended early.
class TELVO_EXPORT EProtocolError : public Exception {
  using Exception::Exception;
};

// A text that does not convert to the number, date or time asked for.
class TELVO_EXPORT EConvertError : public Exception {
  using Exception::Exception;
};

}  // namespace telvo::protocol
