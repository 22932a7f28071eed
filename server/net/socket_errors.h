// The server socket layer's failure class.
#pragma once

#include "protocol/errors.h"

namespace telvo::server {

// Binding, listening, accepting and the socket objects' checked calls.
class EXSocketError : public Exception {
  using Exception::Exception;
};

}  // namespace telvo::server
