// The palette pictures of the package's components: small PNG images built into the library
// (generated from client/package/bitmaps at build time), each under the upper-case name of
// its class ("TTELVONECTOR", "TTELVOTABLE", ...).
#pragma once

#include <string_view>
#include <vector>
#include "telvo/telvo_export.h"

namespace telvo::client {

struct TPaletteBitmap {
  std::string_view name;  // upper-case class name
  std::string_view png;   // the PNG file's bytes
};

// Every picture, in the order of the bitmaps folder; static storage, thread-safe.
TELVO_EXPORT const std::vector<TPaletteBitmap>& PaletteBitmaps();

// The PNG bytes of one picture, found by name ignoring case; empty when there is none.
TELVO_EXPORT std::string_view FindPaletteBitmap(std::string_view name);

}  // namespace telvo::client
