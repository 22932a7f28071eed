// Text forms of values inside counted values: the server's column and parameter writers,
// declared sizes, the parameter value reader with its date-time modes, and the client's
// small text routines (atoi, atof, FloatToStrEx, the 17-digit timestamp readers/writers,
// GetToken, stpblk). Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/wire.h"

namespace telvo::protocol {

// Calendar date and time of day; the defaults are day zero of the date-time scheme.
struct DateTimeParts {
  int year = 1899, month = 12, day = 30;
  int hour = 0, minute = 0, second = 0, msec = 0;
  bool operator==(const DateTimeParts&) const = default;
};

enum class DateTimeMode { dmDate, dmTime, dmDateTime };

// Milliseconds since midnight and days since 1 January of year 1 (that day is day 1).
struct TTimeStamp {
  int32_t Time = 0;
  int32_t Date = 0;
  bool operator==(const TTimeStamp&) const = default;
};

// Days since 30 December 1899, the fraction being the time of day.
using TDateTime = double;
inline constexpr int32_t kDateDelta = 693594;  // TTimeStamp.Date of 30 December 1899

bool IsValidDate(int year, int month, int day);
bool IsValidTime(int hour, int minute, int second, int msec);
int32_t DateToDayNumber(int year, int month, int day);          // TTimeStamp.Date
void DayNumberToDate(int32_t days, int& year, int& month, int& day);
TTimeStamp PartsToTimeStamp(const DateTimeParts& parts);
DateTimeParts TimeStampToParts(TTimeStamp ts);
TDateTime TimeStampToDateTime(TTimeStamp ts);                   // EConvertError for Date <= 0
TTimeStamp DateTimeToTimeStamp(TDateTime value);

// ---- Server side ----------------------------------------------------------------------

void AppendIntegerText(int64_t value, std::string& out);
// General format, up to 15 significant digits, "." as decimal separator; scientific form
// ("1.5E20", "1E-7") for very large or very small values.
void AppendFloatText(double value, std::string& out);
std::string FloatText(double value);
// 17-digit form; the server always writes the milliseconds as "000".
void AppendTimestampText(const DateTimeParts& value, std::string& out);
inline void AppendBooleanText(bool value, std::string& out) { out += value ? 'T' : 'F'; }

// The widest declared size a column header may carry. Clients refuse a larger one as a
// malformed reply; the server declares wider columns with this size (their values still
// travel whole).
inline constexpr int kMaxDeclaredSize = 1 << 24;

// Declared width of a column header by field type; declared is the column's own size,
// limited to 0..kMaxDeclaredSize.
int DeclaredSize(TFieldType type, int declared);

// A parameter's value after the parameter value reader.
struct ParamValue {
  enum class Kind { kNull, kText, kInteger, kFloat, kCurrency, kBoolean, kDateTime, kBlob, kMemo };
  Kind kind = Kind::kNull;
  std::string text;             // kText, kMemo, kBlob, and kCurrency given as text
  int64_t integer = 0;          // kInteger
  double number = 0;            // kFloat, kCurrency
  bool boolean = false;         // kBoolean
  DateTimeParts datetime;       // kDateTime
  DateTimeMode datetime_mode = DateTimeMode::dmDateTime;
  bool currency_as_text = false;
};

// Assigns a value text by field type. for_procedure selects the procedures' currency rule
// (kept as text). An empty text for a number or date type is NULL. Throws EConvertError.
ParamValue ReadParamValue(TFieldType type, std::string_view text, bool for_procedure);

// The date-time reader. Besides the strict forms (8 digits date, hhnnssmmm time, 17 digits
// date-time) it accepts the clients' shorter forms: a time without milliseconds (hhnnss),
// and in date-time mode a value of 8 digits (a date), 6 or 9 digits (a time) or 14 digits
// (no milliseconds). Throws EConvertError.
DateTimeParts ReadDateTime(std::string_view text, DateTimeMode mode);

// Integer conversion as the server does it: optional blanks, sign, decimal digits.
TELVO_EXPORT int64_t StrToInt64(std::string_view text);   // EConvertError
TELVO_EXPORT double StrToFloat(std::string_view text);    // EConvertError

// ---- Client side ----------------------------------------------------------------------

int32_t atoi(std::string_view text);
double atof(std::string_view text);
// General format with up to 18 significant digits (the shortest text that reads back).
std::string FloatToStrEx(double value);
TTimeStamp TimeStampFromMWFormat(std::string_view text);   // EConvertError on bad digits
TELVO_EXPORT TDateTime DateTimeFromMWFormat(std::string_view text);  // EConvertError
// Written in the 17-digit form, so that TimeStampFromMWFormat reads back what was written.
std::string TimeStampToMWFormat(TTimeStamp ts);
std::string DateTimeToMWFormat(TDateTime value);
// Splits ";"-separated name lists: skips blanks, copies up to ";" or the end upper-cased,
// reports the terminating character ('\0' at the end), returns the position after ";"
// with blanks skipped.
const char* GetToken(const char* p, std::string& token, char& terminator);
const char* stpblk(const char* p);
// The text without the control characters and blanks around it (status replies, tokens).
std::string_view TrimBlanks(std::string_view s);

}  // namespace telvo::protocol
