// Identity of the client library, as linked into an application.
#pragma once

#include <string_view>
#include "telvo/telvo_export.h"

namespace telvo::client {

// The product version of libtelvo ("1.0.0").
TELVO_EXPORT std::string_view LibraryVersion();

}  // namespace telvo::client
