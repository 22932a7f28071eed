// Tables and small helpers of the wire vocabulary.
#include "protocol/wire.h"

#include <array>
#include <charconv>

#include "protocol/codec.h"
#include "protocol/errors.h"

namespace telvo::protocol {
namespace {

// The position of each word is its TCommand value (DATABASE is 0, FILEINFO is 14), so
// LookupCommand and CommandWord both depend on this order matching the enum.
constexpr std::array<std::string_view, 15> kCommandWords = {
    "DATABASE", "CONNECT", "DISCONNECT", "CLOSE", "STOP", "OPENPART", "OPEN", "EXEC",
    "PROCOPEN", "PROCEXEC", "PARAM", "TRAN", "COMMIT", "ROLLBACK", "FILEINFO"};

}  // namespace

// A linear scan with exact comparison: "OPEN" finds cmOpen even though "OPENPART" comes first, and
// "open" in lower case gives cmUnknown.
TCommand LookupCommand(std::string_view word) {
  for (std::size_t i = 0; i < kCommandWords.size(); ++i) {
    if (kCommandWords[i] == word) return static_cast<TCommand>(i);
  }
  return TCommand::cmUnknown;
}

std::string_view CommandWord(TCommand command) {
  const auto i = static_cast<std::size_t>(command);
  // cmUnknown is 15, one past the table, so it yields an empty word instead of indexing out of
  // range.
  return i < kCommandWords.size() ? kCommandWords[i] : std::string_view{};
}

std::string_view FieldTypeName(TFieldType type) {
  static constexpr std::array<std::string_view, 19> kNames = {
      "Unknown", "String", "Smallint", "Integer", "Word",     "Boolean", "Float",
      "Currency", "BCD",   "Date",     "Time",    "DateTime", "Bytes",   "VarBytes",
      "AutoInc", "Blob",   "Memo",     "Graphic", "FmtMemo"};
  const auto i = static_cast<std::size_t>(type);
  // The names follow TFieldType's order; any value outside the 19 entries reads as "Unknown".
  return i < kNames.size() ? kNames[i] : "Unknown";
}

int FieldTypeToWire(TFieldType type) {
  switch (type) {
    case TFieldType::ftSmallint: return stSmallInt;
    case TFieldType::ftInteger:
    case TFieldType::ftWord: return stInt;
    case TFieldType::ftBoolean: return stBit;
    case TFieldType::ftFloat: return stFloat;
    case TFieldType::ftCurrency: return stMoney;
    case TFieldType::ftDate:
    case TFieldType::ftTime:
    case TFieldType::ftDateTime: return stDateTime;
    case TFieldType::ftBytes: return stBinary;
    case TFieldType::ftVarBytes: return stLongBinary;
    case TFieldType::ftBlob:
    case TFieldType::ftGraphic: return stImage;
    case TFieldType::ftMemo:
    case TFieldType::ftFmtMemo: return stText;
    // Types without a case here, such as ftString, ftBCD, ftAutoInc and ftUnknown, are written as
    // stChar.
    default: return stChar;
  }
}

TFieldType WireToFieldType(int code) {
  // Only the low seven bits count, so 136 (0x88) reads as 8, ftInteger. The mapping does not
  // return every written type: ftWord goes out as stInt and comes back as ftInteger, and ftDate
  // comes back as ftDateTime.
  switch (code & 0x7F) {
    case 0: case 2: case 18: case 19: return TFieldType::ftString;
    case 1: case 3: return TFieldType::ftBytes;
    case 4: return TFieldType::ftMemo;
    case 5: return TFieldType::ftBlob;
    case 6: case 7: return TFieldType::ftSmallint;
    case 8: return TFieldType::ftInteger;
    case 11: return TFieldType::ftBoolean;
    case 12: case 13: return TFieldType::ftDateTime;
    case 14: case 15: return TFieldType::ftCurrency;
    case 9: case 10: case 16: case 17: case 20: return TFieldType::ftFloat;
    default: return TFieldType::ftUnknown;
  }
}

TParamType ParamTypeFromLetter(std::string_view token) {
  if (token.empty()) return TParamType::ptUnknown;
  // Only the first character is checked, and case matters, so "Input" is ptInput and "i" is
  // ptUnknown.
  switch (token[0]) {
    case 'I': return TParamType::ptInput;
    case 'O': return TParamType::ptOutput;
    case 'U': return TParamType::ptInputOutput;
    case 'R': return TParamType::ptResult;
    default: return TParamType::ptUnknown;
  }
}

char ParamTypeLetter(TParamType type) {
  switch (type) {
    case TParamType::ptInput: return 'I';
    case TParamType::ptOutput: return 'O';
    case TParamType::ptInputOutput: return 'U';
    case TParamType::ptResult: return 'R';
    // An unknown direction is written as input.
    default: return 'I';
  }
}

int ParamTypeCode(TParamType type) {
  switch (type) {
    case TParamType::ptInput: return 0;
    case TParamType::ptOutput: return 1;
    case TParamType::ptInputOutput: return 2;
    case TParamType::ptResult: return 3;
    default: return 9;
  }
}

std::string MakeFrame(std::string_view plain) {
  // The length field counts encoded characters, not plain bytes, which is why the limit is checked
  // after encoding.
  const std::size_t len = EncodedLength(plain.size());
  if (len > kMaxFramePayload) {
    throw EProtocolError("Request too long: " + std::to_string(plain.size()) +
                         " bytes encode to " + std::to_string(len) +
                         " characters, more than one frame of " +
                         std::to_string(kMaxFramePayload) + " can carry");
  }
  std::string frame(4, '0');
  std::size_t v = len;
  // Writes the length right to left with zero padding, so a length of 7 becomes "0007". The
  // earlier check keeps it within four digits.
  for (int i = 3; i >= 0; --i, v /= 10) frame[static_cast<std::size_t>(i)] = char('0' + v % 10);
  frame.reserve(4 + len);
  AppendBase64Encode(plain, frame);
  return frame;
}

int ParseLengthField(std::string_view field) {
  // A field of the wrong size is rejected even if every character is a digit. The loop stops at
  // the first non-digit.
  bool ok = field.size() == kFrameLengthDigits;
  int value = 0;
  for (char c : field) {
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    value = value * 10 + (c - '0');
  }
  if (!ok) {
    std::string shown;
    for (char c : field) {
      // Printable ASCII is shown as it is; any other byte appears as "\x" plus its decimal value,
      // so a tab shows as "\x9".
      if (c >= 32 && c < 127) shown += c;
      else shown += "\\x" + std::to_string(static_cast<unsigned char>(c));
    }
    throw EProtocolError("'" + shown + "' is not a valid frame length");
  }
  return value;
}

// For example, 3 gives "3;".
std::string StatusText(long long value) { return std::to_string(value) + ";"; }

std::string ErrorText(std::string_view message) {
  std::string s(kErrorPrefix);
  s.append(message);
  return s;
}

}  // namespace telvo::protocol
