// PostgreSQL type mapping and value text conversion.
#include "server/engine/db/pg_types.h"

#include <algorithm>

#include "protocol/errors.h"
#include "server/engine/db/text_values.h"

namespace telvo::server::db {
using namespace telvo::protocol;
namespace {

PgColumnType Column(TFieldType type, PgValueKind kind, int declared = 0) {
  return PgColumnType{type, DeclaredSize(type, declared), kind};
}

// The message quotes the text, the kind and the column, for example "'abc' is not a valid float
// value in column price".
[[noreturn]] void Unreadable(std::string_view text, std::string_view what, std::string_view column) {
  throw EConvertError("'" + std::string(text) + "' is not a valid " + std::string(what) + " value in column " +
                      std::string(column));
}

bool AllDigits(std::string_view t, std::size_t pos, std::size_t n) {
  // Callers check the text's length first; pos + n must not pass its end.
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (t[i] < '0' || t[i] > '9') return false;
  }
  return true;
}

// A fraction or zone may follow the seconds; both are dropped.
bool EndsAfterSeconds(std::string_view t, std::size_t pos) {
  // Anything else after the seconds, such as a letter, rejects the fast path.
  return t.size() == pos || t[pos] == '.' || t[pos] == '+' || t[pos] == '-';
}

// PostgreSQL's ISO output ("YYYY-MM-DD", "HH:MM:SS...", "YYYY-MM-DD HH:MM:SS...") has its
// digits at fixed places: they are copied into the 17-digit form without converting them.
// Anything else (24:00:00, five-digit years, BC, infinity) takes the parsing path.
bool AppendCanonicalDateTime(PgValueKind kind, std::string_view t, std::string& out) {
  // The 17 characters are the date digits (0-7), hours, minutes and seconds (8-13) and three zeros
  // (14-16): "YYYY-MM-DD HH:MM:SS.ff+zz" becomes "YYYYMMDDHHMMSS000".
  char buf[17];
  auto copy = [&](std::size_t from, std::size_t n, std::size_t to) { t.copy(buf + to, n, from); };
  std::size_t time_at = 0;
  if (kind != PgValueKind::kTime) {
    if (t.size() < 10 || t[4] != '-' || t[7] != '-' || !AllDigits(t, 0, 4) || !AllDigits(t, 5, 2) ||
        !AllDigits(t, 8, 2)) {
      return false;
    }
    copy(0, 4, 0);
    copy(5, 2, 4);
    copy(8, 2, 6);
    // A date must be exactly 10 characters; its whole time part is written as zeros.
    if (kind == PgValueKind::kDate) {
      if (t.size() != 10) return false;
      std::fill(buf + 8, buf + 17, '0');
      out.append(buf, sizeof buf);
      return true;
    }
    // A timestamp needs at least the 19 characters of date, space and time; its time starts at
    // position 11.
    if (t.size() < 19 || t[10] != ' ') return false;
    time_at = 11;
  } else {
    // A time alone gets this fixed date prefix, and its time is read from position 0.
    std::copy_n("18991230", 8, buf);
  }
  if (t.size() < time_at + 8 || t[time_at + 2] != ':' || t[time_at + 5] != ':' || !AllDigits(t, time_at, 2) ||
      !AllDigits(t, time_at + 3, 2) || !AllDigits(t, time_at + 6, 2) || !EndsAfterSeconds(t, time_at + 8) ||
      t[time_at] > '2' || (t[time_at] == '2' && t[time_at + 1] > '3')) {
    return false;
  }
  copy(time_at, 2, 8);
  copy(time_at + 3, 2, 10);
  copy(time_at + 6, 2, 12);
  buf[14] = buf[15] = buf[16] = '0';
  out.append(buf, sizeof buf);
  return true;
}

}  // namespace

PgColumnType MapPgColumnType(PgOid oid, int typmod) {
  // Integers of every width become ftInteger, and types not listed here (text, json, interval and
  // others) become memos carrying their raw text.
  switch (oid) {
    case kPgBool: return Column(TFieldType::ftBoolean, PgValueKind::kBoolean);
    case kPgBytea: return Column(TFieldType::ftBlob, PgValueKind::kBytea);
    case kPgChar: return Column(TFieldType::ftString, PgValueKind::kRaw, 1);
    case kPgName: return Column(TFieldType::ftString, PgValueKind::kRaw, 64);
    case kPgInt2: return Column(TFieldType::ftSmallint, PgValueKind::kRaw);
    case kPgInt4:
    case kPgInt8:
    case kPgOidType: return Column(TFieldType::ftInteger, PgValueKind::kRaw);
    case kPgFloat4:
    case kPgFloat8: return Column(TFieldType::ftFloat, PgValueKind::kFloat);
    case kPgMoney: return Column(TFieldType::ftCurrency, PgValueKind::kMoney);
    case kPgNumeric: return Column(TFieldType::ftBCD, PgValueKind::kRaw);
    case kPgBpchar:
    case kPgVarchar:
      // The modifier of character types is the length plus a 4-byte header.
      if (typmod > 4) return Column(TFieldType::ftString, PgValueKind::kRaw, typmod - 4);
      return Column(TFieldType::ftMemo, PgValueKind::kRaw);
    case kPgDate: return Column(TFieldType::ftDate, PgValueKind::kDate);
    case kPgTime:
    case kPgTimeTz: return Column(TFieldType::ftTime, PgValueKind::kTime);
    case kPgTimestamp:
    case kPgTimestampTz: return Column(TFieldType::ftDateTime, PgValueKind::kTimestamp);
    case kPgUuid: return Column(TFieldType::ftString, PgValueKind::kRaw, 36);
    default: return Column(TFieldType::ftMemo, PgValueKind::kRaw);
  }
}

TFieldType MapPgParamType(PgOid oid) {
  // Unlike MapPgColumnType no size is reported: char, varchar, name, uuid and every type not
  // listed map to ftString.
  switch (oid) {
    case kPgBool: return TFieldType::ftBoolean;
    case kPgBytea: return TFieldType::ftBlob;
    case kPgInt2: return TFieldType::ftSmallint;
    case kPgInt4:
    case kPgInt8:
    case kPgOidType: return TFieldType::ftInteger;
    case kPgFloat4:
    case kPgFloat8: return TFieldType::ftFloat;
    case kPgMoney: return TFieldType::ftCurrency;
    case kPgNumeric: return TFieldType::ftBCD;
    case kPgDate: return TFieldType::ftDate;
    case kPgTime:
    case kPgTimeTz: return TFieldType::ftTime;
    case kPgTimestamp:
    case kPgTimestampTz: return TFieldType::ftDateTime;
    default: return TFieldType::ftString;
  }
}

void AppendPgValueText(PgValueKind kind, std::string_view text, std::string_view column, std::string& out) {
  switch (kind) {
    case PgValueKind::kRaw: out.append(text); return;
    // Only a first character 't' reads as true, so an empty text reads as false.
    case PgValueKind::kBoolean: AppendBooleanText(!text.empty() && text[0] == 't', out); return;
    case PgValueKind::kFloat:
      if (!AppendDecimalFloatText(text, out)) Unreadable(text, "float", column);
      return;
    case PgValueKind::kMoney: {
      double v = 0;
      // Money text is parsed to a double, then written as a float text.
      if (!ParseMoneyText(text, v)) Unreadable(text, "money", column);
      AppendFloatText(v, out);
      return;
    }
    case PgValueKind::kDate:
    case PgValueKind::kTime:
    case PgValueKind::kTimestamp: {
      // The fast path is tried first; only text it rejects goes through the full parser, whose
      // result is written in the mode of the column's kind.
      if (AppendCanonicalDateTime(kind, text, out)) return;
      IsoDateTime value;
      if (!ParseIsoDateTime(text, value)) Unreadable(text, "date-time", column);
      const DateTimeMode mode = kind == PgValueKind::kDate   ? DateTimeMode::dmDate
                                : kind == PgValueKind::kTime ? DateTimeMode::dmTime
                                                             : DateTimeMode::dmDateTime;
      AppendModeTimestamp(value, mode, out);
      return;
    }
    case PgValueKind::kBytea:
      if (!AppendByteaDecoded(text, out)) Unreadable(text, "bytea", column);
      return;
  }
}

}  // namespace telvo::server::db
