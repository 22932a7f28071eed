// Fuzz target: the server's request parser. The input is the plain text of a request's
// frames (separated by 0x1e): the head of every command, then the parameter block read entry
// by entry as the request worker reads it, refusing a value longer than the request limit
// before taking it. Malformed text may only end in telvo::Exception.
#include <string>

#include "fuzz/fuzz_input.h"
#include "protocol/errors.h"
#include "protocol/request.h"
#include "protocol/wire.h"

using namespace telvo;
using namespace telvo::protocol;

namespace {

constexpr std::size_t kRequestLimit = 1 << 20;  // stands in for MaxRequestBytes
constexpr long long kMaxParams = 10000;

void ReadLikeTheWorker(const std::vector<std::string>& pieces) {
  fuzz::FrameQueue frames(pieces.begin() + 1, pieces.end());
  RequestReader reader(frames.Source());
  Request request;
  reader.Begin(pieces.front(), request);
  if (!reader.ReadHead(request)) return;
  if (request.param_count <= 0 || request.param_count > kMaxParams) return;
  for (long long k = 0; k < request.param_count; ++k) {
    ParamEntry entry;
    std::size_t length = 0;
    if (!reader.NextParamHead(entry, length)) return;
    if (length > kRequestLimit) return;  // the worker answers "-1;" and closes
    if (!reader.NextParamValue(length, entry.value)) return;
    TELVO_FUZZ_CHECK(entry.value.size() == length);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const auto pieces = fuzz::SplitPieces(fuzz::AsText(data, size));
  fuzz::Parse([&] { ReadLikeTheWorker(pieces); });
  fuzz::Parse([&] {
    const ParsedRequest parsed =
        ParseRequest(pieces.front(), std::vector<std::string>(pieces.begin() + 1, pieces.end()));
    if (parsed.head_complete && parsed.head.command != TCommand::cmUnknown) {
      // What the parser read, written again, reads back as the same command.
      const std::string again = WriteRequest(parsed.head);
      const ParsedRequest reread = ParseRequest(again);
      TELVO_FUZZ_CHECK(reread.head.command == parsed.head.command);
    }
  });
  return 0;
}
