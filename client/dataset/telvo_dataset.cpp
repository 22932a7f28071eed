// Opening, fetching and closing of TTelvo: the request, the background reader, the waits.
#include "client/dataset/telvo_dataset.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "client/dataset/param_block.h"
#include "client/dataset/param_data.h"
#include "client/net/failures.h"
#include "client/net/ui_hook.h"
#include "protocol/codec.h"
#include "protocol/errors.h"
#include "protocol/result_set.h"
#include "protocol/sql_markers.h"
#include "protocol/value_text.h"

namespace telvo::client {
using namespace telvo::protocol;

namespace {

// The request head of a statement kind; text is the statement or the procedure name.
Request RequestHead(TSQLKind kind, TReduzQueryMode mode, int start_row, int rows,
                    std::string text, std::size_t params) {
  // Exec and procedure kinds ignore the query mode; only skOpen chooses between a paged and a
  // whole open, e.g. Page mode with start 100 and 50 rows gives Request::OpenPart(100, 50, ...).
  switch (kind) {
    case skExec: return Request::Exec(std::move(text), params);
    case skOpenProc: return Request::ProcOpen(std::move(text), params);
    case skExecProc: return Request::ProcExec(std::move(text), params);
    case skOpen: break;
  }
  if (mode == TReduzQueryMode::Page) {
    return Request::OpenPart(start_row, rows, std::move(text), params);
  }
  return Request::Open(std::move(text), params);
}

}  // namespace

void TDataResultThread::Execute() {
  // A transfer that breaks off keeps the rows read so far and its reason, which the
  // application meets when it reaches the rows that never came.
  const bool complete = cursor_.ReadStream(cursor_.RowCount() == 0);
  // Completeness is stored before the state becomes done, so a waiter that sees kFetchDone reads
  // the final value.
  dataset_.stream_complete_.store(complete);
  dataset_.fetch_state_.store(kFetchDone);
  data_event_.SetEvent();
  // Observers hear of the end on the reader thread, after waiters have been released.
  dataset_.NotifyFetch(cursor_.RowCount(), true);
}

// Gives the cursor access to the dataset's socket, stop flag, fetch state and row notifications,
// without the cursor depending on TTelvo.
class TTelvo::ReaderLink final : public TCursorLink {
 public:
  explicit ReaderLink(TTelvo& ds) : ds_(ds) {}
  std::string ReceiveFrame(int socket) override { return ds_.ReceiveFrame(socket); }
  bool StopRequested() const override { return ds_.stop_.load(); }
  int FetchState() const override { return ds_.fetch_state_.load(); }
  void SetFetchState(int state) override { ds_.fetch_state_.store(state); }
  TServerType LinkServerType() const override { return ds_.fetch_server_type_.load(); }
  bool KeepReaderSocket() const override { return ds_.KeepReaderSocket(); }
  void ReleaseReaderSocket(int socket) override { ds_.ReleaseReaderSocket(socket); }
  void WaitTerminate() override { ds_.WaitTerminate(); }
  void RowsStored(int row_count) override { ds_.NotifyFetch(row_count, false); }

 private:
  TTelvo& ds_;
};

TTelvo::TTelvo()
    : link_(std::make_unique<ReaderLink>(*this)), cursor_(std::make_unique<TTelvoNECTORStream>()) {
  cursor_->SetLink(link_.get());
  cursor_->SetDataEvent(&data_event_);
  cursor_->SetCurRow(-1);
}

TTelvo::~TTelvo() {
  MarkDestroying();
  DetachBlobStreams(nullptr);  // streams the application still holds outlive the dataset
  // No exception may leave the destructor; StopFetch is called even when the dataset is not
  // active, to end a reader and drop the socket.
  try {
    if (Active()) Close();
    StopFetch();
  } catch (const Exception&) {
    // Nothing can be reported from a destructor; the sockets are released below anyway.
  }
  // Unregisters from the database so that it keeps no pointer to this dataset.
  if (database_) {
    database_->RemoveXDataSet(this);
    RemoveFreeNotification(database_);
  }
}

void TTelvo::SetDatabase(TTelvoNECTOR* database) {
  if (database == database_) return;
  // Closes first so that the open result and its socket are released through the old database.
  if (Active()) Close();
  if (database_) {
    database_->RemoveXDataSet(this);
    RemoveFreeNotification(database_);
  }
  database_ = database;
  if (database_) {
    database_->AddXDataSet(this);
    database_->FreeNotification(this);
  }
}

void TTelvo::Notification(TComponent* component, TOperation operation) {
  TDataSet::Notification(component, operation);
  // Once the database is removed, the pointer is cleared, so later calls see no database.
  if (operation == TOperation::opRemove && component == database_) database_ = nullptr;
}

void TTelvo::Open() {
  // Resets the mode so a previous OpenPart's paging is not carried over; when the dataset is
  // already active, SetActive(true) below does nothing.
  query_mode_ = TReduzQueryMode::All;
  sql_kind_ = skOpen;
  hidden_row_id_ = false;
  SetActive(true);
}

void TTelvo::ExecSQL() {
  // An open result would otherwise stay open under a statement kind that never closes.
  if (Active()) Close();
  sql_kind_ = skExec;
  hidden_row_id_ = false;
  SetActive(true);
}

void TTelvo::OpenPart(int start_row, int row_count) {
  // Closes first because SetActive(true) on an active dataset returns at once and the new page
  // would not be read.
  if (Active()) Close();
  query_mode_ = TReduzQueryMode::Page;
  sql_kind_ = skOpen;
  query_start_row_ = start_row;
  query_row_ = row_count;
  SetActive(true);
}

void TTelvo::SetActive(bool value) {
  if (value == Active()) return;
  if (!database_) {
    // Without a database, activation only reaches TDataSet while Loading(); at any other time the
    // call is ignored.
    if (value && Loading()) TDataSet::SetActive(true);
    return;
  }
  if (value) {
    bool ran = false;
    try {
      ran = ExecuteQuery(true, {}, [this](int c, const std::string& p, TStringList* l) {
        return GetSQLResults(c, p, l);
      }, [this](const std::string& p) { return GetSQL(p); }, nullptr);
    } catch (const Exception& e) {
      // Marking the fetch as done first makes StopFetch skip the interrupt and lets its
      // WaitTerminate return at once.
      fetch_state_.store(kFetchDone);
      StopFetch();
      ThrowAs<EXDataSetException>(e, e.what());
    }
    // ExecuteQuery returns false when no socket could be obtained, so this reports the connection
    // failure.
    if (!ran) throw EXDataSetException(std::string(sCannotConnect));
    // Exec and procedure-exec kinds end here: TDataSet is not activated for them, so the next
    // ExecSQL runs the statement again.
    if (!IsOpenKind()) return;
    cursor_->Open();
    try {
      TDataSet::SetActive(true);
    } catch (...) {
      // If the framework cannot open, the reader is stopped and the column and image state is
      // freed before the error goes on.
      StopFetch();
      cursor_->ClearFieldInf();
      ClearImages();
      throw;
    }
    return;
  }
  // The reader stops before the framework closes, so rows are no longer being added while TDataSet
  // tears down.
  StopFetch();
  if (IsOpenKind()) TDataSet::SetActive(false);
  // The framework has freed its record buffers: nothing refers to the cursor's texts now.
  cursor_->ClearFieldInf();
  ClearImages();
}

void TTelvo::StopFetch() {
  // The reader sees this flag through ReaderLink::StopRequested.
  stop_.store(true);
  if (reader_running_) {
    const int s = reader_socket_.load();
    // An interrupt is sent only while a fetch is still under way on a valid socket; a finished
    // transfer needs none.
    if (fetch_state_.load() != kFetchDone && database_ && s >= 0) database_->Interrupt(s);
    WaitTerminate();
    reader_thread_->WaitFor();
    reader_running_ = false;
    // A leftover signal would otherwise release the next open's header wait before its reader has
    // read anything.
    data_event_.ResetEvent();
  }
  const int s = reader_socket_.load();
  // A transaction's default socket stays open for the transaction; any other connected socket is
  // closed, and the handle is forgotten in both cases.
  if (database_ && database_->Connected(s) &&
      (!database_->InTransaction() || !database_->CheckDefaultSocket(s))) {
    database_->Disconnect(s);
  }
  reader_socket_.store(kInvalidSocket);
}

void TTelvo::ClearImages() {
  updates_.Clear();
  image_store_.Clear();
  image_lists_.clear();
}

bool TTelvo::ExecuteQuery(bool read_status, const std::string& pattern,
                          const TGetResultsProc& results, const TGetQueryProc& query,
                          TStringList* list) {
  if (!database_) return false;
  bool success = false;
  // Runs on every exit from ExecuteQuery, including exceptions: outside a transaction, a failed
  // request closes and forgets its socket, and a successful one keeps it.
  struct Finally {
    TTelvo& ds;
    bool& success;
    ~Finally() {
      if (!ds.database_) return;
      const int s = ds.reader_socket_.load();
      if (ds.database_->InTransaction()) {
        // The transaction's socket is borrowed per request: a remembered handle would
        // outlive the transaction and could name another dataset's socket later.
        if (s < 0 || ds.database_->CheckDefaultSocket(s)) ds.reader_socket_.store(kInvalidSocket);
        return;
      }
      if (success) return;
      if (ds.database_->Connected(s)) {
        try {
          ds.database_->Disconnect(s);
        } catch (const Exception&) {
        }
        ds.reader_socket_.store(kInvalidSocket);
      }
    }
  } finally{*this, success};

  // Inside a transaction the request goes over the database's default handle; otherwise a socket
  // that is still connected is used again.
  if (InTransaction()) reader_socket_.store(database_->DefaultHandle());
  // Failover and the wait for a writable socket apply only to a connection made for this request.
  const bool fresh = !database_->Connected(reader_socket_.load());
  if (fresh) {
    const int handle = database_->Connect();
    reader_socket_.store(handle);
    if (handle < 0) return false;
  }
  TScreenCursorGuard wait_shape(TCursorShape::crSQLWait);
  int status = 0;
  for (;;) {
    try {
      status = SendAndReadStatus(fresh, read_status, pattern, query);
      break;
    } catch (const Exception& e) {
      // Failover: a server that refused the login, was busy, or went before any byte of the
      // request left has run nothing of it; the request goes to the next server of the list.
      const int s = reader_socket_.load();
      // Moves to the next server only when this request made the connection, no transaction is
      // involved, the failure shows nothing ran and another server remains; the loop then retries
      // on the new socket.
      if (!fresh || InTransaction() || !NothingRan(e) || !database_->HasNextServer(s)) throw;
      const std::exception_ptr first_failure = std::current_exception();
      int handle = kInvalidSocket;
      try {
        handle = database_->ConnectNext(s);
      } catch (const Exception&) {
        reader_socket_.store(kInvalidSocket);
        std::rethrow_exception(first_failure);  // the first server's reason says more
      }
      reader_socket_.store(handle);
      // A negative handle from the next server ends the attempt as "cannot connect".
      if (handle < 0) return false;
    }
  }
  // The callback interprets the status; only after it succeeds is the request counted as a
  // success, which keeps its socket open.
  if (!results(status, pattern, list)) throw EXDataSetException(std::string(sReceiveError));
  success = true;
  return true;
}

int TTelvo::SendAndReadStatus(bool fresh, bool read_status, const std::string& pattern,
                              const TGetQueryProc& query) {
  const int socket = reader_socket_.load();
  // Before the first write on a new socket, it waits up to the database's timeout for the socket
  // to accept data; on timeout it closes and forgets the socket.
  if (fresh && !database_->WaitForData(socket, database_->TimeOut(), wtWrite)) {
    database_->Disconnect(socket);
    reader_socket_.store(kInvalidSocket);
    throw TFailure<EXDataSetException, ETimedOut>(std::string(sNotReadyToReadWrite),
                                                  ETimedOut(false));
  }
  if (!query(pattern)) {
    // Writes fail short only when their time ran out (a broken socket throws).
    throw TFailure<EXDataSetException, ETimedOut>(std::string(sSendError),
                                                  ETimedOut(database_->RequestSent(socket)));
  }
  // Without read_status the caller receives 0 and no reply is read.
  if (!read_status) return 0;
  const std::string reply = database_->Receive(socket);
  try {
    return GetResult(reply);
  } catch (const EXDataSetException&) {
    // A kept socket gets the close reply after the error; it is not the next answer.
    if (InTransaction()) database_->SkipCloseReply(socket);
    throw;
  }
}

bool TTelvo::GetSQL(const std::string&) {
  // A negative parameter count is treated as 0, so no block is built.
  const int count = std::max(GetParamsCount(), 0);
  const bool statement_kind = sql_kind_ == skOpen || sql_kind_ == skExec;
  // For procedure kinds, and for open and exec on a UNIX server with a Sybase database,
  // statement_text_ is sent instead of the SQL lines.
  const bool unix_sybase =
      database_->ServerType() == svUNIX && database_->DatabaseType() == dtSybase;
  const std::string head =
      WriteRequest(RequestHead(sql_kind_, query_mode_, query_start_row_, query_row_,
                               statement_kind && !unix_sybase ? sql_.Text() : statement_text_,
                               static_cast<std::size_t>(count)));
  std::string block;
  if (count >= 1) block = WriteParamBlock(ParamEntries());
  // Both messages are checked before either goes: a head sent without its block would
  // leave the server waiting for parameters that never come.
  if (EncodedLength(head.size()) > kMaxFramePayload) {
    throw EXDataSetException("The statement is too long for one request");
  }
  if (EncodedLength(block.size()) > kMaxFramePayload) {
    throw EXDataSetException("The parameter values are too long for one request (" +
                             std::to_string(block.size()) + " bytes, at most " +
                             std::to_string(kMaxRequestPlain) + ")");
  }
  const int socket = reader_socket_.load();
  // The head counts as sent only when Send returns exactly its encoded length plus 4; a shorter
  // write returns false, and SendAndReadStatus reports it as a send error.
  if (static_cast<std::size_t>(database_->Send(socket, head)) != EncodedLength(head.size()) + 4) {
    return false;
  }
  if (!block.empty()) {
    // The block only needs at least its encoded length plus 4 to have gone.
    return static_cast<std::size_t>(database_->Send(socket, block)) >=
           EncodedLength(block.size()) + 4;
  }
  return true;
}

namespace {

// Without a database the dialect keeps its default server and database; the procedure flag comes
// from the statement kind alone.
TParamDialect DialectOf(const TTelvoNECTOR* database, TSQLKind kind) {
  TParamDialect d;
  if (database) {
    d.server = database->ServerType();
    d.database = database->DatabaseType();
  }
  d.procedure = kind == skOpenProc || kind == skExecProc;
  return d;
}

}  // namespace

void TTelvo::WriteParamData(TStream& stream) const { client::WriteParamData(stream, params_); }

void TTelvo::ReadParamData(TStream& stream) { client::ReadParamData(stream, params_); }

// The count and the block are built with the same dialect, so the number sent in the head matches
// the block.
int TTelvo::GetParamsCount() const { return CountParams(params_, DialectOf(database_, sql_kind_)); }

std::vector<ParamEntry> TTelvo::ParamEntries() const {
  return BuildParamBlock(params_, DialectOf(database_, sql_kind_));
}

std::string TTelvo::ParseSQL(std::string_view sql, TParams* params) {
  // Params are rebuilt from scratch: one param of unknown type is created for each marker
  // occurrence, in the order they appear in the text.
  if (params) params->Clear();
  std::string out;
  out.reserve(sql.size());
  // The server walks the statement the same way when it binds, so the names agree.
  ScanSql(sql, [&](const SqlPiece& piece) {
    switch (piece.kind) {
      case SqlPiece::Kind::kCast: out += ':'; break;
      case SqlPiece::Kind::kMarker:
        if (params) {
          params->CreateParam(TFieldType::ftUnknown, std::string(piece.marker.name), TParamType::ptUnknown);
        }
        // Each marker is written with an '@' prefix, e.g. a marker named id becomes "@id"; cast
        // pieces are written as ':', and all other pieces are copied unchanged.
        out += '@';
        out.append(piece.marker.name);
        break;
      default: out.append(piece.text);
    }
  });
  return out;
}

void TTelvo::SetQuery(const TStringList& value) {
  // Identical text changes nothing and does not close the dataset; otherwise the dataset closes
  // and the lines are replaced, with at most one change notification.
  if (value.Text() == sql_.Text()) return;
  if (Active()) Close();
  sql_.BeginUpdate();
  sql_.SetText(value.Text());
  sql_.EndUpdate();
}

bool TTelvo::GetSQLResults(int col_count, const std::string&, TStringList*) {
  // For exec kinds the status value is the number of rows affected, not a column count.
  if (sql_kind_ == skExec || sql_kind_ == skExecProc) {
    fetch_state_.store(kFetchDone);
    rows_affected_ = col_count;
  } else {
    cursor_->ClearFieldInf();
    ClearImages();
    data_event_.ResetEvent();
    cursor_->SetCols(col_count);
    fetch_server_type_.store(database_->ServerType());
    // A hidden row id takes one column, e.g. 5 columns with the flag set leave 4 visible.
    visible_cols_ = col_count - (hidden_row_id_ ? 1 : 0);
    // Inside a transaction the whole result is read on this thread before returning; no reader
    // thread is used.
    if (InTransaction()) {
      stop_.store(false);
      cursor_->SetSocket(reader_socket_.load());
      stream_complete_.store(false);
      stream_complete_.store(cursor_->ReadStream(true));
      fetch_state_.store(kFetchDone);
      NotifyFetch(cursor_->RowCount(), true);
    } else {
      fetch_state_.store(kFetchHeader);
      stream_complete_.store(false);
      stop_.store(false);
      cursor_->SetDataEvent(&data_event_);
      cursor_->SetSocket(reader_socket_.load());
      // The about display is hidden on every exit from this block, including exceptions.
      struct About {
        bool shown;
        ~About() {
          if (shown) ShowAbout(false);
        }
      } about{show_about_};
      if (show_about_) {
        ShowAbout(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
      }
      // The reader object is created once and reused for later opens.
      if (!reader_thread_) {
        reader_thread_ = std::make_unique<TDataResultThread>(*this, *cursor_, data_event_);
      }
      reader_thread_->Start();
      // Marks that a reader is running, so StopFetch waits for it.
      reader_running_ = true;
      while (fetch_state_.load() == kFetchHeader) data_event_.Wait();
    }
  }
  if (sql_kind_ == skOpenProc || sql_kind_ == skExecProc) {
    // The procedure's result must be read to its end before the output section that follows it.
    WaitTerminate();
    // The output section follows the result set's end marker: behind a stream that broke
    // off, the next reply would be some row's text taken for the output count.
    if (sql_kind_ == skOpenProc && !stream_complete_.load()) {
      cursor_->RaiseFailure();
      return false;
    }
    if (!ReadProcOutput(col_count)) return false;
  }
  // Only a plain open keeps its socket for the reader; every other kind has been read completely
  // by now.
  if (sql_kind_ != skOpen && !InTransaction()) {
    const int s = reader_socket_.load();
    database_->Disconnect(s);
    reader_socket_.store(kInvalidSocket);
  }
  return true;
}

int TTelvo::GetResult(std::string_view reply) {
  const StatusReply status = SplitStatus(reply);
  // A reply without a separator is a format error; a negative code becomes a server error that
  // carries the reply's message.
  if (!status.has_separator) throw EXDataSetException(std::string(sServerResultFormat));
  const auto code = StrToInt64(status.number);
  if (code < 0) ThrowStatus<EXDataSetException>(static_cast<int>(code), status.message);
  return static_cast<int>(code);
}

int TTelvo::AddFetchObserver(TFetchObserver observer) {
  std::lock_guard<std::mutex> lock(fetch_observer_lock_);
  // Ids come from a counter that only increases, so a removed id is not handed out again.
  fetch_observers_.emplace_back(next_fetch_observer_, std::move(observer));
  has_fetch_observers_.store(true);
  return next_fetch_observer_++;
}

void TTelvo::RemoveFetchObserver(int id) {
  std::lock_guard<std::mutex> lock(fetch_observer_lock_);
  std::erase_if(fetch_observers_, [id](const auto& o) { return o.first == id; });
  has_fetch_observers_.store(!fetch_observers_.empty());
}

void TTelvo::NotifyFetch(int row_count, bool done) {
  // The flag is read without the lock, so NotifyFetch takes no lock when there are no observers.
  if (!has_fetch_observers_.load(std::memory_order_relaxed)) return;
  std::lock_guard<std::mutex> lock(fetch_observer_lock_);
  // Observers run under fetch_observer_lock_ on the notifying thread, often the reader, so an
  // observer must not call AddFetchObserver or RemoveFetchObserver.
  for (const auto& o : fetch_observers_) o.second(row_count, done);
}

TBookmark TTelvo::RowBookmark(int row) {
  const auto r = static_cast<int32_t>(row);
  // The bookmark is the row number as 4 bytes in native byte order; CurrentRow reads it back the
  // same way.
  TBookmark bookmark(sizeof r);
  std::memcpy(bookmark.data(), &r, sizeof r);
  return bookmark;
}

int TTelvo::CurrentRow() {
  if (!Active() || IsEmpty()) return -1;
  TBookmark bookmark = GetBookmark();
  // A bookmark shorter than 4 bytes gives -1, like an inactive or empty dataset.
  if (bookmark.size() < 4) return -1;
  int32_t row = 0;
  std::memcpy(&row, bookmark.data(), sizeof row);
  return row;
}

void TTelvo::WaitTerminate() {
  // Returns at once when the fetch is done; otherwise each signal of data_event_ leads to a new
  // check of the state.
  if (fetch_state_.load() == kFetchDone) return;
  TScreenCursorGuard wait_shape(TCursorShape::crSQLWait);
  while (fetch_state_.load() != kFetchDone) data_event_.Wait();
}

std::string TTelvo::TellText() const {
  return "Tell = " + std::to_string(cursor_->Tell()) +
         "  DataBufferCount = " + std::to_string(cursor_->RowWidth());
}

int TTelvo::GetRecordCount() {
  // Counting waits for the whole transfer, and a transfer that broke off raises its stored failure
  // instead of returning a partial count.
  CheckActive();
  WaitTerminate();
  cursor_->RaiseFailure();
  return cursor_->RowCount();
}

MessageReader::FrameSource TTelvo::ReplyFrames(int socket) const {
  TTelvoNECTOR* db = database_;
  // Captures the database pointer rather than the dataset; any other Exception is thrown again as
  // EXDataSetException with the same text.
  return [db, socket]() -> std::string {
    if (!db) throw EXDataSetException(std::string(sSocketNotOpen));
    try {
      return db->Receive(socket);
    } catch (const EXDataSetException&) {
      throw;
    } catch (const Exception& e) {
      ThrowAs<EXDataSetException>(e, e.what());
    }
  };
}

std::string TTelvo::ReceiveFrame(int socket) {
  if (!database_) throw EXDataSetException(std::string(sSocketNotOpen));
  return database_->Receive(socket);
}

bool TTelvo::KeepReaderSocket() const {
  // A procedure's output section follows its result on the same socket, and a transaction owns its
  // socket, so the reader must not release it in these cases.
  return InTransaction() || sql_kind_ == skOpenProc || sql_kind_ == skExecProc;
}

void TTelvo::ReleaseReaderSocket(int socket) {
  if (database_) database_->Disconnect(socket);
  reader_socket_.store(kInvalidSocket);
}

// ---- Procedure calls: output parameters -------------------------------------------------

namespace {

// Decimal digits [from, from + n) of a date-time text; -1 when any is missing or no digit.
int Digits(std::string_view text, std::size_t from, std::size_t n) {
  // A field running past the end, or containing a non-digit, gives -1, e.g. Digits("x12", 1, 2) is
  // 12 and Digits("1a", 0, 2) is -1.
  if (from + n > text.size()) return -1;
  int v = 0;
  for (std::size_t i = from; i < from + n; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

// An output date, time or date-time value. Dates come as yyyymmdd, times as hhnnssmmm and
// date-times in the 17-digit form; the padding puts each in the 17-digit positions. A time
// never decodes its (all-zero, invalid) date digits.
TDateTime OutputDateTime(TFieldType type, std::string_view text) {
  std::string padded;
  // The padding puts every kind into 17 positions: year 0-3, month 4-5, day 6-7, hours 8-9,
  // minutes 10-11, seconds 12-13 and milliseconds 14-16.
  if (type == TFieldType::ftDate) padded = std::string(text) + "000000000";
  else if (type == TFieldType::ftTime) padded = "00000000" + std::string(text);
  else padded.assign(text);
  const auto bad = [&] { return EConvertError("'" + std::string(text) + "' is not a valid date and time"); };
  int32_t day = 0, ms_of_day = 0;
  if (type != TFieldType::ftTime) {
    const int y = Digits(padded, 0, 4), m = Digits(padded, 4, 2), d = Digits(padded, 6, 2);
    if (y < 0 || m < 0 || d < 0 || !IsValidDate(y, m, d)) throw bad();
    day = DateToDayNumber(y, m, d);
  }
  if (type != TFieldType::ftDate) {
    const int h = Digits(padded, 8, 2), n = Digits(padded, 10, 2), sec = Digits(padded, 12, 2),
              ms = Digits(padded, 14, 3);
    if (h < 0 || n < 0 || sec < 0 || ms < 0 || !IsValidTime(h, n, sec, ms)) throw bad();
    // E.g. 1 h, 2 min, 3 s, 4 ms gives ((1*60+2)*60+3)*1000+4 = 3723004.
    ms_of_day = ((h * 60 + n) * 60 + sec) * 1000 + ms;
  }
  // A time alone is returned as a fraction of a day: 3723004 / 86400000 is about 0.0431.
  if (type == TFieldType::ftTime) return ms_of_day / 86400000.0;
  return TimeStampToDateTime(TTimeStamp{ms_of_day, day});
}

TVariant OutputValue(TFieldType type, const std::string& text) {
  switch (type) {
    case TFieldType::ftSmallint:
    case TFieldType::ftInteger:
    case TFieldType::ftWord: return StrToInt64(text);
    // Only the exact text "T" is true; every other text is false.
    case TFieldType::ftBoolean: return text == "T";
    case TFieldType::ftFloat: return StrToFloat(text);
    case TFieldType::ftDate:
    case TFieldType::ftTime:
    case TFieldType::ftDateTime: return OutputDateTime(type, text);
    default: return text;  // texts, currency, bytes, blobs and memos keep their text
  }
}

}  // namespace

bool TTelvo::SetParamData(int count) {
  out_params_.Clear();
  const int socket = reader_socket_.load();
  int values_read = 0;
  // A broken connection is reported with how far the section came; the meaning of the
  // connection's failure (lost, timed out) stays with it.
  const auto lost = [&](const Exception& e) {
    ThrowAs<EXDataSetException>(e, "Connection lost after " + std::to_string(values_read) +
                                       " of " + std::to_string(count) +
                                       " output parameters: " + e.what());
  };
  const auto malformed = [&](const std::string& what) {
    throw EXDataSetException("Malformed output parameters: " + what);
  };
  // A receive failure is rethrown through lost, so its message says how many values had been read.
  ResultSetReader reader([this, socket, &lost]() -> std::string {
    try {
      return database_->Receive(socket);
    } catch (const Exception& e) {
      lost(e);
    }
    return {};
  });
  // On a WAS server the header types are Java column types; on UNIX with Oracle the first
  // character of each name is removed.
  const bool was = database_->ServerType() == svWAS;
  const bool marked =
      database_->ServerType() == svUNIX && database_->DatabaseType() == dtOracle;
  HeaderTokens header;
  for (int i = 0; i < count; ++i) {
    if (!reader.NextHeader(header)) {
      malformed("the reply ended after " + std::to_string(i) + " of " + std::to_string(count) +
                " headers");
    }
    TFieldType type = TFieldType::ftUnknown;
    try {
      type = was ? TTelvoNECTORStream::GetJavaColumnType(header.type)
                 : TTelvoNECTORStream::GetColumnType(header.type);
    } catch (const EConvertError&) {
    }
    std::string name = header.name;
    if (marked && !name.empty()) name.erase(0, 1);
    out_params_.CreateParam(type, std::move(name), TParamType::ptOutput);
  }
  std::string value;
  // values_read follows i after each value, so a connection lost while reading the third value
  // reports 2 read.
  for (int i = 0; i < out_params_.Count(); ++i, values_read = i) {
    const ResultSetReader::Item item = reader.NextValue(value);
    if (item == ResultSetReader::Item::kEndedEarly) {
      // An empty frame inside the value: nothing more will come.
      ShowMessageBox("Error", ApplicationTitle(), TMsgIcon::miError);
      // The parameters not yet read keep no value, and the call still counts as a success.
      return true;
    }
    if (item == ResultSetReader::Item::kEnd) {
      malformed("the end marker came after " + std::to_string(i) + " of " +
                std::to_string(out_params_.Count()) + " values");
    }
    if (item == ResultSetReader::Item::kBadLength) {
      malformed("the length '" + value + "' of value " + std::to_string(i + 1) + " is not valid");
    }
    if (item == ResultSetReader::Item::kRefused) {
      throw TFailure<EXDataSetException, EServerError>(
          "The server stopped the output parameters after " + std::to_string(i) + " of " +
              std::to_string(out_params_.Count()) + ": " + value,
          EServerError(-1, value));
    }
    TParam& param = out_params_.Items(i);
    try {
      param.SetValue(OutputValue(param.DataType(), value));
    } catch (const EConvertError&) {
      // One unreadable value leaves that parameter NULL; the others are still read.
    }
  }
  // The end marker is taken too, so that a transaction's socket is left at the next reply.
  reader.NextEnd(value);
  return true;
}

bool TTelvo::ReadProcOutput(int status) {
  int count = status;
  // For skExecProc the status already holds the output count; an opened procedure sends that count
  // in a separate reply after its rows.
  if (sql_kind_ == skOpenProc) count = GetResult(database_->Receive(reader_socket_.load()));
  if (!SetParamData(count)) return false;
  for (int i = 0; i < out_params_.Count(); ++i) {
    const TParam& out = out_params_.Items(i);
    for (int j = 0; j < params_.Count(); ++j) {
      // Every input parameter whose name equals an output's name receives that output's value.
      if (params_.Items(j).Name() == out.Name()) params_.Items(j).SetValue(out.Value());
    }
  }
  return true;
}

void TTelvo::ReleaseRequestSocket() {
  const int s = reader_socket_.load();
  if (!database_) return;
  if (InTransaction()) {
    // The transaction's socket stays open, but is not remembered beyond this request.
    if (database_->CheckDefaultSocket(s)) reader_socket_.store(kInvalidSocket);
    return;
  }
  if (database_->Connected(s)) database_->Disconnect(s);
  reader_socket_.store(kInvalidSocket);
}

// Counts rows stored so far; while the reader runs this number can still grow.
int TTelvo::StoredRowCount() const { return cursor_->RowCount(); }

std::string_view TTelvo::StoredValue(int column, int row) const {
  return cursor_->GetFieldValue(column, row);
}

std::string TTelvo::FetchFailureText() const { return cursor_->FailureText(); }

std::size_t TTelvo::CursorMemoryUsed() const { return cursor_->MemoryUsed(); }

std::size_t TTelvo::UpdateImageMemory() const { return updates_.MemoryUsed(); }

}  // namespace telvo::client
