// Reply assembly and the numbers read out of FTP replies.
#include "client/transfer/ftp_reply.h"

#include <limits>
#include <string>

namespace telvo::client {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsCode(std::string_view line) {
  return line.size() >= 3 && IsDigit(line[0]) && IsDigit(line[1]) && IsDigit(line[2]);
}

// Reads blanks, then a decimal number of at most max; false when there is none or it is
// larger. pos moves past it.
bool ReadNumber(std::string_view text, std::size_t& pos, long long max, long long& value) {
  while (pos < text.size() && text[pos] == ' ') ++pos;
  const std::size_t start = pos;
  value = 0;
  while (pos < text.size() && IsDigit(text[pos])) {
    const int digit = text[pos++] - '0';
    // This check refuses value * 10 + digit > max without overflowing. Example with max 255: value
    // 25 and digit 6 give (255 - 6) / 10 = 24, and 25 > 24, so "256" fails; digit 5 gives 25,
    // which passes.
    if (value > (max - digit) / 10) return false;
    value = value * 10 + digit;
  }
  // False when no digit followed the blanks.
  return pos > start;
}

}  // namespace

bool TFtpReplyAssembler::AddLine(std::string_view line) {
  // Once an error is set it sticks: every later line is refused.
  if (!error_.empty()) return false;
  if (line.size() > kMaxReplyLineBytes) {
    error_ = "Reply line longer than " + std::to_string(kMaxReplyLineBytes) + " bytes";
    text_.clear();
    return false;
  }
  if (!collecting_) {
    text_.clear();
    lines_ = 0;
  }
  // lines_ counts the lines that follow the opening "123-" line.
  if (collecting_ && ++lines_ >= kMaxReplyLines) {
    error_ = "Multi-line reply " + multi_code_ + " longer than " + std::to_string(kMaxReplyLines) +
             " lines";
    text_.clear();
    return false;
  }
  if (!text_.empty()) text_ += "\r\n";
  text_.append(line);
  if (collecting_) {
    // Only the code followed by a space closes the reply; every other line, including one with a
    // different code, is kept in the text.
    if (line.size() < 4 || line.substr(0, 3) != multi_code_ || line[3] != ' ') return false;
    collecting_ = false;
  } else if (IsCode(line) && line.size() >= 4 && line[3] == '-') {
    collecting_ = true;
    multi_code_ = line.substr(0, 3);
    return false;
  } else if (!IsCode(line)) {
    return false;
  }
  // The code is read from the line that completes the reply.
  code_ = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
  return true;
}

int PassivePortOfReply(std::string_view reply) {
  std::size_t pos = reply.find('(');
  if (pos == std::string_view::npos) return 0;
  ++pos;
  long long nums[6] = {};
  for (int k = 0; k < 6; ++k) {
    if (!ReadNumber(reply, pos, 255, nums[k])) return 0;
    if (k < 5) {
      if (pos >= reply.size() || reply[pos] != ',') return 0;
      ++pos;
    }
  }
  // Example: "(192,168,1,2,19,137)" gives 19 * 256 + 137 = 5001.
  return static_cast<int>(nums[4] * 256 + nums[5]);
}

long long SizeOfReply(std::string_view reply) {
  // Reading starts after the three-digit code and its separator; a reply shorter than four
  // characters gives 0.
  std::size_t pos = 4;
  long long size = 0;
  if (pos > reply.size() || !ReadNumber(reply, pos, std::numeric_limits<long long>::max(), size)) return 0;
  return size;
}

}  // namespace telvo::client
