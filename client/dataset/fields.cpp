// Field definitions, fields and their value conversions.
#include "client/dataset/fields.h"

#include <strings.h>

#include <cmath>
#include <cstdio>
#include <limits>

#include "client/dataset/dataset.h"
#include "protocol/errors.h"

namespace telvo::client {
using namespace telvo::protocol;

namespace {

// Milliseconds in one day: TDateTime's unit is a day, and ftTime and ftDateTime keep milliseconds.
constexpr double kMsecsPerDay = 86400000.0;

// Rounds to the nearest whole millisecond, then splits the total into a day count and the
// milliseconds into that day. For example, 86400500.4 rounds to 86400500, which gives Date 1 and
// Time 500.
TDateTime MsecsToDateTime(double msecs) {
  const auto total = static_cast<int64_t>(std::llround(msecs));
  TTimeStamp ts;
  ts.Date = static_cast<int32_t>(total / 86400000);
  ts.Time = static_cast<int32_t>(total % 86400000);
  return TimeStampToDateTime(ts);
}

// The inverse of MsecsToDateTime for ftDateTime values: Date * 86400000 + Time. For example, Date
// 2 and Time 1000 give 172801000.
double DateTimeToMsecs(TDateTime value) {
  const TTimeStamp ts = DateTimeToTimeStamp(value);
  return static_cast<double>(ts.Date) * kMsecsPerDay + ts.Time;
}

// Marked noreturn, so each As* switch can end in this call from its default case without a return
// after it. The message names the field, its type and the requested form.
[[noreturn]] void CannotConvert(const TField& field, std::string_view to) {
  throw EConvertError("Field '" + field.FieldName() + "' of type " +
                      std::string(FieldTypeName(field.DataType())) + " cannot be read as " +
                      std::string(to));
}

// A 64-bit value asked for as a 32-bit one: refused rather than wrapped into another number.
int32_t NarrowToInteger(const TField& field, int64_t value) {
  // For example, 3000000000 is above 2147483647 and throws instead of coming back as a negative
  // int32.
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) {
    throw EConvertError("Field '" + field.FieldName() + "' value " + std::to_string(value) +
                        " is out of the Integer range; read it with AsLargeInt or AsString");
  }
  return static_cast<int32_t>(value);
}

// A float rounded to a 64-bit integer; values beyond that range have no integer form.
int64_t RoundToLargeInt(const TField& field, double value) {
  // The test is written as a negated range so that NaN fails it too, because every comparison with
  // NaN is false. The upper bound is exclusive because 2^63 itself does not fit in int64_t, so
  // llround is only reached for values it can represent.
  if (!(value >= -9223372036854775808.0 && value < 9223372036854775808.0)) {
    throw EConvertError("Field '" + field.FieldName() + "' value " + FloatText(value) +
                        " is out of the LargeInt range");
  }
  return std::llround(value);
}

// "yyyy-mm-dd", "hh:nn:ss[.zzz]", "yyyy-mm-dd hh:nn:ss[.zzz]" or the 17-digit form.
TDateTime TextToDateTime(const std::string& text) {
  // Exactly 17 characters, all digits: this form is handed whole to DateTimeFromMWFormat.
  if (text.size() == 17 && text.find_first_not_of("0123456789") == std::string::npos) {
    return DateTimeFromMWFormat(text);
  }
  DateTimeParts p;
  int consumed = 0;
  // Date first. %n records how many characters the date used, so the rest can be read as an
  // optional time after one ' ' or 'T'. The time parts are zeroed first, so a date alone means
  // midnight. A partial time such as "10:30" sets hour and minute and leaves seconds and
  // milliseconds at 0.
  if (std::sscanf(text.c_str(), "%d-%d-%d%n", &p.year, &p.month, &p.day, &consumed) == 3) {
    const char* rest = text.c_str() + consumed;
    if (*rest == ' ' || *rest == 'T') ++rest;
    p.hour = p.minute = p.second = p.msec = 0;
    if (*rest) std::sscanf(rest, "%d:%d:%d.%d", &p.hour, &p.minute, &p.second, &p.msec);
  } else if (std::sscanf(text.c_str(), "%d:%d:%d.%d", &p.hour, &p.minute, &p.second, &p.msec) >=
             2) {
  } else {
    throw EConvertError("'" + text + "' is not a valid date and time");
  }
  // Both checks run in every branch, so an impossible value such as month 13 or minute 60 raises
  // the same message as text that did not parse.
  if (!IsValidDate(p.year, p.month, p.day) || !IsValidTime(p.hour, p.minute, p.second, p.msec)) {
    throw EConvertError("'" + text + "' is not a valid date and time");
  }
  return TimeStampToDateTime(PartsToTimeStamp(p));
}

}  // namespace

// Appends without checking for duplicates; IndexOf finds only the first definition with a given
// name.
void TFieldDefs::Add(std::string name, TFieldType type, int size, bool required, int field_no) {
  items_.push_back(TFieldDef{std::move(name), type, size, required, field_no});
}

// Compares whole names without regard to case. The length test comes first, so a prefix never
// matches. Returns -1 when no name matches.
int TFieldDefs::IndexOf(std::string_view name) const {
  for (std::size_t i = 0; i < items_.size(); ++i) {
    const std::string& n = items_[i].Name;
    if (n.size() == name.size() && ::strncasecmp(n.data(), name.data(), n.size()) == 0) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// The byte sizes of the native forms exchanged by GetFieldData and SetFieldData. ftInteger takes 8
// bytes, matching the int64_t that AsLargeInt reads. ftString takes one byte more than its
// declared size, and ftVarBytes two more. Blob and other types return 0, because they have no
// native form.
int NativeDataSize(TFieldType type, int size) {
  switch (type) {
    case TFieldType::ftString: return size + 1;
    case TFieldType::ftSmallint:
    case TFieldType::ftWord: return 2;
    case TFieldType::ftDate:
    case TFieldType::ftTime: return 4;
    case TFieldType::ftBoolean: return 1;
    case TFieldType::ftInteger:
    case TFieldType::ftAutoInc:
    case TFieldType::ftFloat:
    case TFieldType::ftCurrency:
    case TFieldType::ftBCD:
    case TFieldType::ftDateTime: return 8;
    case TFieldType::ftBytes: return size;
    case TFieldType::ftVarBytes: return size + 2;
    default: return 0;
  }
}

// These are the four types whose values AsString and SetAsString move through CreateBlobStream
// instead of GetData and SetData.
bool IsBlobType(TFieldType type) {
  return type == TFieldType::ftBlob || type == TFieldType::ftMemo ||
         type == TFieldType::ftGraphic || type == TFieldType::ftFmtMemo;
}

// ftTime leaves out the date, ftDate leaves out the time, and every other type gets both,
// separated by a space. Milliseconds are appended only when non-zero: 250 becomes ".250" and 0
// adds nothing. The output is a form that TextToDateTime reads back.
std::string DateTimeToText(TDateTime value, TFieldType type) {
  const DateTimeParts p = TimeStampToParts(DateTimeToTimeStamp(value));
  char buf[48];
  std::string out;
  if (type != TFieldType::ftTime) {
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", p.year, p.month, p.day);
    out += buf;
  }
  if (type != TFieldType::ftDate) {
    if (!out.empty()) out += ' ';
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", p.hour, p.minute, p.second);
    out += buf;
    if (p.msec) {
      std::snprintf(buf, sizeof buf, ".%03d", p.msec);
      out += buf;
    }
  }
  return out;
}

// Keeps a reference to the dataset, which every read and write goes through, so the field must not
// outlive it.
TField::TField(TDataSet& dataset, std::string name, TFieldType type, int size, TFieldKind kind)
    : dataset_(dataset), name_(std::move(name)), type_(type), size_(size), kind_(kind) {}

// GetFieldData takes a non-const field, hence the const_cast. A false result means Null, and
// IsNull relies on this by passing a null buffer.
bool TField::GetData(void* buffer) const { return dataset_.GetFieldData(const_cast<TField&>(*this), buffer); }

// OnValidate runs before anything is written, so a handler that throws leaves the value as it was.
// OnChange runs only after the write has succeeded.
void TField::SetData(const void* buffer) {
  if (OnValidate) OnValidate(*this);
  if (IsBlob() && !buffer) {
    // A blob has no native form; clearing it writes an empty value that editing posts.
    dataset_.CreateBlobStream(*this, TBlobStreamMode::bmWrite)->SetSize(0);
  } else {
    dataset_.SetFieldData(*this, buffer);
  }
  if (OnChange) OnChange(*this);
}

bool TField::IsNull() const { return !GetData(nullptr); }

// Integer and date kinds check IsNull first, so Null reads as "" rather than "0" or a base date. A
// type not listed here gives "".
std::string TField::AsString() const {
  switch (type_) {
    case TFieldType::ftString:
    case TFieldType::ftBytes:
    case TFieldType::ftVarBytes:
    case TFieldType::ftUnknown: {
      std::string s;
      return GetData(&s) ? s : std::string();
    }
    case TFieldType::ftBlob:
    case TFieldType::ftMemo:
    case TFieldType::ftGraphic:
    case TFieldType::ftFmtMemo:
      return dataset_.CreateBlobStream(const_cast<TField&>(*this), TBlobStreamMode::bmRead)
          ->ReadAll();
    case TFieldType::ftSmallint:
    case TFieldType::ftInteger:
    case TFieldType::ftWord:
    case TFieldType::ftAutoInc:
      return IsNull() ? std::string() : std::to_string(AsLargeInt());
    case TFieldType::ftBoolean: {
      bool b = false;
      return GetData(&b) ? (b ? "True" : "False") : "";
    }
    case TFieldType::ftFloat:
    case TFieldType::ftCurrency:
    case TFieldType::ftBCD: {
      double d = 0;
      return GetData(&d) ? FloatText(d) : std::string();
    }
    case TFieldType::ftDate:
    case TFieldType::ftTime:
    case TFieldType::ftDateTime:
      return IsNull() ? std::string() : DateTimeToText(AsDateTime(), type_);
  }
  return {};
}

// Every numeric and text kind goes through AsLargeInt and is then narrowed. A float field holding
// 2.5 is first rounded to 3 and must then fit in int32. Date kinds throw.
int32_t TField::AsInteger() const {
  switch (type_) {
    case TFieldType::ftBoolean: return AsBoolean() ? 1 : 0;
    case TFieldType::ftSmallint:
    case TFieldType::ftWord:
    case TFieldType::ftInteger:
    case TFieldType::ftAutoInc:
    case TFieldType::ftFloat:
    case TFieldType::ftCurrency:
    case TFieldType::ftBCD:
    case TFieldType::ftString:
    case TFieldType::ftMemo:
    case TFieldType::ftFmtMemo: return NarrowToInteger(*this, AsLargeInt());
    default: CannotConvert(*this, "Integer");
  }
}

// Null reads as 0 for every kind. ftWord is read as unsigned, so 65535 stays 65535. Memo kinds
// take their text from the blob stream through AsString.
int64_t TField::AsLargeInt() const {
  switch (type_) {
    case TFieldType::ftSmallint: {
      int16_t v = 0;
      return GetData(&v) ? v : 0;
    }
    case TFieldType::ftWord: {
      uint16_t v = 0;
      return GetData(&v) ? v : 0;
    }
    case TFieldType::ftInteger:
    case TFieldType::ftAutoInc: {
      int64_t v = 0;
      return GetData(&v) ? v : 0;
    }
    case TFieldType::ftBoolean: return AsBoolean() ? 1 : 0;
    case TFieldType::ftFloat:
    case TFieldType::ftCurrency:
    case TFieldType::ftBCD: return RoundToLargeInt(*this, AsFloat());
    case TFieldType::ftString:
    case TFieldType::ftMemo:
    case TFieldType::ftFmtMemo: {
      const std::string s = AsString();
      return s.empty() ? 0 : StrToInt64(s);
    }
    default: CannotConvert(*this, "LargeInt");
  }
}

// Date kinds return the TDateTime day number itself, with the time as its fraction. Empty text
// reads as 0.0.
double TField::AsFloat() const {
  switch (type_) {
    case TFieldType::ftFloat:
    case TFieldType::ftCurrency:
    case TFieldType::ftBCD: {
      double d = 0;
      return GetData(&d) ? d : 0.0;
    }
    case TFieldType::ftSmallint:
    case TFieldType::ftInteger:
    case TFieldType::ftWord:
    case TFieldType::ftAutoInc:
    case TFieldType::ftBoolean: return static_cast<double>(AsLargeInt());
    case TFieldType::ftDate:
    case TFieldType::ftTime:
    case TFieldType::ftDateTime: return AsDateTime();
    case TFieldType::ftString:
    case TFieldType::ftMemo:
    case TFieldType::ftFmtMemo: {
      const std::string s = AsString();
      return s.empty() ? 0.0 : StrToFloat(s);
    }
    default: CannotConvert(*this, "Float");
  }
}

// Text is accepted only as "", "F" or any case of "false" for false, and "T" or any case of "true"
// for true. Anything else, such as "t" or "1", throws. Integer kinds are true when non-zero.
bool TField::AsBoolean() const {
  switch (type_) {
    case TFieldType::ftBoolean: {
      bool b = false;
      return GetData(&b) && b;
    }
    case TFieldType::ftString: {
      const std::string s = AsString();
      if (s.empty() || s == "F" || ::strcasecmp(s.c_str(), "false") == 0) return false;
      if (s == "T" || ::strcasecmp(s.c_str(), "true") == 0) return true;
      throw EConvertError("'" + s + "' is not a valid boolean value");
    }
    case TFieldType::ftSmallint:
    case TFieldType::ftInteger:
    case TFieldType::ftWord:
    case TFieldType::ftAutoInc: return AsLargeInt() != 0;
    default: CannotConvert(*this, "Boolean");
  }
}

// ftDate stores a day count that is shifted by kDateDelta. ftTime stores milliseconds since
// midnight, so 43200000 becomes 0.5. Null gives 0.0.
TDateTime TField::AsDateTime() const {
  switch (type_) {
    case TFieldType::ftDate: {
      int32_t day = 0;
      return GetData(&day) ? static_cast<TDateTime>(day - kDateDelta) : 0.0;
    }
    case TFieldType::ftTime: {
      int32_t ms = 0;
      return GetData(&ms) ? ms / kMsecsPerDay : 0.0;
    }
    case TFieldType::ftDateTime: {
      double ms = 0;
      return GetData(&ms) ? MsecsToDateTime(ms) : 0.0;
    }
    case TFieldType::ftString: {
      const std::string s = AsString();
      return s.empty() ? 0.0 : TextToDateTime(s);
    }
    default: CannotConvert(*this, "DateTime");
  }
}

// Null comes back as an empty variant before any conversion runs. Integer kinds widen to int64.
// Blob, byte and text kinds fall through to AsString.
TVariant TField::Value() const {
  if (IsNull()) return std::monostate{};
  switch (type_) {
    case TFieldType::ftSmallint:
    case TFieldType::ftInteger:
    case TFieldType::ftWord:
    case TFieldType::ftAutoInc: return AsLargeInt();
    case TFieldType::ftBoolean: return AsBoolean();
    case TFieldType::ftFloat:
    case TFieldType::ftCurrency:
    case TFieldType::ftBCD: return AsFloat();
    case TFieldType::ftDate:
    case TFieldType::ftTime:
    case TFieldType::ftDateTime: return AsDateTime();
    default: return AsString();
  }
}

// String and byte kinds hand SetData the address of the std::string itself. For numeric, boolean
// and date kinds, empty text clears the field instead of being parsed. For ftBoolean, any
// non-empty text other than "T" or any case of "true" stores false.
void TField::SetAsString(const std::string& value) {
  switch (type_) {
    case TFieldType::ftString:
    case TFieldType::ftBytes:
    case TFieldType::ftVarBytes: SetData(&value); return;
    case TFieldType::ftBlob:
    case TFieldType::ftMemo:
    case TFieldType::ftGraphic:
    case TFieldType::ftFmtMemo: {
      auto stream = dataset_.CreateBlobStream(*this, TBlobStreamMode::bmWrite);
      // An empty value still counts as written, or the post would keep the old one.
      if (value.empty()) stream->SetSize(0);
      else stream->Write(value.data(), static_cast<int>(value.size()));
      return;
    }
    case TFieldType::ftSmallint:
    case TFieldType::ftInteger:
    case TFieldType::ftWord:
    case TFieldType::ftAutoInc:
      if (value.empty()) Clear();
      else SetAsLargeInt(StrToInt64(value));
      return;
    case TFieldType::ftBoolean:
      if (value.empty()) Clear();
      else SetAsBoolean(value == "T" || ::strcasecmp(value.c_str(), "true") == 0);
      return;
    case TFieldType::ftFloat:
    case TFieldType::ftCurrency:
    case TFieldType::ftBCD:
      if (value.empty()) Clear();
      else SetAsFloat(StrToFloat(value));
      return;
    case TFieldType::ftDate:
    case TFieldType::ftTime:
    case TFieldType::ftDateTime:
      if (value.empty()) Clear();
      else SetAsDateTime(TextToDateTime(value));
      return;
    default: CannotConvert(*this, "String");
  }
}

// Float kinds get the exact value through SetAsFloat. All others go through SetAsLargeInt, whose
// default case reports "Integer".
void TField::SetAsInteger(int32_t value) {
  if (type_ == TFieldType::ftFloat || type_ == TFieldType::ftCurrency ||
      type_ == TFieldType::ftBCD) {
    SetAsFloat(value);
    return;
  }
  SetAsLargeInt(value);
}

// ftInteger and ftAutoInc store the full int64_t, matching their 8-byte native size. ftString
// stores the decimal text.
void TField::SetAsLargeInt(int64_t value) {
  switch (type_) {
    case TFieldType::ftSmallint: {
      const auto v = static_cast<int16_t>(value);
      SetData(&v);
      return;
    }
    case TFieldType::ftWord: {
      const auto v = static_cast<uint16_t>(value);
      SetData(&v);
      return;
    }
    case TFieldType::ftInteger:
    case TFieldType::ftAutoInc: SetData(&value); return;
    case TFieldType::ftBoolean: SetAsBoolean(value != 0); return;
    case TFieldType::ftFloat:
    case TFieldType::ftCurrency:
    case TFieldType::ftBCD: SetAsFloat(static_cast<double>(value)); return;
    case TFieldType::ftString: SetAsString(std::to_string(value)); return;
    default: CannotConvert(*this, "Integer");
  }
}

// Integer kinds are rounded through RoundToLargeInt, with halves going away from zero (2.5 becomes
// 3), and values outside the int64 range throw. Date kinds take the number as a TDateTime.
void TField::SetAsFloat(double value) {
  switch (type_) {
    case TFieldType::ftFloat:
    case TFieldType::ftCurrency:
    case TFieldType::ftBCD: SetData(&value); return;
    case TFieldType::ftSmallint:
    case TFieldType::ftInteger:
    case TFieldType::ftWord:
    case TFieldType::ftAutoInc: SetAsLargeInt(RoundToLargeInt(*this, value)); return;
    case TFieldType::ftDate:
    case TFieldType::ftTime:
    case TFieldType::ftDateTime: SetAsDateTime(value); return;
    case TFieldType::ftString: SetAsString(FloatText(value)); return;
    default: CannotConvert(*this, "Float");
  }
}

// Text fields get "T" or "F", which AsBoolean reads back. Integer kinds get 1 or 0.
void TField::SetAsBoolean(bool value) {
  switch (type_) {
    case TFieldType::ftBoolean: SetData(&value); return;
    case TFieldType::ftString: SetAsString(value ? "T" : "F"); return;
    case TFieldType::ftSmallint:
    case TFieldType::ftInteger:
    case TFieldType::ftWord:
    case TFieldType::ftAutoInc: SetAsInteger(value ? 1 : 0); return;
    default: CannotConvert(*this, "Boolean");
  }
}

// The timestamp is computed once. ftDate keeps its day count and ftTime its milliseconds since
// midnight, matching what AsDateTime decodes. ftDateTime stores the total milliseconds as a
// double, and ftString the full date-and-time text.
void TField::SetAsDateTime(TDateTime value) {
  const TTimeStamp ts = DateTimeToTimeStamp(value);
  switch (type_) {
    case TFieldType::ftDate: SetData(&ts.Date); return;
    case TFieldType::ftTime: SetData(&ts.Time); return;
    case TFieldType::ftDateTime: {
      const double ms = DateTimeToMsecs(value);
      SetData(&ms);
      return;
    }
    case TFieldType::ftString: SetAsString(DateTimeToText(value, TFieldType::ftDateTime)); return;
    default: CannotConvert(*this, "DateTime");
  }
}

// A linear search that ignores case and returns the first field whose whole name matches. Returns
// null when none does, whereas FieldByName throws.
TField* TFields::FindField(std::string_view name) const {
  for (const auto& f : items_) {
    if (f->FieldName().size() == name.size() &&
        ::strncasecmp(f->FieldName().data(), name.data(), name.size()) == 0) {
      return f.get();
    }
  }
  return nullptr;
}

}  // namespace telvo::client
