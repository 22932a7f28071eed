// Encoder and decoder of the text codec. Both work group by group straight into a buffer
// sized in advance; the inverse table maps every non-symbol (the terminator too) to 128.
#include "protocol/codec.h"

#include <array>
#include <cstring>

namespace telvo::protocol {
namespace {

// Every byte first maps to 128, then each of the 64 symbols maps to its index 0..63, so a
// non-symbol decodes with bit 7 set.
constexpr std::array<unsigned char, 256> MakeInverse() {
  std::array<unsigned char, 256> table{};
  for (auto& v : table) v = 128;
  for (std::size_t i = 0; i < kCodecAlphabet.size(); ++i) {
    table[static_cast<unsigned char>(kCodecAlphabet[i])] = static_cast<unsigned char>(i);
  }
  return table;
}

constexpr std::array<unsigned char, 256> kInverse = MakeInverse();
constexpr const char* kSymbols = kCodecAlphabet.data();

// The lead symbol packs the top two bits of b1, b2 and b3 into its bits 5-4, 3-2 and 1-0, and the
// other three symbols carry the low six bits. For example, 0xFF 0x00 0x41 gives the indices 49,
// 63, 0 and 1.
inline void EncodeGroup(const unsigned char* in, char* out) {
  const unsigned b1 = in[0], b2 = in[1], b3 = in[2];
  out[0] = kSymbols[((b1 >> 6) << 4) | ((b2 >> 6) << 2) | (b3 >> 6)];
  out[1] = kSymbols[b1 & 63];
  out[2] = kSymbols[b2 & 63];
  out[3] = kSymbols[b3 & 63];
}

// Encodes the full groups of in[0..n) (n a multiple of 3) into out; returns chars written.
std::size_t EncodeGroups(const unsigned char* in, std::size_t n, char* out) {
  // Each group writes four characters, so n = 6 returns 8.
  char* start = out;
  for (std::size_t i = 0; i < n; i += 3, out += 4) EncodeGroup(in + i, out);
  return static_cast<std::size_t>(out - start);
}

}  // namespace

// Only the first size/3 whole groups are encoded and no terminator is written; for 7 bytes that is
// 2 groups, 8 characters.
void AppendBase64Groups(std::string_view plain, std::string& out) {
  const std::size_t old = out.size();
  out.resize(old + plain.size() / 3 * 4);
  EncodeGroups(reinterpret_cast<const unsigned char*>(plain.data()), plain.size() / 3 * 3,
               out.data() + old);
}

void AppendBase64Encode(std::string_view plain, std::string& out) {
  const std::size_t n = plain.size();
  const std::size_t old = out.size();
  // The string is sized exactly, so every character below, the terminator included, fills a slot
  // already there: n = 4 gives 4 + 3 = 7.
  out.resize(old + EncodedLength(n));
  const auto* in = reinterpret_cast<const unsigned char*>(plain.data());
  char* dst = out.data() + old;
  const std::size_t full = n / 3 * 3;
  dst += EncodeGroups(in, full, dst);
  const std::size_t rem = n - full;
  // A remainder takes one lead plus one symbol per byte (2 or 3 characters), with the lead's
  // unused bit pairs left zero.
  if (rem == 1) {
    const unsigned b1 = in[full];
    *dst++ = kSymbols[(b1 >> 6) << 4];
    *dst++ = kSymbols[b1 & 63];
  } else if (rem == 2) {
    const unsigned b1 = in[full], b2 = in[full + 1];
    *dst++ = kSymbols[((b1 >> 6) << 4) | ((b2 >> 6) << 2)];
    *dst++ = kSymbols[b1 & 63];
    *dst++ = kSymbols[b2 & 63];
  }
  *dst = kCodecTerminator;
}

std::string Base64Encode(std::string_view plain) {
  std::string out;
  AppendBase64Encode(plain, out);
  return out;
}

void AppendBase64Decode(std::string_view text, std::string& out) {
  // Decoding stops at the first terminator; without one, the whole text is read.
  const void* dot = std::memchr(text.data(), kCodecTerminator, text.size());
  const std::size_t len =
      dot ? static_cast<std::size_t>(static_cast<const char*>(dot) - text.data()) : text.size();
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t groups = len / 4;
  const std::size_t tail = len % 4;  // 1: a lone lead (no bytes), 2 or 3: one or two bytes
  const std::size_t old = out.size();
  // The tail length minus one gives the bytes, so a tail of 1 adds none. For example, len 7 is 1
  // group with a tail of 3, giving 3 + 2 = 5 bytes.
  out.resize(old + groups * 3 + (tail > 0 ? tail - 1 : 0));
  auto* dst = reinterpret_cast<unsigned char*>(out.data() + old);
  for (std::size_t g = 0; g < groups; ++g, in += 4, dst += 3) {
    // (v << 2) & 0xC0 moves lead bits 5-4 into byte bits 7-6. A lead of 128 (a non-symbol)
    // contributes no bits, while a non-symbol in the other positions sets bit 7 of its byte.
    const unsigned v = kInverse[in[0]];
    dst[0] = static_cast<unsigned char>(((v << 2) & 0xC0) | kInverse[in[1]]);
    dst[1] = static_cast<unsigned char>(((v << 4) & 0xC0) | kInverse[in[2]]);
    dst[2] = static_cast<unsigned char>(((v << 6) & 0xC0) | kInverse[in[3]]);
  }
  if (tail >= 2) {
    const unsigned v = kInverse[in[0]];
    dst[0] = static_cast<unsigned char>(((v << 2) & 0xC0) | kInverse[in[1]]);
    if (tail == 3) dst[1] = static_cast<unsigned char>(((v << 4) & 0xC0) | kInverse[in[2]]);
  }
}

std::string Base64Decode(std::string_view text) {
  std::string out;
  AppendBase64Decode(text, out);
  return out;
}

}  // namespace telvo::protocol
