// Failures of the client's datasets and of the dataset framework under them.
#pragma once

#include <string>

#include "protocol/errors.h"
#include "telvo/telvo_export.h"

namespace telvo::client {

// The Telvo datasets' own failures (their fixed texts, or the server's error text).
class TELVO_EXPORT EXDataSetException : public Exception {
  using Exception::Exception;
};

// The dataset framework's failures ("Field 'x' not found", closed or open dataset).
class TELVO_EXPORT EDatabaseError : public Exception {
 public:
  EDatabaseError(int code, const std::string& message) : Exception(message), code_(code) {}
  int Code() const { return code_; }

 private:
  int code_ = 0;
};

// Index errors of the string lists ("List index out of bounds (%d)").
class TELVO_EXPORT EStringListError : public Exception {
  using Exception::Exception;
};

}  // namespace telvo::client
