// OPEN, OPENPART and EXEC: the statement and its parameter block are read into the slot's
// query, which is opened or executed (once more after a reconnect when the engine reports
// its general SQL error outside a transaction), and the result streams out row by row.
#include <string>

#include "protocol/errors.h"
#include "protocol/value_text.h"
#include "protocol/wire.h"
#include "server/engine/core/reduz_server_thread.h"
#include "server/engine/core/slot_pool.h"

namespace telvo::server {

bool TReduzServerThread::vornExecQuery(TQueryMode mode) {
  if (!slot_.query) return SendResult(kServerNotSet, false);
  long long first_row = 0, row_count = 0;
  if (mode == TQueryMode::qmPartial) {
    first_row = NextInteger();
    row_count = NextInteger();
  } else {
    NextTokenText();
    NextTokenText();
  }
  const long long count = NextInteger();
  CheckParamCount(count);
  std::string sql = reader_.TakeFreeText(true);
  if (has_row_) pool_.SetLastStatement(slot_, sql);

  db::Query& query = *slot_.query;
  query.Close();
  query.SetSQL(std::move(sql));
  query.ClearParams();
  std::string value;
  for (long long i = 0; i < count; ++i) {
    const TParamType direction = ParamTypeFromLetter(NextTokenText());
    std::string name = NextTokenText();
    const TFieldType type = WireToFieldType(static_cast<int>(NextInteger()));
    const long long length = NextInteger();
    if (length < 0) throw EProtocolError("'" + std::to_string(length) + "' is not a valid value length");
    NextValue(static_cast<std::size_t>(length), value);
    db::Param& param = query.AddParam(std::move(name), direction, type);
    param.value = ReadParamValue(type, value, false);
  }

  try {
    if (mode == TQueryMode::qmExecute) {
      const long long rows = WithReconnect([&] { return query.ExecSQL(); });
      return SendResult(StatusText(rows), false);
    }
    WithReconnect([&] { query.Open(); });
  } catch (const std::exception& e) {
    pool_.Log().Plain(std::string("vornExecQuery - ") + e.what());
    SendResult(ErrorText(e.what()), false);
    return false;
  }
  // Outside OPENPART both are 0: from the first row, every row.
  const bool sent = SendResultSet(query, static_cast<int>(first_row),
                                  row_count > 0 ? static_cast<int>(row_count) : -1);
  // Nothing reads the result after its end marker; closing it now ends a half-read walk
  // (an OPENPART window) at once instead of holding the database's read lock, or a running
  // statement, until the client's next request.
  query.Close();
  return sent;
}

// Column count, headers, rows and the end marker. first_row > 1 skips rows first; a
// row_count below 0 sends every remaining row.
bool TReduzServerThread::SendResultSet(db::Cursor& cursor, int first_row, int row_count) {
  const int fields = cursor.FieldCount();
  if (!SendResult(StatusText(fields), false)) return false;
  std::string text;
  for (int i = 0; i < fields; ++i) {
    const db::FieldInfo& f = cursor.Field(i);
    text.clear();
    AppendIntegerText(FieldTypeToWire(f.type), text);
    text += ';';
    text += f.name;
    text += ';';
    AppendIntegerText(f.size, text);
    text += ";0;";
    if (!SendResult(text, true)) return false;
  }
  cursor.First();
  for (int skip = first_row - 1; skip > 0 && !cursor.Eof(); --skip) cursor.Next();
  std::string value;
  for (long long j = 1; !cursor.Eof(); ++j) {
    text.clear();
    for (int i = 0; i < fields; ++i) {
      if (cursor.IsNull(i)) {
        text += "0;;";
        continue;
      }
      value.clear();
      cursor.AppendValueText(i, value);
      AppendIntegerText(static_cast<int64_t>(value.size()), text);
      text += ';';
      text += value;
      text += ';';
    }
    if (!SendResult(text, true)) return false;
    if (row_count > 0 && j == row_count) break;
    cursor.Next();
  }
  return SendResult(kEndMarker, false);
}

}  // namespace telvo::server
