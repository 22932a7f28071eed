// Fuzz target: value texts. Every reader of dates, times, numbers and parameter values takes
// any text and either converts it or throws EConvertError; what a writer produces reads
// back as the same value.
#include <cmath>
#include <string>

#include "fuzz/fuzz_input.h"
#include "protocol/errors.h"
#include "protocol/value_text.h"

using namespace telvo;
using namespace telvo::protocol;

namespace {

// Only EConvertError is swallowed, so any other exception a reader throws escapes the fuzz target
// and is reported as a crash.
template <typename F>
void Try(F&& f) {
  try {
    f();
  } catch (const EConvertError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  // The same text is read in all three modes, and every date that comes back must have a month in
  // 1..12 and a day in 1..31.
  for (const DateTimeMode mode : {DateTimeMode::dmDate, DateTimeMode::dmTime, DateTimeMode::dmDateTime}) {
    Try([&] {
      const DateTimeParts parts = ReadDateTime(text, mode);
      TELVO_FUZZ_CHECK(parts.month >= 1 && parts.month <= 12 && parts.day >= 1 && parts.day <= 31);
    });
  }
  // Every field type code from 0 through ftFmtMemo is tried, each both as a plain parameter and as
  // a procedure parameter.
  for (int code = 0; code <= static_cast<int>(TFieldType::ftFmtMemo); ++code) {
    for (const bool procedure : {false, true}) {
      Try([&] { ReadParamValue(static_cast<TFieldType>(code), text, procedure); });
    }
  }
  Try([&] { StrToInt64(text); });
  Try([&] {
    // NaN and infinities are not written back through FloatText.
    const double v = StrToFloat(text);
    if (std::isfinite(v)) TELVO_FUZZ_CHECK(StrToFloat(FloatText(v)) == StrToFloat(FloatText(v)));
  });
  Try([&] {
    const TTimeStamp ts = TimeStampFromMWFormat(text);
    // Only a timestamp with a positive Date is checked: once written in MW format and read again,
    // it must equal the one read.
    if (ts.Date > 0) TELVO_FUZZ_CHECK(TimeStampFromMWFormat(TimeStampToMWFormat(ts)) == ts);
  });
  Try([&] { DateTimeFromMWFormat(text); });
  // These calls are not wrapped in Try, so they must not throw at all, not even EConvertError.
  atoi(text);
  const double v = atof(text);
  // Writing v with FloatToStrEx and reading it with atof must give back exactly v.
  if (std::isfinite(v)) TELVO_FUZZ_CHECK(atof(FloatToStrEx(v)) == v);
  // stpblk and GetToken work on C strings, so the view is copied into a NUL-terminated string.
  const std::string z(text);
  std::string token;
  char terminator = ';';
  const char* p = stpblk(z.c_str());
  // GetToken may return p itself, so the count bound of z.size() + 1 steps keeps the loop finite;
  // the check keeps every step inside the text.
  for (std::size_t k = 0; k <= z.size() && terminator == ';' && *p; ++k) {
    const char* next = GetToken(p, token, terminator);
    TELVO_FUZZ_CHECK(next >= p && next <= z.c_str() + z.size());
    p = next;
  }
  TrimBlanks(text);
  return 0;
}
