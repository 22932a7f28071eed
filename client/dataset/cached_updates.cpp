// The update log, its cursor primitives and undo, and the statements generated from it.
#include "client/dataset/cached_updates.h"

#include <algorithm>
#include <cctype>
#include <strings.h>

#include "client/dataset/param_block.h"
#include "protocol/value_text.h"

namespace telvo::client {
using namespace telvo::protocol;

// Blob-kind columns keep their value in a list of their own rather than in the fixed-width line.
// Value sends their text untrimmed, and OldValueWhere leaves them out of an unkeyed where clause.
bool TCachedColumn::IsBlob() const {
  return type == TFieldType::ftBlob || type == TFieldType::ftMemo ||
         type == TFieldType::ftGraphic || type == TFieldType::ftFmtMemo;
}

namespace {

// Matches only a name of exactly five characters, ignoring case: "rowid" and "RowId" match,
// "ROWID2" does not.
bool IsRowId(std::string_view name) {
  return name.size() == 5 && ::strncasecmp(name.data(), "ROWID", 5) == 0;
}

// The dialects that find a row by its hidden ROWID column.
bool RowIdDialect(TDatabaseType database) { return database == dtOracle || database == dtSQLite; }

// A list whose items are joined by sep. When the last column is skipped, the separator
// written after the item before it is left over: ", " stays as two blanks (the statement
// texts of the Oracle dialect carry them), " and " goes.
class Joined {
 public:
  explicit Joined(std::string_view sep) : sep_(sep) {}
  // Example with ", ": adding "A", then "B", then a skipped last item gives "A, B  ". A skipped
  // item that is not last adds nothing, and with " and " a skipped last item adds nothing either.
  void Add(std::string_view item, bool last) {
    if (item.empty()) {
      if (last && !text_.empty() && sep_ == ", ") text_ += "  ";
      return;
    }
    if (!text_.empty()) text_ += sep_;
    text_ += item;
  }
  std::string Finish() { return std::move(text_); }

 private:
  std::string sep_;
  std::string text_;
};

// The name a value travels under: the statement's marker name with the server's prefix.
std::string ValueName(std::string_view marker, const TUpdateDialect& d) {
  // Only svUNIX servers get a prefix. Marker "NAME" travels as ":NAME", or as "@NAME" for Sybase;
  // the other server kinds take "NAME" as it is.
  if (d.server != svUNIX) return std::string(marker);
  return std::string(marker).insert(0, 1, d.database == dtSybase ? '@' : ':');
}

// Builds one input parameter. A blob's text is sent byte for byte. Any other text is trimmed
// first, and an empty result becomes the server's NULL: an integer-typed entry with no value.
ParamEntry Value(std::string_view marker, const TCachedColumn& column, std::string_view text,
                 const TUpdateDialect& d) {
  ParamEntry e;
  e.direction = 'I';
  e.name = ValueName(marker, d);
  e.type = ParamWireType(column.type, d.server);
  if (column.IsBlob()) {
    e.value.assign(text);
    return e;
  }
  text = TrimBlanks(text);
  if (text.empty()) {
    // The cursor keeps NULL as an empty text; the server's NULL is an empty integer.
    e.type = ParamWireType(TFieldType::ftInteger, d.server);
    return e;
  }
  // The cursor holds dates and times in the 17-digit form; the server reads a date as
  // yyyymmdd and a time as hhnnss, as parameters send them.
  if (column.type == TFieldType::ftDate && text.size() >= 8) text = text.substr(0, 8);
  else if (column.type == TFieldType::ftTime && text.size() >= 14) text = text.substr(8, 6);
  e.value.assign(text);
  return e;
}

// A ROWID column travels under the marker "RID"; every other column uses its own name.
std::string Marker(const TCachedColumn& c) { return IsRowId(c.name) ? "RID" : c.name; }

// An index past the end gives an empty view, which Value turns into NULL for non-blob columns.
std::string_view At(const std::vector<std::string>& v, std::size_t i) {
  return i < v.size() ? std::string_view(v[i]) : std::string_view();
}

// Compares case-insensitively against the dialect's primary-key columns.
bool IsKey(const TUpdateDialect& d, std::string_view name) {
  return std::any_of(d.key_columns.begin(), d.key_columns.end(), [&](const std::string& k) {
    return k.size() == name.size() && ::strncasecmp(k.data(), name.data(), k.size()) == 0;
  });
}

// The where clause of a statement that compares old values (Sybase, PostgreSQL): the key
// columns, or every non-blob column; each value named name "_" position.
std::string OldValueWhere(const std::vector<TCachedColumn>& columns,
                          const std::vector<std::string>& old_values, const TUpdateDialect& d,
                          bool positional, TCachedStatement& st) {
  const bool mysql = d.database == dtMySQL;
  // pg also covers MySQL. Only these two use the key columns when any are known; Sybase always
  // compares every non-blob column.
  const bool pg = d.database == dtPostgreSQL || mysql;
  const bool keyed = pg && !d.key_columns.empty();
  const std::size_t n = columns.size();
  Joined where(" and ");
  for (std::size_t i = 0; i < n; ++i) {
    const TCachedColumn& c = columns[i];
    const bool used = keyed ? IsKey(d, c.name) : !c.IsBlob();
    if (!used) {
      where.Add("", i + 1 == n);
      continue;
    }
    // Positional markers append the column's 1-based position: a third column NAME becomes
    // "NAME_3". This keeps an update's old values apart from its Set markers of the same name.
    std::string marker = positional ? c.name + "_" + std::to_string(i + 1) : Marker(c);
    if (pg && !positional) marker = c.name;
    // Keyed comparisons and Sybase use "=". Unkeyed MySQL uses "<=>" and unkeyed PostgreSQL uses
    // "IS NOT DISTINCT FROM", so that a NULL old value still matches its row.
    const char* op = !pg || keyed ? " = :" : mysql ? " <=> :" : " IS NOT DISTINCT FROM :";
    where.Add(c.name + op + marker, i + 1 == n);
    // Each value is pushed as its marker is written, so the value list follows the markers' order
    // in the text.
    st.values.push_back(Value(marker, c, At(old_values, i), d));
  }
  return where.Finish();
}

}  // namespace

// Kind 'I' builds an insert, 'U' an update, and any other kind a delete. Insert values come from
// old_values, Set values from new_values, and where values from old_values.
TCachedStatement BuildCachedStatement(char kind, std::string_view table,
                                      const std::vector<TCachedColumn>& columns,
                                      const std::vector<std::string>& new_values,
                                      const std::vector<std::string>& old_values,
                                      const TUpdateDialect& d) {
  TCachedStatement st;
  const std::string t(table);
  const std::size_t n = columns.size();
  // Oracle and SQLite leave the ROWID column out of insert and Set lists and find the row by ROWID
  // = :RID instead.
  const bool rowid = RowIdDialect(d.database);
  // The row is named by its hidden identity, sent under the name its marker uses.
  const auto WhereRowId = [&] {
    st.text += "ROWID = :RID";
    for (std::size_t i = 0; i < n; ++i) {
      if (IsRowId(columns[i].name)) {
        st.values.push_back(Value("RID", columns[i], At(old_values, i), d));
        break;
      }
    }
  };
  if (kind == 'I') {
    Joined names(", "), markers(", ");
    for (std::size_t i = 0; i < n; ++i) {
      const TCachedColumn& c = columns[i];
      const bool last = i + 1 == n;
      if (rowid && IsRowId(c.name)) {
        names.Add("", last);
        markers.Add("", last);
        continue;
      }
      names.Add(c.name, last);
      markers.Add(":" + Marker(c), last);
      st.values.push_back(Value(Marker(c), c, At(old_values, i), d));
    }
    // Example (Oracle) with columns ID, NAME, ROWID: "Insert Into T (ID, NAME  ) Values (:ID,
    // :NAME  )".
    st.text = "Insert Into " + t + " (" + names.Finish() + ") Values (" + markers.Finish() + ")";
  } else if (kind == 'U') {
    Joined set(", ");
    for (std::size_t i = 0; i < n; ++i) {
      const TCachedColumn& c = columns[i];
      const bool last = i + 1 == n;
      if (rowid && IsRowId(c.name)) {
        set.Add("", last);
        continue;
      }
      set.Add(c.name + " = :" + Marker(c), last);
      st.values.push_back(Value(Marker(c), c, At(new_values, i), d));
    }
    // The Set values are pushed before the where values, matching their order in the text.
    st.text = "Update " + t + " Set " + set.Finish() + " Where ";
    if (rowid) {
      WhereRowId();
    } else {
      st.text += OldValueWhere(columns, old_values, d, true, st);
    }
  } else {
    st.text = "Delete from " + t + " Where ";
    if (rowid) {
      WhereRowId();
    } else {
      st.text += OldValueWhere(columns, old_values, d, false, st);
    }
  }
  // The count is the number of values pushed, which is what the server reads.
  st.count = static_cast<int>(st.values.size());
  return st;
}

// ---- The log --------------------------------------------------------------------------

void TCachedUpdates::Reset(const TTelvoNECTORStream& cursor) {
  // Must run before any logging, because Clear sizes the blob lists from these descriptors.
  descriptors_ = cursor.Descriptors();
  row_width_ = cursor.RowWidth();
  Clear();
}

// Entry i of log_, lines_ and every blob list describe the same logged row image. Non-blob columns
// keep a null list.
void TCachedUpdates::Clear() {
  log_.clear();
  lines_ = std::make_unique<TCompactStrings>();
  blobs_.clear();
  blobs_.resize(descriptors_.size());
  for (std::size_t c = 0; c < descriptors_.size(); ++c) {
    if (descriptors_[c].IsBlob()) blobs_[c] = std::make_unique<TCompactStrings>();
  }
}

std::vector<std::string> TCachedUpdates::LogText() const {
  std::vector<std::string> out;
  out.reserve(log_.size());
  // The kind letter followed by the row: {'U', 4} gives "U4".
  for (const Entry& e : log_) out.push_back(std::to_string(e.row).insert(0, 1, e.kind));
  return out;
}

std::string_view TCachedUpdates::ImageValue(int entry, int column) const {
  // at() throws for an unknown column. Blob columns read their own list; the others are cut out of
  // the stored line by their descriptor.
  const TFieldDesc& d = descriptors_.at(static_cast<std::size_t>(column));
  if (const auto& blob = blobs_[static_cast<std::size_t>(column)]) return blob->Get(entry);
  return TTelvoNECTORStream::ColumnText(lines_->Get(entry), d, column, row_width_);
}

std::vector<std::string> TCachedUpdates::ImageValues(int entry) const {
  std::vector<std::string> out(descriptors_.size());
  for (std::size_t c = 0; c < out.size(); ++c) out[c] = ImageValue(entry, static_cast<int>(c));
  return out;
}

std::size_t TCachedUpdates::MemoryUsed() const {
  // Counts the log's reserved capacity, not only the entries in use.
  std::size_t bytes = lines_->MemoryUsed() + log_.capacity() * sizeof(Entry);
  for (const auto& b : blobs_) {
    if (b) bytes += b->MemoryUsed();
  }
  return bytes;
}

std::string TCachedUpdates::BuildLine(const std::vector<std::string>& texts) const {
  std::string line, tail;
  line.reserve(static_cast<std::size_t>(row_width_));
  for (std::size_t c = 0; c < descriptors_.size(); ++c) {
    const TFieldDesc& d = descriptors_[c];
    // A blob column gets blanks of its width as a placeholder in the line. The tail collected from
    // the other columns goes after the fixed-width part.
    if (d.IsBlob()) line.append(static_cast<std::size_t>(d.Width), ' ');
    else TTelvoNECTORStream::AppendColumn(line, tail, d, static_cast<int>(c), At(texts, c));
  }
  return line + tail;
}

// Delete entries are skipped because their row no longer names a cursor row. The first matching
// entry is taken.
int TCachedUpdates::LiveEntry(int row) const {
  for (std::size_t i = 0; i < log_.size(); ++i) {
    if (log_[i].kind != 'D' && log_[i].row == row) return static_cast<int>(i);
  }
  return -1;
}

// Keeps logged rows pointing at the same cursor rows after an insert or delete. Delete entries
// keep the position they had when the row went.
void TCachedUpdates::Shift(int from_row, int by) {
  for (Entry& e : log_) {
    if (e.kind != 'D' && e.row >= from_row) e.row += by;
  }
}

// Adds one image to the line list and to every blob list. The caller then pushes the matching log_
// entry so the indexes stay aligned.
void TCachedUpdates::AddImage(std::string_view line, const std::vector<std::string>& blobs) {
  lines_->Add(line);
  for (std::size_t c = 0; c < blobs_.size(); ++c) {
    if (blobs_[c]) blobs_[c]->Add(At(blobs, c));
  }
}

std::vector<std::string> TCachedUpdates::CursorBlobs(const TTelvoNECTORStream& cursor, int row) const {
  std::vector<std::string> out(descriptors_.size());
  for (std::size_t c = 0; c < descriptors_.size(); ++c) {
    if (blobs_[c]) out[c] = cursor.GetFieldValue(static_cast<int>(c), row);
  }
  return out;
}

std::vector<std::string> TCachedUpdates::ImageBlobs(int entry) const {
  std::vector<std::string> out(descriptors_.size());
  for (std::size_t c = 0; c < descriptors_.size(); ++c) {
    if (blobs_[c]) out[c] = blobs_[c]->Get(entry);
  }
  return out;
}

void TCachedUpdates::AddCursorImage(const TTelvoNECTORStream& cursor, int row) {
  AddImage(cursor.Rows()->Get(row), CursorBlobs(cursor, row));
}

void TCachedUpdates::EraseEntry(int entry) {
  log_.erase(log_.begin() + entry);
  lines_->Delete(entry);
  for (auto& b : blobs_) {
    if (b) b->Delete(entry);
  }
}

// A row not yet logged saves the cursor's current row as its 'U' image, i.e. the old values. An
// already updated row keeps its first image. An inserted row has its image replaced, so the insert
// sends the latest values.
void TCachedUpdates::PostEdit(TTelvoNECTORStream& cursor, int row,
                              const std::vector<std::string>& texts) {
  const std::string line = BuildLine(texts);
  const int live = LiveEntry(row);
  if (live < 0) {
    AddCursorImage(cursor, row);
    log_.push_back({'U', row});
  } else if (log_[static_cast<std::size_t>(live)].kind == 'I') {
    lines_->Put(live, line);
    for (std::size_t c = 0; c < blobs_.size(); ++c) {
      if (blobs_[c]) blobs_[c]->Put(live, At(texts, c));
    }
  }
  // The cursor always shows the new values, whatever was logged.
  cursor.Rows()->Put(row, line);
  for (std::size_t c = 0; c < descriptors_.size(); ++c) {
    if (TCompactStrings* blob = cursor.BlobList(descriptors_[c])) blob->Put(row, At(texts, c));
  }
}

void TCachedUpdates::PostInsert(TTelvoNECTORStream& cursor, int row,
                                const std::vector<std::string>& texts) {
  const std::string line = BuildLine(texts);
  // The cursor row goes in first, and then Shift moves older entries at or after it. The new 'I'
  // entry is pushed afterwards, so it is not shifted itself.
  cursor.InsertRow(row, line, texts);
  Shift(row, 1);
  AddImage(line, texts);
  log_.push_back({'I', row});
}

void TCachedUpdates::DeleteRow(TTelvoNECTORStream& cursor, int row) {
  const int live = LiveEntry(row);
  // Deleting a row inserted since the last apply leaves nothing to send, so its entry simply goes.
  if (live >= 0 && log_[static_cast<std::size_t>(live)].kind == 'I') {
    EraseEntry(live);
  } else if (live >= 0) {
    // The delete goes after everything logged so far, so that an undo in reverse order
    // finds the row's neighbours as they were when it went.
    const std::string line(lines_->Get(live));
    const std::vector<std::string> blobs = ImageBlobs(live);
    EraseEntry(live);
    AddImage(line, blobs);
    log_.push_back({'D', row});
  } else {
    // An unlogged row's delete keeps the cursor's row as the image that the delete's where clause
    // compares with.
    AddCursorImage(cursor, row);
    log_.push_back({'D', row});
  }
  cursor.DeleteRow(row);
  // Rows after the deleted one move up by one.
  Shift(row + 1, -1);
}

void TCachedUpdates::Cancel(TTelvoNECTORStream& cursor) {
  // Undoes entries newest first. Each pop leaves i as the index of the popped entry's image, which
  // is read before Clear drops all images.
  for (int i = static_cast<int>(log_.size()) - 1; i >= 0; --i) {
    const Entry e = log_[static_cast<std::size_t>(i)];
    if (e.kind == 'I') {
      log_.pop_back();
      cursor.DeleteRow(e.row);
      Shift(e.row + 1, -1);
    } else if (e.kind == 'U') {
      log_.pop_back();
      // The restore is skipped when the row is no longer within the cursor.
      if (e.row < cursor.RowCount()) {
        cursor.Rows()->Put(e.row, lines_->Get(i));
        for (std::size_t c = 0; c < descriptors_.size(); ++c) {
          if (TCompactStrings* blob = cursor.BlobList(descriptors_[c])) {
            blob->Put(e.row, blobs_[c]->Get(i));
          }
        }
      }
    } else {
      log_.pop_back();
      // Clamped so that a row that was last when deleted can go back at the current end.
      const int pos = std::min(e.row, cursor.RowCount());
      cursor.InsertRow(pos, lines_->Get(i), ImageBlobs(i));
      Shift(pos, 1);
    }
  }
  Clear();
}

}  // namespace telvo::client
