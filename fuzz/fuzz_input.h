// What the fuzz targets share: cutting one fuzz input into the pieces a target feeds to its
// parser (frames, lines), and the check that fails a run loudly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/errors.h"

namespace telvo::fuzz {

// Runs a parse whose answer to malformed input is a telvo::Exception; anything else (another
// exception, a crash) escapes to libFuzzer as a finding.
template <typename F>
void Parse(F&& parse) {
  try {
    parse();
  } catch (const Exception&) {
  }
}

// Pieces of the input between separator bytes (0x1e, the ASCII record separator); the seed
// corpora use it to put several frames or texts into one input.
inline std::vector<std::string> SplitPieces(std::string_view input, char separator = '\x1e') {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = input.find(separator, start);
    pieces.emplace_back(input.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return pieces;
    start = end + 1;
  }
}

// Frames handed to a reader one at a time; "" once they have run out (a peer that sends
// nothing more).
class FrameQueue {
 public:
  FrameQueue(std::vector<std::string>::const_iterator begin, std::vector<std::string>::const_iterator end)
      : frames_(begin, end) {}
  std::function<std::string()> Source() {
    return [this]() -> std::string {
      if (frames_.empty()) return {};
      std::string next = std::move(frames_.front());
      frames_.pop_front();
      return next;
    };
  }

 private:
  std::deque<std::string> frames_;
};

inline std::string_view AsText(const uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A broken invariant: printed and aborted, so that libFuzzer keeps the input.
#define TELVO_FUZZ_CHECK(cond)                                                   \
  do {                                                                           \
    if (!(cond)) {                                                               \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                              \
    }                                                                            \
  } while (0)

}  // namespace telvo::fuzz
