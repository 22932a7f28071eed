// TTelvoNECTORStream: the client's in-memory result set. It reads one result-set stream
// (column headers, counted values, the end marker) from the dataset's reader socket, keeps
// each row as one fixed-width text line and blob values in per-column lists, and offers
// navigation that waits for rows still on their way, value access, Locate and GotoKey.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/connection/telvo_nector.h"
#include "client/dataset/compact_strings.h"
#include "client/dataset/dataset.h"
#include "client/dataset/params.h"
#include "client/dataset/sync.h"
#include "protocol/result_set.h"
#include "protocol/wire.h"

namespace telvo::client {

enum TSeekState { ssBof = 0, ssMid, ssEof };

// Fetch states shared by a dataset and its cursor.
inline constexpr int kFetchHeader = 0;
inline constexpr int kFetchRows = 1;
inline constexpr int kFetchDone = 2;

inline constexpr std::size_t kMaxFieldNameLength = 60;

// Columns declared wider than this keep no slot in the row line: their values are stored by
// their actual length, so that a varchar(65535) holding short texts costs what it holds.
inline constexpr int kWideColumnWidth = 64;

// Why a result-set stream ended before its end marker.
// kRefused: the server stopped the result with an error reply (a value beyond its limit).
enum class TStreamFailureKind { kConnectionLost, kTimedOut, kMalformed, kRefused };
struct TStreamFailure {
  TStreamFailureKind kind = TStreamFailureKind::kMalformed;
  std::string cause;  // the message of what failed
  int rows = 0;       // complete rows stored before it
};

// One result column.
struct TFieldDesc {
  int Offset = 0;      // 0-based position in the row line
  std::string Name;    // unique among the columns
  TFieldType FieldType = TFieldType::ftUnknown;
  int Width = 0;       // characters reserved in the row line (0 for a wide column)
  int Size = 0;        // the declared width; the field definition's size
  int BlobIndex = 0;   // index of the column's blob list among the cursor's items; 0 otherwise
  bool IsBlob() const { return IsBlobType(FieldType) && FieldType != TFieldType::ftFmtMemo; }
};

// What the cursor needs of the dataset that owns it. Called from the reader thread too.
class TCursorLink {
 public:
  // The next reply frame of the socket (TTelvoNECTOR::Receive); may throw.
  virtual std::string ReceiveFrame(int socket) = 0;
  virtual bool StopRequested() const = 0;
  virtual int FetchState() const = 0;
  virtual void SetFetchState(int state) = 0;
  virtual TServerType LinkServerType() const = 0;
  // True when the socket must stay open after the stream (a transaction, a procedure call).
  virtual bool KeepReaderSocket() const = 0;
  // Disconnects the reader socket and forgets it.
  virtual void ReleaseReaderSocket(int socket) = 0;
  // Waits until the fetch state is kFetchDone.
  virtual void WaitTerminate() = 0;
  // A row was stored and counted; row_count is the new count. On the reading thread.
  virtual void RowsStored(int row_count) { (void)row_count; }

 protected:
  ~TCursorLink() = default;
};

// Row lines are the columns' texts padded to their widths. A value longer than its width
// is kept whole: its slot holds the value's first Width characters and the line carries an
// overflow tail after the fixed part (per value: column and length as variable-length
// integers, then the bytes), so every other column keeps its offset. Wide columns have
// width 0: each of their non-empty values lives in the tail at its own length.
//
// A stream that ends before its end marker (connection lost, time-out, a malformed reply)
// is recorded as the cursor's failure; the rows stored before it stay readable, and the
// dataset raises the failure when the application reaches the rows that never came.
//
// Ownership: owns its descriptors, its row and blob lists. Threads: SetFieldInf runs on the
// dataset's reader thread while the application's thread navigates and reads rows already
// counted (the row count is published after a row is stored; stored rows never move).
// ClearFieldInf, Locate, GotoKey and editing primitives need the reader to be finished.
// Errors: EXDataSetException (texts of the cursor), EConvertError for a bad type code.
class TTelvoNECTORStream : public TCompactStrings {
 public:
  explicit TTelvoNECTORStream(TCursorLink* link = nullptr);
  ~TTelvoNECTORStream() override;

  void SetLink(TCursorLink* link) { link_ = link; }
  void SetDataEvent(TEvent* event) { data_event_ = event; }
  void SetSocket(int socket) { socket_.store(socket); }
  int Socket() const { return socket_.load(); }

  // Reads one result-set stream; build = create the descriptors from the headers (false:
  // skip the headers and append rows). False when the stream ended early; a malformed
  // stream throws EXDataSetException naming what is wrong. Either way, unless the stop
  // flag ended it, the reason is kept as Failure().
  bool SetFieldInf(bool build);
  // SetFieldInf for a reading thread: nothing escapes, a failure is only recorded.
  bool ReadStream(bool build) noexcept;
  // Why the last stream ended early; null when it was complete, stopped or not read. Set
  // by the reading thread before it marks the fetch finished: read it after that.
  const TStreamFailure* Failure() const { return failure_ ? &*failure_ : nullptr; }
  // Throws the recorded failure: TFailure<EXDataSetException, EConnectionLost> "Connection
  // lost after N rows: ...", TFailure<EXDataSetException, ETimedOut> "Timed out after N
  // rows: ...", or EXDataSetException "Malformed result after N rows: ...". Nothing when
  // there is none.
  void RaiseFailure() const;
  // The message RaiseFailure throws; "" without a failure.
  std::string FailureText() const;
  void ClearFieldInf();
  void SetCols(int n) { col_count_ = n; }
  int Cols() const { return col_count_; }
  void SetCurRow(int n) { cur_row_.store(n); }
  int Tell() const { return cur_row_.load(); }
  int RowCount() const { return row_count_.load(); }
  int RowWidth() const { return row_width_; }
  int DescriptorCount() const { return static_cast<int>(descriptors_.size()); }
  const TFieldDesc& GetItems(int i) const { return descriptors_.at(static_cast<std::size_t>(i)); }
  const std::vector<TFieldDesc>& Descriptors() const { return descriptors_; }
  int GetFieldSize(int i) const { return GetItems(i).Size; }

  static TFieldType GetColumnType(std::string_view type_text);
  static TFieldType GetJavaColumnType(std::string_view type_text);
  // A unique name for a new column (COLUMN1, COLUMN2, ... for empty names; A, A_1, A_2
  // for repeated ones).
  std::string GetFieldName(std::string_view name) const;

  void Open() { seek_state_ = ssMid; }
  void Close() {}
  void First();
  void Last();
  void Next();
  void Prior();
  bool Bof() const { return seek_state_ == ssBof; }
  bool Eof() const { return seek_state_ == ssEof; }

  // Value text of a 0-based column and row, trimmed; "" out of range. Valid until
  // ClearFieldInf or until the row is replaced.
  std::string_view GetFieldValue(int column, int row) const;
  std::string_view Fields(int column) const;
  std::string_view FieldByName(std::string_view name) const;

  // Searches the rows after the current one; key columns are 0-based indexes.
  bool Locate(const std::vector<int>& key_columns, const std::vector<TVariant>& key_values,
              TLocateOptions options);
  bool GotoKey(const std::vector<int>& key_columns, const std::vector<TVariant>& key_values,
               bool nearest);
  void WriteFields(bool, const std::vector<TVariant>&) {}

  // Removes the rows whose flag is set from every column, row lines and blob lists alike,
  // in one pass (the lists are rebuilt, so that many removals stay linear). Needs the
  // reader to be finished; every text of this cursor handed out before is invalid after a
  // removal. The current row is left to the caller.
  void DeleteRows(const std::vector<bool>& rejected);

  // Editing: puts a row of this cursor's shape at `row` (0..RowCount): its row line and,
  // by column, the values of the blob columns (others ignored); or takes one out of every
  // list. Needs the reader to be finished; the current row is left to the caller.
  void InsertRow(int row, std::string_view line, const std::vector<std::string>& blobs);
  void DeleteRow(int row);

  // The row list (item 0) and a column's blob list; null before the headers were read.
  TCompactStrings* Rows() const { return rows_; }
  TCompactStrings* BlobList(const TFieldDesc& desc) const;
  // Value of a column in a line of this cursor's shape (row lines and images alike).
  static std::string_view ColumnText(std::string_view line, const TFieldDesc& desc, int column,
                                     int row_width);
  // The line with one column's value replaced; other columns keep their offsets.
  static std::string ReplaceColumn(std::string_view line, const TFieldDesc& desc, int column,
                                   int row_width, std::string_view text);
  // Appends a value to a row line under construction (tail: the line's overflow part).
  static void AppendColumn(std::string& line, std::string& tail, const TFieldDesc& desc,
                           int column, std::string_view value);

  std::size_t MemoryUsed() const;
  // Not taken by the cursor's own operations; for callers that need to serialise.
  std::mutex& Lock() { return lock_; }

 private:
  bool ReadHeader(bool build);
  bool ReadRows(bool build);
  void DropUnfinishedRow();
  // The next reply frame; "" when the stop flag is set. A receive failure is remembered
  // (by kind) and passes on as EXDataSetException with the same meaning; an empty frame
  // where more text was due is remembered as malformed.
  std::string NextFrame();
  void RecordFailure(TStreamFailureKind kind, std::string cause);
  void WaitData();
  void Signal();

  TCursorLink* link_;
  std::vector<TFieldDesc> descriptors_;
  std::vector<std::unique_ptr<TCompactStrings>> lists_;  // the items' objects
  TCompactStrings* rows_ = nullptr;
  std::atomic<int> row_count_{0};
  int col_count_ = 0;
  int row_width_ = 0;
  std::atomic<int> cur_row_{-1};
  protocol::ResultSetReader reader_;
  TSeekState seek_state_ = ssBof;
  TEvent* data_event_ = nullptr;
  std::atomic<int> socket_{kInvalidSocket};
  std::optional<TStreamFailure> failure_;
  std::mutex lock_;
};

}  // namespace telvo::client
