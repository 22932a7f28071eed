// The worker's request loop, frame reading and the dispatcher. Replies go through the
// shared reply writer; request text through the server flavour of the token reader, which
// fetches continuation frames with Recvn.
#include "server/engine/core/reduz_server_thread.h"

#include <malloc.h>
#include <sys/socket.h>

#include "protocol/codec.h"
#include "protocol/errors.h"
#include "protocol/value_text.h"
#include "protocol/wire.h"
#include "server/engine/core/slot_pool.h"
#include "server/net/listener.h"

namespace telvo::server {
namespace {

// Raised when the client goes away in the middle of a frame; ends the request loop.
class EConnectionClosed : public Exception {
 public:
  EConnectionClosed() : Exception("Connection closed by the client") {}
};

// Constant-time comparison so a wrong password gives no timing hint.
bool SameSecret(std::string_view a, std::string_view b) {
  // Starts at 1 when the lengths differ, so "ab" against "ab\0" still fails even though the zero
  // padding below makes their bytes compare equal.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  // Runs over the longer length with no early exit, so the time depends on the lengths and not on
  // where the first differing byte sits.
  const std::size_t n = std::max(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

}  // namespace

// writer_ sends through this object as its ByteSink and logs "nwrite error" through the callback;
// reader_ pulls continuation frames by calling Recvn.
TReduzServerThread::TReduzServerThread(TSlotPool& pool, TSlot& slot)
    : pool_(pool),
      slot_(slot),
      writer_(*this, [this] { pool_.Log().Warning("nwrite error"); }),
      reader_([this] { return Recvn(); }, true) {}

TReduzServerThread::~TReduzServerThread() = default;

void TReduzServerThread::GetDatabaseInfo(std::string& DatabaseName, std::string& UserID) {
  DatabaseName = slot_.alias;
  UserID = slot_.user_id;
}

// Accepts every name; the real check against the slot's alias, user and password happens in
// HandleConnect.
bool TReduzServerThread::ValidateDatabase(const std::string&, const std::string&) { return true; }

// ---- socket I/O ------------------------------------------------------------------------

bool TReduzServerThread::Connected() const {
  const TTelvoClientWinSocket* socket = ClientSocket();
  // Also false once peer_closed_ is set, so a reply writer stops producing output after the client
  // vanished mid-frame.
  return socket && socket->Connected() && !peer_closed_;
}

std::size_t TReduzServerThread::nwrite(const char* data, std::size_t size) {
  TTelvoClientWinSocket* socket = ClientSocket();
  std::size_t done = 0;
  // Sends until every byte is out or the socket disconnects; a return below size tells the caller
  // the rest was lost.
  while (done < size && socket && socket->Connected()) {
    int n = 0;
    try {
      // Each send is capped at 1 << 30 bytes so the length fits the int the socket call takes.
      n = socket->SendBuf(data + done, static_cast<int>(std::min<std::size_t>(size - done, 1 << 30)));
    } catch (const std::exception&) {
      // A failed send counts as zero bytes, which ends the loop below.
      n = 0;
    }
    if (n <= 0) break;  // the connection is gone
    done += static_cast<std::size_t>(n);
  }
  return done;
}

std::size_t TReduzServerThread::Write(const char* data, std::size_t size) {
  return nwrite(data, size);
}

TReduzServerThread::TFill TReduzServerThread::FillInput(int timeout_ms) {
  switch (WaitForClientData(timeout_ms)) {
    case TWaitResult::kStopped: return TFill::kStopped;
    case TWaitResult::kTimeout: return TFill::kTimeout;
    case TWaitResult::kReadable: break;
  }
  TTelvoClientWinSocket* socket = ClientSocket();
  if (!socket || !socket->Connected()) return TFill::kClosed;
  long n = -1;
  try {
    n = socket->ReceiveBuf(InputRoom(), static_cast<int>(kReadChunk));
  } catch (const std::exception&) {
    // A receive error is treated like an orderly close (0 bytes), so the caller reports kClosed.
    n = 0;  // a reset: the client is gone
  }
  // Must follow every InputRoom call: it shrinks the kReadChunk bytes reserved there back to what
  // actually arrived.
  KeepReceived(n);
  if (n == 0) return TFill::kClosed;
  return TFill::kData;  // n < 0: a spurious wake-up, nothing read
}

bool TReduzServerThread::TryFillInput() {
  TTelvoClientWinSocket* socket = ClientSocket();
  if (!socket || !socket->Connected()) return false;
  // MSG_DONTWAIT makes this return at once, with -1 when nothing is waiting, instead of blocking
  // the worker.
  const long n = ::recv(socket->SocketHandle(), InputRoom(), kReadChunk, MSG_DONTWAIT);
  KeepReceived(n);
  return n > 0;
}

char* TReduzServerThread::InputRoom() {
  if (in_pos_ == in_.size()) {
    in_.clear();
    in_pos_ = 0;
  } else if (in_pos_ > kReadChunk) {
    in_.erase(0, in_pos_);
    in_pos_ = 0;
  }
  // The returned pointer stays valid only until in_ is resized again, that is, until KeepReceived.
  in_.resize(in_.size() + kReadChunk);
  return in_.data() + in_.size() - kReadChunk;
}

void TReduzServerThread::KeepReceived(long n) {
  // With n = 1000 the buffer keeps those 1000 bytes of the reserved chunk; with n = 0 or -1 the
  // whole reserved chunk is dropped.
  in_.resize(in_.size() - kReadChunk + static_cast<std::size_t>(std::max(n, 0L)));
}

void TReduzServerThread::EnsureInput(std::size_t n) {
  // Once a request has begun, each further piece must come within the first-frame time:
  // a client that stalls half-way must not hold the slot.
  const int timeout = pool_.Settings().first_frame_timeout_ms;
  // A kData result with nothing read (a spurious wake-up) just loops and waits again.
  while (Unread() < n) {
    switch (FillInput(timeout)) {
      case TFill::kData: break;
      case TFill::kTimeout:
        pool_.Log().Plain("Recvn - Connection from " + peer_ + " closed: a request frame did not "
                          "complete within " + std::to_string(timeout) + " ms");
        throw EConnectionClosed();
      case TFill::kClosed:
      case TFill::kStopped: throw EConnectionClosed();
    }
  }
}

std::string TReduzServerThread::Recvn() {
  // After the client closed, every further call yields an empty frame, which the reader treats as
  // having no more input.
  if (peer_closed_) return {};
  try {
    EnsureInput(kFrameLengthDigits);
    const int n = ParseLengthField(std::string_view(in_).substr(in_pos_, kFrameLengthDigits));
    in_pos_ += kFrameLengthDigits;
    // A zero or negative length gives an empty frame; only the length digits are consumed.
    if (n <= 0) return {};
    EnsureInput(static_cast<std::size_t>(n));
    std::string plain = Base64Decode(std::string_view(in_).substr(in_pos_, static_cast<std::size_t>(n)));
    in_pos_ += static_cast<std::size_t>(n);
    // request_bytes_ sums the decoded bytes of all frames of the current request; AcceptRequest
    // resets it to 0.
    request_bytes_ += plain.size();
    if (request_bytes_ > static_cast<std::size_t>(pool_.Settings().max_request_bytes)) {
      throw ERequestLimit("The request exceeds the server's limit of " +
                          std::to_string(pool_.Settings().max_request_bytes) + " bytes");
    }
    return plain;
  } catch (const EConnectionClosed&) {
    peer_closed_ = true;
    return {};
  } catch (const ERequestLimit&) {
    // Rethrown so AcceptRequest can refuse the request and end the session.
    throw;
  } catch (const std::exception& e) {
    // A length field that is not a number: its four bytes are dropped and what follows is
    // read as the next frame.
    if (Unread() >= kFrameLengthDigits) in_pos_ += kFrameLengthDigits;
    pool_.Log().Plain(std::string("Recvn - ") + e.what());
    return {};
  }
}

bool TReduzServerThread::NextToken(std::string& token) { return reader_.NextToken(token); }

bool TReduzServerThread::NextValue(std::size_t n, std::string& value) {
  const auto limit = static_cast<std::size_t>(pool_.Settings().max_request_bytes);
  // Checking n against the limit first keeps request_bytes_ + n from wrapping, since
  // request_bytes_ is already at most the limit after Recvn.
  if (n > limit || request_bytes_ + n > limit) {
    throw ERequestLimit("A value of " + std::to_string(n) +
                        " bytes exceeds the server's request limit of " + std::to_string(limit) +
                        " bytes");
  }
  return reader_.NextValue(n, value);
}

void TReduzServerThread::CheckParamCount(long long count) const {
  // Only an upper bound is enforced here; the count is compared as received.
  if (count > pool_.Settings().max_params) {
    throw ERequestLimit("A parameter block of " + std::to_string(count) +
                        " entries exceeds the server's limit of " +
                        std::to_string(pool_.Settings().max_params));
  }
}

std::string TReduzServerThread::NextTokenText() {
  std::string token;
  NextToken(token);
  return token;
}

long long TReduzServerThread::NextInteger() { return StrToInt64(NextTokenText()); }

// ---- request loop ----------------------------------------------------------------------

int TReduzServerThread::IdleLimitSeconds() const {
  const TServerSettings& s = pool_.Settings();
  // An open transaction switches to its own idle limit, since an idle client then holds locks.
  return slot_.database && slot_.database->InTransaction() ? s.idle_in_transaction_timeout_s
                                                           : s.idle_timeout_s;
}

void TReduzServerThread::ClientExecute() {
  // The base class runs first; the fields below are then reset because the same worker serves one
  // client after another.
  TTelvoClientThread::ClientExecute();
  writer_.Reset();
  reader_.Clear();
  in_.clear();
  in_pos_ = 0;
  peer_closed_ = false;
  end_session_ = false;
  authenticated_ = false;
  peer_.clear();
  try {
    if (TTelvoClientWinSocket* socket = ClientSocket()) peer_ = socket->RemoteAddress();
  } catch (const std::exception&) {
  }
  // RemoteAddress may throw or return nothing; log lines then say "a client".
  if (peer_.empty()) peer_ = "a client";
  TryFillInput();
  try {
    while (!Terminated() && !peer_closed_ && !end_session_) {
      // The worker waits only when the buffer is empty; bytes left behind the previous request are
      // served without a wait.
      if (Unread() == 0) {
        const int idle_s = IdleLimitSeconds();
        // An idle limit of 0 becomes -1, a wait with no time limit.
        const TFill fill = FillInput(idle_s > 0 ? idle_s * 1000 : -1);
        if (fill == TFill::kClosed || fill == TFill::kStopped) break;
        if (fill == TFill::kTimeout) {
          const bool in_transaction = slot_.database && slot_.database->InTransaction();
          pool_.Log().Plain("Connection from " + peer_ + " closed: idle for " +
                            std::to_string(idle_s) + " s" +
                            (in_transaction ? " in a transaction, which is rolled back" : ""));
          break;
        }
        // A wake-up that brought no bytes goes round to wait again.
        if (Unread() == 0) continue;
      }
      AcceptRequest();
    }
  } catch (const std::exception& e) {
    pool_.Log().Plain(std::string("ClientExecute - ") + e.what());
  }
  writer_.Release();
  // The session was ended by the server, not the client, so the socket gets its orderly close with
  // nothing more to send.
  if (end_session_ && !peer_closed_ && ClientSocket()) {
    SendBeforeClose(ClientSocket()->SocketHandle(), {});  // the replies are out already
  }
  // Whatever ended the loop, the next client must not inherit an open transaction.
  ReleaseSlotState();
  // Buffers grown beyond four chunks (256 KiB) are freed rather than kept for the next client.
  if (in_.capacity() > 4 * kReadChunk) std::string().swap(in_);
  // has_row_ is only set by a CONNECT that got a session row, so only then is the row marked
  // ended.
  if (has_row_) ShowReady();
}

void TReduzServerThread::AcceptRequest() {
  request_bytes_ = 0;
  // Replies are held until Release below, so the limit and error paths can still add their reply
  // to the same output.
  writer_.Hold();
  try {
    // An empty first frame (closed client or bad length field) dispatches nothing.
    reader_.Reset(Recvn());
    if (!reader_.Empty()) {
      std::string word;
      NextToken(word);
      const TCommand command = LookupCommand(word);
      if (!Dispatch(command)) CloseReplyAndClose();
    }
  } catch (const ERequestLimit& e) {
    pool_.Log().Plain("AcceptRequest - " + std::string(e.what()) + "; connection from " + peer_ +
                      " closed");
    SendResult(ErrorText(e.what()), false);
    CloseReplyAndClose();
    // The rest of the request is not read: the connection ends here.
    in_.clear();
    in_pos_ = 0;
    EndSession();
  } catch (const std::exception& e) {
    pool_.Log().Plain(std::string("AcceptRequest - ") + e.what());
    // Other errors get an error reply, but the connection stays open for the next request.
    SendResult(ErrorText(e.what()), false);
  }
  writer_.Release();
  // Measured in decoded bytes, so a request over 1 MiB triggers the memory return.
  if (request_bytes_ > kLargeRequest) GiveBackMemory();
  reader_.Clear();
}

bool TReduzServerThread::Dispatch(TCommand command) {
  // Before a successful CONNECT only CONNECT, CLOSE, DISCONNECT and a file look-up pass; anything
  // else ends the session.
  if (!authenticated_) {
    switch (command) {
      case TCommand::cmConnect:
      case TCommand::cmClose:
      case TCommand::cmDisconnect:
        break;
      case TCommand::cmFileInfo:
        // A file look-up session asks one question and ends.
        EndSession();
        break;
      default:
        pool_.Log().Plain("AcceptRequest - Not connected to a database: request from " + peer_ +
                          " refused and the connection closed");
        SendResult(ErrorText("Not connected to a database"), false);
        EndSession();
        return false;
    }
  }
  switch (command) {
    case TCommand::cmDatabase:
    case TCommand::cmStop:
    // These commands are accepted and produce no reply.
    case TCommand::cmUnknown: return true;
    case TCommand::cmConnect: return HandleConnect();
    // The query and procedure are closed, but the session continues: end_session_ is not set.
    case TCommand::cmDisconnect: CloseReplyAndClose(); return true;
    case TCommand::cmClose: SendResult(kCloseReply, false); return true;
    case TCommand::cmOpenPart: return vornExecQuery(TQueryMode::qmPartial);
    case TCommand::cmOpen: return vornExecQuery(TQueryMode::qmOpen);
    case TCommand::cmExec: return vornExecQuery(TQueryMode::qmExecute);
    case TCommand::cmProcOpen: return vornProcOpen(true);
    case TCommand::cmProcExec: return vornProcOpen(false);
    case TCommand::cmParam: return vornParam();
    case TCommand::cmTran: return vornStartTran();
    case TCommand::cmCommit: return vornCommit();
    case TCommand::cmRollback: return vornRollback();
    case TCommand::cmFileInfo: return vornFileInfo();
  }
  return true;
}

void TReduzServerThread::GiveBackMemory() {
  reader_.Release();
  try {
    if (slot_.query) slot_.query->ClearParams();
  } catch (const std::exception&) {
  }
  // Swapping with an empty string frees the capacity, which clear() would keep.
  std::string().swap(in_);
  in_pos_ = 0;
  // The allocator keeps freed blocks for reuse; a large request's are returned at once.
  ::malloc_trim(0);
}

void TReduzServerThread::CloseReplyAndClose() {
  SendResult(kCloseReply, false);
  try {
    // Close errors are only logged, so the close reply already queued still goes out.
    if (slot_.query) slot_.query->Close();
    if (slot_.stored_proc) slot_.stored_proc->Close();
  } catch (const std::exception& e) {
    pool_.Log().Plain(std::string("AcceptRequest - ") + e.what());
  }
}

bool TReduzServerThread::HandleConnect() {
  std::string user, password, database;
  // The tokens come in the order user, password, database.
  NextToken(user);
  NextToken(password);
  NextToken(database);
  // The listener checked the first CONNECT already; a later one in the same session must
  // name this slot's database and user and carry its password too.
  const bool password_ok =
      !pool_.Settings().check_password || SameSecret(password, slot_.password);
  const bool names_ok = user == slot_.user_id && database == slot_.alias;
  if (!password_ok || !names_ok) {
    pool_.Log().Plain("Login refused for user '" + user + "' on alias '" + database + "' from " +
                      peer_ + ": " + (password_ok ? "not this slot's database and user"
                                                  : "wrong password"));
    SendResult(kDatabaseNotValid, false);
    EndSession();
    return false;
  }
  const int row = ShowRunning();
  // Once set, has_row_ stays true even if a later CONNECT gets no row, so the row is still marked
  // ended at session end.
  has_row_ = has_row_ || row >= 0;
  if (row < 0) {
    SendResult(kDatabaseNotValid, false);
    EndSession();
    return false;
  }
  authenticated_ = true;
  return true;
}

int TReduzServerThread::ShowRunning() {
  TTelvoClientWinSocket* socket = ClientSocket();
  // An empty address is passed when the socket is already gone.
  return pool_.MarkSessionStarted(slot_, socket ? socket->RemoteAddress() : std::string());
}

// Rolls back an open transaction and drops the statement and procedure state of the slot.
void TReduzServerThread::ReleaseSlotState() {
  if (!slot_.database) return;
  // The rollback has its own try so a failing rollback still lets the query and procedure be
  // cleared below.
  try {
    if (slot_.database->InTransaction()) slot_.database->Rollback();
  } catch (const std::exception& e) {
    pool_.Log().Plain(std::string("ClientExecute - ") + e.what());
  }
  try {
    if (slot_.query) {
      slot_.query->ClearParams();
      slot_.query->Close();
    }
    if (slot_.stored_proc) {
      slot_.stored_proc->ClearParams();
      slot_.stored_proc->Close();
    }
  } catch (const std::exception& e) {
    pool_.Log().Plain(std::string("ClientExecute - ") + e.what());
  }
}

void TReduzServerThread::ShowReady() { pool_.MarkSessionEnded(slot_); }

bool TReduzServerThread::SlotInTransaction() const { return slot_.database->InTransaction(); }

void TReduzServerThread::Reconnect() {
  // Closes and reopens the slot's own connection; WithReconnect then runs its step once more.
  slot_.database->Close();
  slot_.database->Open();
}

}  // namespace telvo::server
