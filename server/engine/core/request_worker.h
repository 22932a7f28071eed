// The server's worker: one thread per database slot. For each client the listener hands
// it, it decodes the request frames, dispatches each request by its command to the handlers
// (statements, stored procedures, transactions, file look-ups) and streams the replies.
// Waits on its socket and a stop signal together, so an idle connection costs nothing.
// Created by the slot pool, owned by the listener; touches only its own slot's objects.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/errors.h"
#include "protocol/frame_decoder.h"
#include "protocol/reply_writer.h"
#include "protocol/request.h"
#include "protocol/result_set.h"
#include "server/engine/db/engine.h"
#include "server/net/worker_thread.h"

namespace telvo::server {

class TSlotPool;
struct TSlot;

// A request beyond the server's limits (Server.ini MaxRequestBytes, MaxParams): answered
// with an error and the close reply, and the connection ends before the memory is taken.
class ERequestLimit : public protocol::EProtocolError {
 public:
  using protocol::EProtocolError::EProtocolError;
};

// Thread-safety: everything but GetDatabaseInfo and ValidateDatabase (see the base) runs in
// the worker's own thread. Failures of a request are answered on the wire and logged; none
// leaves ClientExecute.
class RequestWorker : public WorkerThread, private protocol::ByteSink {
 public:
  // Bytes asked of the socket at once: a whole small request, or a good part of a large
  // one, arrives with one receive.
  static constexpr std::size_t kReadChunk = 64 * 1024;
  // A request that made the worker hold more than this gives the memory back afterwards.
  static constexpr std::size_t kLargeRequest = 1024 * 1024;

  enum class TQueryMode { qmPartial, qmOpen, qmExecute };

  // The slot must outlive the worker's serving (the pool removes it at thread end).
  RequestWorker(TSlotPool& pool, TSlot& slot);
  ~RequestWorker() override;

  void GetDatabaseInfo(std::string& alias, std::string& user) override;
  bool ValidateDatabase(const std::string& alias, const std::string& user) override;

 protected:
  void ClientExecute() override;

 private:
  // The server log's line prefixes: operators' scripts grep for them, so they keep the
  // names the handlers had when the log format was fixed.
  static constexpr std::string_view kLogStatement = "vornExecQuery - ";
  static constexpr std::string_view kLogParamDescription = "vornParam - ";
  static constexpr std::string_view kLogProcedure = "vornProcOpen - ";
  static constexpr std::string_view kLogStartTransaction = "vornStartTran - ";
  static constexpr std::string_view kLogCommit = "vornCommit - ";
  static constexpr std::string_view kLogRollback = "vornRollback - ";

  // Request loop routines.
  void AcceptRequest();
  // Dispatches one request whose command word is read; false when the handler failed (the
  // close reply follows).
  bool Dispatch(protocol::Request& request);
  // The plain text of the request's next frame; "" when none comes (the client closed or
  // stalled, the worker stops, a bad length field) or for an empty frame. Throws
  // ERequestLimit once the request's text exceeds MaxRequestBytes.
  std::string Recvn();
  // Receives until the decoder holds a complete frame (or a bad length field). Throws
  // EConnectionClosed when the client closes, the worker stops or a piece stalls.
  void AwaitFrame();
  enum class TFill { kData, kClosed, kStopped, kTimeout };
  // One wait (up to timeout_ms, -1 none) and one receive into the decoder.
  TFill FillInput(int timeout_ms);
  // A receive without waiting: a new client's first request is there already (the router
  // has seen it whole), so the wait would only cost a system call. False when none came.
  bool TryFillInput();
  // Idle limit for the wait between requests: 0 means none.
  int IdleLimitSeconds() const;
  void EndSession() { end_session_ = true; }
  void CheckParamCount(long long count) const;
  // The next parameter-block entry; a value beyond the request limit is refused before
  // its memory is taken.
  void ReadParamEntry(protocol::ParamEntry& entry);
  void GiveBackMemory();
  // The current request's reply elements.
  protocol::ResultSetWriter& Reply() { return *reply_; }
  int MarkSessionStarted();
  void MarkSessionEnded();
  void CloseReplyAndClose();
  void ReleaseSlotState();

  // ByteSink: nwrite over the client socket.
  std::size_t Write(const char* data, std::size_t size) override;
  bool Connected() const override;
  std::size_t nwrite(const char* data, std::size_t size);

  // Handlers; each reads the rest of its request and returns true when its whole reply
  // went out.
  bool HandleConnect(protocol::Request& request);
  // OPEN, OPENPART, EXEC.
  bool HandleStatement(protocol::Request& request, TQueryMode mode);
  // PARAM: the procedure's parameter descriptions.
  bool HandleParamDescription(protocol::Request& request);
  // PROCOPEN (open_mode) and PROCEXEC.
  bool HandleProcedure(protocol::Request& request, bool open_mode);
  bool HandleStartTransaction();
  bool HandleCommit();
  bool HandleRollback();
  bool HandleFileInfo(protocol::Request& request);

  // Shared pieces of the handlers.
  bool SendResultSet(db::Cursor& cursor, int first_row, int row_count);
  // Appends one column value of the current row to the reply; false when the connection
  // is gone or the value is beyond MaxValueBytes (then answered with RefuseValue).
  bool SendColumnValue(db::Cursor& cursor, int i, std::string& scratch);
  // The error reply for a value beyond MaxValueBytes, logged with log_prefix. When nothing
  // of the reply has left yet it replaces the reply; otherwise it follows the rows sent,
  // where the client expects a value length, and the client reports it as an error.
  // Returns false, so that the close reply follows.
  bool RefuseValue(std::string_view log_prefix, std::string_view what, std::size_t size);
  void DiscoverParams(const std::string& proc_name);
  void Reconnect();
  bool SlotInTransaction() const;
  // Runs step; when the engine reports its general SQL error and no transaction is open
  // (or always, for TRAN, whose transaction does not exist yet), reconnects the slot's
  // database and runs step once more.
  template <class Step>
  auto WithReconnect(Step step, bool inside_transaction_too = false) {
    try {
      return step();
    } catch (const EDatabaseError& e) {
      if (e.FirstErrorCode() != EDatabaseError::kGeneralSqlError ||
          (!inside_transaction_too && SlotInTransaction())) {
        throw;
      }
      Reconnect();
      return step();
    }
  }
  // COMMIT and ROLLBACK: the step, then "0;", or the logged error reply.
  bool TransactionStep(std::string_view log_prefix, void (db::Connection::*step)());

  TSlotPool& pool_;
  TSlot& slot_;
  protocol::ReplyWriter writer_;
  // Made anew for every request, so that a row half-built when a request failed never
  // reaches the next reply.
  std::optional<protocol::ResultSetWriter> reply_;
  protocol::FrameDecoder input_;  // received bytes not yet taken as frames
  protocol::RequestReader reader_;
  bool has_session_row_ = false;  // a CONNECT marked this worker's slot running
  bool peer_closed_ = false;    // the client closed (or stalled) in the middle of a request
  bool end_session_ = false;    // the session ends after the current request
  bool authenticated_ = false;  // a CONNECT of this session succeeded
  std::size_t request_bytes_ = 0;  // plain bytes of the current request so far
  std::string peer_;               // the client's address, for log lines
};

}  // namespace telvo::server
