// Reply elements. The send pattern (which element is buffered, which flushes) decides where
// frames are cut, so every element is sent here and nowhere else.
#include "protocol/result_set.h"

#include "protocol/value_text.h"
#include "protocol/wire.h"

namespace telvo::protocol {
StatusReply SplitStatus(std::string_view reply) {
  StatusReply status;
  // Blanks here mean any byte up to ' '. For example, "  3;" gives number "3" and message "",
  // while "-1;bad;x" gives "-1" and "bad;x". The views point into reply.
  reply = TrimBlanks(reply);
  const auto semi = reply.find(';');
  if (semi == std::string_view::npos) return status;
  status.has_separator = true;
  status.number = TrimBlanks(reply.substr(0, semi));
  status.message = reply.substr(semi + 1);
  return status;
}

bool ResultSetWriter::Status(long long value) {
  std::string text;
  AppendIntegerText(value, text);
  text += ';';
  // The value 3 goes out as "3;" in a flushing send (false).
  return out_.SendResult(text, false);
}

bool ResultSetWriter::Error(std::string_view message) {
  std::string text(kErrorPrefix);
  text += message;
  return out_.SendResult(text, false);
}

bool ResultSetWriter::Column(int type_code, std::string_view name, int64_t size) {
  // A column header reads type;name;size;0;. For example, (1, "ID", 11) gives "1;ID;11;0;". row_
  // is cleared before and after, so no row text mixes into a header.
  row_.clear();
  AppendIntegerText(type_code, row_);
  row_ += ';';
  row_ += name;
  row_ += ';';
  AppendIntegerText(size, row_);
  row_ += ";0;";
  const bool sent = out_.SendResult(row_, true);
  row_.clear();
  return sent;
}

void ResultSetWriter::Value(std::string_view text) {
  // A counted value: "abc" becomes "3;abc;" and the empty text becomes "0;;", the same as Null().
  AppendIntegerText(static_cast<int64_t>(text.size()), row_);
  row_ += ';';
  row_ += text;
  row_ += ';';
}

bool ResultSetWriter::ValueInPlace(std::string_view text) {
  AppendIntegerText(static_cast<int64_t>(text.size()), row_);
  row_ += ';';
  const bool sent = out_.SendPart(row_) && out_.SendPart(text);
  // The row so far, ending in the length, and the value are sent as parts. row_ is then reset to
  // the ';' that closes the value, so the next Value or EndRow carries on the same row.
  row_.assign(1, ';');
  return sent;
}

bool ResultSetWriter::EndRow() {
  const bool sent = out_.SendResult(row_, true);
  row_.clear();
  return sent;
}

bool ResultSetWriter::OutputHeader(int type_code, std::string_view name) {
  row_.clear();
  AppendIntegerText(type_code, row_);
  row_ += ';';
  row_ += name;
  // The third and fourth tokens of an output header are always "0"; EndRow sends it and clears
  // row_.
  row_ += ";0;0;";
  return EndRow();
}

void ResultSetWriter::Description(int type_code, std::string_view name, int direction_code) {
  AppendIntegerText(type_code, row_);
  row_ += ';';
  row_ += name;
  row_ += ';';
  AppendIntegerText(direction_code, row_);
  // Descriptions collect in row_ and are not sent until EndDescriptions.
  row_ += ";0;";
}

bool ResultSetWriter::EndDescriptions() {
  // The marker joins the same text so that the entries and the marker leave in one flushing send.
  row_ += kEndMarker;
  const bool sent = out_.SendResult(row_, false);
  row_.clear();
  return sent;
}

ResultSetReader::ResultSetReader(MessageReader::FrameSource next_frame)
    : reader_(std::move(next_frame), false) {}

bool ResultSetReader::NextHeader(HeaderTokens& h) {
  return reader_.NextToken(h.type) && reader_.NextToken(h.name) && reader_.NextToken(h.third) &&
         reader_.NextToken(length_);
}

ResultSetReader::Item ResultSetReader::NextValue(std::string& value) {
  // The token where a length is due may instead be the end marker or an error reply's "-1".
  if (!reader_.NextToken(length_)) return Item::kEndedEarly;
  if (length_ == "EOF") return Item::kEnd;
  if (length_ == "-1") {
    // The error reply is a message of its own: its text is what is at hand.
    value.assign(reader_.Rest());
    reader_.Clear();
    return Item::kRefused;
  }
  std::size_t n = 0;
  if (!ParseValueLength(length_, n)) {
    value = length_;
    return Item::kBadLength;
  }
  // Reads exactly n bytes, across frames when needed.
  return reader_.NextValue(n, value) ? Item::kValue : Item::kEndedEarly;
}

ResultSetReader::Item ResultSetReader::NextEnd(std::string& value) {
  if (!reader_.NextToken(value)) return Item::kEndedEarly;
  // Any token other than "EOF" is reported as kBadLength and left in value.
  return value == "EOF" ? Item::kEnd : Item::kBadLength;
}

}  // namespace telvo::protocol
