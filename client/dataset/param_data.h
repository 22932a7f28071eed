// The "ParamData" property stream: a dataset's parameter list saved to a stream and loaded
// back, in a small versioned binary form (below), and the memory stream it is usually
// written to. Not thread-safe: one stream and one list per thread.
#pragma once

#include <cstdint>
#include <string>

#include "client/dataset/dataset.h"
#include "client/dataset/params.h"

namespace telvo::client {

// A stream that is not a ParamData stream, is of a later version, or ends early.
class EParamDataError : public Exception {
  using Exception::Exception;
};

// Format, all integers little-endian:
//   "TPRM"  magic (4 bytes)
//   u8      version, 1
//   u32     parameter count
//   per parameter, in list order:
//     u32 name length, name bytes
//     u8  data type (TFieldType number)
//     u8  parameter type (TParamType number)
//     u8  value kind: 0 null, 1 text, 2 integer, 3 float, 4 boolean
//     value: text: u32 length + bytes; integer: i64; float: the IEEE-754 double's 8 bytes;
//            boolean: u8 0 or 1; null: nothing
inline constexpr char kParamDataMagic[4] = {'T', 'P', 'R', 'M'};
inline constexpr uint8_t kParamDataVersion = 1;

// Writes params at the stream's position. Throws EParamDataError when the stream takes
// fewer bytes than written.
void WriteParamData(TStream& stream, const TParams& params);
// Replaces the contents of params with the list read from the stream's position (params is
// left unchanged when the stream is refused). Throws EParamDataError.
void ReadParamData(TStream& stream, TParams& params);

// A stream over bytes held in memory. Owns its bytes.
class TMemoryStream : public TStream {
 public:
  TMemoryStream() = default;
  explicit TMemoryStream(std::string bytes) : bytes_(std::move(bytes)) {}
  int Read(void* buffer, int count) override;
  int Write(const void* buffer, int count) override;
  int64_t Seek(int64_t offset, int origin) override;
  void SetSize(int64_t size) override;
  const std::string& Bytes() const { return bytes_; }

 private:
  std::string bytes_;
  std::size_t pos_ = 0;
};

}  // namespace telvo::client
