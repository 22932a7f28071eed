// The worker's request loop, frame reading and the dispatcher. Replies go through the
// shared reply writer; request text through the server flavour of the token reader, which
// fetches continuation frames with Recvn.
#include "server/engine/core/reduz_server_thread.h"

#include <sys/socket.h>

#include "protocol/codec.h"
#include "protocol/errors.h"
#include "protocol/value_text.h"
#include "protocol/wire.h"
#include "server/engine/core/slot_pool.h"
#include "server/net/listener.h"

namespace telvo {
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

bool TReduzServerThread::ValidateDatabase(const std::string&, const std::string&) { return true; }

// ---- socket I/O ------------------------------------------------------------------------

bool TReduzServerThread::Connected() const {
  const TTelvoClientWinSocket* socket = ClientSocket();
  return socket && socket->Connected() && !peer_closed_;
}

std::size_t TReduzServerThread::nwrite(const char* data, std::size_t size) {
  TTelvoClientWinSocket* socket = ClientSocket();
  std::size_t done = 0;
  while (done < size && socket && socket->Connected()) {
    int n = 0;
    try {
      n = socket->SendBuf(data + done, static_cast<int>(std::min<std::size_t>(size - done, 1 << 30)));
    } catch (const std::exception&) {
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

void TReduzServerThread::ReadFrameBytes(char* buffer, std::size_t n) {
  // No time limit of its own: a frame is complete, the client closes, or the worker stops.
  if (ReadExactly(buffer, n, -1) != TReadResult::kComplete) throw EConnectionClosed();
}

std::string TReduzServerThread::Recvn() {
  if (peer_closed_) return {};
  try {
    char digits[4];
    ReadFrameBytes(digits, 4);
    const int n = ParseLengthField(std::string_view(digits, 4));
    if (n <= 0) return {};
    frame_.resize(static_cast<std::size_t>(n));
    ReadFrameBytes(frame_.data(), frame_.size());
    return Base64Decode(frame_);
  } catch (const EConnectionClosed& e) {
    peer_closed_ = true;
    return {};
  } catch (const std::exception& e) {
    pool_.Log().Plain(std::string("Recvn - ") + e.what());
    return {};
  }
}

bool TReduzServerThread::NextToken(std::string& token) { return reader_.NextToken(token); }

bool TReduzServerThread::NextValue(std::size_t n, std::string& value) {
  if (n > kMaxValueLength) {
    throw EProtocolError("A value of " + std::to_string(n) + " bytes is too long");
  }
  return reader_.NextValue(n, value);
}

std::string TReduzServerThread::NextTokenText() {
  std::string token;
  NextToken(token);
  return token;
}

long long TReduzServerThread::NextInteger() { return StrToInt64(NextTokenText()); }

// ---- request loop ----------------------------------------------------------------------

void TReduzServerThread::ClientExecute() {
  TTelvoClientThread::ClientExecute();
  writer_.Reset();
  reader_.Clear();
  peer_closed_ = false;
  refused_ = false;
  try {
    while (!Terminated() && !peer_closed_ && !refused_) {
      TTelvoClientWinSocket* socket = ClientSocket();
      if (!socket || !socket->Connected()) break;
      const TWaitResult wait = WaitForClientData(-1);
      if (wait == TWaitResult::kStopped) break;
      if (wait == TWaitResult::kTimeout) continue;
      if (socket->ReceiveBuf(nullptr, -1) == 0) break;  // the client closed the connection
      AcceptRequest();
    }
  } catch (const std::exception& e) {
    pool_.Log().Plain(std::string("ClientExecute - ") + e.what());
  }
  // Whatever ended the loop, the next client must not inherit an open transaction.
  ReleaseSlotState();
  if (has_row_) ShowReady();
}

void TReduzServerThread::AcceptRequest() {
  try {
    reader_.Reset(Recvn());
    if (reader_.Empty()) return;
    std::string word;
    NextToken(word);
    bool ok = true;
    switch (LookupCommand(word)) {
      case TCommand::cmDatabase:
      case TCommand::cmStop:
      case TCommand::cmUnknown: return;
      case TCommand::cmConnect: ok = HandleConnect(); break;
      case TCommand::cmDisconnect: CloseReplyAndClose(); return;
      case TCommand::cmClose: SendResult(kCloseReply, false); return;
      case TCommand::cmOpenPart: ok = vornExecQuery(TQueryMode::qmPartial); break;
      case TCommand::cmOpen: ok = vornExecQuery(TQueryMode::qmOpen); break;
      case TCommand::cmExec: ok = vornExecQuery(TQueryMode::qmExecute); break;
      case TCommand::cmProcOpen: ok = vornProcOpen(true); break;
      case TCommand::cmProcExec: ok = vornProcOpen(false); break;
      case TCommand::cmParam: ok = vornParam(); break;
      case TCommand::cmTran: ok = vornStartTran(); break;
      case TCommand::cmCommit: ok = vornCommit(); break;
      case TCommand::cmRollback: ok = vornRollback(); break;
      case TCommand::cmFileInfo: ok = vornFileInfo(); break;
    }
    if (!ok) CloseReplyAndClose();
  } catch (const std::exception& e) {
    pool_.Log().Plain(std::string("AcceptRequest - ") + e.what());
    SendResult(ErrorText(e.what()), false);
  }
  reader_.Clear();
}

void TReduzServerThread::CloseReplyAndClose() {
  SendResult(kCloseReply, false);
  try {
    if (slot_.query) slot_.query->Close();
    if (slot_.stored_proc) slot_.stored_proc->Close();
  } catch (const std::exception& e) {
    pool_.Log().Plain(std::string("AcceptRequest - ") + e.what());
  }
}

bool TReduzServerThread::HandleConnect() {
  std::string user, password, database;
  NextToken(user);
  NextToken(password);
  NextToken(database);
  const int row = ShowRunning();
  has_row_ = has_row_ || row >= 0;
  const bool password_ok =
      !pool_.Settings().check_password || SameSecret(password, slot_.password);
  if (row < 0 || !password_ok) {
    refused_ = !password_ok;
    SendResult(kDatabaseNotValid, false);
    return false;
  }
  return true;
}

int TReduzServerThread::ShowRunning() {
  TTelvoClientWinSocket* socket = ClientSocket();
  return pool_.ShowRunning(slot_, socket ? socket->RemoteAddress() : std::string());
}

// Rolls back an open transaction and drops the statement and procedure state of the slot.
void TReduzServerThread::ReleaseSlotState() {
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

void TReduzServerThread::ShowReady() { pool_.ShowReady(slot_); }

bool TReduzServerThread::SlotInTransaction() const { return slot_.database->InTransaction(); }

void TReduzServerThread::Reconnect() {
  slot_.database->Close();
  slot_.database->Open();
}

}  // namespace telvo
