// Fuzz target: the Aliases.ini reader. Any file gives aliases or an EConfigError naming the
// line; every alias it lists can be found by its name.
#include <string>

#include "fuzz/fuzz_input.h"
#include "server/engine/db/alias_config.h"

using namespace telvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  try {
    const auto config = server::db::AliasConfig::Parse(fuzz::AsText(data, size), "/nonexistent/Aliases.ini");
    for (const std::string& name : config.AliasNames()) {
      const server::db::AliasInfo* info = config.Find(name);
      TELVO_FUZZ_CHECK(info != nullptr);
      info->Get("Driver");
    }
  } catch (const server::EConfigError&) {
  }
  return 0;
}
