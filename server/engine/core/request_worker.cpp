// The worker's request loop, frame decoding and the dispatcher. Requests are read with the
// protocol's request reader, which asks Recvn for continuation frames; replies leave
// through the result-set writer over the shared reply writer.
#include "server/engine/core/request_worker.h"

#include <malloc.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>

#include "protocol/errors.h"
#include "protocol/wire.h"
#include "server/engine/core/slot_pool.h"

namespace telvo::server {
using namespace telvo::protocol;
namespace {

// Raised when the client goes away in the middle of a frame; ends the request loop.
class EConnectionClosed : public Exception {
 public:
  EConnectionClosed() : Exception("Connection closed by the client") {}
};

// Constant-time comparison so a wrong password gives no timing hint.
bool SameSecret(std::string_view a, std::string_view b) {
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  const std::size_t n = std::max(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

}  // namespace

RequestWorker::RequestWorker(TSlotPool& pool, TSlot& slot)
    : pool_(pool),
      slot_(slot),
      writer_(*this, [this] { pool_.Log().Warning("nwrite error"); }),
      reader_([this] { return Recvn(); }) {}

RequestWorker::~RequestWorker() = default;

void RequestWorker::GetDatabaseInfo(std::string& alias, std::string& user) {
  alias = slot_.alias;
  user = slot_.user_id;
}

bool RequestWorker::ValidateDatabase(const std::string&, const std::string&) { return true; }

// ---- socket I/O ------------------------------------------------------------------------

bool RequestWorker::Connected() const {
  const ClientConnection* socket = ClientSocket();
  return socket && socket->Connected() && !peer_closed_;
}

std::size_t RequestWorker::nwrite(const char* data, std::size_t size) {
  ClientConnection* socket = ClientSocket();
  std::size_t done = 0;
  while (done < size && socket && socket->Connected()) {
    int n = 0;
    try {
      n = socket->SendBuf(data + done, static_cast<int>(std::min<std::size_t>(size - done, 1 << 30)));
    } catch (const ESendTimeout&) {
      // The client stopped reading: the slot goes back to the pool instead of waiting on
      // it, and the handlers see a closed connection and stop their output.
      const bool in_transaction = slot_.database && slot_.database->InTransaction();
      pool_.Log().Plain("Connection from " + peer_ + " closed: the client took no byte of a "
                        "reply for " + std::to_string(pool_.Settings().send_timeout_s) + " s" +
                        (in_transaction ? " in a transaction, which is rolled back" : ""));
      peer_closed_ = true;
      n = 0;
    } catch (const std::exception&) {
      n = 0;
    }
    if (n <= 0) break;  // the connection is gone
    done += static_cast<std::size_t>(n);
  }
  pool_.Metrics().AddBytesOut(done);
  return done;
}

std::size_t RequestWorker::Write(const char* data, std::size_t size) {
  return nwrite(data, size);
}

RequestWorker::TFill RequestWorker::FillInput(int timeout_ms) {
  switch (WaitForClientData(timeout_ms)) {
    case TWaitResult::kStopped: return TFill::kStopped;
    case TWaitResult::kTimeout: return TFill::kTimeout;
    case TWaitResult::kReadable: break;
  }
  ClientConnection* socket = ClientSocket();
  if (!socket || !socket->Connected()) return TFill::kClosed;
  long n = -1;
  try {
    n = socket->ReceiveBuf(input_.Room(kReadChunk), static_cast<int>(kReadChunk));
  } catch (const std::exception&) {
    n = 0;  // a reset: the client is gone
  }
  input_.Commit(n);
  if (n == 0) return TFill::kClosed;
  if (n > 0) pool_.Metrics().AddBytesIn(static_cast<std::uint64_t>(n));
  return TFill::kData;  // n < 0: a spurious wake-up, nothing read
}

bool RequestWorker::TryFillInput() {
  ClientConnection* socket = ClientSocket();
  if (!socket || !socket->Connected()) return false;
  const long n = socket->ReceiveNow(input_.Room(kReadChunk), static_cast<int>(kReadChunk));
  input_.Commit(n);
  if (n > 0) pool_.Metrics().AddBytesIn(static_cast<std::uint64_t>(n));
  return n > 0;
}

void RequestWorker::AwaitFrame() {
  // Once a request has begun, each further piece must come within the first-frame time:
  // a client that stalls half-way must not hold the slot.
  const int timeout = pool_.Settings().first_frame_timeout_ms;
  while (input_.Missing() > 0) {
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

std::string RequestWorker::Recvn() {
  if (peer_closed_) return {};
  std::string plain;
  try {
    AwaitFrame();
    input_.Next(plain);
  } catch (const EConnectionClosed&) {
    peer_closed_ = true;
    return {};
  } catch (const std::exception& e) {
    // A length field that is not a number: the decoder dropped its four bytes, and what
    // follows is read as the next frame.
    pool_.Log().Plain(std::string("Recvn - ") + e.what());
    return {};
  }
  request_bytes_ += plain.size();
  if (request_bytes_ > static_cast<std::size_t>(pool_.Settings().max_request_bytes)) {
    throw ERequestLimit("The request exceeds the server's limit of " +
                        std::to_string(pool_.Settings().max_request_bytes) + " bytes");
  }
  return plain;
}

void RequestWorker::ReadParamEntry(ParamEntry& entry) {
  std::size_t length = 0;
  reader_.NextParamHead(entry, length);
  const auto limit = static_cast<std::size_t>(pool_.Settings().max_request_bytes);
  if (length > limit || request_bytes_ + length > limit) {
    throw ERequestLimit("A value of " + std::to_string(length) +
                        " bytes exceeds the server's request limit of " + std::to_string(limit) +
                        " bytes");
  }
  reader_.NextParamValue(length, entry.value);
}

void RequestWorker::CheckParamCount(long long count) const {
  if (count > pool_.Settings().max_params) {
    throw ERequestLimit("A parameter block of " + std::to_string(count) +
                        " entries exceeds the server's limit of " +
                        std::to_string(pool_.Settings().max_params));
  }
}

// ---- request loop ----------------------------------------------------------------------

int RequestWorker::IdleLimitSeconds() const {
  const TServerSettings& s = pool_.Settings();
  return slot_.database && slot_.database->InTransaction() ? s.idle_in_transaction_timeout_s
                                                           : s.idle_timeout_s;
}

void RequestWorker::ClientExecute() {
  WorkerThread::ClientExecute();
  writer_.Reset();
  reader_.Clear();
  input_.Clear();
  peer_closed_ = false;
  end_session_ = false;
  authenticated_ = false;
  peer_.clear();
  try {
    if (ClientConnection* socket = ClientSocket()) peer_ = socket->RemoteAddress();
  } catch (const std::exception&) {
  }
  if (peer_.empty()) peer_ = "a client";
  if (ClientConnection* socket = ClientSocket(); socket && socket->Connected()) {
    socket->SetSendTimeout(pool_.Settings().send_timeout_s * 1000);
  }
  TryFillInput();
  try {
    while (!Terminated() && !peer_closed_ && !end_session_) {
      if (input_.Buffered() == 0) {
        const int idle_s = IdleLimitSeconds();
        const TFill fill = FillInput(idle_s > 0 ? idle_s * 1000 : -1);
        if (fill == TFill::kClosed || fill == TFill::kStopped) break;
        if (fill == TFill::kTimeout) {
          const bool in_transaction = slot_.database && slot_.database->InTransaction();
          pool_.Log().Plain("Connection from " + peer_ + " closed: idle for " +
                            std::to_string(idle_s) + " s" +
                            (in_transaction ? " in a transaction, which is rolled back" : ""));
          break;
        }
        if (input_.Buffered() == 0) continue;
      }
      AcceptRequest();
    }
  } catch (const std::exception& e) {
    pool_.Log().Plain(std::string("ClientExecute - ") + e.what());
  }
  writer_.Release();
  if (end_session_ && !peer_closed_ && ClientSocket()) {
    ClientSocket()->SendBeforeClose({});  // the replies are out already
  }
  // Whatever ended the loop, the next client must not inherit an open transaction.
  ReleaseSlotState();
  if (input_.Capacity() > 4 * kReadChunk) input_.Release();
  if (has_session_row_) MarkSessionEnded();
}

void RequestWorker::AcceptRequest() {
  const auto started = std::chrono::steady_clock::now();
  request_bytes_ = 0;
  writer_.Hold();
  reply_.emplace(writer_);
  // What the metrics count: requests that arrived, by command, and those that failed.
  bool arrived = false, failed = false;
  TCommand command = TCommand::cmUnknown;
  try {
    std::string first = Recvn();
    if (!first.empty()) {
      arrived = true;
      Request request;
      reader_.Begin(std::move(first), request);
      command = request.command;
      if (!Dispatch(request)) {
        failed = true;
        CloseReplyAndClose();
      }
    }
  } catch (const ERequestLimit& e) {
    arrived = failed = true;
    pool_.Log().Plain("AcceptRequest - " + std::string(e.what()) + "; connection from " + peer_ +
                      " closed");
    Reply().Error(e.what());
    CloseReplyAndClose();
    // The rest of the request is not read: the connection ends here.
    input_.Clear();
    EndSession();
  } catch (const std::exception& e) {
    failed = true;
    pool_.Log().Plain(std::string("AcceptRequest - ") + e.what());
    Reply().Error(e.what());
  }
  // Counted before the held replies go out, so that whoever has read a reply finds its
  // request in the metrics.
  if (arrived) pool_.Metrics().CountRequest(command, failed, std::chrono::steady_clock::now() - started);
  writer_.Release();
  if (request_bytes_ > kLargeRequest) GiveBackMemory();
  reader_.Clear();
}

bool RequestWorker::Dispatch(Request& request) {
  if (!authenticated_) {
    switch (request.command) {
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
        Reply().Error("Not connected to a database");
        EndSession();
        return false;
    }
  }
  switch (request.command) {
    case TCommand::cmDatabase:
    case TCommand::cmStop:
    case TCommand::cmUnknown: return true;
    case TCommand::cmConnect: return HandleConnect(request);
    case TCommand::cmDisconnect: CloseReplyAndClose(); return true;
    case TCommand::cmClose: Reply().CloseReply(); return true;
    case TCommand::cmOpenPart: return HandleStatement(request, TQueryMode::qmPartial);
    case TCommand::cmOpen: return HandleStatement(request, TQueryMode::qmOpen);
    case TCommand::cmExec: return HandleStatement(request, TQueryMode::qmExecute);
    case TCommand::cmProcOpen: return HandleProcedure(request, true);
    case TCommand::cmProcExec: return HandleProcedure(request, false);
    case TCommand::cmParam: return HandleParamDescription(request);
    case TCommand::cmTran: return HandleStartTransaction();
    case TCommand::cmCommit: return HandleCommit();
    case TCommand::cmRollback: return HandleRollback();
    case TCommand::cmFileInfo: return HandleFileInfo(request);
  }
  return true;
}

void RequestWorker::GiveBackMemory() {
  reader_.Release();
  try {
    if (slot_.query) slot_.query->ClearParams();
  } catch (const std::exception&) {
  }
  // Bytes that came behind the large request belong to the next one: they move to a
  // buffer of their own size.
  const std::string unread(input_.View());
  input_.Release();
  if (!unread.empty()) input_.Feed(unread);
  // The allocator keeps freed blocks for reuse; a large request's are returned at once.
  ::malloc_trim(0);
}

void RequestWorker::CloseReplyAndClose() {
  Reply().CloseReply();
  try {
    if (slot_.query) slot_.query->Close();
    if (slot_.stored_proc) slot_.stored_proc->Close();
  } catch (const std::exception& e) {
    pool_.Log().Plain(std::string("AcceptRequest - ") + e.what());
  }
}

bool RequestWorker::HandleConnect(Request& request) {
  reader_.ReadHead(request);
  const std::string& user = request.User();
  const std::string& password = request.Password();
  const std::string& database = request.Database();
  // The listener checked the first CONNECT already; a later one in the same session must
  // name this slot's database and user and carry its password too.
  const bool password_ok =
      !pool_.Settings().check_password || SameSecret(password, slot_.password);
  const bool names_ok = user == slot_.user_id && database == slot_.alias;
  if (!password_ok || !names_ok) {
    pool_.Log().Plain("Login refused for user '" + user + "' on alias '" + database + "' from " +
                      peer_ + ": " + (password_ok ? "not this slot's database and user"
                                                  : "wrong password"));
    Reply().Text(kDatabaseNotValid);
    EndSession();
    return false;
  }
  const int row = MarkSessionStarted();
  has_session_row_ = has_session_row_ || row >= 0;
  if (row < 0) {
    Reply().Text(kDatabaseNotValid);
    EndSession();
    return false;
  }
  authenticated_ = true;
  return true;
}

int RequestWorker::MarkSessionStarted() {
  ClientConnection* socket = ClientSocket();
  return pool_.MarkSessionStarted(slot_, socket ? socket->RemoteAddress() : std::string());
}

// Rolls back an open transaction and drops the statement and procedure state of the slot.
void RequestWorker::ReleaseSlotState() {
  if (!slot_.database) return;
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

void RequestWorker::MarkSessionEnded() { pool_.MarkSessionEnded(slot_); }

bool RequestWorker::SlotInTransaction() const { return slot_.database->InTransaction(); }

void RequestWorker::Reconnect() {
  pool_.Metrics().CountReconnect();
  slot_.database->Close();
  slot_.database->Open();
}

}  // namespace telvo::server
