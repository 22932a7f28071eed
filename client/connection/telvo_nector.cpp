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
#include <random>
#include <system_error>

#include "protocol/codec.h"
#include "protocol/frame_decoder.h"
#include "protocol/request.h"
#include "protocol/result_set.h"

namespace telvo::client {
using namespace telvo::protocol;

// This is the per-connection state. It is held by shared_ptr, so a caller that got it from Find
// keeps it alive even after Disconnect removes it from sockets_.
struct TTelvoNECTOR::Socket {
  explicit Socket(std::unique_ptr<TReduzSocket> s) : socket(std::move(s)) {}

  std::unique_ptr<TReduzSocket> socket;
  std::mutex io_lock;  // one read or write at a time; guards the decoder and the flags
  FrameDecoder rx;     // bytes received and not yet handed out
  // Since the current request began: a byte of it written, a byte of its reply read.
  bool request_sent = false;
  // These two flags tell the exceptions from Lost and Fill how far a failed request got. Writen
  // clears both on the first write after a reply.
  bool reply_started = false;
  // Where in the host list this socket's server is: the entry the connect started at, how
  // many entries came before it, and how many there are (for failover).
  std::size_t first_entry = 0, entry_position = 0, entry_count = 0;

  // The connection broke; `text` says how.
  [[noreturn]] void Lost(const std::string& text) const {
    // Each break carries the flags as they stood at the failure, so EndTransaction can tell
    // whether a COMMIT may have reached the server.
    throw TFailure<ETelvoNECTORException, EConnectionLost>(
        text, EConnectionLost(request_sent, reply_started));
  }
};

namespace {

// This is the size of each receive: Room reserves this much in the decoder, and ReceiveNow is
// asked for up to this many bytes.
constexpr std::size_t kReceiveChunk = 64 * 1024;

// The text has the form "Read error N, " followed by the system's message for that errno value.
std::string IoError(std::string_view what, int code) {
  return std::string(what) + " error " + std::to_string(code) + ", " +
         std::system_category().message(code);
}

// Each socket starts unopened (kInvalidSocket) with default-constructed async styles; OpenFirst
// opens it later.
std::unique_ptr<TReduzSocket> NewBlockingSocket() {
  auto s = std::make_unique<TReduzSocket>(kInvalidSocket);
  s->SetAsyncStyles(TAsyncStyles{});
  return s;
}

std::string Join(const std::vector<std::string>& parts) {
  std::string text;
  for (const std::string& p : parts) text += (text.empty() ? "" : ", ") + p;
  return text;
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
  // A lone sign or more than 18 digits fails. Since 18 digits stay below the long long limit, v
  // cannot overflow. For example, "-42" gives -42, while "+" and "" are rejected.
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

// default_ exists from construction on and is never added to sockets_; ConnectFrom uses it for the
// transaction's connection.
TTelvoNECTOR::TTelvoNECTOR() : default_(std::make_shared<Socket>(NewBlockingSocket())) {}

// MarkDestroying comes first so that notifications raised while datasets close see the state.
// Datasets and sockets are copied under their locks and handled outside them, because Disconnect
// takes socket_lock_ again to erase from sockets_.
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
    // The default socket is closed directly rather than through Disconnect, so no close request is
    // sent for it. Every error is swallowed because a destructor must not throw.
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

// The default socket is checked first without a lock, then sockets_ under socket_lock_. A negative
// or unknown handle gives null.
std::shared_ptr<TTelvoNECTOR::Socket> TTelvoNECTOR::Find(int handle) const {
  if (handle < 0) return nullptr;
  if (default_->socket->Handle() == handle) return default_;
  std::lock_guard guard(socket_lock_);
  for (const auto& s : sockets_) {
    if (s->socket->Handle() == handle) return s;
  }
  return nullptr;
}

int TTelvoNECTOR::Connect() { return ConnectFrom(0, FirstEntry()); }

std::size_t TTelvoNECTOR::FirstEntry() const {
  if (!load_balance_hosts_) return 0;
  // There is one generator per thread, seeded once. Its raw value, however large, is reduced
  // modulo the entry count in OpenFirst; with load balancing off, every connect starts at entry 0.
  thread_local std::minstd_rand pick{std::random_device{}()};
  return pick();  // reduced modulo the entry count once the list is known
}

int TTelvoNECTOR::ConnectNext(int handle) {
  std::shared_ptr<Socket> s = Find(handle);
  if (!s || s == default_) throw ETelvoNECTORException(std::string(sSocketNotOpen));
  // Failover keeps the same starting entry and goes on from the position after this socket's
  // server. For example, first 2 and position 0 of 3 entries retries from position 1, which is
  // entries[(2+1)%3], entries[0].
  const std::size_t first = s->first_entry, next = s->entry_position + 1;
  Disconnect(handle);
  return ConnectFrom(next, first);
}

bool TTelvoNECTOR::HasNextServer(int handle) const {
  std::shared_ptr<Socket> s = Find(handle);
  // This is true only for a non-default socket with entries after its own: position 1 of 3 gives
  // true, position 2 of 3 gives false.
  return s && s != default_ && s->entry_position + 1 < s->entry_count;
}

bool TTelvoNECTOR::RequestSent(int handle) const {
  std::shared_ptr<Socket> s = Find(handle);
  if (!s) return false;
  // The flags are read under io_lock because Writen and the receive paths change them under it.
  std::lock_guard io(s->io_lock);
  return s->request_sent;
}

bool TTelvoNECTOR::ReplyStarted(int handle) const {
  std::shared_ptr<Socket> s = Find(handle);
  if (!s) return false;
  std::lock_guard io(s->io_lock);
  return s->reply_started;
}

std::vector<THostEntry> TTelvoNECTOR::HostEntries() const {
  // host_ takes precedence over address_. With neither set, the failure reports nothing sent and
  // no reply started.
  const std::string& list = !host_.empty() ? host_ : address_;
  if (list.empty()) {
    throw TFailure<EReduzSocketError, EConnectionLost>(std::string(sServerNotReady),
                                                       EConnectionLost(false, false));
  }
  std::vector<THostEntry> entries = ParseHostList(list);
  // A service name, when set, replaces port_. Entries that carry their own port keep it.
  const auto port = static_cast<uint16_t>(
      service_.empty() ? port_ : TReduzSocket::LookupService(service_));
  for (THostEntry& e : entries) {
    if (e.port == 0) e.port = port;
  }
  return entries;
}

TTlsClientOptions TTelvoNECTOR::TlsOptions(const std::string& host) const {
  TTlsClientOptions tls;
  tls.verify_peer = tls_verify_peer_;
  tls.ca_file = tls_ca_file_;
  tls.max_version = tls_max_version_;
  tls.cert_file = tls_cert_file_;
  tls.key_file = tls_key_file_;
  // Without an explicit server name, the name checked is the host of the entry being connected.
  tls.server_name = !tls_server_name_.empty() ? tls_server_name_ : host;
  return tls;
}

// Tries entries from position skip onward, and each resolved address of an entry in turn. target
// is left open on the first one that connects (and completes TLS when it is on); otherwise the
// method throws with every attempt listed.
void TTelvoNECTOR::OpenFirst(Socket& target, const std::vector<THostEntry>& entries,
                             std::size_t skip, std::size_t first) {
  std::vector<std::string> tried;
  std::string tls_failure;
  bool all_timed_out = true;
  for (std::size_t k = skip; k < entries.size(); ++k) {
    // The list is rotated: with first 5 and 3 entries, k = 0, 1, 2 picks entries 2, 0, 1.
    const THostEntry& entry = entries[(first + k) % entries.size()];
    std::vector<TResolvedAddress> addresses;
    std::string why;
    if (!ResolveHost(entry.host, entry.port, addresses, why)) {
      tried.push_back(HostPortText(entry.host, entry.port) + " (" + why + ")");
      all_timed_out = false;
      // Any failure of another kind clears tls_failure, so the error is a TLS one only when the
      // last attempt failed in TLS.
      tls_failure.clear();
      continue;
    }
    for (const TResolvedAddress& a : addresses) {
      const int code = target.socket->OpenAddress(reinterpret_cast<const sockaddr*>(&a.address),
                                                  a.length, connect_timeout_);
      if (code != 0) {
        // all_timed_out stays true only while every failure so far was a connect time-out;
        // resolution and TLS failures clear it.
        all_timed_out = all_timed_out && code == ETIMEDOUT;
        tried.push_back(a.text + " (" +
                        (code == ETIMEDOUT ? "no answer within " +
                                                 std::to_string(connect_timeout_) + " ms"
                                           : std::system_category().message(code)) +
                        ")");
        tls_failure.clear();
        continue;
      }
      if (use_tls_) {
        try {
          target.socket->StartTls(TlsOptions(entry.host), TimeOut());
        } catch (const Exception& e) {
          // After a TLS failure the socket is closed, so the same target can try the next address.
          target.socket->Close();
          tried.push_back(a.text + " (" + e.what() + ")");
          tls_failure = e.what();
          all_timed_out = false;
          continue;
        }
      }
      // The stored values drive ConnectNext and HasNextServer: first is brought into range, and k
      // is the position counted from it.
      target.first_entry = first % entries.size();
      target.entry_position = k;
      target.entry_count = entries.size();
      return;
    }
  }
  // A refused certificate is the server's answer, not an unreachable server.
  if (!tls_failure.empty()) {
    throw ETelvoNECTORException(tried.size() == 1 ? tls_failure
                                                  : tls_failure + " (tried " + Join(tried) + ")");
  }
  const std::string text = std::string(sServerNotReady) + ": " + Join(tried);
  // The failure is a time-out only when every attempt timed out. An empty tried list, as when skip
  // is at or past the entry count, becomes a lost connection instead.
  if (all_timed_out && !tried.empty()) {
    throw TFailure<EReduzSocketError, ETimedOut>(text, ETimedOut(false));
  }
  throw TFailure<EReduzSocketError, EConnectionLost>(text, EConnectionLost(false, false));
}

int TTelvoNECTOR::ConnectFrom(std::size_t skip, std::size_t first) {
  // catalog_lookup_ is set again only on the paths that return a handle; every failure leaves it
  // false.
  catalog_lookup_ = false;
  // The connect request is a ";"-separated line: these characters would shift its fields.
  for (const std::string* field : {&user_, &password_, &database_}) {
    if (field->find_first_of(";\n") != std::string::npos) {
      throw ETelvoNECTORException(
          "The database user, password and alias must not contain ';' or line feeds");
    }
  }
  std::shared_ptr<Socket> target;
  // Inside a transaction every connect uses default_, so all requests share the transaction's
  // session. Outside one, each call opens a fresh socket.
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
  const std::vector<THostEntry> entries = HostEntries();
  for (;;) {
    // The loop comes back here only when sending the login failed, with skip moved past the server
    // that went.
    OpenFirst(*target, entries, skip, first);
    {
      std::lock_guard io(target->io_lock);
      // Bytes or flags left from an earlier use of default_ must not leak into the new session.
      target->rx.Clear();
      target->request_sent = target->reply_started = false;
    }
    if (!in_tran) {
      std::lock_guard guard(socket_lock_);
      // The socket is registered before the login is sent, because Send finds the socket by
      // handle.
      sockets_.push_back(target);
    }
    const int handle = target->socket->Handle();
    // Only these server types get a Connect request; for the others, the handle is returned as
    // soon as the socket is open.
    if (server_type_ == svNTServer || server_type_ == svWAS) {
      const std::string request = WriteRequest(Request::Connect(user_, password_, database_));
      int sent = 0;
      try {
        sent = Send(handle, request);
      } catch (const Exception&) {
        Disconnect(handle);
        // The server went before the login left: the next one may take it.
        skip = target->entry_position + 1;
        // For example, a send failure at position 1 of 3 entries retries from position 2, while
        // one at position 2 rethrows.
        if (skip < entries.size()) continue;
        throw;
      }
      // A short write means the time-out cut the frame; the check expects the encoded request plus
      // four bytes. The -1 tells StartTransaction that no connection was made.
      if (static_cast<std::size_t>(sent) != EncodedLength(request.size()) + 4) {
        Disconnect(handle);
        return -1;
      }
      // The login is not a request of its own: the next request begins afresh.
      std::lock_guard io(target->io_lock);
      target->request_sent = target->reply_started = false;
    }
    catalog_lookup_ = true;
    return handle;
  }
}

void TTelvoNECTOR::Disconnect(int handle) {
  std::shared_ptr<Socket> target = Find(handle);
  // Unknown handles and sockets already closed are ignored, so calling Disconnect twice is
  // harmless.
  if (!target || !target->socket->Connected()) return;
  if (server_type_ == svUNIX) {
    try {
      SendRequest(handle, TCommand::cmClose);
    } catch (const Exception&) {
      // The close request is a courtesy; the socket is closed either way.
    }
  }
  // default_ is closed but kept, because it is reused for the next transaction; its held bytes are
  // dropped so the next session starts empty.
  if (target == default_) {
    target->socket->Close();
    std::lock_guard io(target->io_lock);
    target->rx.Clear();
    return;
  }
  {
    std::lock_guard guard(socket_lock_);
    // The socket is removed from sockets_ before it is closed, so Find stops returning it; a
    // caller still holding the shared_ptr keeps only a closed socket.
    sockets_.erase(std::remove(sockets_.begin(), sockets_.end(), target), sockets_.end());
  }
  target->socket->Close();
}

bool TTelvoNECTOR::Connected(int handle) const {
  if (handle < 0) return false;
  // Registration alone decides the answer; the socket itself is not asked.
  if (handle == default_->socket->Handle()) return true;
  std::lock_guard guard(socket_lock_);
  for (const auto& s : sockets_) {
    if (s->socket->Handle() == handle) return true;
  }
  return false;
}

bool TTelvoNECTOR::WaitForData(int handle, int ms, TWaitType type) {
  if (handle < 0) return false;
  // For reads, bytes the decoder already holds, or that TLS can turn into plaintext, answer at
  // once without polling the descriptor.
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
  // Otherwise the descriptor is polled, and the time left is recomputed after each EINTR so the
  // whole wait stays within ms. With ms at 0 or below, the poll checks once without waiting.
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
    // Any other poll error is reported as no data.
    if (errno != EINTR) return false;
  }
}

// Returns at most count bytes, served from what the decoder holds. It receives only when nothing
// is held, and returns 0 when that receive yields nothing yet.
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

// Appends one receive of up to kReceiveChunk bytes to the decoder and marks the reply as started.
// It returns false only for EAGAIN, EWOULDBLOCK or EINTR. End of stream, TLS errors and other
// errors throw through Lost.
bool TTelvoNECTOR::RecvMore(Socket& s, int /*handle*/) {
  long got = 0;
  try {
    got = s.socket->ReceiveNow(s.rx.Room(kReceiveChunk), kReceiveChunk);
  } catch (const ETlsError& e) {
    s.Lost(e.what());
  }
  if (got > 0) {
    s.rx.Commit(got);
    s.reply_started = true;
    return true;
  }
  if (got == 0) s.Lost(std::string(sPeerClosed));
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return false;
  s.Lost(IoError("Read", errno));
}

int TTelvoNECTOR::Writen(int handle, const void* buffer, int count) {
  if (count <= 0 || handle < 0) return 0;
  std::shared_ptr<Socket> s = Find(handle);
  if (!s) throw ETelvoNECTORException(std::string(sSocketNotOpen));
  std::lock_guard io(s->io_lock);
  // The first byte after a reply begins a new request.
  if (s->reply_started) s->request_sent = s->reply_started = false;
  const char* p = static_cast<const char*>(buffer);
  std::size_t done = 0;
  // The time-out bounds the whole write, not each chunk. With ms at 0 or below, left stays -1 and
  // poll waits without limit.
  const int ms = TimeOut();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (done < static_cast<std::size_t>(count)) {
    long sent = 0;
    try {
      sent = s->socket->SendNow(p + done, static_cast<std::size_t>(count) - done);
    } catch (const ETlsError& e) {
      s->Lost(e.what());
    }
    if (sent > 0) {
      done += static_cast<std::size_t>(sent);
      // request_sent turns true with the first byte out; EndTransaction relies on it to count a
      // lost COMMIT as unknown.
      s->request_sent = true;
      continue;
    }
    // Only a failed send whose errno is none of these breaks the connection. A zero result or a
    // would-block falls through to wait for POLLOUT.
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      s->Lost(IoError("Write", errno));
    }
    int left = -1;
    if (ms > 0) {
      left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count());
      if (left <= 0) {
        // On time-out the loop ends with a short count. A frame that left in part is cut off with
        // Shutdown, because the server could no longer find where the next frame starts.
        if (done > 0) s->socket->Shutdown(handle);
        break;
      }
    }
    // The poll result is not checked; the next SendNow reports the socket's state.
    pollfd pf{handle, POLLOUT, 0};
    ::poll(&pf, 1, left);
  }
  return static_cast<int>(done);
}

int TTelvoNECTOR::Send(int handle, std::string_view text) {
  // The count returned is of framed bytes written, not of text; callers compare it with the whole
  // frame's length.
  const std::string frame = MakeFrame(text);
  return Writen(handle, frame.data(), static_cast<int>(frame.size()));
}

int TTelvoNECTOR::SendRequest(int handle, TCommand command) {
  return Send(handle, WriteRequest(Request::Plain(command)));
}

// Reads until the decoder holds need bytes. ms bounds the whole fill, and a poll that times out
// raises a time-out carrying request_sent. With ms at 0 or below, the poll blocks without limit.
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
      // Once the deadline has passed, poll is asked not to wait, so the next zero result ends the
      // fill.
      if (left < 0) left = 0;
    }
    pollfd p{handle, POLLIN, 0};
    const int r = ::poll(&p, 1, left);
    // EINTR just loops; any other poll error breaks the connection.
    if (r < 0 && errno != EINTR) s.Lost(IoError("Read", errno));
    if (r > 0) {
      // RecvMore's result is ignored here: a would-block loops again, and end of stream throws.
      RecvMore(s, handle);
    } else if (r == 0 && ms > 0) {
      throw TFailure<ETelvoNECTORException, ETimedOut>(std::string(sTimeOut),
                                                       ETimedOut(s.request_sent));
    }
  }
}

std::string TTelvoNECTOR::Receive(int handle) {
  std::shared_ptr<Socket> s = Find(handle);
  if (!s) throw ETelvoNECTORException(std::string(sSocketNotOpen));
  // io_lock is held for the whole reply so no other read can take bytes from it. Next hands out a
  // frame once it is complete, and Missing gives the bytes still needed, so each Fill asks for
  // exactly the rest.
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
    // With the socket shut down, the held bytes are dropped too, so no partial frame is handed out
    // later.
    s->rx.Clear();
    throw;
  }
}

void TTelvoNECTOR::SkipCloseReply(int handle) {
  std::shared_ptr<Socket> s = Find(handle);
  if (!s) return;
  // The frame is built once, on first use, and shared by every call.
  static const std::string kFrame = MakeFrame(kCloseReply);
  std::lock_guard io(s->io_lock);
  try {
    // Waits for as many bytes as that frame has, within the time-out, or one second when none is
    // set, then gives the frame to SkipIf.
    Fill(*s, handle, kFrame.size(), TimeOut() > 0 ? TimeOut() : 1000);
  } catch (const Exception&) {
    return;  // nothing (complete) followed the error reply; leave the stream as it is
  }
  s->rx.SkipIf(kFrame);
}

void TTelvoNECTOR::Interrupt(int handle) {
  // This takes no io_lock, so it can run while another thread is inside Receive or Writen on the
  // same socket.
  if (auto s = Find(handle)) s->socket->Shutdown(handle);
}

int TTelvoNECTOR::GetResult(std::string_view reply) {
  const StatusReply status = SplitStatus(reply);
  long long code = 0;
  // A reply needs the separator and a valid number. For example, "3" returns 3; "-5" throws the
  // status error with the message; "abc" or a missing separator throws a format error.
  if (!status.has_separator || !ParseInt(status.number, code)) {
    throw ETelvoNECTORException(std::string(sResultFormat));
  }
  if (code < 0) ThrowStatus<ETelvoNECTORException>(static_cast<int>(code), status.message);
  return static_cast<int>(code);
}

void TTelvoNECTOR::StartTransaction() {
  if (InTransaction()) throw ETelvoNECTORException(std::string(sTransactionInProgress));
  try {
    // A leftover default connection is closed first, so the transaction begins on a fresh login.
    if (default_->socket->Connected()) Disconnect(DefaultHandle());
    // in_transaction_ is set before connecting so that ConnectFrom uses default_. Any failure
    // clears it again in the outer catch.
    in_transaction_.store(true);
    std::size_t skip = 0, first = FirstEntry();
    for (;;) {
      const int h = ConnectFrom(skip, first);
      if (h < 0) throw ETelvoNECTORException(std::string(sCannotConnect));
      try {
        CheckedSendRequest(h, TCommand::cmTran);
        (void)GetResult(Receive(h));
        return;
      } catch (const Exception& e) {
        // A server that refused the login (or was busy) before the transaction began: the
        // next one of the list may take it.
        skip = default_->entry_position + 1;
        first = default_->first_entry;
        // The retry happens only when NothingRan says the failure left nothing done, and only
        // while entries remain.
        if (!NothingRan(e) || skip >= default_->entry_count) throw;
        Disconnect(h);
      }
    }
  } catch (...) {
    in_transaction_.store(false);
    throw;
  }
}

void TTelvoNECTOR::CheckedSendRequest(int handle, TCommand command) {
  const std::string request = WriteRequest(Request::Plain(command));
  // A short send means the time-out cut the frame. The time-out thrown says whether any byte had
  // gone.
  if (static_cast<std::size_t>(Send(handle, request)) != EncodedLength(request.size()) + 4) {
    throw TFailure<ETelvoNECTORException, ETimedOut>(std::string(sTimeOut),
                                                     ETimedOut(RequestSent(handle)));
  }
}

void TTelvoNECTOR::EndTransaction(TCommand command) {
  if (!default_->socket->Connected()) throw ETelvoNECTORException(std::string(sNectorNotActive));
  if (!InTransaction()) throw ETelvoNECTORException(std::string(sNoTransaction));
  // Whatever happens, the transaction ends on this side and default_ is disconnected. Errors from
  // that Disconnect are dropped so they cannot replace the error being thrown.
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
  try {
    CheckedSendRequest(h, command);
    (void)GetResult(Receive(h));
  } catch (const Exception& e) {
    // Only COMMIT can end in an unknown outcome; a failed ROLLBACK is passed on as it is.
    if (command != TCommand::cmCommit) throw;
    const auto* lost = dynamic_cast<const EConnectionLost*>(&e);
    const auto* late = dynamic_cast<const ETimedOut*>(&e);
    // Once any of the COMMIT left, the server may have committed before the line broke.
    if ((lost && lost->RequestSent()) || (late && late->RequestSent())) {
      throw TFailure<ETelvoNECTORException, ECommitUnknown>(
          std::string(sCommitUnknown) + " (" + e.what() + ")", ECommitUnknown());
    }
    // A COMMIT with no byte sent, or a failure of another kind, is rethrown unchanged.
    throw;
  }
}

void TTelvoNECTOR::Commit() { EndTransaction(TCommand::cmCommit); }
void TTelvoNECTOR::Rollback() { EndTransaction(TCommand::cmRollback); }

void TTelvoNECTOR::AddXDataSet(TXDataSetLink* dataset) {
  // Null and repeated adds are ignored. The list holds raw pointers and owns none of them.
  if (!dataset) return;
  std::lock_guard guard(dataset_lock_);
  if (std::find(datasets_.begin(), datasets_.end(), dataset) == datasets_.end()) {
    datasets_.push_back(dataset);
  }
}

void TTelvoNECTOR::RemoveXDataSet(TXDataSetLink* dataset) {
  std::lock_guard guard(dataset_lock_);
  // Every occurrence is removed; a dataset that is not in the list is ignored.
  datasets_.erase(std::remove(datasets_.begin(), datasets_.end(), dataset), datasets_.end());
}

int TTelvoNECTOR::DataSetCount() const {
  std::lock_guard guard(dataset_lock_);
  return static_cast<int>(datasets_.size());
}

}  // namespace telvo::client
