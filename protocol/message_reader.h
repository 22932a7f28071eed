// Token and counted-value reading over a message that may span frames. The reader holds
// the not yet consumed plain text and asks its frame source for the next frame when a
// token or value needs more text. The server's flavour skips CR, LF and blanks in front of
// a token; the client's takes the characters up to ";" as they stand.
// Not thread-safe: one reader per connection.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace telvo::protocol {

// A counted value's length token: a decimal number of at most 11 digits, nothing else.
bool ParseValueLength(std::string_view token, std::size_t& n);

class MessageReader {
 public:
  // Returns the plain text of the next frame; an empty text means "no more" (the server's
  // Recvn after a failure, or an empty frame). May throw; the exception passes through.
  using FrameSource = std::function<std::string()>;

  MessageReader(FrameSource source, bool skip_blanks);

  // Starts a new message with the text of its first frame.
  void Reset(std::string text);
  // Appends a frame's text (used when the caller reads frames itself).
  void Append(std::string_view text) { text_.append(text); }

  // Next token without its ";". False when the source ran dry first; the unread text stays.
  bool NextToken(std::string& token);
  // n characters of value plus the one separator after them. False when the source ran dry.
  bool NextValue(std::size_t n, std::string& value);
  // Counted value: a length token, then the value. Throws EProtocolError on a negative or
  // non-numeric length; returns false when the source ran dry, or on "EOF" where a length
  // was due (eof is then set).
  bool NextCountedValue(std::string& value, bool* eof = nullptr);

  // Everything left of the message from its first line feed: with the line feed (statement
  // texts) or after it (procedure names, paths); the whole rest when there is none. Empties
  // the reader so that what follows (a parameter block) comes from the next frame.
  std::string TakeFreeText(bool include_line_feed);

  std::string_view Rest() const { return std::string_view(text_).substr(pos_); }
  bool Empty() const { return pos_ >= text_.size(); }
  void Clear();
  // Clear, and give back the buffer's memory (after an unusually large message).
  void Release();

 private:
  bool Fetch();  // appends one frame; false when the source gave nothing
  void Compact();

  FrameSource source_;
  bool skip_blanks_;
  std::string text_;
  std::size_t pos_ = 0;
};

}  // namespace telvo::protocol
