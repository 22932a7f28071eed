// The server socket layer's failure classes and the texts its failures carry: the system's
// error wording for socket calls, the fixed refusals of the listening side, and the text of
// a caught failure for the reports that stand in for exceptions inside the layer's threads.
#pragma once

#include <exception>
#include <string>
#include <string_view>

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

inline constexpr int kInvalidSocket = -1;

inline constexpr std::string_view kCantListenOnOpenSocket = "Can't listen on an open socket";
inline constexpr std::string_view kCantCreateSocket = "Can't create new socket";
inline constexpr std::string_view kCantChangeWhileActive =
    "Can't change value while socket is active";

// The message of a caught failure, for the failure reports ("unknown exception" for
// non-standard ones, empty for none). Never throws.
std::string ExceptionText(const std::exception_ptr& failure);

// "Windows socket error: <system text> (<code>), on API '<operation>'": the layer keeps the
// historic wording so that operators and logs read the same on every platform.
std::string SocketErrorText(int error_code, std::string_view operation);

// Checks a socket call's result: 0 passes; otherwise errno decides: EWOULDBLOCK/EAGAIN
// pass, anything else raises EXSocketError with SocketErrorText. Returns 0. Call it right
// after the failing call, before anything else can change errno.
int CheckSocketResult(int result_code, std::string_view operation);

}  // namespace telvo::server
