// First-request parsing for the router: the frame decoder takes the frame apart and the
// request reader reads its head by the server's token rule, which skips blanks in front of
// every token. The command word alone must stand at the very start of the text, as the
// clients have always written it, so that rule is not granted to it.
#include "server/net/first_request.h"

#include <exception>

#include "protocol/frame_decoder.h"
#include "protocol/request.h"

namespace telvo::server {
using namespace telvo::protocol;

TFirstRequest ParseFirstRequest(std::string_view frame) {
  TFirstRequest first;
  std::string plain;
  try {
    FrameDecoder decoder;
    decoder.Feed(frame);
    if (!decoder.Next(plain)) return first;
  } catch (const std::exception&) {
    return first;  // not a frame at all
  }
  if (!plain.empty() && (plain[0] == ' ' || plain[0] == '\r' || plain[0] == '\n')) {
    // Refused; the word is kept as sent, blanks included, for the refusal's log line.
    const std::size_t semi = plain.find(';');
    if (semi != std::string::npos) first.command = plain.substr(0, semi);
    return first;
  }
  RequestReader reader(nullptr);  // the first frame is all the router has
  Request request;
  reader.Begin(std::move(plain), request);
  first.command = request.word;
  if (request.command == TCommand::cmFileInfo) {
    first.kind = TFirstRequestKind::kFileInfo;
  } else if (request.command == TCommand::cmConnect && reader.ReadHead(request)) {
    first.kind = TFirstRequestKind::kConnect;
    first.user = request.User();
    first.password = request.Password();
    first.alias = request.Database();
  }
  return first;
}

}  // namespace telvo::server
