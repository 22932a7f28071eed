// Looking up a palette picture by its resource name.
#include "client/package/palette_bitmaps.h"

#include <strings.h>

namespace telvo::client {

std::string_view FindPaletteBitmap(std::string_view name) {
  for (const TPaletteBitmap& b : PaletteBitmaps()) {
    if (b.name.size() == name.size() &&
        ::strncasecmp(b.name.data(), name.data(), name.size()) == 0) {
      return b.png;
    }
  }
  return {};
}

}  // namespace telvo::client
