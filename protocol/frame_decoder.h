// The one reader of frame length fields: an incremental decoder that takes received bytes
// and yields the plain text of each complete frame, and the look at a stream's first frame
// that the router makes before any byte is consumed. No I/O: callers receive into Room().
// Not thread-safe: one decoder per connection.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace telvo::protocol {

// What the first bytes of a stream say about the frame they begin.
struct FrameExtent {
  enum class State { kIncomplete, kComplete, kBadLength };
  State state = State::kIncomplete;
  std::size_t size = 0;  // length field plus payload; 0 until the length field is complete
  std::string error;     // kBadLength: why (the EProtocolError text)
};

class FrameDecoder {
 public:
  FrameDecoder() = default;
  FrameDecoder(FrameDecoder&&) noexcept = default;
  FrameDecoder& operator=(FrameDecoder&&) noexcept = default;

  // Looks at bytes without consuming anything. A length field fails as soon as one of its
  // characters is not a digit, before all four have arrived.
  static FrameExtent Measure(std::string_view bytes);

  // Writable room for at least n bytes after the buffered ones; Commit(k) keeps the first k
  // written there (k <= n; k <= 0 keeps none). Room may move what is buffered.
  char* Room(std::size_t n);
  void Commit(long k);
  // Copies bytes in (tests, peers that read elsewhere).
  void Feed(std::string_view bytes);

  // Takes the next complete frame and puts its decoded text into plain (a zero length gives
  // an empty text). False, taking nothing, while the frame is incomplete. A length field
  // that is not four decimal digits throws EProtocolError after its four bytes are dropped,
  // so a caller that carries on reads what follows as the next frame.
  bool Next(std::string& plain);
  // Drops the next frame when it is exactly these encoded bytes (a close reply after an
  // error); false, dropping nothing, otherwise or while fewer bytes are buffered.
  bool SkipIf(std::string_view frame);

  // Bytes the next frame still lacks: 0 when it is complete, at least 1 otherwise.
  std::size_t Missing() const;
  std::size_t Buffered() const { return end_ - begin_; }
  // Drops the first n buffered bytes (all of them when fewer are held): for a caller that
  // has taken bytes out of View() as raw data rather than as a frame.
  void Drop(std::size_t n) { begin_ += n < Buffered() ? n : Buffered(); }
  std::string_view View() const { return {buf_.get() + begin_, end_ - begin_}; }
  std::size_t Capacity() const { return cap_; }
  void Clear() { begin_ = end_ = 0; }
  // Clear, and give the buffer's memory back.
  void Release();

 private:
  std::unique_ptr<char[]> buf_;
  std::size_t cap_ = 0, begin_ = 0, end_ = 0;
};

}  // namespace telvo::protocol
