// Token reader over a growing text. Consumed text is dropped lazily (when it is more than
// half of the buffer), so long streams of small tokens stay linear.
#include "protocol/message_reader.h"

#include <cstring>

#include "protocol/errors.h"

namespace telvo::protocol {

bool ParseValueLength(std::string_view token, std::size_t& n) {
  // An empty token, one of 12 or more characters, or any non-digit (a minus sign included) is
  // refused; "007" gives 7.
  if (token.empty() || token.size() >= 12) return false;
  n = 0;
  for (char c : token) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  return true;
}

MessageReader::MessageReader(FrameSource source, bool skip_blanks)
    : source_(std::move(source)), skip_blanks_(skip_blanks) {}

void MessageReader::Reset(std::string text) {
  text_ = std::move(text);
  pos_ = 0;
}

void MessageReader::Clear() {
  text_.clear();
  pos_ = 0;
}

void MessageReader::Release() {
  std::string().swap(text_);
  pos_ = 0;
}

void MessageReader::Compact() {
  // The consumed text is erased only when it exceeds 4096 bytes and is more than half of the text.
  // For example, pos 5000 of 8000 is erased, while pos 5000 of 12000 is kept.
  if (pos_ > 4096 && pos_ * 2 > text_.size()) {
    text_.erase(0, pos_);
    pos_ = 0;
  }
}

bool MessageReader::Fetch() {
  if (!source_) return false;
  std::string more = source_();
  if (more.empty()) return false;
  // Compacting before appending means the erase moves only the old unread text.
  Compact();
  text_.append(more);
  return true;
}

bool MessageReader::NextToken(std::string& token) {
  if (skip_blanks_) {
    // Blanks at the end of the buffer pull in the next frame and skipping continues; the loop ends
    // at a non-blank or when the source is dry.
    for (;;) {
      while (pos_ < text_.size() &&
             (text_[pos_] == '\r' || text_[pos_] == '\n' || text_[pos_] == ' ')) {
        ++pos_;
      }
      if (pos_ < text_.size() || !Fetch()) break;
    }
  }
  // searched marks where the ';' search resumes, so text already searched is not searched again
  // after each fetch.
  std::size_t searched = pos_;
  for (;;) {
    const char* base = text_.data();
    // NOLINTNEXTLINE(bugprone-not-null-terminated-result): a byte search, no string is made.
    const void* semi = std::memchr(base + searched, ';', text_.size() - searched);
    if (semi) {
      const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(semi) - base);
      token.assign(text_, pos_, at - pos_);
      pos_ = at + 1;
      return true;
    }
    // A compaction resets pos_ to 0, so searched shifts back by the erased amount. For example,
    // pos 5000, searched 9000 becomes searched 4000.
    const std::size_t consumed = pos_;
    searched = text_.size();
    if (!Fetch()) {
      token.clear();
      return false;
    }
    // Fetch may have compacted the buffer.
    searched -= consumed - pos_;
  }
}

// The value needs n characters plus the one after them; for example, n = 3 over "abc;" gives "abc"
// and advances pos_ by 4.
bool MessageReader::NextValue(std::size_t n, std::string& value) {
  while (text_.size() - pos_ < n + 1) {
    if (!Fetch()) {
      value.clear();
      return false;
    }
  }
  value.assign(text_, pos_, n);
  pos_ += n + 1;
  return true;
}

bool MessageReader::NextCountedValue(std::string& value, bool* eof) {
  if (eof) *eof = false;
  std::string len;
  if (!NextToken(len)) return false;
  // "EOF" is tested before the length is parsed, so it ends a list rather than raising an error.
  if (len == "EOF") {
    if (eof) *eof = true;
    value.clear();
    return false;
  }
  std::size_t n = 0;
  if (!ParseValueLength(len, n)) throw EProtocolError("'" + len + "' is not a valid value length");
  return NextValue(n, value);
}

std::string MessageReader::TakeFreeText(bool include_line_feed) {
  // Given a rest of "x;\nSELECT 1", this returns "\nSELECT 1" with the line feed and "SELECT 1"
  // without it.
  std::string_view rest = Rest();
  const std::size_t lf = rest.find('\n');
  std::string result;
  if (lf == std::string_view::npos) result.assign(rest);
  else result.assign(rest.substr(include_line_feed ? lf : lf + 1));
  Clear();
  return result;
}

}  // namespace telvo::protocol
