// Stored-procedure support of the PostgreSQL driver.
#include "server/engine/db/pg_routines.h"

#include <cstdlib>

#include "server/engine/db/text_values.h"

namespace telvo::server::db {
using namespace telvo::protocol;
namespace {

// All overloads with their arguments in declaration order. A routine without arguments
// still yields one row (LEFT JOIN), with NULL argument columns.
constexpr const char* kDiscoverySql = R"sql(
SELECT p.oid, p.prokind, p.prorettype, coalesce(rt.typtype, 'b'), n.nspname, p.proname,
       a.ord, a.mode, a.name, a.typ
FROM pg_catalog.pg_proc p
JOIN pg_catalog.pg_namespace n ON n.oid = p.pronamespace
LEFT JOIN pg_catalog.pg_type rt ON rt.oid = p.prorettype
LEFT JOIN LATERAL unnest(coalesce(p.proallargtypes, p.proargtypes::oid[]),
    coalesce(p.proargmodes, array_fill('i'::"char", ARRAY[p.pronargs::int])),
    coalesce(p.proargnames, array_fill(''::text, ARRAY[p.pronargs::int])))
    WITH ORDINALITY AS a(typ, mode, name, ord) ON true
WHERE p.prokind IN ('f', 'p')
  AND (p.proname = $1 OR ($3::boolean AND p.proname = lower($1)))
  AND CASE WHEN $2::text = '' THEN pg_catalog.pg_function_is_visible(p.oid) ELSE n.nspname = $2::text END
ORDER BY (p.proname = $1) DESC, p.oid, a.ord
)sql";

// One part of a possibly qualified name; quoted parts lose their quotes and keep case.
std::string Unquote(std::string_view part, bool& quoted) {
  // A part counts as quoted only when it both starts and ends with a double quote, so an unquoted
  // part comes back unchanged, case included; the lower-case fallback is left to the discovery
  // query. Inside quotes a doubled quote collapses to one: for "a""b" (6 chars), i=2 sees a quote
  // followed by another before the closing one, skips to i=4, and the result is a"b.
  quoted = part.size() >= 2 && part.front() == '"' && part.back() == '"';
  if (!quoted) return std::string(part);
  std::string out;
  for (std::size_t i = 1; i + 1 < part.size(); ++i) {
    out += part[i];
    if (part[i] == '"' && i + 2 < part.size() && part[i + 1] == '"') ++i;
  }
  return out;
}

std::string QuoteIdent(PGconn* conn, const std::string& ident) {
  // The escaped text is allocated by libpq and released with PQfreemem once copied; a null return
  // is reported through the connection's error, with no result.
  char* q = PQescapeIdentifier(conn, ident.data(), ident.size());
  if (!q) throw PgError(conn, nullptr);
  std::string out(q);
  PQfreemem(q);
  return out;
}

// Index of the (non-result) parameter of that name: exact spelling first, then any case.
int FindArgParam(const std::vector<Param>& params, const std::string& name) {
  // Exact spelling wins over a case-insensitive match, so of two parameters that differ only in
  // case the exact one is chosen. The Result parameter is never matched here because TakePgOutputs
  // fills it separately; -1 makes BuildPgCall bind NULL.
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (params[i].direction != TParamType::ptResult && params[i].name == name) return static_cast<int>(i);
  }
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (params[i].direction != TParamType::ptResult && SameName(params[i].name, name)) return static_cast<int>(i);
  }
  return -1;
}

// The type decides only how the text is stored: the text is already a value text from
// AppendPgValueText. Date and time texts are all read as a full date-time, then tagged with the
// mode the parameter's type asks for.
ParamValue ConvertOutput(std::string_view text, TFieldType type) {
  ParamValue v;
  switch (type) {
    case TFieldType::ftBlob:
    case TFieldType::ftGraphic:
      v.kind = ParamValue::Kind::kBlob;
      v.text.assign(text);
      return v;
    case TFieldType::ftMemo:
    case TFieldType::ftFmtMemo:
      v.kind = ParamValue::Kind::kMemo;
      v.text.assign(text);
      return v;
    case TFieldType::ftDate:
    case TFieldType::ftTime:
    case TFieldType::ftDateTime:
      v.kind = ParamValue::Kind::kDateTime;
      v.datetime = ReadDateTime(text, DateTimeMode::dmDateTime);
      v.datetime_mode = type == TFieldType::ftDate   ? DateTimeMode::dmDate
                        : type == TFieldType::ftTime ? DateTimeMode::dmTime
                                                     : DateTimeMode::dmDateTime;
      return v;
    case TFieldType::ftSmallint:
    case TFieldType::ftInteger:
    case TFieldType::ftWord:
    case TFieldType::ftAutoInc:
    case TFieldType::ftBoolean:
    case TFieldType::ftFloat:
    case TFieldType::ftCurrency: return ReadParamValue(type, text, false);
    default:
      // Text types, and BCD, whose decimal text would lose digits as a float.
      v.kind = ParamValue::Kind::kText;
      v.text.assign(text);
      return v;
  }
}

// A column past the end of the result leaves the parameter unchanged, and NULL resets it to an
// empty ParamValue. The result column's own type and modifier choose the text conversion, while
// the parameter's declared type chooses the stored kind. Either step can throw EConvertError.
void Assign(const PGresult* result, int row, int column, Param& target) {
  if (column >= PQnfields(result)) return;
  if (PQgetisnull(result, row, column)) {
    target.value = ParamValue{};
    return;
  }
  const PgColumnType t = MapPgColumnType(PQftype(result, column), PQfmod(result, column));
  std::string text;
  AppendPgValueText(t.kind,
                    std::string_view(PQgetvalue(result, row, column),
                                     static_cast<std::size_t>(PQgetlength(result, row, column))),
                    PQfname(result, column), text);
  target.value = ConvertOutput(text, target.type);
}

}  // namespace

std::vector<ProcParamDesc> PgRoutine::Describe() const {
  std::vector<ProcParamDesc> out;
  if (has_result) out.push_back(ProcParamDesc{"Result", TParamType::ptResult, MapPgParamType(result_type)});
  for (const PgRoutineArg& a : args) {
    // Modes 'i' and 'v' both report as input; TABLE columns never reach args.
    const TParamType dir = a.mode == 'o'   ? TParamType::ptOutput
                           : a.mode == 'b' ? TParamType::ptInputOutput
                                           : TParamType::ptInput;
    out.push_back(ProcParamDesc{a.name, dir, MapPgParamType(a.type)});
  }
  return out;
}

std::vector<PgRoutine> LoadPgRoutines(PgLink& link, const std::string& proc_name) {
  // Split "schema.name" at the first dot outside quotes.
  std::size_t dot = std::string::npos;
  bool in_quotes = false;
  // The quote state toggles on every quote, so a doubled quote inside a quoted part toggles twice
  // and leaves it unchanged: "a.b".c splits after the closing quote into schema "a.b" and name c.
  // Without a dot the schema stays empty, which the query reads as "visible on the search path".
  for (std::size_t i = 0; i < proc_name.size(); ++i) {
    if (proc_name[i] == '"') in_quotes = !in_quotes;
    if (proc_name[i] == '.' && !in_quotes) {
      dot = i;
      break;
    }
  }
  bool schema_quoted = false, name_quoted = false;
  const std::string schema = dot == std::string::npos ? "" : Unquote(std::string_view(proc_name).substr(0, dot), schema_quoted);
  const std::string name =
      Unquote(dot == std::string::npos ? std::string_view(proc_name) : std::string_view(proc_name).substr(dot + 1),
              name_quoted);

  // The three texts become $1 name, $2 schema and $3, where 't' allows the lower-cased match; type
  // 0 leaves the typing to the casts in the query.
  PgParamSet params;
  ParamValue v;
  v.kind = ParamValue::Kind::kText;
  v.text = name;
  params.Add(&v, 0);
  v.text = schema;
  params.Add(&v, 0);
  v.text.assign(1, name_quoted ? 'f' : 't');
  params.Add(&v, 0);
  PgResult r = PgExec(link, kDiscoverySql, params);

  std::vector<PgRoutine> routines;
  std::vector<bool> has_outputs;
  const int rows = PQntuples(r.get());
  // Rows come ordered by oid and argument position, with exact-name routines first, so each change
  // of oid starts a new routine and all its argument rows follow it.
  for (int row = 0; row < rows; ++row) {
    auto text = [&](int col) { return std::string(PQgetvalue(r.get(), row, col)); };
    const PgOid oid = static_cast<PgOid>(std::strtoul(PQgetvalue(r.get(), row, 0), nullptr, 10));
    if (routines.empty() || routines.back().oid != oid) {
      PgRoutine routine;
      routine.oid = oid;
      routine.is_procedure = text(1) == "p";
      routine.result_type = static_cast<PgOid>(std::strtoul(PQgetvalue(r.get(), row, 2), nullptr, 10));
      const std::string result_typtype = text(3);
      // Composite and pseudo return types (record, void, trigger) are no scalar result.
      routine.has_result = !routine.is_procedure && result_typtype != "c" && result_typtype != "p";
      routine.schema = text(4);
      routine.name = text(5);
      routines.push_back(std::move(routine));
    }
    PgRoutine& routine = routines.back();
    // A NULL position is the one row of a routine without arguments; the routine is kept with an
    // empty list.
    if (PQgetisnull(r.get(), row, 6)) continue;
    const char mode = PQgetvalue(r.get(), row, 7)[0];
    // Any OUT, INOUT or TABLE argument makes the function return its values as columns, so a
    // scalar Result is cancelled even when the return type allowed it.
    if (mode == 'o' || mode == 'b' || mode == 't') routine.has_result = false;
    if (mode == 't') continue;  // TABLE columns are the result set, not parameters
    PgRoutineArg arg;
    arg.mode = mode;
    arg.name = PQgetisnull(r.get(), row, 8) ? "" : text(8);
    // An unnamed argument is named from its position: the third one becomes "$3".
    if (arg.name.empty()) arg.name = text(6).insert(0, 1, '$');
    arg.type = static_cast<PgOid>(std::strtoul(PQgetvalue(r.get(), row, 9), nullptr, 10));
    routine.args.push_back(std::move(arg));
  }
  return routines;
}

const PgRoutine& ChoosePgOverload(const std::vector<PgRoutine>& overloads, const std::vector<Param>& params) {
  for (const PgRoutine& r : overloads) {
    // The count includes Result when there is one. Overloads are tried in LoadPgRoutines order, so
    // an exact-name match beats a lower-cased one. The list must not be empty.
    if (r.args.size() + (r.has_result ? 1 : 0) == params.size()) return r;
  }
  return overloads.front();
}

PgCall BuildPgCall(PGconn* conn, const PgRoutine& routine, const std::vector<Param>& params) {
  PgCall call;
  // Functions are called as a row source so that OUT and INOUT values come back as result columns.
  call.sql = routine.is_procedure ? "CALL " : "SELECT * FROM ";
  // Both parts are always quoted and qualified, so the call reaches the routine that was found
  // whatever the search path or case.
  call.sql += QuoteIdent(conn, routine.schema) + "." + QuoteIdent(conn, routine.name) + "(";
  int n = 0;
  for (const PgRoutineArg& a : routine.args) {
    // Placeholders count only the arguments written out: for a function f(a in, b out, c in) the
    // call is f($1, $2) with c bound to $2.
    if (a.mode == 'o' && !routine.is_procedure) continue;  // functions take no OUT arguments
    if (n > 0) call.sql += ", ";
    if (a.mode == 'v') call.sql += "VARIADIC ";
    call.sql += '$';
    call.sql += std::to_string(++n);
    // A procedure's OUT argument, or an argument the caller did not supply, binds NULL, still
    // typed with the argument's oid so the server can resolve the overload.
    const int i = a.mode == 'o' ? -1 : FindArgParam(params, a.name);
    call.params.Add(i < 0 ? nullptr : &params[static_cast<std::size_t>(i)].value, a.type);
  }
  call.sql += ")";
  return call;
}

void TakePgOutputs(const PgRoutine& routine, const PGresult* result, int row, std::vector<Param>& params) {
  // A missing result or a row past the end leaves every parameter as it was.
  if (!result || row >= PQntuples(result)) return;
  if (routine.has_result) {
    for (Param& p : params) {
      if (p.direction == TParamType::ptResult) {
        Assign(result, row, 0, p);
        break;
      }
    }
    return;
  }
  // The column counter advances even when the caller has no matching parameter, keeping later
  // outputs aligned: for arguments (a in, b out, c inout), b takes column 0 and c column 1.
  int column = 0;
  for (const PgRoutineArg& a : routine.args) {
    if (a.mode != 'o' && a.mode != 'b') continue;
    const int i = FindArgParam(params, a.name);
    if (i >= 0) Assign(result, row, column, params[static_cast<std::size_t>(i)]);
    ++column;
  }
}

}  // namespace telvo::server::db
