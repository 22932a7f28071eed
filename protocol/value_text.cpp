// Value texts of Part-one protocol values: writers, readers and the calendar arithmetic
// they need (proleptic Gregorian, day 1 = 1 January of year 1).
#include "protocol/value_text.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "protocol/errors.h"

namespace telvo::protocol {
namespace {

// For example, 1900 is not a leap year but 2000 is.
bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
int DaysInMonth(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // month must be 1 to 12. IsValidDate checks the range first, and && stops it from calling this
  // with a bad month.
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

[[noreturn]] void InvalidInteger(std::string_view text) {
  throw EConvertError("'" + std::string(text) + "' is not a valid integer value");
}
[[noreturn]] void InvalidFloat(std::string_view text) {
  throw EConvertError("'" + std::string(text) + "' is not a valid floating point value");
}

// Digits at [pos, pos+len) of s as a number; -1 when missing or not all digits.
int DigitsAt(std::string_view s, std::size_t pos, std::size_t len) {
  // For example, ("20240131", 4, 2) gives 1. The -1 for short or non-digit input then fails the
  // range checks in IsValidDate and IsValidTime.
  if (pos + len > s.size()) return -1;
  int v = 0;
  for (std::size_t i = pos; i < pos + len; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// The last width digits of value at at[0..width).
void PutDigits(int value, int width, char* at) {
  // Digits are written from the right and high digits are dropped, so (12345, 4) gives "2345". No
  // terminator is written.
  for (int i = width - 1; i >= 0; --i, value /= 10) at[i] = char('0' + value % 10);
}

void AppendDigits(int value, int width, std::string& out) {
  // width may be at most 16, the size of buf.
  char buf[16];
  PutDigits(value, width, buf);
  out.append(buf, static_cast<std::size_t>(width));
}

// Only spaces are trimmed here, unlike TrimBlanks.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

}  // namespace

bool IsValidDate(int year, int month, int day) {
  return year >= 1 && year <= 9999 && month >= 1 && month <= 12 && day >= 1 &&
         day <= DaysInMonth(year, month);
}

bool IsValidTime(int hour, int minute, int second, int msec) {
  return hour >= 0 && hour < 24 && minute >= 0 && minute < 60 && second >= 0 && second < 60 &&
         msec >= 0 && msec < 1000;
}

int32_t DateToDayNumber(int year, int month, int day) {
  // Days from civil (H. Hinnant), shifted so that 0001-01-01 is day 1.
  const int y = year - (month <= 2 ? 1 : 0);
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = y - era * 400;
  const int doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const int64_t days_from_epoch = int64_t(era) * 146097 + doe - 719468;  // 1970-01-01 = 0
  return static_cast<int32_t>(days_from_epoch + 719163);  // 1970-01-01 is day 719163
}

void DayNumberToDate(int32_t days, int& year, int& month, int& day) {
  // Reverses DateToDayNumber by shifting day numbers back onto the March-based count before
  // splitting it into eras.
  int64_t z = int64_t(days) - 719163 + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0));
}

TTimeStamp PartsToTimeStamp(const DateTimeParts& p) {
  TTimeStamp ts;
  ts.Date = DateToDayNumber(p.year, p.month, p.day);
  // Time counts milliseconds since midnight, so 23:59:59.999 gives 86399999. No range is checked
  // here.
  ts.Time = ((p.hour * 60 + p.minute) * 60 + p.second) * 1000 + p.msec;
  return ts;
}

DateTimeParts TimeStampToParts(TTimeStamp ts) {
  DateTimeParts p;
  DayNumberToDate(ts.Date, p.year, p.month, p.day);
  // Time is expected to be non-negative; a negative value would give negative parts.
  int t = ts.Time;
  p.msec = t % 1000;
  t /= 1000;
  p.second = t % 60;
  t /= 60;
  p.minute = t % 60;
  p.hour = t / 60;
  return p;
}

TDateTime TimeStampToDateTime(TTimeStamp ts) {
  // Day numbers of zero or less and times outside one day are refused. The message lists Time
  // before Date.
  if (ts.Date <= 0 || ts.Time < 0 || ts.Time >= 86400000) {
    throw EConvertError("'" + std::to_string(ts.Time) + "." + std::to_string(ts.Date) +
                        "' is not a valid timestamp");
  }
  const double days = double(ts.Date - kDateDelta);
  const double frac = double(ts.Time) / 86400000.0;
  // Days before kDateDelta are negative, and there the fraction is subtracted, so it adds to the
  // magnitude.
  return days >= 0 ? days + frac : days - frac;
}

TTimeStamp DateTimeToTimeStamp(TDateTime value) {
  // Round to the millisecond first so that 0.1-style fractions do not lose a millisecond.
  const double whole = std::trunc(value);
  int64_t ms = std::llround(std::fabs(value - whole) * 86400000.0);
  int64_t days = static_cast<int64_t>(whole);
  // Rounding can reach a full day, as with 0.99999999999. The day then moves by one in the
  // direction of the value's sign, and ms wraps to 0.
  if (ms >= 86400000) {
    ms -= 86400000;
    days += value >= 0 ? 1 : -1;
  }
  TTimeStamp ts;
  ts.Date = static_cast<int32_t>(days + kDateDelta);
  ts.Time = static_cast<int32_t>(ms);
  return ts;
}

// ---- Server side ----------------------------------------------------------------------

void AppendIntegerText(int64_t value, std::string& out) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  // 24 bytes holds any int64_t, sign included.
  out.append(buf, res.ptr);
}

namespace {

// Appends a number text written by to_chars, in the wire's exponent form: "1e+20" and
// "1e-07" become "1E20" and "1E-7".
void AppendExponentForm(const char* begin, const char* end, std::string& out) {
  const char* e = static_cast<const char*>(std::memchr(begin, 'e', static_cast<std::size_t>(end - begin)));
  if (!e) {
    out.append(begin, end);
    return;
  }
  out.append(begin, e);
  out += 'E';
  const char* p = e + 1;
  if (*p == '+') ++p;
  else if (*p == '-') out += *p++;
  while (p + 1 < end && *p == '0') ++p;
  out.append(p, end);
}

}  // namespace

void AppendFloatText(double value, std::string& out) {
  if (std::isnan(value)) {
    out += "NAN";
    return;
  }
  if (std::isinf(value)) {
    out += value > 0 ? "INF" : "-INF";
    return;
  }
  char buf[40];
  // Uses at most 15 significant digits: 0.1 gives "0.1", and 1e20 gives "1e+20", which becomes
  // "1E20".
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, 15);
  AppendExponentForm(buf, res.ptr, out);
}

std::string FloatText(double value) {
  std::string s;
  AppendFloatText(value, s);
  return s;
}

void AppendTimestampText(const DateTimeParts& v, std::string& out) {
  // One append: this runs for every date-time value of a result walk.
  char buf[17];
  PutDigits(v.year, 4, buf);
  PutDigits(v.month, 2, buf + 4);
  PutDigits(v.day, 2, buf + 6);
  PutDigits(v.hour, 2, buf + 8);
  PutDigits(v.minute, 2, buf + 10);
  PutDigits(v.second, 2, buf + 12);
  // The 17 characters are 8 date digits, 6 time digits and a millisecond field. v.msec is never
  // used; the field is always "000".
  buf[14] = buf[15] = buf[16] = '0';
  out.append(buf, sizeof buf);
}

int DeclaredSize(TFieldType type, int declared) {
  switch (type) {
    case TFieldType::ftString:
    case TFieldType::ftBytes:
    // String and byte types keep their declared size, clamped to 0 to kMaxDeclaredSize; every
    // other type gets a fixed width.
    case TFieldType::ftVarBytes: return std::clamp(declared, 0, kMaxDeclaredSize);
    case TFieldType::ftSmallint:
    case TFieldType::ftInteger:
    case TFieldType::ftWord: return 11;
    case TFieldType::ftBoolean: return 1;
    case TFieldType::ftFloat: return 20;
    case TFieldType::ftCurrency: return 24;
    case TFieldType::ftBlob:
    case TFieldType::ftMemo:
    case TFieldType::ftGraphic:
    case TFieldType::ftFmtMemo: return 9;
    default: return 30;
  }
}

int64_t StrToInt64(std::string_view text) {
  std::string_view s = text;
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  // Only leading spaces are skipped, and a '+' is stripped because from_chars does not accept it.
  // " 42" reads as 42; "42 ", "" and out-of-range values throw.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t value = 0;
  auto res = std::from_chars(s.data(), s.data() + s.size(), value);
  if (s.empty() || res.ec != std::errc() || res.ptr != s.data() + s.size()) InvalidInteger(text);
  return value;
}

double StrToFloat(std::string_view text) {
  // Both ends are trimmed here, unlike StrToInt64.
  std::string_view s = Trim(text);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  double value = 0;
  auto res = std::from_chars(s.data(), s.data() + s.size(), value);
  if (s.empty() || res.ec != std::errc() || res.ptr != s.data() + s.size()) InvalidFloat(text);
  return value;
}

DateTimeParts ReadDateTime(std::string_view text, DateTimeMode mode) {
  std::string v(Trim(text));
  // Every form is padded to 17 digits, yyyymmddhhnnsszzz. For example, the time "123045" becomes
  // "123045000" and then "00000000123045000", giving 12:30:45.000. Any other length leaves
  // DigitsAt short, and the function throws.
  if (mode == DateTimeMode::dmDateTime) {
    // The clients' shorter forms of date-only and time-only values, read by their length.
    if (v.size() == 8) mode = DateTimeMode::dmDate;
    else if (v.size() == 6 || v.size() == 9) mode = DateTimeMode::dmTime;
    else if (v.size() == 14) v += "000";
  }
  if (mode == DateTimeMode::dmTime && v.size() == 6) v += "000";
  std::string padded;
  switch (mode) {
    case DateTimeMode::dmDate: padded = v + "000000000"; break;
    case DateTimeMode::dmTime: padded = "00000000" + v; break;
    case DateTimeMode::dmDateTime: padded = v; break;
  }
  DateTimeParts p;
  // Time-only values skip the date check because their zero prefix would fail it.
  if (mode != DateTimeMode::dmTime) {
    p.year = DigitsAt(padded, 0, 4);
    p.month = DigitsAt(padded, 4, 2);
    p.day = DigitsAt(padded, 6, 2);
    if (!IsValidDate(p.year, p.month, p.day)) {
      throw EConvertError("'" + std::string(text) + "' is not a valid date");
    }
  }
  p.hour = DigitsAt(padded, 8, 2);
  p.minute = DigitsAt(padded, 10, 2);
  p.second = DigitsAt(padded, 12, 2);
  p.msec = DigitsAt(padded, 14, 3);
  if (!IsValidTime(p.hour, p.minute, p.second, p.msec)) {
    throw EConvertError("'" + std::string(text) + "' is not a valid time");
  }
  if (mode == DateTimeMode::dmDate) p.hour = p.minute = p.second = p.msec = 0;
  if (mode == DateTimeMode::dmTime) {
    // Time-only values get the date 1899-12-30.
    p.year = 1899;
    p.month = 12;
    p.day = 30;
  }
  return p;
}

ParamValue ReadParamValue(TFieldType type, std::string_view text, bool for_procedure) {
  using Kind = ParamValue::Kind;
  ParamValue v;
  auto as = [&](Kind kind) {
    v.kind = kind;
    v.text.assign(text);
  };
  switch (type) {
    case TFieldType::ftSmallint:
    case TFieldType::ftInteger:
    case TFieldType::ftWord:
    case TFieldType::ftAutoInc:
      // Empty text returns v as default-built, with no kind set.
      if (text.empty()) return v;
      v.kind = Kind::kInteger;
      v.integer = StrToInt64(text);
      return v;
    case TFieldType::ftBoolean:
      v.kind = Kind::kBoolean;
      // Only "T" is true; empty text or any other text is false.
      v.boolean = text == "T";
      return v;
    case TFieldType::ftFloat:
    case TFieldType::ftBCD:
      if (text.empty()) return v;
      v.kind = Kind::kFloat;
      v.number = StrToFloat(text);
      return v;
    case TFieldType::ftCurrency:
      if (text.empty()) return v;
      v.kind = Kind::kCurrency;
      // For procedures the currency text is kept as sent instead of being converted.
      if (for_procedure) {
        v.text.assign(text);
        v.currency_as_text = true;
      } else {
        v.number = StrToFloat(text);
      }
      return v;
    case TFieldType::ftDate:
    case TFieldType::ftTime:
    case TFieldType::ftDateTime:
      if (text.empty()) return v;
      v.kind = Kind::kDateTime;
      v.datetime_mode = type == TFieldType::ftDate   ? DateTimeMode::dmDate
                        : type == TFieldType::ftTime ? DateTimeMode::dmTime
                                                     : DateTimeMode::dmDateTime;
      v.datetime = ReadDateTime(text, v.datetime_mode);
      return v;
    case TFieldType::ftBlob:
    // Blob, memo and every other type keep the text unconverted.
    case TFieldType::ftGraphic: as(Kind::kBlob); return v;
    case TFieldType::ftMemo:
    case TFieldType::ftFmtMemo: as(Kind::kMemo); return v;
    default: as(Kind::kText); return v;
  }
}

// ---- Client side ----------------------------------------------------------------------

int32_t atoi(std::string_view text) {
  // No '+' is accepted and reading stops at the first non-digit, so "12ab" gives 12 and "" gives
  // 0. The function never throws.
  std::size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool neg = false;
  if (i < text.size() && text[i] == '-') {
    neg = true;
    ++i;
  }
  uint32_t v = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    v = v * 10u + uint32_t(text[i] - '0');  // wraps like the 32-bit original
  }
  return neg ? static_cast<int32_t>(0u - v) : static_cast<int32_t>(v);
}

double atof(std::string_view text) {
  std::string_view s = Trim(text);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  double v = 0;
  auto res = std::from_chars(s.data(), s.data() + s.size(), v);
  // Unlike StrToFloat, text that does not convert gives 0.
  if (res.ec != std::errc() || res.ptr != s.data() + s.size()) return 0;
  return v;
}

std::string FloatToStrEx(double value) {
  // NaN and infinities are written as FloatText writes them: "NAN", "INF", "-INF".
  if (!std::isfinite(value)) return FloatText(value);
  // The shortest text that reads back; a double never needs more than 17 digits.
  char buf[64];
  // With no precision given, to_chars writes the shortest text that reads back to the same double.
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general);
  std::string out;
  AppendExponentForm(buf, res.ptr, out);
  return out;
}

TTimeStamp TimeStampFromMWFormat(std::string_view text) {
  std::string_view t = Trim(text);
  // Only 17 characters after trimming are accepted; any other length gives a default TTimeStamp
  // without throwing.
  if (t.size() != 17) return TTimeStamp{};
  const int y = DigitsAt(t, 0, 4), m = DigitsAt(t, 4, 2), d = DigitsAt(t, 6, 2);
  const int h = DigitsAt(t, 8, 2), n = DigitsAt(t, 10, 2), s = DigitsAt(t, 12, 2),
            ms = DigitsAt(t, 14, 3);
  // A non-digit anywhere throws with the integer message; a value out of range throws with the
  // date or time messages below.
  if (y < 0 || m < 0 || d < 0 || h < 0 || n < 0 || s < 0 || ms < 0) {
    throw EConvertError("'" + std::string(t) + "' is not a valid integer value");
  }
  if (!IsValidDate(y, m, d)) throw EConvertError("Invalid argument to date encode");
  if (!IsValidTime(h, n, s, ms)) throw EConvertError("Invalid argument to time encode");
  return PartsToTimeStamp(DateTimeParts{y, m, d, h, n, s, ms});
}

TDateTime DateTimeFromMWFormat(std::string_view text) {
  return TimeStampToDateTime(TimeStampFromMWFormat(text));
}

std::string TimeStampToMWFormat(TTimeStamp ts) {
  // Writes the same 17-digit form that TimeStampFromMWFormat reads, with the real milliseconds,
  // unlike AppendTimestampText.
  const DateTimeParts p = TimeStampToParts(ts);
  std::string out;
  AppendDigits(p.year, 4, out);
  AppendDigits(p.month, 2, out);
  AppendDigits(p.day, 2, out);
  AppendDigits(p.hour, 2, out);
  AppendDigits(p.minute, 2, out);
  AppendDigits(p.second, 2, out);
  AppendDigits(p.msec, 3, out);
  return out;
}

std::string DateTimeToMWFormat(TDateTime value) {
  return TimeStampToMWFormat(DateTimeToTimeStamp(value));
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
  return s;
}

const char* stpblk(const char* p) {
  while (*p == '\t' || *p == '\n' || *p == '\r' || *p == ' ') ++p;
  return p;
}

const char* GetToken(const char* p, std::string& token, char& terminator) {
  // The token is uppercased and runs to ';' or NUL, keeping inner and trailing spaces: " ab ;cd"
  // gives "AB ", terminator ';', and a pointer at "cd". At the end of the text, terminator is
  // '\0'.
  token.clear();
  while (*p == ' ') ++p;
  while (*p && *p != ';') {
    token += static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
    ++p;
  }
  terminator = *p;
  if (*p == ';') ++p;
  while (*p == ' ') ++p;
  return p;
}

}  // namespace telvo::protocol
