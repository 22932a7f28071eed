// Test helpers for reply framing: a sink that keeps what is written, and the reference
// rendering of the framing rule (encode the whole pending text at every send, cut
// 1020-character frames, keep the decoded rest or flush it as one frame).
#pragma once

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "protocol/codec.h"
#include "protocol/reply_writer.h"

namespace telvo::protocol {

class StringSink : public ByteSink {
 public:
  std::size_t Write(const char* data, std::size_t size) override {
    if (!connected) return 0;
    out.append(data, size);
    return size;
  }
  bool Connected() const override { return connected; }
  std::string out;
  bool connected = true;
};

// The routine as described: encode everything pending, cut 1020-character frames, keep
// the decoded rest or flush it as one frame.
inline std::string Reference(const std::vector<std::pair<std::string, bool>>& sends) {
  std::string out, pending;
  for (const auto& [text, more] : sends) {
    pending += text;
    std::string enc = Base64Encode(pending);
    while (enc.size() > 1019) {
      out += "1020" + enc.substr(0, 1020);
      enc.erase(0, 1020);
    }
    if (more || enc.empty()) {
      pending = Base64Decode(enc);
    } else {
      char len[8];
      std::snprintf(len, sizeof len, "%04zu", enc.size());
      out += len + enc;
      pending.clear();
    }
  }
  return out;
}

}  // namespace telvo::protocol
