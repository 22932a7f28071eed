// PostgreSQL types as the engine sees them: the field type and declared size of a result
// column or routine argument by type OID, and the conversion of PostgreSQL's text output
// into the protocol's value texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/value_text.h"
#include "protocol/wire.h"

namespace telvo::server::db {

using PgOid = unsigned int;

inline constexpr PgOid kPgBool = 16, kPgBytea = 17, kPgChar = 18, kPgName = 19, kPgInt8 = 20,
                       kPgInt2 = 21, kPgInt4 = 23, kPgText = 25, kPgOidType = 26, kPgJson = 114,
                       kPgXml = 142, kPgFloat4 = 700, kPgFloat8 = 701, kPgMoney = 790,
                       kPgBpchar = 1042, kPgVarchar = 1043, kPgDate = 1082, kPgTime = 1083,
                       kPgTimestamp = 1114, kPgTimestampTz = 1184, kPgInterval = 1186,
                       kPgTimeTz = 1266, kPgNumeric = 1700, kPgUuid = 2950, kPgJsonb = 3802;

// How a column's text output becomes its value text.
enum class PgValueKind : unsigned char { kRaw, kBoolean, kFloat, kMoney, kDate, kTime, kTimestamp, kBytea };

struct PgColumnType {
  protocol::TFieldType type = protocol::TFieldType::ftMemo;
  int size = 9;  // declared size of the column header
  PgValueKind kind = PgValueKind::kRaw;
};

// typmod is the column's type modifier (PQfmod); -1 when there is none.
PgColumnType MapPgColumnType(PgOid oid, int typmod);
// Field type of a routine argument or return value.
protocol::TFieldType MapPgParamType(PgOid oid);

// Appends the value text of a non-NULL column value given in PostgreSQL's text output.
// EConvertError (naming column) when the text has no value text of the kind, for example a
// date of year 10000, "infinity" or a date before Christ.
void AppendPgValueText(PgValueKind kind, std::string_view text, std::string_view column, std::string& out);

}  // namespace telvo::server::db
