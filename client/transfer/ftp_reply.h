// FTP control replies: the assembler that turns received lines into whole replies (a
// multi-line reply runs from "123-" to the line that starts "123 "), and the readers of the
// numbers in the replies the engine acts on (227 passive address, 213 size).
// Pure; one assembler per control connection.
#pragma once

#include <string>
#include <string_view>

namespace telvo::client {

class TFtpReplyAssembler {
 public:
  // Takes one received line without its line end. True when the line completes a reply,
  // whose code and text (its lines joined with CRLF) are then Code() and Text(). Lines
  // outside a reply (no three-digit code) are dropped.
  bool AddLine(std::string_view line);
  int Code() const { return code_; }
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
  std::string multi_code_;
  bool collecting_ = false;
  int code_ = 0;
};

// The data port of a 227 reply's "(h1,h2,h3,h4,p1,p2)"; 0 when the reply holds no such
// group or a number is not a byte.
int PassivePortOfReply(std::string_view reply);
// The size after a 213 reply's code; 0 when there is no decimal number there (or it would
// not fit a long long).
long long SizeOfReply(std::string_view reply);

}  // namespace telvo::client
