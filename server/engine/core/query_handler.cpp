// OPEN, OPENPART and EXEC: the statement and its parameter block are read into the slot's
// query, which is opened or executed (once more after a reconnect when the engine reports
// its general SQL error outside a transaction), and the result streams out row by row.
#include <optional>
#include <string>
#include <string_view>

#include "protocol/value_text.h"
#include "protocol/wire.h"
#include "server/engine/core/request_worker.h"
#include "server/engine/core/slot_pool.h"

namespace telvo::server {
using namespace telvo::protocol;

bool RequestWorker::HandleStatement(Request& request, TQueryMode mode) {
  if (!slot_.query) return Reply().Text(kServerNotSet);
  reader_.ReadHead(request);
  const long long count = request.param_count;
  CheckParamCount(count);
  std::string sql = request.Statement();
  if (has_session_row_) pool_.SetLastStatement(slot_, sql);

  db::Query& query = *slot_.query;
  query.Close();
  query.SetSQL(std::move(sql));
  query.ClearParams();
  ParamEntry entry;
  for (long long i = 0; i < count; ++i) {
    ReadParamEntry(entry);
    const TFieldType type = WireToFieldType(entry.type);
    db::Param& param = query.AddParam(
        std::move(entry.name), ParamTypeFromLetter(std::string_view(&entry.direction, 1)), type);
    param.value = ReadParamValue(type, entry.value, false);
  }

  try {
    if (mode == TQueryMode::qmExecute) {
      const long long rows = WithReconnect([&] { return query.ExecSQL(); });
      return Reply().Status(rows);
    }
    WithReconnect([&] { query.Open(); });
  } catch (const std::exception& e) {
    pool_.Log().Plain(std::string(kLogStatement) + e.what());
    Reply().Error(e.what());
    return false;
  }
  // Outside OPENPART both are 0: from the first row, every row.
  const bool sent = SendResultSet(query, static_cast<int>(request.first_row),
                                  request.row_count > 0 ? static_cast<int>(request.row_count) : -1);
  // Nothing reads the result after its end marker; closing it now ends a half-read walk
  // (an OPENPART window) at once instead of holding the database's read lock, or a running
  // statement, until the client's next request.
  query.Close();
  return sent;
}

// Column count, headers, rows and the end marker. first_row > 1 skips rows first; a
// row_count below 0 sends every remaining row.
bool RequestWorker::SendResultSet(db::Cursor& cursor, int first_row, int row_count) {
  ResultSetWriter& out = Reply();
  const int fields = cursor.FieldCount();
  if (!out.Status(fields)) return false;
  for (int i = 0; i < fields; ++i) {
    const db::FieldInfo& f = cursor.Field(i);
    if (!out.Column(FieldTypeToWire(f.type), f.name, f.size)) return false;
  }
  cursor.First();
  for (int skip = first_row - 1; skip > 0 && !cursor.Eof(); --skip) cursor.Next();
  std::string value;
  for (long long j = 1; !cursor.Eof(); ++j) {
    for (int i = 0; i < fields; ++i) {
      if (!SendColumnValue(cursor, i, value)) return false;
    }
    if (!out.EndRow()) return false;
    if (row_count > 0 && j == row_count) break;
    cursor.Next();
  }
  return out.End();
}

bool RequestWorker::SendColumnValue(db::Cursor& cursor, int i, std::string& scratch) {
  // Values at least this large go to the reply from the database's own buffer.
  constexpr std::size_t kInPlaceValue = 64 * 1024;
  ResultSetWriter& out = Reply();
  if (cursor.IsNull(i)) {
    out.Null();
    return true;
  }
  const auto limit = static_cast<std::size_t>(pool_.Settings().max_value_bytes);
  const std::optional<std::string_view> view = cursor.ValueView(i);
  if (view && view->size() >= kInPlaceValue) {
    if (view->size() > limit) return RefuseValue(kLogStatement, "column " + cursor.Field(i).name, view->size());
    return out.ValueInPlace(*view);
  }
  if (view) {
    out.Value(*view);
    return true;
  }
  scratch.clear();
  cursor.AppendValueText(i, scratch);
  if (scratch.size() > limit) return RefuseValue(kLogStatement, "column " + cursor.Field(i).name, scratch.size());
  out.Value(scratch);
  return true;
}

bool RequestWorker::RefuseValue(std::string_view log_prefix, std::string_view what,
                                std::size_t size) {
  const std::string message = "Value of " + std::string(what) + " is " + std::to_string(size) +
                              " bytes, beyond MaxValueBytes=" +
                              std::to_string(pool_.Settings().max_value_bytes);
  const bool replaced = writer_.DiscardHeld();
  pool_.Log().Plain(std::string(log_prefix) + message +
                    (replaced ? "" : " (after part of the result had been sent)"));
  Reply().Error(message);
  return false;
}

}  // namespace telvo::server
