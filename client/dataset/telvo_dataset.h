// TTelvo: the common base of the client datasets. It turns an open or execute into one
// request on its connection, reads the result set into its cursor (on a background reader
// thread outside transactions, in the calling thread inside one), serves records, fields,
// bookmarks and blobs from the cursor, and closes. TDataResultThread is the reader.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/connection/telvo_nector.h"
#include "client/dataset/cached_updates.h"
#include "client/dataset/compact_strings.h"
#include "client/dataset/cursor.h"
#include "client/dataset/dataset.h"
#include "client/dataset/params.h"
#include "client/dataset/string_list.h"
#include "client/dataset/sync.h"
#include "client/dataset/dataset_errors.h"
#include "protocol/message_reader.h"
#include "protocol/request.h"

namespace telvo::client {

enum TSQLKind { skOpen = 0, skExec, skOpenProc, skExecProc };
enum class TReduzQueryMode { All = 0, Page };

// Message texts of the datasets.
inline constexpr std::string_view sNotReadyToReadWrite = "Database is not ready to read(write) data";
inline constexpr std::string_view sSendError = "Occur error in sending sql statements";
inline constexpr std::string_view sReceiveError = "Occur error in receiving result sets";
inline constexpr std::string_view sServerResultFormat = "Server Error: Result format is not correct";

// Sends a request (pattern: the caller's argument); false when it was not written whole.
using TGetQueryProc = std::function<bool(const std::string& pattern)>;
// Reads what follows the status reply; false on failure.
using TGetResultsProc =
    std::function<bool(int col_count, const std::string& pattern, TStringList* list)>;

class TTelvo;
class TReduzBlobStream;

// Fills a dataset's cursor from its reader socket, then marks the fetch finished and
// signals the data event, whatever happened; once per Start. Owned by its dataset, which
// keeps it from one open to the next and joins it when it goes.
class TDataResultThread final : public TThread {
 public:
  TDataResultThread(TTelvo& dataset, TTelvoNECTORStream& cursor, TEvent& data_event)
      : dataset_(dataset), cursor_(cursor), data_event_(data_event) {}
  ~TDataResultThread() override { WaitFor(); }

 protected:
  void Execute() override;

 private:
  TTelvo& dataset_;
  TTelvoNECTORStream& cursor_;
  TEvent& data_event_;
};

// Ownership: owns its cursor, record layout, parameter lists, SQL list and reader thread; a
// component (owner frees it); registers with its connection, which it does not own.
// Threads: all calls on the application's thread; the reader thread only fills the cursor.
// Failures: EXDataSetException with the message of what failed (socket, connection,
// server error text), EDatabaseError from the framework.
class TELVO_EXPORT TTelvo : public TDataSet, public TXDataSetLink {
 public:
  TTelvo();
  // Closes the dataset (stopping a running fetch) and leaves its connection's list.
  ~TTelvo() override;

  TTelvoNECTOR* Database() const { return database_; }
  void SetDatabase(TTelvoNECTOR* database);
  TReduzQueryMode ReduzQueryMode() const { return query_mode_; }
  void SetReduzQueryMode(TReduzQueryMode mode) { query_mode_ = mode; }
  int QueryRow() const { return query_row_; }
  void SetQueryRow(int rows) { query_row_ = rows; }
  int QueryStartRow() const { return query_start_row_; }
  void SetQueryStartRow(int row) { query_start_row_ = row; }
  // The about window with its 500 ms pause at every background open. Default false: the
  // pause would cap a client at two opens a second.
  bool ShowAboutOnOpen() const { return show_about_; }
  void SetShowAboutOnOpen(bool value) { show_about_ = value; }

  // Opens all rows (OPEN).
  void Open() override;
  // Runs the statement (EXEC); the dataset stays closed. An open dataset is closed first.
  void ExecSQL();
  // Opens a window of rows (OPENPART); an open dataset is closed and opened on the page.
  void OpenPart(int start_row, int row_count);
  void SetActive(bool value) override;

  // Runs one request on the connection: connect (or the transaction's socket), send with
  // `query`, read the status reply when read_status, read the rest with `results`.
  // Throws EXDataSetException; false only without a connection.
  bool ExecuteQuery(bool read_status, const std::string& pattern, const TGetResultsProc& results,
                    const TGetQueryProc& query, TStringList* list);
  // ExecuteQuery's exchange on the reader socket up to the status: the writability check of
  // a fresh socket, the query procedure, and the status reply when read_status. Throws the
  // failure with its meaning (client/net/failures.h).
  int SendAndReadStatus(bool fresh, bool read_status, const std::string& pattern,
                        const TGetQueryProc& query);
  bool GetSQL(const std::string& pattern);
  bool GetSQLResults(int col_count, const std::string& pattern, TStringList* list);
  // Status of a reply; EXDataSetException for a reply without ";" or a negative status
  // (message: the server's text), EConvertError for a status that is not a number.
  static int GetResult(std::string_view reply);
  // Waits until the background fetch has finished.
  void WaitTerminate();
  std::string TellText() const;

  // Fetch progress for views that show rows while they arrive: the observer is called on
  // the thread that stores the rows (the background reader outside transactions) with the
  // row count after every stored row, and once with done = true when the fetch ends. It
  // must be quick and must not call the dataset; RemoveFetchObserver waits for a call that
  // is running, so that its owner can go right after it.
  using TFetchObserver = std::function<void(int row_count, bool done)>;
  int AddFetchObserver(TFetchObserver observer);
  void RemoveFetchObserver(int id);
  // The bookmark of the 0-based cursor row `row` (what GetBookmark answers on it), and the
  // cursor row of the current record (-1 without one): views address records by row.
  static TBookmark RowBookmark(int row);
  int CurrentRow();

  // Rows affected by the last ExecSQL (the server's status).
  int RowsAffected() const { return rows_affected_; }
  TSQLKind SQLKind() const { return sql_kind_; }
  int FetchState() const { return fetch_state_.load(); }
  // The cursor itself is the library's plumbing (tests and tools inside the tree use it);
  // views read the rows through the calls below, which the library exports.
  TTelvoNECTORStream& Cursor() { return *cursor_; }
  // Rows stored so far (they arrive while a background fetch runs); any thread.
  int StoredRowCount() const;
  // A stored row's value text, trimmed; "" out of range. Valid until the dataset closes or
  // the row changes.
  std::string_view StoredValue(int column, int row) const;
  // Why the last fetch broke off ("Connection lost after N rows: ..."), "" when it did not.
  std::string FetchFailureText() const;
  // Bytes the cursor holds for the rows, their values and blobs.
  std::size_t CursorMemoryUsed() const;
  TParams& Params() { return params_; }
  const TParams& Params() const { return params_; }
  // The output parameters of the last procedure call, rebuilt by every call.
  TParams& OutputParams() { return out_params_; }
  // Reads the output-parameter section of a procedure call's reply from the reader socket
  // into a fresh OutputParams: `count` headers, the values, the end marker. A value cut
  // short shows the "Error" message box and is not stored; a value that does not convert
  // stays NULL. True; the socket's errors (EXDataSetException) pass through.
  bool SetParamData(int count);

  // Statements with parameters. ParseSQL lists the ":NAME" markers of sql into params (when
  // given; cleared first, a repeated name added again) and returns the text with each
  // marker's ":" turned into "@" and each "::" into ":". Markers inside quotes ('', "", ``)
  // and comments are text. A name follows protocol::ScanMarkerName, the server's rule, so
  // every parameter listed is one the server binds.
  static std::string ParseSQL(std::string_view sql, TParams* params);
  // Replaces the SQL list when the text differs (closing an open dataset first).
  void SetQuery(const TStringList& value);
  // Copies the values of same-named parameters of value; the list itself stays.
  void SetParamsList(const TParams& value) { params_.AssignValues(value); }
  // EDatabaseError "Parameter '<name>' not found" for a missing name.
  TParam& ParamByName(std::string_view name) { return params_.ParamByName(name); }
  // The "ParamData" property: Params saved to and loaded from a stream (param_data.h).
  // ReadParamData replaces Params; EParamDataError for a stream it cannot read.
  void WriteParamData(TStream& stream) const;
  void ReadParamData(TStream& stream);
  // The parameters the request head announces and the entries of the parameter block that
  // follows it, for the statement kind and the connection's server and database kinds.
  // ParamEntries throws EConvertError for a value with no text form of its type.
  virtual int GetParamsCount() const;
  virtual std::vector<protocol::ParamEntry> ParamEntries() const;

  // Record buffers and field access.
  void CopyFromCurrentRecord(TRecordBuffer& buffer);
  int GetFieldOffset(int column) const;
  int GetFieldLen(int column) const;
  TFieldType GetFieldType(int column) const;
  const TFieldDesc& Descriptor(int column) const;
  int DescriptorCount() const { return static_cast<int>(descriptors_.size()); }
  // One value of a store shaped like the cursor (item 0: row lines, further: blob lists).
  std::string_view GetFieldValue(const TCompactStrings& store, int column, int row) const;
  bool SetFieldValue(TCompactStrings& store, std::string_view text, int row, int column);
  // The value a writing blob stream left in `record`'s slot of a blob `column`; nullopt
  // while the slot shows the cursor's value (or for a column that is not a blob). Editing
  // posts it; the view lasts until the record is refilled, reinitialised or freed.
  std::optional<std::string_view> WrittenBlob(const TRecordBuffer& record, int column) const;

  bool GetFieldData(TField& field, void* buffer) override;
  void SetFieldData(TField& field, const void* buffer) override;
  std::unique_ptr<TStream> CreateBlobStream(TField& field, TBlobStreamMode mode) override;
  bool GetCurrentRecord(TRecordBuffer& buffer) override;
  bool BookmarkValid(const TBookmark& bookmark) override;
  int CompareBookmarks(const TBookmark& a, const TBookmark& b) override;
  // Searches (telvo_records.cpp) over the rows after the current one. An unknown key field
  // name is shown in a message box ("<NAME> is not exist") and gives false (Lookup: Null).
  bool Locate(const std::string& key_fields, const std::vector<TVariant>& key_values,
              TLocateOptions options) override;
  TFieldValues Lookup(const std::string& key_fields, const std::vector<TVariant>& key_values,
                      const std::string& result_fields) override;
  // Throws EXDataSetException "TTelvo.FindRecord not implemented".
  bool FindRecord(bool restart, bool go_forward) override;

  // Editing. Posts and deletes change the cursor at once and are logged; the log becomes
  // generated Insert/Update/Delete statements on the table UpdateTableName names, sent at
  // each post and delete (CachedUpdates false, the default) or by CommitUpdates. Only a
  // dataset that names a table edits: the table component overrides UpdateTableName.
  bool CachedUpdates() const { return cached_updates_; }
  void SetCachedUpdates(bool value) { cached_updates_ = value; }
  // The table the generated statements change; "" (this class, queries, procedures): none.
  virtual std::string UpdateTableName() const { return {}; }
  // Editing needs an open cursor and a table; a dataset without one refuses (the "Warning"
  // message, then the framework's read-only error).
  bool CanModify() const override;
  // True when editing is allowed; otherwise, with an open cursor, shows the "Warning"
  // message box.
  bool CheckCachedUpdates() const;
  // Sends the whole log in one transaction (started here unless the application has one
  // open) and empties it. Any failure, also an update or delete that touches no row or
  // more than one, rolls back what this call started, undoes the log on the cursor
  // (CancelUpdates), leaves the edit state and throws EXDataSetException.
  void CommitUpdates();
  // Undoes the log on the cursor: rows and row count as before the first change.
  void CancelUpdates();
  // The statements the log would send now, in log order (dtPostgreSQL: after the table's
  // key was looked up, see ResolveUpdateKey).
  std::vector<TCachedStatement> CachedStatements() const;
  const TCachedUpdates& UpdateLog() const { return updates_; }
  // Bytes held by the update log's row images.
  std::size_t UpdateImageMemory() const;
  // Sends the log's statements on the request socket, reading each status reply. Throws
  // EXDataSetException on a server error, on 0 rows of an update or delete, or on more
  // than one; false when a message was not sent whole.
  bool GetCachedSQL(const std::string& pattern);
  bool GetCachedResults(int, const std::string&, TStringList*) { return true; }

  // TXDataSetLink
  bool LinkActive() const override { return Active(); }
  void LinkClose() override { Close(); }

 protected:
  // What the statement kinds send: the SQL list (query, table) and the statement text
  // (rewritten markers, procedure text). Set by the descendants.
  TStringList& SQLList() { return sql_; }
  std::string& StatementText() { return statement_text_; }
  void SetSQLKind(TSQLKind kind) { sql_kind_ = kind; }
  void SetHiddenRowId(bool value) { hidden_row_id_ = value; }
  // Puts a freshly parsed parameter list in place of Params.
  void ReplaceParams(TParams&& params) { params_ = std::move(params); }
  // After a procedure call: reads the output count (skOpenProc: one more status reply;
  // skExecProc: `status`, the first reply's), then SetParamData, then copies every output
  // value into the equally named (case-sensitive) entries of Params.
  virtual bool ReadProcOutput(int status);
  // The socket of the running request, -1 between requests outside transactions.
  int ReaderSocket() const { return reader_socket_.load(); }
  // The reply frames of a request socket for a result-set reader, the connection's failures
  // raised as the datasets report them (EXDataSetException).
  protocol::MessageReader::FrameSource ReplyFrames(int socket) const;
  void SetReaderSocket(int socket) { reader_socket_.store(socket); }
  // Ends a request's use of the reader socket: disconnected and forgotten; a user
  // transaction's socket is only forgotten.
  void ReleaseRequestSocket();

  void Notification(TComponent* component, TOperation operation) override;
  int GetRecordCount() override;
  std::unique_ptr<TRecordBuffer> AllocRecordBuffer() override;
  void FreeRecordBuffer(std::unique_ptr<TRecordBuffer>& buffer) override;
  void GetBookmarkData(const TRecordBuffer& buffer, TBookmark& data) override;
  TBookmarkFlag GetBookmarkFlag(const TRecordBuffer& buffer) override;
  void SetBookmarkData(TRecordBuffer& buffer, const TBookmark& data) override;
  void SetBookmarkFlag(TRecordBuffer& buffer, TBookmarkFlag flag) override;
  TGetResult GetRecord(TRecordBuffer& buffer, TGetMode mode, bool check) override;
  int GetRecordSize() override { return data_size_; }
  bool IsSequenced() override { return false; }
  void InternalFirst() override;
  void InternalLast() override;
  void InternalGotoBookmark(const TBookmark& bookmark) override;
  void InternalSetToRecord(TRecordBuffer& buffer) override;
  void InternalInitRecord(TRecordBuffer& buffer) override;
  void InternalOpen() override;
  void InternalClose() override;
  void InternalInitFieldDefs() override;
  bool IsCursorOpen() const override { return cursor_open_; }
  void InternalPost() override;
  void InternalDelete() override;
  void InternalAddRecord(TRecordBuffer& buffer, bool append) override;
  void InternalInsert() override { WaitForRows(); }
  void InternalEdit() override { WaitForRows(); }
  void ClearCalcFields(TRecordBuffer& buffer) override;
  // Clears the blob references of a buffer (the texts belong to the cursor or the buffer).
  void FreeBlobBuffer(TRecordBuffer& buffer);
  // Detaches the blob streams bound to `record` (null: every stream, and they forget the
  // dataset and its fields): the record is refilled or freed, or the dataset closes.
  void DetachBlobStreams(const TRecordBuffer* record);

 private:
  friend class TDataResultThread;
  friend class TReduzBlobStream;

  // What the cursor (and its reader thread) may ask of the dataset. A member object, so
  // that the reader never dispatches through the dataset's own, changing, virtual table.
  class ReaderLink;
  std::string ReceiveFrame(int socket);
  bool KeepReaderSocket() const;
  void ReleaseReaderSocket(int socket);

  void NotifyFetch(int row_count, bool done);

  // Editing (telvo_edit.cpp).
  void WaitForRows() {
    if (ReaderSocket() >= 0 || reader_running_) WaitTerminate();
  }
  std::vector<TCachedColumn> UpdateColumns() const;
  TUpdateDialect UpdateDialect() const;
  // dtPostgreSQL: the table's primary key from the catalogue, once per table and
  // connection (kept in the connection's key cache).
  void ResolveUpdateKey();
  std::vector<std::string> RecordTexts(const TRecordBuffer& buffer) const;
  TCachedStatement CachedStatement(int entry, const std::vector<TCachedColumn>& columns,
                                   const TUpdateDialect& dialect) const;
  // Makes `row` the cursor's and the dataset's current row.
  void PlaceCursor(int row);
  void RecoverFromFailedCommit();
  // SQLite: asks the connection that just inserted a row for its rowid and stores it as the
  // row's hidden identity, so that the row can be edited again without a reopen.
  void StoreInsertedRowId(int socket, int row);

  bool InTransaction() const { return database_ && database_->InTransaction(); }
  bool IsOpenKind() const { return sql_kind_ == skOpen || sql_kind_ == skOpenProc; }
  // Stops a running background fetch, waits for the reader and releases the socket.
  void StopFetch();
  void ClearImages();
  // Runs OnFilterRecord over every row at the end of an open; removes the rejected rows.
  void ApplyFilter();
  TRecordBuffer* SourceRecord();
  std::string_view SlotText(const TRecordBuffer& record, int column) const;
  int32_t BookmarkRow(const TRecordBuffer& buffer) const;

  // Record layout: data area, calculated fields, bookmark flag, bookmark.
  int data_size_ = 0;
  int record_buffer_size_ = 0;
  int calc_start_ = 0;
  int bookmark_flag_pos_ = 0;
  int bookmark_pos_ = 0;
  std::vector<TFieldDesc> descriptors_;
  bool cursor_open_ = false;
  TSQLKind sql_kind_ = skOpen;
  int cur_rec_ = -1;  // -1 before the first row, -2 after the last, else the cursor row
  std::unique_ptr<ReaderLink> link_;
  std::unique_ptr<TTelvoNECTORStream> cursor_;
  TCompactStrings image_store_;
  std::vector<std::unique_ptr<TCompactStrings>> image_lists_;
  TReduzQueryMode query_mode_ = TReduzQueryMode::All;
  bool hidden_row_id_ = false;
  int visible_cols_ = 0;
  int query_row_ = 0, query_start_row_ = 0;
  TTelvoNECTOR* database_ = nullptr;
  TStringList sql_;
  std::string statement_text_;
  TParams params_, out_params_;
  std::unique_ptr<TDataResultThread> reader_thread_;  // kept from one open to the next
  bool reader_running_ = false;  // started by an open and not yet waited for by StopFetch
  std::atomic<int> fetch_state_{kFetchDone};
  // Whether the last result-set stream was read up to its end marker: a procedure's output
  // section follows it and is found only behind a complete stream.
  std::atomic<bool> stream_complete_{false};
  std::atomic<bool> stop_{false};
  TEvent data_event_{false, false};
  std::atomic<int> reader_socket_{kInvalidSocket};
  std::atomic<TServerType> fetch_server_type_{svUNIX};  // the connection's, at fetch start
  int rows_affected_ = 0;
  bool show_about_ = false;
  std::vector<TReduzBlobStream*> blob_streams_;  // live streams; each removes itself
  bool cached_updates_ = false;
  TCachedUpdates updates_;
  std::vector<std::string> update_key_;  // the resolved key of the PostgreSQL table
  std::mutex fetch_observer_lock_;  // guards fetch_observers_ and is held during a call
  std::vector<std::pair<int, TFetchObserver>> fetch_observers_;
  std::atomic<bool> has_fetch_observers_{false};
  int next_fetch_observer_ = 1;

};

}  // namespace telvo::client
