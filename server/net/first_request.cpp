// First-request parsing for the router. The working text keeps the four length digits in
// front of the decoded payload, so the first token carries them and the command is that
// token minus its first four characters, as the clients' framing has always been read.
#include "server/net/first_request.h"

#include "protocol/codec.h"
#include "protocol/errors.h"

namespace telvo::server {
namespace {

// Server token rule: skip LF, CR and blanks, then take everything up to the next ";".
bool NextToken(std::string_view text, std::size_t& pos, std::string& token) {
  while (pos < text.size() && (text[pos] == '\n' || text[pos] == '\r' || text[pos] == ' ')) ++pos;
  const std::size_t end = text.find(';', pos);
  if (end == std::string_view::npos) return false;
  token.assign(text.substr(pos, end - pos));
  pos = end + 1;
  return true;
}

}  // namespace

TFirstFrameCheck CheckFirstFrame(std::string_view received) {
  TFirstFrameCheck check;
  const std::string_view field = received.substr(0, kFrameLengthDigits);
  for (char c : field) {
    if (c < '0' || c > '9') {
      check.state = TFirstFrameState::kBadLength;
      try {
        ParseLengthField(std::string(field) + std::string(kFrameLengthDigits - field.size(), '0'));
      } catch (const EProtocolError& e) {
        check.error = e.what();
      }
      return check;
    }
  }
  if (field.size() < kFrameLengthDigits) return check;
  check.frame_size = kFrameLengthDigits + static_cast<std::size_t>(ParseLengthField(field));
  if (received.size() >= check.frame_size) check.state = TFirstFrameState::kComplete;
  return check;
}

TFirstRequest ParseFirstRequest(std::string_view frame) {
  TFirstRequest request;
  if (frame.size() < kFrameLengthDigits) return request;
  std::string text(frame.substr(0, kFrameLengthDigits));
  AppendBase64Decode(frame.substr(kFrameLengthDigits), text);

  std::size_t pos = 0;
  std::string token;
  if (!NextToken(text, pos, token)) return request;
  request.command = token.size() > kFrameLengthDigits ? token.substr(kFrameLengthDigits) : "";

  if (request.command == "FILEINFO") {
    request.kind = TFirstRequestKind::kFileInfo;
  } else if (request.command == "CONNECT") {
    if (NextToken(text, pos, request.user) && NextToken(text, pos, request.password) &&
        NextToken(text, pos, request.alias)) {
      request.kind = TFirstRequestKind::kConnect;
    } else {
      request.user.clear();
      request.password.clear();
    }
  }
  return request;
}

}  // namespace telvo::server
