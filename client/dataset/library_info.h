// Identity of the client library, as linked into an application.
#pragma once

#include <string_view>

namespace telvo::client {

// The product version of libtelvo ("1.0.0").
std::string_view LibraryVersion();

}  // namespace telvo::client
