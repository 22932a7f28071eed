// TTelvo's editing: posts and deletes go into the cursor and the update log at once; the
// log leaves as generated statements in one transaction (each change at once without
// cached updates, or at CommitUpdates), or is undone by CancelUpdates.
#include <algorithm>
#include <cstring>

#include "client/dataset/telvo_dataset.h"
#include "client/dataset/telvo_query.h"
#include "client/net/failures.h"
#include "client/net/ui_hook.h"
#include "protocol/codec.h"
#include "protocol/errors.h"
#include "protocol/result_set.h"

namespace telvo::client {
using namespace telvo::protocol;

namespace {

// Wraps text in single quotes and doubles each quote inside, e.g. O'Hare becomes 'O''Hare';
// ResolveUpdateKey uses it to put table and schema names into its catalogue queries.
std::string SqlLiteral(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

}  // namespace

// A closed cursor refuses silently; an open cursor without a table shows the warning before
// refusing.
bool TTelvo::CanModify() const { return CheckCachedUpdates(); }

bool TTelvo::CheckCachedUpdates() const {
  if (!cursor_open_) return false;
  if (UpdateTableName().empty()) {
    ShowMessageBox(sCachedError, "Warning", TMsgIcon::miError);
    return false;
  }
  return true;
}

// Gives one text per descriptor, in column order, as the row image the update log stores. A blob
// column takes the text a writing blob stream left in the buffer; without one its entry stays "".
std::vector<std::string> TTelvo::RecordTexts(const TRecordBuffer& buffer) const {
  std::vector<std::string> texts(descriptors_.size());
  for (std::size_t c = 0; c < descriptors_.size(); ++c) {
    const int column = static_cast<int>(c);
    if (descriptors_[c].IsBlob()) {
      if (const TRecordBuffer::Side* side = buffer.FindSide(column)) texts[c] = side->Text();
    } else {
      texts[c] = SlotText(buffer, column);
    }
  }
  return texts;
}

// Waits for the fetch first so that the row count is final before rows shift. An edit logs the
// active buffer's bookmark row, and an out-of-range row is ignored. An insert goes after the last
// row when cur_rec_ is -2, otherwise at the cursor position clamped to 0..rows: with 5 rows and
// Tell 7 it lands at row 5.
void TTelvo::InternalPost() {
  if (!CheckCachedUpdates()) return;
  WaitTerminate();
  const std::vector<std::string> texts = RecordTexts(*ActiveBuffer());
  if (State() == TDataSetState::dsEdit) {
    const int row = BookmarkRow(*ActiveBuffer());
    if (row < 0 || row >= cursor_->RowCount()) return;
    updates_.PostEdit(*cursor_, row, texts);
  } else {
    const int rows = cursor_->RowCount();
    const int row = cur_rec_ == -2 ? rows : std::clamp(cursor_->Tell(), 0, rows);
    updates_.PostInsert(*cursor_, row, texts);
    PlaceCursor(row);
  }
  // Without cached updates each post is sent at once; if the send fails, CommitUpdates undoes the
  // log on the cursor.
  if (!cached_updates_) CommitUpdates();
}

void TTelvo::InternalAddRecord(TRecordBuffer& buffer, bool append) {
  if (!CheckCachedUpdates()) return;
  WaitTerminate();
  const int rows = cursor_->RowCount();
  // Append puts the row after the last one; otherwise it goes at the clamped cursor position, as
  // in InternalPost.
  const int row = append ? rows : std::clamp(cursor_->Tell(), 0, rows);
  updates_.PostInsert(*cursor_, row, RecordTexts(buffer));
  PlaceCursor(row);
  if (!cached_updates_) CommitUpdates();
}

void TTelvo::InternalDelete() {
  WaitTerminate();
  if (!CheckCachedUpdates()) return;
  const int row = BookmarkRow(*ActiveBuffer());
  if (row < 0 || row >= cursor_->RowCount()) return;
  updates_.DeleteRow(*cursor_, row);
  // The current row becomes the one that moved into the deleted slot, or the new last row.
  // Deleting row 2 of 3 places the cursor on row 1; deleting the only row places it on -1.
  PlaceCursor(std::min(row, cursor_->RowCount() - 1));
  if (!cached_updates_) CommitUpdates();
}

void TTelvo::PlaceCursor(int row) {
  cursor_->SetCurRow(row);
  cursor_->Open();  // a row in the middle: the next step moves from it
  // cur_rec_ follows the cursor so that the next GetRecord steps from this row.
  cur_rec_ = row;
  CursorPosChanged();
}

std::vector<TCachedColumn> TTelvo::UpdateColumns() const {
  std::vector<TCachedColumn> columns;
  columns.reserve(descriptors_.size());
  for (const TFieldDesc& d : descriptors_) columns.push_back({d.Name, d.FieldType});
  return columns;
}

// Server and database kinds come from the connection and stay at their defaults without one. Only
// PostgreSQL and MySQL get key columns: the ones the last ResolveUpdateKey found.
TUpdateDialect TTelvo::UpdateDialect() const {
  TUpdateDialect d;
  if (database_) {
    d.server = database_->ServerType();
    d.database = database_->DatabaseType();
  }
  if (d.database == dtPostgreSQL || d.database == dtMySQL) d.key_columns = update_key_;
  return d;
}

// Clears the key first so that other database kinds carry no stale key. The cache is looked up by
// the exact table text. An empty result (a table without a primary key) is cached as well, so the
// catalogue is queried only once per table text. The query runs on a separate query component over
// the same connection.
void TTelvo::ResolveUpdateKey() {
  update_key_.clear();
  const TDatabaseType type = database_ ? database_->DatabaseType() : dtOracle;
  if (type != dtPostgreSQL && type != dtMySQL) return;
  const std::string table = UpdateTableName();
  auto& cache = database_->PrimaryKeyCache();
  if (auto it = cache.find(table); it != cache.end()) {
    update_key_ = it->second;
    return;
  }
  TTelvoQuery q;
  q.SetDatabase(database_);
  if (type == dtMySQL) {
    // "db.table" or a table of the current database; backquotes are no part of the name.
    std::string bare;
    for (char c : table) {
      if (c != '`') bare += c;
    }
    const auto dot = bare.find('.');
    // Without a dot the schema is the server's current database; `shop`.`items` becomes bare
    // shop.items, schema 'shop', table 'items'.
    const std::string schema = dot == std::string::npos ? "database()" : SqlLiteral(bare.substr(0, dot));
    q.SQL().Add(
        "select column_name from information_schema.key_column_usage where constraint_name = 'PRIMARY'"
        " and table_schema = " + schema + " and table_name = " +
        SqlLiteral(dot == std::string::npos ? bare : bare.substr(dot + 1)) + " order by ordinal_position");
  } else {
    q.SQL().Add(
        "select a.attname from pg_index i join pg_attribute a on a.attrelid = i.indrelid and "
        "a.attnum = any(i.indkey) where i.indisprimary and i.indrelid = cast(" +
        SqlLiteral(table) + " as regclass) order by a.attnum");
  }
  q.Open();
  std::vector<std::string> key;
  for (; !q.Eof(); q.Next()) key.push_back(q.Fields().Fields(0).AsString());
  q.Close();
  cache[table] = key;
  update_key_ = std::move(key);
}

TCachedStatement TTelvo::CachedStatement(int entry, const std::vector<TCachedColumn>& columns,
                                         const TUpdateDialect& dialect) const {
  // at() throws for an entry beyond the log. Only an update ('U') passes the row's current cursor
  // values along with the logged image values; inserts and deletes pass none.
  const TCachedUpdates::Entry& e = updates_.Log().at(static_cast<std::size_t>(entry));
  std::vector<std::string> current;
  if (e.kind == 'U') {
    current.resize(descriptors_.size());
    for (std::size_t c = 0; c < current.size(); ++c) {
      current[c] = cursor_->GetFieldValue(static_cast<int>(c), e.row);
    }
  }
  return BuildCachedStatement(e.kind, UpdateTableName(), columns, current,
                              updates_.ImageValues(entry), dialect);
}

// Builds every logged statement in log order without sending any, using one column list and one
// dialect for all.
std::vector<TCachedStatement> TTelvo::CachedStatements() const {
  const std::vector<TCachedColumn> columns = UpdateColumns();
  const TUpdateDialect dialect = UpdateDialect();
  std::vector<TCachedStatement> out;
  out.reserve(updates_.Log().size());
  for (int i = 0; i < static_cast<int>(updates_.Log().size()); ++i) {
    out.push_back(CachedStatement(i, columns, dialect));
  }
  return out;
}

// The pattern is ignored, and every statement goes on the reader socket ExecuteQuery prepared.
// Each statement sends a head, then a parameter block when it has values, then reads one status.
// Statements sent before a failing one stay sent; CommitUpdates rolls them back only when it began
// the transaction.
bool TTelvo::GetCachedSQL(const std::string&) {
  const std::vector<TCachedColumn> columns = UpdateColumns();
  const TUpdateDialect dialect = UpdateDialect();
  const bool unix_sybase = dialect.server == svUNIX && dialect.database == dtSybase;
  const int socket = reader_socket_.load();
  for (int i = 0; i < static_cast<int>(updates_.Log().size()); ++i) {
    const char kind = updates_.Log()[static_cast<std::size_t>(i)].kind;
    const TCachedStatement st = CachedStatement(i, columns, dialect);
    // Unix Sybase statements get their markers rewritten by ParseSQL, with no parameter list
    // filled.
    const std::string head = WriteRequest(Request::Exec(
        unix_sybase ? ParseSQL(st.text, nullptr) : st.text, static_cast<std::size_t>(st.count)));
    const std::string block = st.count > 0 ? WriteParamBlock(st.values) : std::string();
    // The size is checked before anything of this statement is sent, so an oversized row never
    // goes out in part.
    if (EncodedLength(head.size()) > kMaxFramePayload ||
        EncodedLength(block.size()) > kMaxFramePayload) {
      throw EXDataSetException("The row's values are too long for one request");
    }
    // A whole send reports the encoded length plus 4 bytes; anything else returns false, which
    // CommitUpdates turns into sCannotConnect.
    if (static_cast<std::size_t>(database_->Send(socket, head)) != EncodedLength(head.size()) + 4) {
      return false;
    }
    // A statement with values but an empty encoded block also counts as not sent.
    if (st.count > 0 && (block.empty() || static_cast<std::size_t>(database_->Send(socket, block)) <
                                              EncodedLength(block.size()) + 4)) {
      return false;
    }
    int status = 0;
    try {
      status = GetResult(database_->Receive(socket));
    } catch (const EXDataSetException&) {
      // The close reply after an error reply is not the next statement's answer.
      if (InTransaction()) database_->SkipCloseReply(socket);
      throw;
    }
    // The status is the number of rows the statement touched; more than one means the generated
    // condition matched several rows.
    if (status > 1) throw EXDataSetException(std::string(sMultipleRecords));
    // No row touched: someone changed or deleted it since it was read. Taking that as
    // success would lose this client's change without a word.
    if (status == 0 && kind != 'I') throw EXDataSetException(std::string(sRecordChanged));
    // SQLite's last_insert_rowid is per connection, so it is asked right after the insert on the
    // same socket.
    if (kind == 'I' && hidden_row_id_ && dialect.database == dtSQLite) {
      StoreInsertedRowId(socket, updates_.Log()[static_cast<std::size_t>(i)].row);
    }
  }
  return true;
}

// Sends an open request and reads its status as the column count, then the headers, exactly one
// value and the end marker; any other shape throws sReceiveError. The rowid replaces the last
// column of the cursor row.
void TTelvo::StoreInsertedRowId(int socket, int row) {
  const std::string head = WriteRequest(Request::Open("select last_insert_rowid()", 0));
  if (static_cast<std::size_t>(database_->Send(socket, head)) != EncodedLength(head.size()) + 4) {
    throw EXDataSetException(std::string(sSendError));
  }
  const int columns = GetResult(database_->Receive(socket));
  ResultSetReader reader(ReplyFrames(socket));
  reader.Begin(database_->Receive(socket));
  HeaderTokens header;
  for (int c = 0; c < columns; ++c) {
    if (!reader.NextHeader(header)) throw EXDataSetException(std::string(sReceiveError));
  }
  std::string rowid, end;
  if (columns != 1 || reader.NextValue(rowid) != ResultSetReader::Item::kValue ||
      reader.NextEnd(end) != ResultSetReader::Item::kEnd) {
    throw EXDataSetException(std::string(sReceiveError));
  }
  const int column = DescriptorCount() - 1;  // the identity travels as the last column
  // A row out of range, or a layout without columns, leaves the cursor unchanged.
  if (row < 0 || row >= cursor_->RowCount() || column < 0) return;
  const std::string line(cursor_->Rows()->Get(row));
  cursor_->Rows()->Put(row, TTelvoNECTORStream::ReplaceColumn(line, Descriptor(column), column,
                                                              cursor_->RowWidth(), rowid));
}

// Does the steps in order: key lookup, transaction, then ExecuteQuery driving GetCachedSQL. The
// log is cleared only after success, so that after a failure CancelUpdates can still undo it. A
// false from ExecuteQuery, meaning there is no connection, also fails.
void TTelvo::CommitUpdates() {
  if (updates_.Empty()) return;
  if (!database_) throw EXDataSetException(std::string(sCannotConnect));
  WaitTerminate();
  bool began = false;
  try {
    ResolveUpdateKey();
    if (!database_->InTransaction()) {
      database_->StartTransaction();
      began = true;
    }
    const bool ran = ExecuteQuery(
        false, {}, [this](int c, const std::string& p, TStringList* l) { return GetCachedResults(c, p, l); },
        [this](const std::string& p) { return GetCachedSQL(p); }, nullptr);
    if (!ran) throw EXDataSetException(std::string(sCannotConnect));
    if (began) {
      // Cleared before Commit so that a failing commit is not followed by a rollback attempt.
      began = false;
      database_->Commit();
    }
    updates_.Clear();
  } catch (const Exception& e) {
    const std::string message = e.what();
    // Only a transaction this call started is rolled back; an application's own transaction is
    // left open.
    if (began) {
      try {
        database_->Rollback();
      } catch (const Exception&) {
        // The server rolls back a transaction whose connection goes; the report is the
        // statement's failure.
      }
    }
    RecoverFromFailedCommit();
    // Rethrown as EXDataSetException, keeping the original message.
    ThrowAs<EXDataSetException>(e, message);
  }
}

// Undoes the log, then cancels an edit or insert so that the buffer drops the rejected values.
void TTelvo::RecoverFromFailedCommit() {
  CancelUpdates();
  if (State() == TDataSetState::dsEdit || State() == TDataSetState::dsInsert) Cancel();
}

void TTelvo::CancelUpdates() {
  if (updates_.Empty()) return;
  WaitTerminate();
  updates_.Cancel(*cursor_);
  const int rows = cursor_->RowCount();
  // Keeps the position inside the restored rows: with 2 rows and Tell 4 it becomes row 1; with no
  // rows, clamp(x, -1, -1) gives -1. Resync runs only in browse state.
  PlaceCursor(std::clamp(cursor_->Tell(), rows > 0 ? 0 : -1, rows - 1));
  if (State() == TDataSetState::dsBrowse) Resync();
}

}  // namespace telvo::client
