// Frame cutting of server replies. A send appends to the pending plain text; every 765
// pending bytes make one full frame of 1020 symbols. 764 bytes left at the end encode to
// exactly 1020 characters with the terminator, which the original routine sends as a full
// frame and then has nothing left to flush; 765*k bytes leave the lone terminator, which a
// flush sends as "0001.". Frames are gathered and written to the sink in batches.
#include "protocol/reply_writer.h"

#include "protocol/codec.h"
#include "protocol/wire.h"

namespace telvo::protocol {
namespace {
constexpr std::size_t kBatchBytes = 32 * 1024;
}

ReplyWriter::ReplyWriter(ByteSink& sink, std::function<void()> on_short_write)
    : sink_(sink), on_short_write_(std::move(on_short_write)) {
  pending_.reserve(kReplyFramePlain);
}

void ReplyWriter::Reset() {
  pending_.clear();
  out_.clear();
  held_ = false;
}

bool ReplyWriter::Release() {
  held_ = false;
  FlushOut();
  return sink_.Connected();
}

bool ReplyWriter::EmitFullGroups(std::string_view plain765) {
  out_ += "1020";
  AppendBase64Groups(plain765, out_);
  if (out_.size() < kBatchBytes) return true;
  FlushOut();
  return sink_.Connected();
}

void ReplyWriter::EmitFinal(std::string_view plain) {
  const std::size_t len = EncodedLength(plain.size());
  char digits[4];
  std::size_t v = len;
  for (int i = 3; i >= 0; --i, v /= 10) digits[i] = char('0' + v % 10);
  out_.append(digits, 4);
  AppendBase64Encode(plain, out_);
}

bool ReplyWriter::DiscardHeld() {
  if (!held_ || wrote_while_held_) return false;
  out_.clear();
  pending_.clear();
  return true;
}

void ReplyWriter::FlushOut() {
  if (out_.empty()) return;
  if (held_) wrote_while_held_ = true;
  const std::size_t written = sink_.Write(out_.data(), out_.size());
  if (written < out_.size() && on_short_write_) on_short_write_();
  out_.clear();
}

bool ReplyWriter::SendPart(std::string_view text) {
  if (!sink_.Connected()) return false;
  Append(text);
  return sink_.Connected();
}

void ReplyWriter::Append(std::string_view text) {
  std::string_view rest = text;
  if (!pending_.empty()) {
    const std::size_t take = std::min(kReplyFramePlain - pending_.size(), rest.size());
    pending_.append(rest.substr(0, take));
    rest.remove_prefix(take);
    if (pending_.size() == kReplyFramePlain) {
      EmitFullGroups(pending_);
      pending_.clear();
    }
  }
  if (pending_.empty()) {
    while (rest.size() >= kReplyFramePlain) {
      // Once the peer is gone the rest of a large text is not worth encoding.
      if (!EmitFullGroups(rest.substr(0, kReplyFramePlain))) return;
      rest.remove_prefix(kReplyFramePlain);
    }
    pending_.assign(rest);
  }
}

bool ReplyWriter::SendResult(std::string_view text, bool more) {
  if (!sink_.Connected()) return false;
  Append(text);
  bool nothing_left = false;
  if (pending_.size() == kReplyFramePlain - 1) {
    EmitFinal(pending_);  // exactly 1020 characters, terminator included
    pending_.clear();
    nothing_left = true;
  }
  if (!more) {
    if (!nothing_left) EmitFinal(pending_);
    pending_.clear();
    if (!held_ || out_.size() >= kBatchBytes) FlushOut();
  }
  return sink_.Connected();
}

}  // namespace telvo::protocol
