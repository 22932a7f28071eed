// The server's reply writer: buffered and flushing sends cut into 1020-character frames.
// The frames are byte-identical to encoding the whole pending text at every send, but the
// writer only ever encodes each plain byte once, so its cost per byte is constant.
// Not thread-safe: one writer per connection, used by the thread that serves it.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace telvo::protocol {

// Where encoded frames go (a socket, a test buffer).
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Writes all of data or as much as the peer takes; returns the bytes written (fewer on a
  // closed connection). Must not throw.
  virtual std::size_t Write(const char* data, std::size_t size) = 0;
  virtual bool Connected() const = 0;
};

class ReplyWriter {
 public:
  // The sink is not owned and must outlive the writer. on_short_write runs once per frame
  // batch that the sink did not take whole (the server logs "nwrite error").
  explicit ReplyWriter(ByteSink& sink, std::function<void()> on_short_write = {});

  // Appends text to the reply. more == true: a buffered send, complete frames go out and
  // the rest (under 765 plain bytes) stays pending. more == false: a flushing send that
  // also sends the rest as one final frame. Returns false, sending nothing, when the sink
  // is not connected; afterwards, whether it still is.
  bool SendResult(std::string_view text, bool more);
  // The first part of a buffered send whose text comes in pieces (a large value is passed
  // on from where the database keeps it instead of being copied into one text first):
  // SendPart(a) then SendResult(b, true) cut exactly the frames SendResult(a + b, true)
  // would. Returns false, sending nothing, when the sink is not connected.
  bool SendPart(std::string_view text);

  // Forgets pending text (start of a new connection).
  void Reset();
  // While held, flushing sends frame their text as usual but leave the frames in the
  // batch (written once it is full): a request's status, rows and end marker, or an error
  // and the close reply, then leave in one write when Release() ends the hold.
  void Hold() {
    held_ = true;
    wrote_while_held_ = false;
  }
  // Ends the hold and writes what the batch holds. Returns whether the sink is connected.
  bool Release();
  // Drops what the current hold has framed and buffered, when none of it has reached the
  // sink yet, so that an error reply can take the place of a reply begun; false (nothing
  // dropped) when part of it went out already or no hold is on.
  bool DiscardHeld();
  std::size_t PendingPlain() const { return pending_.size(); }

 private:
  // False when a batch went to the sink and the sink is no longer connected.
  bool EmitFullGroups(std::string_view plain765);
  void EmitFinal(std::string_view plain);  // one frame "%0.4d" + encoding with terminator
  void FlushOut();
  void Append(std::string_view text);  // frames what fills groups of 765, keeps the rest

  ByteSink& sink_;
  std::function<void()> on_short_write_;
  std::string pending_;  // plain bytes not yet framed, always < 765 between sends
  std::string out_;      // encoded frames waiting for one write to the sink
  bool held_ = false;
  bool wrote_while_held_ = false;  // the sink took frames since Hold()
};

}  // namespace telvo::protocol
