// Reading a new connection's first request for routing: whether the peeked bytes already
// hold a whole frame, and which command, database alias and user the frame names.
// Pure functions over bytes; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "protocol/wire.h"

namespace telvo::server {

// The largest first frame the router waits for: four length digits and a full payload.
inline constexpr std::size_t kMaxFirstFrame = kFrameLengthDigits + kMaxFramePayload;

enum class TFirstFrameState {
  kIncomplete,  // fewer bytes than the length field announces (or no length field yet)
  kComplete,    // frame_size bytes form the whole first frame
  kBadLength    // the length field is not four decimal digits; error says why
};

struct TFirstFrameCheck {
  TFirstFrameState state = TFirstFrameState::kIncomplete;
  std::size_t frame_size = 0;  // whole frame's size once the length field is known, else 0
  std::string error;
};

// Looks at the bytes received so far without consuming them. A non-digit among the first
// four bytes is reported at once, without waiting for all four.
TFirstFrameCheck CheckFirstFrame(std::string_view received);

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

// Parses a complete first frame (length digits plus payload). The command word is compared
// exactly, as the worker's dispatcher compares it: a word the worker would drop (lower
// case, a blank in front) is refused here, so no connection reaches a worker without a
// first request it answers. Alias, user and password are kept exactly as sent. Never
// throws for malformed text: anything unusable is kRefused.
TFirstRequest ParseFirstRequest(std::string_view frame);

}  // namespace telvo::server
