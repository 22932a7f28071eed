// Replies as both sides see them. The writer (server) puts status and error replies, the
// close reply, result-set streams, output-parameter sections and parameter-description
// lists through the reply writer with the flushing and buffered sends that fix their
// framing. The reader (clients) takes the same elements back out of reply frames with the
// client's token rule, and SplitStatus is the one reading of a status reply.
// Not thread-safe: one writer or reader per connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/message_reader.h"
#include "protocol/reply_writer.h"
#include "protocol/wire.h"

namespace telvo::protocol {

// A status reply taken apart: "3;" or "-1;message".
struct StatusReply {
  bool has_separator = false;  // false: not a status reply ("Result format is not correct")
  std::string_view number;     // the text before the first ";", blanks around it trimmed
  std::string_view message;    // the text after the first ";"
};
StatusReply SplitStatus(std::string_view reply);

// One header of four tokens, as sent: a column (type code, name, declared size, "0"), an
// output parameter (type code, name, "0", "0") or a parameter description (type code, name,
// direction code, "0").
struct HeaderTokens {
  std::string type, name, third;
};

class ResultSetWriter {
 public:
  // The reply writer is not owned and must outlive this writer.
  explicit ResultSetWriter(ReplyWriter& out) : out_(out) {}

  // Flushing sends: each goes out as a message of its own. Each returns false when the
  // connection is gone.
  bool Status(long long value);
  bool Error(std::string_view message);
  bool CloseReply() { return out_.SendResult(kCloseReply, false); }
  bool Text(std::string_view text) { return out_.SendResult(text, false); }

  // A result-set stream after its status: one buffered send per column header and per
  // row, then End().
  bool Column(int type_code, std::string_view name, int64_t size);
  // Appends a column value of the row being built: counted, NULL as the empty value.
  void Value(std::string_view text);
  // The same for a large value, passed on from where it lies instead of being copied into
  // the row: the row so far and the value become parts of the row's buffered send, which
  // keeps its frames exactly as Value would. False when the connection is gone.
  bool ValueInPlace(std::string_view text);
  void Null() { row_ += "0;;"; }
  bool EndRow();
  // The end marker, flushing.
  bool End() { return out_.SendResult(kEndMarker, false); }

  // Output-parameter section after its status: one buffered send per header, one per
  // value (Value + EndRow), then End().
  bool OutputHeader(int type_code, std::string_view name);

  // Parameter-description list after its status: the entries and the end marker leave
  // in one flushing send.
  void Description(int type_code, std::string_view name, int direction_code);
  bool EndDescriptions();

 private:
  ReplyWriter& out_;
  std::string row_;
};

class ResultSetReader {
 public:
  // next_frame gives the plain text of the reply's next frame; "" or an exception ends the
  // read (the exception passes through).
  explicit ResultSetReader(MessageReader::FrameSource next_frame);

  // Starts reading with the text of the frame that follows the status.
  void Begin(std::string frame) { reader_.Reset(std::move(frame)); }
  void Clear() { reader_.Clear(); }

  // The next four-token header; false when the reply ended first.
  bool NextHeader(HeaderTokens& header);

  enum class Item { kValue, kEnd, kEndedEarly, kBadLength, kRefused };
  // The next counted value; kEnd at "EOF" where a length was due; kBadLength for a length
  // that is not a decimal number of at most 11 digits (the token is left in value);
  // kRefused for an error reply where a length was due: the server stopped the result
  // part-way (a value beyond its MaxValueBytes) and value holds the error's message.
  Item NextValue(std::string& value);
  // The token after a stream of zero columns or where the end marker is due: kEnd for
  // "EOF", kEndedEarly when none came, kBadLength for any other token (left in value).
  Item NextEnd(std::string& value);

 private:
  MessageReader reader_;
  std::string length_;
};

}  // namespace telvo::protocol
