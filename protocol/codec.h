// The wire's 64-symbol text codec: every frame payload passes through it. Not RFC 4648
// base64: own alphabet, a lead symbol per group carrying the top bits, "." terminator.
// Plain functions without state; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace telvo::protocol {

inline constexpr std::string_view kCodecAlphabet =
    "23456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz~#%&*+-";
inline constexpr char kCodecTerminator = '.';

// Encoded length of n plain bytes, terminator included.
constexpr std::size_t EncodedLength(std::size_t n) {
  return 4 * (n / 3) + (n % 3 == 0 ? 1 : n % 3 + 2);
}

// Encodes bytes; never fails.
std::string Base64Encode(std::string_view plain);
// Appends the encoding of plain to out (no reallocation per group).
void AppendBase64Encode(std::string_view plain, std::string& out);
// Appends the encoding of plain without the terminator; plain.size() must be a multiple of 3.
// Used for the full groups of a frame that a message continues after.
void AppendBase64Groups(std::string_view plain, std::string& out);

// Decodes up to the first "." or the end; characters outside the alphabet decode with their
// top bit set, so decoding never fails.
std::string Base64Decode(std::string_view text);
void AppendBase64Decode(std::string_view text, std::string& out);

}  // namespace telvo::protocol
