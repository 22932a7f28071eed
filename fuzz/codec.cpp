// Fuzz target: the text codec. Any text decodes without failing, and any bytes come back
// from their encoding unchanged, at the encoded length the framing relies on.
#include <string>

#include "fuzz/fuzz_input.h"
#include "protocol/codec.h"

using namespace telvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzz::AsText(data, size);
  const std::string decoded = protocol::Base64Decode(bytes);
  std::string appended = "x";
  protocol::AppendBase64Decode(bytes, appended);
  TELVO_FUZZ_CHECK(appended.substr(1) == decoded);
  const std::string encoded = protocol::Base64Encode(bytes);
  TELVO_FUZZ_CHECK(encoded.size() == protocol::EncodedLength(size));
  TELVO_FUZZ_CHECK(protocol::Base64Decode(encoded) == bytes);
  if (size % 3 == 0) {
    std::string groups;
    protocol::AppendBase64Groups(bytes, groups);
    TELVO_FUZZ_CHECK(groups + protocol::kCodecTerminator == encoded);
  }
  return 0;
}
