// Client-side editing of a dataset's cursor: the update log ("I", "U", "D" entries with the
// row images they own), the cursor primitives that keep the log in step with the rows, the
// undo of the whole log, and the Insert/Update/Delete statements generated from it per
// server and database dialect.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/connection/telvo_nector.h"
#include "client/dataset/compact_strings.h"
#include "client/dataset/cursor.h"
#include "protocol/request.h"

namespace telvo::client {

// What a 0-row update or delete reports: the row is no longer what the client read.
inline constexpr std::string_view sRecordChanged = "Record was changed or deleted by another user";
inline constexpr std::string_view sMultipleRecords =
    "Multiple records found, but only one was expected.";
inline constexpr std::string_view sCachedError =
    "Sorry, TelvoQuery didn't yet support CachedUpdates";

// One column as the generator sees it.
struct TCachedColumn {
  std::string name;
  protocol::TFieldType type = protocol::TFieldType::ftUnknown;
  bool IsBlob() const;  // blob and memo types: never compared in a where clause
};

// How rows are found again on the server. Oracle and SQLite name the hidden ROWID column;
// Sybase compares every non-blob column; PostgreSQL compares its key columns, or, for a
// table without a primary key, every non-blob column null-safely.
struct TUpdateDialect {
  TServerType server = svNTServer;
  TDatabaseType database = dtOracle;
  std::vector<std::string> key_columns;  // dtPostgreSQL: the primary key; empty: none
};

// One generated statement: the statement text as sent, the count its head announces and
// the value block entries (empty when the count is 0).
struct TCachedStatement {
  std::string text;
  int count = 0;
  std::vector<protocol::ParamEntry> values;
};

// Builds the statement of one log entry. new_values: the row's current texts (for "U");
// old_values: the entry's image (the inserted values for "I", the values before the change
// for "U" and "D"). Texts are by column in cursor form; a non-blob empty text is NULL.
// Pure; throws nothing but std::bad_alloc.
TCachedStatement BuildCachedStatement(char kind, std::string_view table,
                                      const std::vector<TCachedColumn>& columns,
                                      const std::vector<std::string>& new_values,
                                      const std::vector<std::string>& old_values,
                                      const TUpdateDialect& dialect);

// The update log and its row images. Entry i owns image i: one row line and, per blob
// column, one value. "I" and "U" entries always name the cursor row they were written for
// (every insert and delete before them renumbers them); a "D" entry keeps the position its
// row had when it was deleted, which is where an undo in reverse log order puts it back.
// A row has at most one "I" or "U" entry.
// Ownership: owns its images; works on a cursor it is handed. Threads: the dataset's thread,
// with the cursor's reader finished. Failures: std::bad_alloc only.
class TCachedUpdates {
 public:
  struct Entry {
    char kind = 'U';
    int row = 0;
  };

  // Forgets the log and takes the cursor's current shape.
  void Reset(const TTelvoNECTORStream& cursor);
  void Clear();
  bool Empty() const { return log_.empty(); }
  const std::vector<Entry>& Log() const { return log_; }
  // The log as texts ("U12", ...), for tests and diagnostics.
  std::vector<std::string> LogText() const;
  // One column of entry i's image, trimmed as the cursor gives it.
  std::string_view ImageValue(int entry, int column) const;
  std::vector<std::string> ImageValues(int entry) const;
  // Bytes the images and the log hold.
  std::size_t MemoryUsed() const;

  // An edited row's values (texts by column, cursor form) go into the cursor at `row`; the
  // first edit of a row logs "U" with the values before it, an inserted row's "I" image
  // follows the new values.
  void PostEdit(TTelvoNECTORStream& cursor, int row, const std::vector<std::string>& texts);
  // A new row at `row` (0..RowCount), logged "I".
  void PostInsert(TTelvoNECTORStream& cursor, int row, const std::vector<std::string>& texts);
  // Deletes `row`. A row inserted since the last commit just goes (it never reached the
  // server); an updated row's "U" becomes one "D" holding the values before the update.
  void DeleteRow(TTelvoNECTORStream& cursor, int row);
  // Undoes the whole log on the cursor, last entry first, and empties it.
  void Cancel(TTelvoNECTORStream& cursor);

  // A row line of the cursor's shape from texts by column.
  std::string BuildLine(const std::vector<std::string>& texts) const;

 private:
  int LiveEntry(int row) const;  // the "I" or "U" entry naming row; -1 when none
  void Shift(int from_row, int by);  // renumbers "I" and "U" entries at rows >= from_row
  void AddImage(std::string_view line, const std::vector<std::string>& blobs);
  void AddCursorImage(const TTelvoNECTORStream& cursor, int row);
  void EraseEntry(int entry);
  std::vector<std::string> CursorBlobs(const TTelvoNECTORStream& cursor, int row) const;
  std::vector<std::string> ImageBlobs(int entry) const;

  std::vector<TFieldDesc> descriptors_;
  int row_width_ = 0;
  std::vector<Entry> log_;
  std::unique_ptr<TCompactStrings> lines_ = std::make_unique<TCompactStrings>();
  std::vector<std::unique_ptr<TCompactStrings>> blobs_;  // by column; null for non-blobs
};

}  // namespace telvo::client
