// Fuzz target: the Server.ini reader. Any file gives settings within their ranges or an
// EConfigError naming the line.
#include <string>

#include "fuzz/fuzz_input.h"
#include "server/engine/core/server_settings.h"

using namespace telvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  try {
    const auto settings = server::TServerSettings::Parse(std::string(fuzz::AsText(data, size)), "Server.ini");
    TELVO_FUZZ_CHECK(settings.max_request_bytes > 0 && settings.max_params >= 0);
  } catch (const server::EConfigError&) {
  }
  return 0;
}
