// Reading a new connection's first request for routing: which command, database alias and
// user the first frame names. Whether the peeked bytes already hold that whole frame is the
// frame decoder's Measure.
// Pure functions over bytes; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "protocol/wire.h"

namespace telvo::server {

// The largest first frame the router waits for: four length digits and a full payload.
inline constexpr std::size_t kMaxFirstFrame =
    protocol::kFrameLengthDigits + protocol::kMaxFramePayload;

enum class TFirstRequestKind {
  kConnect,   // "CONNECT": alias and user name the database
  kFileInfo,  // "FILEINFO": no database named, any worker serves it
  kRefused    // any other command, or a text that runs out of ";" before the needed fields
};

struct TFirstRequest {
  TFirstRequestKind kind = TFirstRequestKind::kRefused;
  std::string command;  // the command word as sent, as far as it could be read
  std::string alias;
  std::string user;
  std::string password;  // CONNECT only; never log it
};

// Parses a complete first frame (length digits plus payload). The command word must open
// the decoded text and is compared exactly, as the worker's dispatcher compares it: a word
// the worker would drop (lower case) or one after a blank, CR or LF is refused here, so no
// connection reaches a worker without a first request it answers. Alias, user and password
// are kept exactly as sent. Never throws for malformed text: anything unusable is kRefused.
TFirstRequest ParseFirstRequest(std::string_view frame);

}  // namespace telvo::server
