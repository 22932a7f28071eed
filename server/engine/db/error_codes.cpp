// Error-list helpers shared by the drivers.
#include "server/engine/db/error_codes.h"

#include <vector>

namespace telvo::server::db {

// Each character is a base-36 digit, most significant first: "23505" gives 2*36^4 + 3*36^3 +
// 5*36^2 + 0*36 + 5 = 3505685. Lower-case letters count as the upper-case ones.
int SqlStateCode(std::string_view sqlstate) {
  int code = 0;
  for (char c : sqlstate) {
    int digit = 0;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'A' && c <= 'Z') digit = c - 'A' + 10;
    else if (c >= 'a' && c <= 'z') digit = c - 'a' + 10;
    code = code * 36 + digit;
  }
  return code;
}

// Fills digits from the right until the code runs out; places never reached keep their '0', so
// 3505685 gives back "23505" and 0 gives "00000".
std::string SqlStateFromCode(int code) {
  std::string s(5, '0');
  for (int i = 4; i >= 0 && code > 0; --i, code /= 36) {
    const int digit = code % 36;
    s[static_cast<std::size_t>(i)] = static_cast<char>(digit < 10 ? '0' + digit : 'A' + digit - 10);
  }
  return s;
}

EDatabaseError LostConnectionError(int native_code, const std::string& message) {
  return EDatabaseError(
      std::vector<DbErrorItem>{DbErrorItem{kGeneralSqlError, message}, DbErrorItem{native_code, message}},
      message);
}

// Runs of blanks and line breaks become one space, and leading or trailing ones vanish: "a\n  b\n"
// gives "a b".
std::string OneLine(std::string_view message) {
  std::string out;
  out.reserve(message.size());
  bool blank = false;
  for (char c : message) {
    const bool space = c == '\n' || c == '\r' || c == '\t' || c == ' ';
    if (space) {
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

}  // namespace telvo::server::db
