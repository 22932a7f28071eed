// The connection component: sockets, framing, time-outs, status replies, transactions.
// Each socket's frame decoder keeps what one recv returned, so a frame costs about one
// system call instead of two reads per frame; the held bytes also make a socket count as
// readable.
#include "client/connection/telvo_nector.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include "protocol/codec.h"
#include "protocol/frame_decoder.h"
#include "protocol/request.h"
#include "protocol/result_set.h"

namespace telvo::client {
using namespace telvo::protocol;

struct TTelvoNECTOR::Socket {
  explicit Socket(std::unique_ptr<TReduzSocket> s) : socket(std::move(s)) {}

  std::unique_ptr<TReduzSocket> socket;
  std::mutex io_lock;  // one read or write at a time; guards the decoder
  FrameDecoder rx;     // bytes received and not yet handed out
};

namespace {

constexpr std::size_t kReceiveChunk = 64 * 1024;

std::string IoError(std::string_view what, int code) {
  return std::string(what) + " error " + std::to_string(code) + ", " +
         std::system_category().message(code);
}

std::unique_ptr<TReduzSocket> NewBlockingSocket() {
  auto s = std::make_unique<TReduzSocket>(kInvalidSocket);
  s->SetAsyncStyles(TAsyncStyles{});
  return s;
}

// A status number: optional sign and at most 18 decimal digits.
bool ParseInt(std::string_view s, long long& out) {
  if (s.empty()) return false;
  bool neg = false;
  std::size_t i = 0;
  if (s[0] == '-' || s[0] == '+') {
    neg = s[0] == '-';
    i = 1;
  }
  if (i == s.size() || s.size() - i > 18) return false;
  long long v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = neg ? -v : v;
  return true;
}

}  // namespace

TTelvoNECTOR::TTelvoNECTOR() : default_(std::make_shared<Socket>(NewBlockingSocket())) {}

TTelvoNECTOR::~TTelvoNECTOR() {
  MarkDestroying();
  std::vector<TXDataSetLink*> attached;
  {
    std::lock_guard guard(dataset_lock_);
    attached = datasets_;
  }
  for (TXDataSetLink* ds : attached) {
    try {
      if (ds->LinkActive()) ds->LinkClose();
    } catch (const Exception&) {
      // Closing is best effort while the connection goes away.
    }
  }
  try {
    if (default_->socket->Connected()) default_->socket->Close();
  } catch (const Exception&) {
  }
  std::vector<std::shared_ptr<Socket>> left;
  {
    std::lock_guard guard(socket_lock_);
    left = sockets_;
  }
  for (auto& s : left) {
    try {
      Disconnect(s->socket->Handle());
    } catch (const Exception&) {
    }
  }
}

int TTelvoNECTOR::DefaultHandle() const { return default_->socket->Handle(); }
bool TTelvoNECTOR::DefaultConnected() const { return default_->socket->Connected(); }

std::shared_ptr<TTelvoNECTOR::Socket> TTelvoNECTOR::Find(int handle) const {
  if (handle < 0) return nullptr;
  if (default_->socket->Handle() == handle) return default_;
  std::lock_guard guard(socket_lock_);
  for (const auto& s : sockets_) {
    if (s->socket->Handle() == handle) return s;
  }
  return nullptr;
}

int TTelvoNECTOR::Connect() {
  catalog_lookup_ = false;
  // The connect request is a ";"-separated line: these characters would shift its fields.
  for (const std::string* field : {&user_, &password_, &database_}) {
    if (field->find_first_of(";\n") != std::string::npos) {
      throw ETelvoNECTORException(
          "The database user, password and alias must not contain ';' or line feeds");
    }
  }
  std::shared_ptr<Socket> target;
  const bool in_tran = InTransaction();
  if (in_tran) {
    target = default_;
    // The transaction's connection is already there: it is the answer to every connect.
    if (target->socket->Connected()) {
      catalog_lookup_ = true;
      return target->socket->Handle();
    }
  } else {
    target = std::make_shared<Socket>(NewBlockingSocket());
  }
  target->socket->Open(host_, address_, service_, static_cast<uint16_t>(port_));
  if (use_tls_) {
    TTlsClientOptions tls;
    tls.verify_peer = tls_verify_peer_;
    tls.ca_file = tls_ca_file_;
    tls.max_version = tls_max_version_;
    tls.server_name =
        !tls_server_name_.empty() ? tls_server_name_ : (!host_.empty() ? host_ : address_);
    try {
      target->socket->StartTls(tls, TimeOut());
    } catch (const Exception& e) {
      target->socket->Close();
      throw ETelvoNECTORException(e.what());
    }
  }
  {
    std::lock_guard io(target->io_lock);
    target->rx.Clear();
  }
  if (!in_tran) {
    std::lock_guard guard(socket_lock_);
    sockets_.push_back(target);
  }
  const int handle = target->socket->Handle();
  if (server_type_ == svNTServer || server_type_ == svWAS) {
    const std::string request = WriteRequest(Request::Connect(user_, password_, database_));
    int sent = 0;
    try {
      sent = Send(handle, request);
    } catch (const Exception&) {
      Disconnect(handle);
      throw;
    }
    if (static_cast<std::size_t>(sent) != EncodedLength(request.size()) + 4) {
      Disconnect(handle);
      return -1;
    }
  }
  catalog_lookup_ = true;
  return handle;
}

void TTelvoNECTOR::Disconnect(int handle) {
  std::shared_ptr<Socket> target = Find(handle);
  if (!target || !target->socket->Connected()) return;
  if (server_type_ == svUNIX) {
    try {
      SendRequest(handle, TCommand::cmClose);
    } catch (const Exception&) {
      // The close request is a courtesy; the socket is closed either way.
    }
  }
  if (target == default_) {
    target->socket->Close();
    std::lock_guard io(target->io_lock);
    target->rx.Clear();
    return;
  }
  {
    std::lock_guard guard(socket_lock_);
    sockets_.erase(std::remove(sockets_.begin(), sockets_.end(), target), sockets_.end());
  }
  target->socket->Close();
}

bool TTelvoNECTOR::Connected(int handle) const {
  if (handle < 0) return false;
  if (handle == default_->socket->Handle()) return true;
  std::lock_guard guard(socket_lock_);
  for (const auto& s : sockets_) {
    if (s->socket->Handle() == handle) return true;
  }
  return false;
}

bool TTelvoNECTOR::WaitForData(int handle, int ms, TWaitType type) {
  if (handle < 0) return false;
  if (type == wtRead) {
    if (auto s = Find(handle)) {
      std::lock_guard io(s->io_lock);
      if (s->rx.Buffered() > 0) return true;
      // Bytes the TLS layer holds count once they make plaintext; part of a record does not.
      try {
        if (s->socket->HasBufferedInput() && RecvMore(*s, handle)) return true;
      } catch (const Exception&) {
        return true;  // the server's end or a broken stream: the next read reports it
      }
    }
  }
  pollfd p{handle, static_cast<short>(type == wtRead ? POLLIN : POLLOUT), 0};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    int left = 0;
    if (ms > 0) {
      left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count());
      if (left < 0) left = 0;
    }
    const int r = ::poll(&p, 1, left);
    if (r > 0) return true;  // readiness, hang-up or error: the next read tells which
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

int TTelvoNECTOR::Readn(int handle, void* buffer, int count) {
  if (count <= 0) return 0;
  std::shared_ptr<Socket> s = Find(handle);
  if (!s) throw ETelvoNECTORException(std::string(sSocketNotOpen));
  std::lock_guard io(s->io_lock);
  if (s->rx.Buffered() == 0 && !RecvMore(*s, handle)) return 0;
  const std::string_view held = s->rx.View();
  const std::size_t n = std::min(static_cast<std::size_t>(count), held.size());
  std::memcpy(buffer, held.data(), n);
  s->rx.Drop(n);
  return static_cast<int>(n);
}

bool TTelvoNECTOR::RecvMore(Socket& s, int /*handle*/) {
  long got = 0;
  try {
    got = s.socket->ReceiveNow(s.rx.Room(kReceiveChunk), kReceiveChunk);
  } catch (const ETlsError& e) {
    throw ETelvoNECTORException(e.what());
  }
  if (got > 0) {
    s.rx.Commit(got);
    return true;
  }
  if (got == 0) throw ETelvoNECTORException(std::string(sPeerClosed));
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return false;
  throw ETelvoNECTORException(IoError("Read", errno));
}

int TTelvoNECTOR::Writen(int handle, const void* buffer, int count) {
  if (count <= 0 || handle < 0) return 0;
  std::shared_ptr<Socket> s = Find(handle);
  if (!s) throw ETelvoNECTORException(std::string(sSocketNotOpen));
  std::lock_guard io(s->io_lock);
  const char* p = static_cast<const char*>(buffer);
  std::size_t done = 0;
  const int ms = TimeOut();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (done < static_cast<std::size_t>(count)) {
    long sent = 0;
    try {
      sent = s->socket->SendNow(p + done, static_cast<std::size_t>(count) - done);
    } catch (const ETlsError& e) {
      throw ETelvoNECTORException(e.what());
    }
    if (sent > 0) {
      done += static_cast<std::size_t>(sent);
      continue;
    }
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      throw ETelvoNECTORException(IoError("Write", errno));
    }
    int left = -1;
    if (ms > 0) {
      left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count());
      if (left <= 0) {
        if (done > 0) s->socket->Shutdown(handle);
        break;
      }
    }
    pollfd pf{handle, POLLOUT, 0};
    ::poll(&pf, 1, left);
  }
  return static_cast<int>(done);
}

int TTelvoNECTOR::Send(int handle, std::string_view text) {
  const std::string frame = MakeFrame(text);
  return Writen(handle, frame.data(), static_cast<int>(frame.size()));
}

int TTelvoNECTOR::SendRequest(int handle, TCommand command) {
  return Send(handle, WriteRequest(Request::Plain(command)));
}

void TTelvoNECTOR::Fill(Socket& s, int handle, std::size_t need, int ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (s.rx.Buffered() < need) {
    // What the TLS layer holds first; part of a record waits for the socket like the rest.
    if (s.socket->HasBufferedInput() && RecvMore(s, handle)) continue;
    int left = -1;
    if (ms > 0) {
      left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count());
      if (left < 0) left = 0;
    }
    pollfd p{handle, POLLIN, 0};
    const int r = ::poll(&p, 1, left);
    if (r < 0 && errno != EINTR) throw ETelvoNECTORException(IoError("Read", errno));
    if (r > 0) {
      RecvMore(s, handle);
    } else if (r == 0 && ms > 0) {
      throw ETelvoNECTORException(std::string(sTimeOut));
    }
  }
}

std::string TTelvoNECTOR::Receive(int handle) {
  std::shared_ptr<Socket> s = Find(handle);
  if (!s) throw ETelvoNECTORException(std::string(sSocketNotOpen));
  std::lock_guard io(s->io_lock);
  try {
    // At most two waits, each bounded by TimeOut: for the length field, then for the rest.
    std::string plain;
    while (!s->rx.Next(plain)) Fill(*s, handle, s->rx.Buffered() + s->rx.Missing(), TimeOut());
    return plain;
  } catch (const Exception&) {
    // The reply stream has lost its place (time-out, malformed length, broken socket):
    // no later reply on this socket could be trusted.
    s->socket->Shutdown(handle);
    s->rx.Clear();
    throw;
  }
}

void TTelvoNECTOR::SkipCloseReply(int handle) {
  std::shared_ptr<Socket> s = Find(handle);
  if (!s) return;
  static const std::string kFrame = MakeFrame(kCloseReply);
  std::lock_guard io(s->io_lock);
  try {
    Fill(*s, handle, kFrame.size(), TimeOut() > 0 ? TimeOut() : 1000);
  } catch (const Exception&) {
    return;  // nothing (complete) followed the error reply; leave the stream as it is
  }
  s->rx.SkipIf(kFrame);
}

void TTelvoNECTOR::Interrupt(int handle) {
  if (auto s = Find(handle)) s->socket->Shutdown(handle);
}

int TTelvoNECTOR::GetResult(std::string_view reply) {
  const StatusReply status = SplitStatus(reply);
  long long code = 0;
  if (!status.has_separator || !ParseInt(status.number, code)) {
    throw ETelvoNECTORException(std::string(sResultFormat));
  }
  if (code < 0) throw ETelvoNECTORException(std::string(status.message));
  return static_cast<int>(code);
}

void TTelvoNECTOR::StartTransaction() {
  if (InTransaction()) throw ETelvoNECTORException(std::string(sTransactionInProgress));
  try {
    if (default_->socket->Connected()) Disconnect(DefaultHandle());
    in_transaction_.store(true);
    if (Connect() < 0) {
      in_transaction_.store(false);
      throw ETelvoNECTORException(std::string(sCannotConnect));
    }
    const int h = DefaultHandle();
    SendRequest(h, TCommand::cmTran);
    GetResult(Receive(h));
  } catch (...) {
    in_transaction_.store(false);
    throw;
  }
}

void TTelvoNECTOR::EndTransaction(TCommand command) {
  if (!default_->socket->Connected()) throw ETelvoNECTORException(std::string(sNectorNotActive));
  if (!InTransaction()) throw ETelvoNECTORException(std::string(sNoTransaction));
  struct Finally {
    TTelvoNECTOR& c;
    ~Finally() {
      c.in_transaction_.store(false);
      try {
        c.Disconnect(c.DefaultHandle());
      } catch (const Exception&) {
      }
    }
  } finally{*this};
  const int h = DefaultHandle();
  SendRequest(h, command);
  GetResult(Receive(h));
}

void TTelvoNECTOR::Commit() { EndTransaction(TCommand::cmCommit); }
void TTelvoNECTOR::Rollback() { EndTransaction(TCommand::cmRollback); }

void TTelvoNECTOR::AddXDataSet(TXDataSetLink* dataset) {
  if (!dataset) return;
  std::lock_guard guard(dataset_lock_);
  if (std::find(datasets_.begin(), datasets_.end(), dataset) == datasets_.end()) {
    datasets_.push_back(dataset);
  }
}

void TTelvoNECTOR::RemoveXDataSet(TXDataSetLink* dataset) {
  std::lock_guard guard(dataset_lock_);
  datasets_.erase(std::remove(datasets_.begin(), datasets_.end(), dataset), datasets_.end());
}

int TTelvoNECTOR::DataSetCount() const {
  std::lock_guard guard(dataset_lock_);
  return static_cast<int>(datasets_.size());
}

}  // namespace telvo::client
