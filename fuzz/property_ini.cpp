// Fuzz target: the Property.ini readers (start-up auto check, Connect's counting and
// building passes, the Properties dialog's reader). Any file gives slots, a message naming
// a line (EConfigError), or nothing; never a crash.
#include <string>

#include "fuzz/fuzz_input.h"
#include "server/engine/core/property_file.h"

using namespace telvo;
using server::TPropertyFile;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::vector<std::string> lines = TPropertyFile::SplitLines(std::string(fuzz::AsText(data, size)));
  TPropertyFile::AutoConnect(lines);
  TPropertyFile::ReadForDialog(lines);
  try {
    const server::TPropertyCount count = TPropertyFile::CountingPass(lines);
    long long slots = 0;
    for (const server::TPropertyEntry& entry : TPropertyFile::BuildingPass(lines)) {
      slots += std::stoll(entry.count_text);
    }
    TELVO_FUZZ_CHECK(slots == count.slots);
  } catch (const server::EConfigError&) {
  }
  return 0;
}
