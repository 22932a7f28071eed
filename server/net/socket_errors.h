// The server socket layer's failure class.
#pragma once

#include "protocol/errors.h"

namespace telvo::server {

// Binding, listening, accepting and the socket objects' checked calls.
class EXSocketError : public Exception {
  using Exception::Exception;
};

// A send that moved no byte within the connection's send time-out: the peer stopped
// reading. The connection is closed when this is raised.
class ESendTimeout : public EXSocketError {
  using EXSocketError::EXSocketError;
};

}  // namespace telvo::server
