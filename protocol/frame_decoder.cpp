// Frame decoding over one growable buffer. Consumed bytes are dropped lazily, when room is
// asked for, so a stream of small frames costs no copying and a large frame arrives whole.
#include "protocol/frame_decoder.h"

#include <algorithm>
#include <cstring>

#include "protocol/codec.h"
#include "protocol/errors.h"
#include "protocol/wire.h"

namespace telvo::protocol {

// Only the characters present are checked, so a non-digit is reported before the field is whole.
// The error text comes from padding the field with '0' and letting ParseLengthField throw; if it
// does not throw, error stays empty.
FrameExtent FrameDecoder::Measure(std::string_view bytes) {
  FrameExtent extent;
  const std::string_view field = bytes.substr(0, kFrameLengthDigits);
  for (char c : field) {
    if (c < '0' || c > '9') {
      extent.state = FrameExtent::State::kBadLength;
      try {
        ParseLengthField(std::string(field) + std::string(kFrameLengthDigits - field.size(), '0'));
      } catch (const EProtocolError& e) {
        extent.error = e.what();
      }
      return extent;
    }
  }
  // All characters are digits but the field is short, so the state stays kIncomplete with size 0.
  if (field.size() < kFrameLengthDigits) return extent;
  // "0007" gives 4 + 7 = 11 bytes, and the frame is complete once 11 bytes are present.
  extent.size = kFrameLengthDigits + static_cast<std::size_t>(ParseLengthField(field));
  if (bytes.size() >= extent.size) extent.state = FrameExtent::State::kComplete;
  return extent;
}

char* FrameDecoder::Room(std::size_t n) {
  // An emptied buffer rewinds to offset 0, so its whole capacity is free without moving anything.
  if (begin_ == end_) begin_ = end_ = 0;
  if (cap_ - end_ < n) {
    const std::size_t held = end_ - begin_;
    // Moving the held bytes to the front suffices when that frees n (memmove, since the ranges may
    // overlap); otherwise capacity grows to max(2·cap, held + n). For example, with cap 8, begin
    // 5, end 8: n 4 moves, n 6 grows to 16.
    if (cap_ - held >= n && begin_ > 0) {
      std::memmove(buf_.get(), buf_.get() + begin_, held);
    } else {
      const std::size_t cap = std::max(cap_ * 2, held + n);
      auto grown = std::make_unique_for_overwrite<char[]>(cap);
      if (held > 0) std::memcpy(grown.get(), buf_.get() + begin_, held);
      buf_ = std::move(grown);
      cap_ = cap;
    }
    begin_ = 0;
    end_ = held;
  }
  return buf_.get() + end_;
}

// Zero or negative k, such as a failed receive's result, keeps nothing.
void FrameDecoder::Commit(long k) {
  if (k > 0) end_ += static_cast<std::size_t>(k);
}

void FrameDecoder::Feed(std::string_view bytes) {
  if (bytes.empty()) return;  // a fresh decoder has no buffer to copy nothing into
  std::memcpy(Room(bytes.size()), bytes.data(), bytes.size());
  end_ += bytes.size();
}

// While the field is short, this returns the field bytes still lacking; after that, it returns the
// payload bytes lacking. For example, "0010" with 6 bytes held gives 14 − 6 = 8.
std::size_t FrameDecoder::Missing() const {
  const std::size_t held = Buffered();
  if (held < kFrameLengthDigits) return kFrameLengthDigits - held;
  std::size_t n = 0;
  for (std::size_t i = 0; i < kFrameLengthDigits; ++i) {
    const char c = buf_[begin_ + i];
    if (c < '0' || c > '9') return 0;  // Next reports the bad field
    n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  const std::size_t size = kFrameLengthDigits + n;
  return held >= size ? 0 : size - held;
}

bool FrameDecoder::Next(std::string& plain) {
  if (Buffered() < kFrameLengthDigits) return false;
  const char* at = buf_.get() + begin_;
  int n = 0;
  try {
    n = ParseLengthField(std::string_view(at, kFrameLengthDigits));
  } catch (const EProtocolError&) {
    begin_ += kFrameLengthDigits;
    throw;
  }
  const std::size_t size = kFrameLengthDigits + static_cast<std::size_t>(n);
  if (Buffered() < size) return false;
  plain.clear();
  // The payload is decoded straight from the buffer before begin_ moves past the frame.
  AppendBase64Decode(std::string_view(at + kFrameLengthDigits, static_cast<std::size_t>(n)), plain);
  begin_ += size;
  return true;
}

bool FrameDecoder::SkipIf(std::string_view frame) {
  // substr clips to what is buffered, so the size check rejects a buffer that holds only a prefix
  // of frame.
  if (View().substr(0, frame.size()) != frame || Buffered() < frame.size()) return false;
  begin_ += frame.size();
  return true;
}

void FrameDecoder::Release() {
  // The next Room call allocates a new buffer.
  buf_.reset();
  cap_ = begin_ = end_ = 0;
}

}  // namespace telvo::protocol
