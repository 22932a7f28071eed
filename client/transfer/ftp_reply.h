// FTP control replies: the assembler that turns received lines into whole replies (a
// multi-line reply runs from "123-" to the line that starts "123 "), and the readers of the
// numbers in the replies the engine acts on (227 passive address, 213 size).
// Pure; one assembler per control connection.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace telvo::client {

// What a server can make the client hold of one reply. Real replies stay far below: a line
// is a code and a sentence, a long multi-line reply (a FEAT list, a banner) a few dozen lines.
inline constexpr std::size_t kMaxReplyLineBytes = 4096;
inline constexpr int kMaxReplyLines = 500;

class TFtpReplyAssembler {
 public:
  // Takes one received line without its line end. True when the line completes a reply,
  // whose code and text (its lines joined with CRLF) are then Code() and Text(). Lines
  // outside a reply (no three-digit code) are dropped. A line longer than
  // kMaxReplyLineBytes, or a multi-line reply running past kMaxReplyLines lines, breaks
  // the conversation: Error() then says so and every later line is refused (false).
  bool AddLine(std::string_view line);
  int Code() const { return code_; }
  const std::string& Text() const { return text_; }
  // Empty while the replies keep within the limits.
  const std::string& Error() const { return error_; }

 private:
  std::string text_;
  std::string multi_code_;
  std::string error_;
  bool collecting_ = false;
  int lines_ = 0;
  int code_ = 0;
};

// The data port of a 227 reply's "(h1,h2,h3,h4,p1,p2)"; 0 when the reply holds no such
// group or a number is not a byte.
int PassivePortOfReply(std::string_view reply);
// The size after a 213 reply's code; 0 when there is no decimal number there (or it would
// not fit a long long).
long long SizeOfReply(std::string_view reply);

}  // namespace telvo::client
