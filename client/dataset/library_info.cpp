// The library's version, taken from the build's generated header.
#include "client/dataset/library_info.h"

#include "telvo/version.h"

namespace telvo::client {

std::string_view LibraryVersion() { return kVersion; }

}  // namespace telvo::client
