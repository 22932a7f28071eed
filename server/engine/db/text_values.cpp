// Value text conversions shared by the SQLite and PostgreSQL drivers. These run once per
// value of a result walk, so they parse by position and never allocate.
#include "server/engine/db/text_values.h"

#include <charconv>
#include <cmath>
#include <cstdint>

namespace telvo::server::db {
using namespace telvo::protocol;
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Exactly n digits at s[pos..pos+n); -1 otherwise.
int Digits(std::string_view s, std::size_t pos, std::size_t n) {
  if (pos + n > s.size()) return -1;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (!IsDigit(s[i])) return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

bool IsOctalByte(std::string_view s, std::size_t pos) {
  if (pos + 3 > s.size()) return false;
  for (std::size_t i = pos; i < pos + 3; ++i) {
    if (s[i] < '0' || s[i] > '7') return false;
  }
  return s[pos] <= '3';
}

// Databases write floats in their shortest exact form. When that form is a plain decimal
// with at most 15 significant digits whose exponent the general format writes in fixed
// notation (-4 <= exponent < 15), and without superfluous zeros, it is already the 15-digit
// general text (any such decimal survives the round trip through a double), so the costly
// parse and format can be skipped.
bool IsPlainShortDecimal(std::string_view t) {
  if (!t.empty() && t.front() == '-') t.remove_prefix(1);
  const std::size_t point = t.find('.');
  const std::string_view whole = t.substr(0, point);
  const std::string_view fraction = point == std::string_view::npos ? std::string_view{} : t.substr(point + 1);
  if (whole.empty() || (whole.size() > 1 && whole.front() == '0')) return false;
  if (point != std::string_view::npos && (fraction.empty() || fraction.back() == '0')) return false;
  for (std::string_view part : {whole, fraction}) {
    for (char c : part) {
      if (c < '0' || c > '9') return false;
    }
  }
  if (whole != "0") return whole.size() + fraction.size() <= 15;  // exponent whole.size() - 1
  const std::size_t zeros = fraction.find_first_not_of('0');
  if (zeros == std::string_view::npos) return true;  // 0
  return zeros <= 3 && fraction.size() - zeros <= 15;
}

// "HH:MM[:SS[.frac]]" at s[pos..]; returns the index after it or npos.
std::size_t ParseTime(std::string_view s, std::size_t pos, DateTimeParts& p) {
  p.hour = Digits(s, pos, 2);
  if (p.hour < 0 || pos + 2 >= s.size() || s[pos + 2] != ':') return std::string_view::npos;
  p.minute = Digits(s, pos + 3, 2);
  if (p.minute < 0) return std::string_view::npos;
  pos += 5;
  p.second = 0;
  p.msec = 0;
  if (pos < s.size() && s[pos] == ':') {
    p.second = Digits(s, pos + 1, 2);
    if (p.second < 0) return std::string_view::npos;
    pos += 3;
    if (pos < s.size() && s[pos] == '.') {
      ++pos;
      int scale = 100;
      const std::size_t start = pos;
      for (; pos < s.size() && IsDigit(s[pos]); ++pos, scale /= 10) p.msec += (s[pos] - '0') * scale;
      if (pos == start) return std::string_view::npos;
    }
  }
  const bool midnight_end = p.hour == 24 && p.minute == 0 && p.second == 0 && p.msec == 0;
  if (!midnight_end && !IsValidTime(p.hour, p.minute, p.second, p.msec)) return std::string_view::npos;
  return pos;
}

// A trailing zone: "Z", or +/-HH, +/-HHMM, +/-HH:MM[:SS].
bool IsZone(std::string_view z) {
  if (z.empty()) return true;
  if (z == "Z" || z == "z") return true;
  if (z.front() != '+' && z.front() != '-') return false;
  z.remove_prefix(1);
  if (z.empty()) return false;
  for (char c : z) {
    if (!IsDigit(c) && c != ':') return false;
  }
  return true;
}

}  // namespace

bool ParseIsoDateTime(std::string_view s, IsoDateTime& out) {
  out = IsoDateTime{};
  std::size_t pos = 0;
  DateTimeParts& p = out.parts;
  if (s.size() >= 10 && s[4] == '-' && s[7] == '-') {
    p.year = Digits(s, 0, 4);
    p.month = Digits(s, 5, 2);
    p.day = Digits(s, 8, 2);
    if (p.year < 0 || p.month < 0 || p.day < 0 || !IsValidDate(p.year, p.month, p.day)) return false;
    out.has_date = true;
    pos = 10;
    if (pos == s.size()) return true;
    if (s[pos] != ' ' && s[pos] != 'T') return false;
    ++pos;
  }
  pos = ParseTime(s, pos, p);
  if (pos == std::string_view::npos) return false;
  out.has_time = true;
  return IsZone(s.substr(pos));
}

void AppendModeTimestamp(const IsoDateTime& value, DateTimeMode mode, std::string& out) {
  DateTimeParts p = value.parts;
  if (mode == DateTimeMode::dmDate || !value.has_time) {
    p.hour = p.minute = p.second = p.msec = 0;
  }
  if (mode == DateTimeMode::dmTime || !value.has_date) {
    p.year = 1899;
    p.month = 12;
    p.day = 30;
  }
  if (p.hour == 24) {
    // 24:00:00 is the end of the day: the next day's midnight.
    TTimeStamp ts = PartsToTimeStamp(DateTimeParts{p.year, p.month, p.day, 0, 0, 0, 0});
    ts.Date += 1;
    p = TimeStampToParts(ts);
  }
  // The 17-digit form with "000" milliseconds, written in one append: this runs for every
  // date-time value of a walk.
  char buf[17];
  auto put = [&](int value, int width, int at) {
    for (int i = at + width - 1; i >= at; --i, value /= 10) buf[i] = static_cast<char>('0' + value % 10);
  };
  put(p.year, 4, 0);
  put(p.month, 2, 4);
  put(p.day, 2, 6);
  put(p.hour, 2, 8);
  put(p.minute, 2, 10);
  put(p.second, 2, 12);
  buf[14] = buf[15] = buf[16] = '0';
  out.append(buf, sizeof buf);
}

bool JulianDayToParts(double julian_day, DateTimeParts& out) {
  // 2415018.5 is 1899-12-30 00:00, day 693594 of the timestamp scheme.
  if (!std::isfinite(julian_day)) return false;
  const double ms_total = std::round((julian_day - 2415018.5) * 86400000.0);
  if (std::fabs(ms_total) > 1e15) return false;
  const int64_t ms = static_cast<int64_t>(ms_total);
  int64_t days = ms / 86400000;
  int64_t rest = ms % 86400000;
  if (rest < 0) {
    rest += 86400000;
    --days;
  }
  TTimeStamp ts;
  ts.Date = static_cast<int32_t>(days + kDateDelta);
  ts.Time = static_cast<int32_t>(rest);
  if (ts.Date < 1) return false;
  out = TimeStampToParts(ts);
  return IsValidDate(out.year, out.month, out.day);
}

bool ParseMoneyText(std::string_view text, double& value) {
  char buf[64];
  std::size_t n = 0;
  bool negative = false, digits = false;
  for (char c : text) {
    if (IsDigit(c)) {
      digits = true;
      if (n + 1 >= sizeof buf) return false;
      buf[n++] = c;
    } else if (c == '.') {
      if (n + 1 >= sizeof buf) return false;
      buf[n++] = c;
    } else if (c == '-' || c == '(') {
      negative = true;
    }
    // Currency symbols, group separators, blanks and ')' carry no value.
  }
  if (!digits) return false;
  double v = 0;
  auto res = std::from_chars(buf, buf + n, v);
  if (res.ec != std::errc() || res.ptr != buf + n) return false;
  value = negative ? -v : v;
  return true;
}

bool AppendByteaDecoded(std::string_view text, std::string& out) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (text.size() >= 2 && text[0] == '\\' && text[1] == 'x') {
    if (text.size() % 2 != 0) return false;
    const std::size_t base = out.size();
    out.resize(base + (text.size() - 2) / 2);
    for (std::size_t i = 2, o = base; i < text.size(); i += 2, ++o) {
      const int hi = hex(text[i]), lo = hex(text[i + 1]);
      if (hi < 0 || lo < 0) {
        out.resize(base);
        return false;
      }
      out[o] = static_cast<char>(hi * 16 + lo);
    }
    return true;
  }
  // Escape form: "\\" is a backslash, "\nnn" an octal byte, anything else as it is.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
    } else if (i + 1 < text.size() && text[i + 1] == '\\') {
      out += '\\';
      ++i;
    } else if (IsOctalByte(text, i + 1)) {
      const int v = (text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0');
      out += static_cast<char>(v);
      i += 3;
    } else {
      return false;
    }
  }
  return true;
}

bool AppendDecimalFloatText(std::string_view text, std::string& out) {
  if (IsPlainShortDecimal(text)) {
    out.append(text);
    return true;
  }
  double v = 0;
  const auto res = std::from_chars(text.data(), text.data() + text.size(), v);
  if (res.ec != std::errc() || res.ptr != text.data() + text.size()) return false;
  AppendFloatText(v, out);
  return true;
}

void AppendRoundTripFloat(double value, std::string& out) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value > 0 ? "Infinity" : "-Infinity";
    return;
  }
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

void AppendIsoText(const DateTimeParts& v, DateTimeMode mode, std::string& out) {
  char buf[32];
  auto put = [&](int value, int width, char* at) {
    for (int i = width - 1; i >= 0; --i, value /= 10) at[i] = static_cast<char>('0' + value % 10);
  };
  if (mode != DateTimeMode::dmTime) {
    put(v.year, 4, buf);
    buf[4] = '-';
    put(v.month, 2, buf + 5);
    buf[7] = '-';
    put(v.day, 2, buf + 8);
    out.append(buf, 10);
    if (mode == DateTimeMode::dmDate) return;
    out += ' ';
  }
  put(v.hour, 2, buf);
  buf[2] = ':';
  put(v.minute, 2, buf + 3);
  buf[5] = ':';
  put(v.second, 2, buf + 6);
  // Whole seconds are written without a fraction, the form SQLite's date functions store,
  // so that text comparisons with stored values match.
  if (v.msec == 0) {
    out.append(buf, 8);
    return;
  }
  buf[8] = '.';
  put(v.msec, 3, buf + 9);
  out.append(buf, 12);
}

}  // namespace telvo::server::db
