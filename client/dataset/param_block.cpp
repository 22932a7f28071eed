// Parameter block entries by dialect: directions, name prefixes, type codes, value texts.
#include "client/dataset/param_block.h"

#include "protocol/value_text.h"

namespace telvo::client {
using namespace telvo::protocol;

namespace {

// The databases whose markers and parameter names carry ":".
bool ColonDialect(TDatabaseType database) { return database != dtSybase; }

// Left-pads the decimal text with zeros up to `width` and keeps a longer text whole, so Digits(7,
// 2) gives "07" and Digits(2024, 2) gives "2024".
std::string Digits(int value, int width) {
  std::string s = std::to_string(value);
  if (static_cast<int>(s.size()) < width) s.insert(0, static_cast<std::size_t>(width) - s.size(), '0');
  return s;
}

// Splits the parameter's date-time value into calendar fields through its time-stamp form; the
// date, time and date-time texts below are built from these fields.
DateTimeParts PartsOf(const TParam& param) {
  return TimeStampToParts(DateTimeToTimeStamp(param.AsDateTime()));
}

}  // namespace

// Toward svWAS the result is a JDBC type number, toward every other server a TSybaseDBType code.
// ftSmallint, ftInteger and ftWord share one code, as do the two byte types, the two blob types
// and the two memo types.
int ParamWireType(TFieldType type, TServerType server) {
  const bool jdbc = server == svWAS;
  switch (type) {
    case TFieldType::ftString: return jdbc ? 1 : stChar;
    case TFieldType::ftSmallint:
    case TFieldType::ftInteger:
    case TFieldType::ftWord: return jdbc ? 4 : stInt;
    case TFieldType::ftBoolean: return jdbc ? -7 : stBit;
    case TFieldType::ftFloat: return jdbc ? 6 : stFloat;
    case TFieldType::ftCurrency: return jdbc ? 0 : stMoney;
    case TFieldType::ftDate: return jdbc ? 91 : stDateTime;
    case TFieldType::ftTime: return jdbc ? 92 : stDateTime;
    case TFieldType::ftDateTime: return jdbc ? 91 : stDateTime;
    case TFieldType::ftBytes:
    case TFieldType::ftVarBytes: return jdbc ? -2 : stBinary;
    case TFieldType::ftBlob:
    case TFieldType::ftGraphic: return jdbc ? -4 : stImage;
    case TFieldType::ftMemo:
    case TFieldType::ftFmtMemo: return jdbc ? -1 : stText;
    default: return jdbc ? 0 : stUnknown;
  }
}

std::string ParamValueText(const TParam& param) {
  if (param.IsNull()) return {};
  switch (param.DataType()) {
    case TFieldType::ftSmallint:
    case TFieldType::ftInteger:
    case TFieldType::ftWord:
    // Integers go through the 64-bit AsInteger, so 9007199254740993 keeps every digit.
    case TFieldType::ftAutoInc: return std::to_string(param.AsInteger());
    case TFieldType::ftBoolean: return param.AsBoolean() ? "T" : "F";
    case TFieldType::ftFloat:
    case TFieldType::ftBCD:
      // An exact integer stays exact: a double would round it above 2^53.
      if (const auto* i = std::get_if<int64_t>(&param.Value())) return std::to_string(*i);
      return FloatToStrEx(param.AsFloat());
    case TFieldType::ftDate: {
      const DateTimeParts p = PartsOf(param);
      // A date of 5 March 2024 gives "20240305".
      return Digits(p.year, 4) + Digits(p.month, 2) + Digits(p.day, 2);
    }
    case TFieldType::ftTime: {
      const DateTimeParts p = PartsOf(param);
      return Digits(p.hour, 2) + Digits(p.minute, 2) + Digits(p.second, 2);
    }
    case TFieldType::ftDateTime: {
      const DateTimeParts p = PartsOf(param);
      // The text ends in a constant "000" after the seconds, so 5 March 2024 13:07:09 gives
      // "20240305130709000".
      return Digits(p.year, 4) + Digits(p.month, 2) + Digits(p.day, 2) + Digits(p.hour, 2) +
             Digits(p.minute, 2) + Digits(p.second, 2) + "000";
    }
    // Strings, memos, blobs and any type not listed above take the variant's text form as it is.
    default: return param.AsString();
  }
}

bool ParamTravels(const TParam& param, const TParamDialect& d) {
  // Every parameter that is not ptResult travels; only a ptResult parameter depends on the
  // dialect.
  if (param.ParamType() != TParamType::ptResult) return true;
  if (d.server == svNTServer || d.database == dtSybase) return false;
  if (d.server == svWAS) return true;
  // svUNIX: the function result of Oracle and PostgreSQL comes back as an output value;
  // SQLite has no routine with a result.
  return d.database != dtSQLite;
}

int CountParams(const TParams& params, const TParamDialect& dialect) {
  int n = 0;
  // CountParams and BuildParamBlock both filter through ParamTravels, so the count in the head
  // matches the entries that follow.
  for (int i = 0; i < params.Count(); ++i) n += ParamTravels(params.Items(i), dialect) ? 1 : 0;
  return n;
}

ParamEntry MakeParamEntry(const TParam& param, const TParamDialect& d) {
  ParamEntry e;
  switch (param.ParamType()) {
    case TParamType::ptOutput: e.direction = 'O'; break;
    case TParamType::ptInputOutput: e.direction = 'U'; break;
    // svWAS has its own result letter; toward other servers a result parameter that travels goes
    // out as an output.
    case TParamType::ptResult: e.direction = d.server == svWAS ? 'R' : 'O'; break;
    default: e.direction = 'I'; break;
  }
  // Name prefixes are added only toward svUNIX: ":" for every database but dtSybase, "@" for
  // dtSybase statements, and none for dtSybase procedures. Other servers get the bare name.
  if (d.server == svUNIX) {
    if (ColonDialect(d.database)) e.name.assign(1, ':');
    else if (!d.procedure) e.name.assign(1, '@');
  }
  e.name += param.Name();
  e.type = ParamWireType(param.DataType(), d.server);
  e.value = ParamValueText(param);
  // A NULL ftString input therefore leaves with the empty value and the integer code in place of
  // stChar. NULL output and in-out parameters keep their own type code.
  if (e.direction == 'I' && param.IsNull()) {
    // An empty string, memo, blob or boolean text is a value to the server; an empty
    // integer text is its NULL.
    e.type = ParamWireType(TFieldType::ftInteger, d.server);
  }
  return e;
}

std::vector<ParamEntry> BuildParamBlock(const TParams& params, const TParamDialect& dialect) {
  std::vector<ParamEntry> entries;
  // The reservation can exceed the entries when result parameters stay behind.
  entries.reserve(static_cast<std::size_t>(params.Count()));
  for (int i = 0; i < params.Count(); ++i) {
    const TParam& p = params.Items(i);
    if (ParamTravels(p, dialect)) entries.push_back(MakeParamEntry(p, dialect));
  }
  return entries;
}

}  // namespace telvo::client
