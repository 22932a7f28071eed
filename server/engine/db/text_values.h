// Conversions between the databases' own value texts (ISO dates, PostgreSQL money, bytea
// hex, shortest floats) and the protocol's value texts. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "protocol/value_text.h"

namespace telvo::server::db {

// "YYYY-MM-DD", "HH:MM[:SS[.frac]]" or both joined by ' ' or 'T'; a trailing time-zone
// offset ("+02", "-03:30", "Z") is ignored, fractions are cut to milliseconds, and a time of
// 24:00:00 is accepted. False for anything else (five-digit years, "BC", "infinity").
struct IsoDateTime {
  protocol::DateTimeParts parts;
  bool has_date = false;
  bool has_time = false;
};
bool ParseIsoDateTime(std::string_view text, IsoDateTime& out);

// The 17-digit text of a value in a column of the given mode: a date gets the time 00:00,
// a time the date 1899-12-30 (24:00 is the next day's midnight).
void AppendModeTimestamp(const IsoDateTime& value, protocol::DateTimeMode mode, std::string& out);

// SQLite's Julian day numbers (its default numeric date form). False when out of range.
bool JulianDayToParts(double julian_day, protocol::DateTimeParts& out);

// PostgreSQL money output ("$1,234.56", "-$0.50", "($5.00)") as a number.
bool ParseMoneyText(std::string_view text, double& value);

// bytea text output: "\x" hex form, or the older escape form.
bool AppendByteaDecoded(std::string_view text, std::string& out);

// The value text of a float written in decimal ("0.25", "1e+20", "-1.5E-7", "NaN",
// "Infinity"), as the double the text reads as would give. False, with nothing appended,
// when the whole text is no such number.
bool AppendDecimalFloatText(std::string_view text, std::string& out);

// A float value's shortest text that reads back exactly; "NaN", "Infinity", "-Infinity".
void AppendRoundTripFloat(double value, std::string& out);

// "YYYY-MM-DD", "HH:MM:SS[.fff]" or "YYYY-MM-DD HH:MM:SS[.fff]" by mode, for binding; the
// fraction only when there are milliseconds.
void AppendIsoText(const protocol::DateTimeParts& value, protocol::DateTimeMode mode,
                   std::string& out);

}  // namespace telvo::server::db
