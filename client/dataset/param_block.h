// The parameter block that follows a statement or procedure request: which parameters of a
// collection travel and how many the head announces, each one's direction letter, name
// prefix, wire type code and value text, by the kind of server and database at the other end.
#pragma once

#include <string>
#include <vector>

#include "client/connection/telvo_nector.h"
#include "client/dataset/params.h"
#include "protocol/request.h"

namespace telvo::client {

// Failures of building a parameter block (a value with no text form, a block too long).
class EParamBlockError : public Exception {
  using Exception::Exception;
};

// What the block depends on: the connection's kinds and whether the request calls a
// procedure (PROCOPEN, PROCEXEC) rather than running a statement.
struct TParamDialect {
  TServerType server = svNTServer;
  TDatabaseType database = dtOracle;
  bool procedure = false;
};

// The wire type code of a data type: TSybaseDBType, or the JDBC type number toward svWAS.
int ParamWireType(protocol::TFieldType type, TServerType server);

// The value's text: decimal integers (64-bit, never through a double), "T"/"F",
// FloatToStrEx floats, yyyymmdd dates, hhnnss times, yyyymmddhhnnss000 date-times, strings
// and blobs byte for byte. NULL is the empty text. Throws EConvertError for a value that
// has no form of its type (the text "abc" as an integer).
std::string ParamValueText(const TParam& param);

// Whether the parameter is sent in the block and counted in the head. Only ptResult
// parameters are ever left out: toward svNTServer, toward dtSybase and dtSQLite databases.
bool ParamTravels(const TParam& param, const TParamDialect& dialect);

// The number of parameters the head announces: the entries of BuildParamBlock.
int CountParams(const TParams& params, const TParamDialect& dialect);

// One entry. A NULL input parameter of a type whose empty text the server would read as a
// value (string, memo, blob, boolean, ...) travels with the integer code, whose empty text
// the server reads as NULL.
protocol::ParamEntry MakeParamEntry(const TParam& param, const TParamDialect& dialect);

// The entries, in collection order. Throws EConvertError as ParamValueText.
std::vector<protocol::ParamEntry> BuildParamBlock(const TParams& params, const TParamDialect& dialect);

}  // namespace telvo::client
