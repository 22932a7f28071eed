// The server's worker: one thread per database slot. For each client the listener hands
// it, it reads framed requests, dispatches them by command word to the handlers (queries,
// stored procedures, transactions, file look-ups) and streams the replies. Waits on its
// socket and a stop signal together, so an idle connection costs nothing.
// Created by the slot pool, owned by the listener; touches only its own slot's objects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/errors.h"
#include "protocol/message_reader.h"
#include "protocol/reply_writer.h"
#include "server/engine/db/engine.h"
#include "server/net/client_thread.h"

namespace telvo::server {

class TSlotPool;
struct TSlot;

// A request beyond the server's limits (Server.ini MaxRequestBytes, MaxParams): answered
// with an error and the close reply, and the connection ends before the memory is taken.
class ERequestLimit : public EProtocolError {
 public:
  using EProtocolError::EProtocolError;
};

class TReduzServerThread : public TTelvoClientThread, private ByteSink {
 public:
  // Bytes asked of the socket at once: a whole small request, or a good part of a large
  // one, arrives with one receive.
  static constexpr std::size_t kReadChunk = 64 * 1024;
  // A request that made the worker hold more than this gives the memory back afterwards.
  static constexpr std::size_t kLargeRequest = 1024 * 1024;

  enum class TQueryMode { qmPartial, qmOpen, qmExecute };

  // The slot must outlive the worker's serving (the pool removes it at thread end).
  TReduzServerThread(TSlotPool& pool, TSlot& slot);
  ~TReduzServerThread() override;

  void GetDatabaseInfo(std::string& DatabaseName, std::string& UserID) override;
  bool ValidateDatabase(const std::string& DatabaseName, const std::string& UserID) override;

 protected:
  void ClientExecute() override;

 private:
  // Request loop routines.
  void AcceptRequest();
  // Dispatches one request; false when the handler failed (the close reply follows).
  bool Dispatch(TCommand command);
  std::string Recvn();
  // Makes at least n unread bytes available in the input buffer, receiving as needed.
  // Throws EConnectionClosed when the client closes, the worker stops or a frame stalls.
  void EnsureInput(std::size_t n);
  enum class TFill { kData, kClosed, kStopped, kTimeout };
  // One wait (up to timeout_ms, -1 none) and one receive into the input buffer.
  TFill FillInput(int timeout_ms);
  // A receive without waiting: a new client's first request is there already (the router
  // has seen it whole), so the wait would only cost a system call. False when none came.
  bool TryFillInput();
  // Room for one receive of kReadChunk bytes at the end of the input buffer (what was read
  // already is dropped first); KeepReceived then keeps the n bytes that arrived (none for n <= 0).
  char* InputRoom();
  void KeepReceived(long n);
  std::size_t Unread() const { return in_.size() - in_pos_; }
  // Idle limit for the wait between requests: 0 means none.
  int IdleLimitSeconds() const;
  void EndSession() { end_session_ = true; }
  void CheckParamCount(long long count) const;
  void GiveBackMemory();
  bool NextToken(std::string& token);
  bool NextValue(std::size_t n, std::string& value);
  std::string NextTokenText();
  long long NextInteger();
  bool SendResult(std::string_view text, bool more) { return writer_.SendResult(text, more); }
  int ShowRunning();
  void ShowReady();
  void CloseReplyAndClose();
  void ReleaseSlotState();

  // ByteSink: nwrite over the client socket.
  std::size_t Write(const char* data, std::size_t size) override;
  bool Connected() const override;
  std::size_t nwrite(const char* data, std::size_t size);

  // Handlers; each returns true when its whole reply went out.
  bool HandleConnect();
  bool vornExecQuery(TQueryMode mode);
  bool vornParam();
  bool vornProcOpen(bool open_mode);
  bool vornStartTran();
  bool vornCommit();
  bool vornRollback();
  bool vornFileInfo();

  // Shared pieces of the handlers.
  bool SendResultSet(db::Cursor& cursor, int first_row, int row_count);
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
  bool TransactionStep(const char* log_prefix, void (db::Connection::*step)());

  TSlotPool& pool_;
  TSlot& slot_;
  ReplyWriter writer_;
  MessageReader reader_;
  bool has_row_ = false;        // a CONNECT gave this worker a row to update
  bool peer_closed_ = false;    // the client closed (or stalled) in the middle of a request
  bool end_session_ = false;    // the session ends after the current request
  bool authenticated_ = false;  // a CONNECT of this session succeeded
  std::string in_;              // received bytes; in_pos_ is the first unread one
  std::size_t in_pos_ = 0;
  std::size_t request_bytes_ = 0;  // plain bytes of the current request so far
  std::string peer_;               // the client's address, for log lines
};

}  // namespace telvo::server
