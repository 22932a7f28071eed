// The protocol's vocabulary: frame limits, command words, reply forms, wire type codes
// (TSybaseDBType), the field types both sides speak of, and the tables between them.
// Pure data and pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "telvo/telvo_export.h"

namespace telvo::protocol {

inline constexpr std::size_t kFrameLengthDigits = 4;
inline constexpr std::size_t kMaxFramePayload = 9999;   // four decimal digits
inline constexpr std::size_t kMaxRequestPlain = 7498;   // plain bytes that fit one frame
inline constexpr std::size_t kReplyFrameChars = 1020;   // 255 codec groups
inline constexpr std::size_t kReplyFramePlain = 765;    // plain bytes of a full reply frame

inline constexpr std::string_view kEndMarker = "EOF;";
inline constexpr std::string_view kCloseReply = "0000000;";
inline constexpr std::string_view kErrorPrefix = "-1;";
inline constexpr std::string_view kCheckServerType = "-1;Check your Server Type!!";
inline constexpr std::string_view kDatabaseNotValid = "-1;Database is not valid";
inline constexpr std::string_view kServerNotSet = "-1;Server is not set correctly";
inline constexpr std::size_t kFileInfoLength = 30;

// Command words in the dispatcher's order; kUnknown for any other word.
enum class TCommand : int {
  cmDatabase = 0,
  cmConnect,
  cmDisconnect,
  cmClose,
  cmStop,
  cmOpenPart,
  cmOpen,
  cmExec,
  cmProcOpen,
  cmProcExec,
  cmParam,
  cmTran,
  cmCommit,
  cmRollback,
  cmFileInfo,
  cmUnknown
};

// Exact, case-sensitive lookup in table order.
TCommand LookupCommand(std::string_view word);
std::string_view CommandWord(TCommand command);

// Wire type codes.
enum TSybaseDBType : int {
  stChar = 0, stBinary, stLongChar, stLongBinary, stText, stImage, stTinyInt, stSmallInt,
  stInt, stReal, stFloat, stBit, stDateTime, stDateTime4, stMoney, stMoney4, stNumeric,
  stDecimal, stVarchar, stVarBinary, stLong, stSensitivity, stBoundary, stvoid, stUshort,
  stUnknown
};

// The field types of the database layer, shared by server and client.
enum class TFieldType : int {
  ftUnknown = 0, ftString, ftSmallint, ftInteger, ftWord, ftBoolean, ftFloat, ftCurrency,
  ftBCD, ftDate, ftTime, ftDateTime, ftBytes, ftVarBytes, ftAutoInc, ftBlob, ftMemo,
  ftGraphic, ftFmtMemo
};
TELVO_EXPORT std::string_view FieldTypeName(TFieldType type);

// Server: field type -> code written in headers and parameter descriptions.
int FieldTypeToWire(TFieldType type);
// Both sides: code read back into a field type (low seven bits of the code).
TFieldType WireToFieldType(int code);

// Parameter directions; numbered as the database layer numbers them.
enum class TParamType : int { ptUnknown = 0, ptInput, ptOutput, ptInputOutput, ptResult };
// Parameter-block direction letter ("I", "O", "U", "R"); only the first character counts.
TParamType ParamTypeFromLetter(std::string_view token);
char ParamTypeLetter(TParamType type);
// PARAM reply's direction code ("0" input, "1" output, "2" in/out, "3" result, "9" unknown).
int ParamTypeCode(TParamType type);
inline bool IsOutputParam(TParamType t) {
  return t == TParamType::ptOutput || t == TParamType::ptInputOutput ||
         t == TParamType::ptResult;
}

// "%0.4d" length field followed by the encoded payload. Throws EProtocolError when the
// encoding would not fit four digits.
std::string MakeFrame(std::string_view plain);
// The four-character length field as a number; EProtocolError unless four decimal digits.
int ParseLengthField(std::string_view field);

// Status reply text for a count ("3;").
std::string StatusText(long long value);
// "-1;" + message.
std::string ErrorText(std::string_view message);

}  // namespace telvo::protocol
