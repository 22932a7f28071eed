// PostgreSQL functions and procedures as stored procedures: discovery from the catalogue,
// the parameter list the engine reports, and the statement that calls a routine.
#pragma once

#include <string>
#include <vector>

#include "server/engine/db/engine.h"
#include "server/engine/db/pg_link.h"

namespace telvo::server::db {

// Every overload of a routine by name (optionally "schema.name"; a quoted name keeps its
// case, otherwise an exact match is preferred over the lower-cased one), lowest oid first.
// Empty when unknown. Throws PgError.
std::vector<PgRoutine> LoadPgRoutines(PgLink& link, const std::string& proc_name);

// The overload whose parameter count matches the caller's list, else the first.
const PgRoutine& ChoosePgOverload(const std::vector<PgRoutine>& overloads, const std::vector<Param>& params);

// The call statement and its parameters: "SELECT * FROM f($1, ...)" for functions,
// "CALL p($1, ...)" for procedures (OUT arguments bound as typed NULLs).
struct PgCall {
  std::string sql;
  PgParamSet params;
};
PgCall BuildPgCall(PGconn* conn, const PgRoutine& routine, const std::vector<Param>& params);

// Stores the output values of a call's result row (Result, then OUT and INOUT arguments in
// order, matched to the result columns) in params. EConvertError for a value that does not
// convert to its parameter's type.
void TakePgOutputs(const PgRoutine& routine, const PGresult* result, int row, std::vector<Param>& params);

}  // namespace telvo::server::db
