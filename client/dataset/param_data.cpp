// ParamData streaming and the memory stream.
#include "client/dataset/param_data.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <variant>

namespace telvo::client {
using namespace telvo::protocol;

namespace {

// These numbers are the value-kind bytes of the stream format, so their order must not change.
enum ValueKind : uint8_t { kNull = 0, kText, kInteger, kFloat, kBoolean };

// Appends the lowest `bytes` bytes of v, least significant first: PutU(out, 0x0102, 2) appends
// 0x02 then 0x01.
void PutU(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
void PutText(std::string& out, const std::string& s) {
  PutU(out, s.size(), 4);
  out += s;
}

class Source {
 public:
  explicit Source(TStream& stream) : stream_(stream) {}
  // Returns exactly n bytes or throws. A stream that delivers fewer bytes across all its reads is
  // treated as truncated.
  std::string Bytes(uint64_t n) {
    std::string s;
    // Read in pieces: a corrupt length must fail at the end of the stream, not allocate it.
    while (s.size() < n) {
      char chunk[4096];
      const int want = static_cast<int>(std::min<uint64_t>(sizeof chunk, n - s.size()));
      const int got = stream_.Read(chunk, want);
      if (got <= 0) throw EParamDataError("ParamData stream ends early");
      s.append(chunk, static_cast<std::size_t>(got));
    }
    return s;
  }
  uint64_t U(int bytes) {
    const std::string s = Bytes(static_cast<uint64_t>(bytes));
    uint64_t v = 0;
    // Rebuilds the little-endian value from the highest byte down, the inverse of PutU.
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[static_cast<std::size_t>(i)]);
    return v;
  }
  std::string Text() { return Bytes(U(4)); }

 private:
  TStream& stream_;
};

}  // namespace

void WriteParamData(TStream& stream, const TParams& params) {
  // The whole block is built in memory and handed to the stream in one Write, so a short write
  // shows up as a single count mismatch.
  std::string out(kParamDataMagic, sizeof kParamDataMagic);
  PutU(out, kParamDataVersion, 1);
  PutU(out, static_cast<uint64_t>(params.Count()), 4);
  for (int i = 0; i < params.Count(); ++i) {
    const TParam& p = params.Items(i);
    PutText(out, p.Name());
    // Data and parameter types are stored as one byte each; ReadParamData refuses numbers past
    // ftFmtMemo and ptResult.
    PutU(out, static_cast<uint64_t>(p.DataType()), 1);
    PutU(out, static_cast<uint64_t>(p.ParamType()), 1);
    const TVariant& v = p.Value();
    if (const auto* s = std::get_if<std::string>(&v)) {
      PutU(out, kText, 1);
      PutText(out, *s);
    } else if (const auto* n = std::get_if<int64_t>(&v)) {
      PutU(out, kInteger, 1);
      // A negative integer travels as its two's-complement bits and is restored by the cast back
      // to int64_t.
      PutU(out, static_cast<uint64_t>(*n), 8);
    } else if (const auto* d = std::get_if<double>(&v)) {
      PutU(out, kFloat, 1);
      // bit_cast stores the double's exact bits, so NaN and signed zero round-trip unchanged.
      PutU(out, std::bit_cast<uint64_t>(*d), 8);
    } else if (const auto* b = std::get_if<bool>(&v)) {
      PutU(out, kBoolean, 1);
      PutU(out, *b ? 1 : 0, 1);
    } else {
      // monostate, the only remaining alternative, writes just the kind byte.
      PutU(out, kNull, 1);
    }
  }
  if (stream.Write(out.data(), static_cast<int>(out.size())) != static_cast<int>(out.size())) {
    throw EParamDataError("ParamData stream did not take the whole parameter list");
  }
}

void ReadParamData(TStream& stream, TParams& params) {
  Source in(stream);
  if (in.Bytes(sizeof kParamDataMagic) != std::string(kParamDataMagic, sizeof kParamDataMagic)) {
    throw EParamDataError("Not a ParamData stream");
  }
  const uint64_t version = in.U(1);
  if (version != kParamDataVersion) {
    throw EParamDataError("ParamData stream version " + std::to_string(version) + " is not supported");
  }
  // Reading into a local list and moving it in at the end keeps params untouched when any check or
  // read throws.
  TParams read;
  // The count is not checked against the stream's size; a corrupt count fails at the stream's end
  // through Bytes.
  const uint64_t count = in.U(4);
  for (uint64_t i = 0; i < count; ++i) {
    std::string name = in.Text();
    const uint64_t type = in.U(1);
    const uint64_t direction = in.U(1);
    // Type and direction are range-checked before the casts, so no out-of-range enum value reaches
    // CreateParam.
    if (type > static_cast<uint64_t>(TFieldType::ftFmtMemo) ||
        direction > static_cast<uint64_t>(TParamType::ptResult)) {
      throw EParamDataError("ParamData stream holds an unknown data or parameter type");
    }
    TParam& p = read.CreateParam(static_cast<TFieldType>(type), std::move(name),
                                 static_cast<TParamType>(direction));
    switch (in.U(1)) {
      case kNull: break;
      case kText: p.SetValue(in.Text()); break;
      case kInteger: p.SetValue(static_cast<int64_t>(in.U(8))); break;
      case kFloat: p.SetValue(std::bit_cast<double>(in.U(8))); break;
      // Any nonzero byte reads as true.
      case kBoolean: p.SetValue(in.U(1) != 0); break;
      default: throw EParamDataError("ParamData stream holds an unknown value kind");
    }
  }
  params = std::move(read);
}

int TMemoryStream::Read(void* buffer, int count) {
  // Returns 0 for a non-positive count or a position at or past the end; otherwise copies up to
  // count bytes from pos_.
  if (count <= 0 || pos_ >= bytes_.size()) return 0;
  const std::size_t n = std::min(static_cast<std::size_t>(count), bytes_.size() - pos_);
  std::memcpy(buffer, bytes_.data() + pos_, n);
  pos_ += n;
  return static_cast<int>(n);
}

int TMemoryStream::Write(const void* buffer, int count) {
  if (count <= 0) return 0;
  const std::size_t n = static_cast<std::size_t>(count);
  // Writing after a Seek past the end grows the buffer, and std::string's resize fills the gap
  // with zero bytes.
  if (pos_ + n > bytes_.size()) bytes_.resize(pos_ + n);
  std::memcpy(bytes_.data() + pos_, buffer, n);
  pos_ += n;
  return count;
}

int64_t TMemoryStream::Seek(int64_t offset, int origin) {
  int64_t base = 0;
  // soFromBeginning and any unrecognized origin count from zero. A negative result clamps to 0,
  // while a position past the end is kept and later reads return 0.
  if (origin == soFromCurrent) base = static_cast<int64_t>(pos_);
  else if (origin == soFromEnd) base = static_cast<int64_t>(bytes_.size());
  pos_ = static_cast<std::size_t>(std::max<int64_t>(0, base + offset));
  return static_cast<int64_t>(pos_);
}

void TMemoryStream::SetSize(int64_t size) {
  bytes_.resize(static_cast<std::size_t>(std::max<int64_t>(0, size)));
  // Shrinking below the position moves the position back to the new end.
  pos_ = std::min(pos_, bytes_.size());
}

}  // namespace telvo::client
