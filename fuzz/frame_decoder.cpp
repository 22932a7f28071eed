// Fuzz target: the frame decoder and its length fields. Received bytes are fed in pieces of
// every size and must give the same frames (and the same bad length fields) as when they
// arrive at once; the router's first-frame look and first-request parse never throw.
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "protocol/errors.h"
#include "protocol/frame_decoder.h"
#include "server/net/first_request.h"

using namespace telvo;
using protocol::FrameDecoder;

namespace {

// Every frame (or "!" + error for a bad length field) in the order the decoder gives them.
std::vector<std::string> Decode(std::string_view bytes, std::size_t chunk) {
  FrameDecoder decoder;
  std::vector<std::string> out;
  std::string plain;
  for (std::size_t pos = 0; pos < bytes.size(); pos += chunk) {
    const std::string_view piece = bytes.substr(pos, chunk);
    char* room = decoder.Room(piece.size());
    std::copy(piece.begin(), piece.end(), room);
    decoder.Commit(static_cast<long>(piece.size()));
    for (;;) {
      try {
        if (!decoder.Next(plain)) break;
        out.push_back(plain);
      } catch (const protocol::EProtocolError& e) {
        out.push_back(std::string("!") + e.what());
      }
    }
    TELVO_FUZZ_CHECK(decoder.Missing() >= 1);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzz::AsText(data, size);
  const protocol::FrameExtent extent = FrameDecoder::Measure(bytes);
  if (extent.state == protocol::FrameExtent::State::kComplete) TELVO_FUZZ_CHECK(extent.size <= size);
  const auto whole = Decode(bytes, size == 0 ? 1 : size);
  const std::size_t chunk = size == 0 ? 1 : data[0] % 13 + 1;
  TELVO_FUZZ_CHECK(Decode(bytes, chunk) == whole);
  // The router's look at a new connection: malformed text is refused, never thrown.
  server::ParseFirstRequest(bytes);
  FrameDecoder skipper;
  skipper.Feed(bytes);
  skipper.SkipIf(bytes.substr(0, size / 2));
  return 0;
}
