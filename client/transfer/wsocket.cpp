// Event-driven socket on non-blocking POSIX sockets and poll(2); see wsocket.h.
#include "client/transfer/wsocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace telvo::client {

// ---- TBuffer ----
void TBuffer::SetBufSize(int size) {
  // A non-positive size means the default; unread bytes move to the front of the new block and are
  // cut to its size, so rd 10, wr 50 and size 16 keep 16 bytes with rd 0 and wr 16.
  if (size <= 0) size = kDefaultSize;
  std::vector<char> fresh(static_cast<std::size_t>(size));
  int pending = wr_count_ - rd_count_;
  if (pending > 0) {
    pending = std::min(pending, size);
    std::memcpy(fresh.data(), block_.data() + rd_count_, static_cast<std::size_t>(pending));
    rd_count_ = 0;
    wr_count_ = pending;
  } else {
    rd_count_ = wr_count_ = 0;
  }
  block_ = std::move(fresh);
}

int TBuffer::Write(const void* data, int length) {
  // Only the space after wr_count_ is used; room before rd_count_ is not reclaimed until Remove
  // resets both counters to zero.
  int room = BufSize() - wr_count_;
  // Clamped to the room left; a full block or a negative length copies nothing and returns 0.
  int n = std::max(0, std::min(room, length));
  if (n > 0) std::memcpy(block_.data() + wr_count_, data, static_cast<std::size_t>(n));
  wr_count_ += n;
  return n;
}

int TBuffer::Read(void* dest, int length) {
  // Copies at most the unread count; a negative length reads nothing.
  int n = std::max(0, std::min(length, wr_count_ - rd_count_));
  if (n > 0) std::memcpy(dest, block_.data() + rd_count_, static_cast<std::size_t>(n));
  Remove(n);
  return n;
}

void TBuffer::Remove(int length) {
  // Clamped to the unread count; once everything is read, both counters return to zero so the next
  // Write starts at the block's beginning.
  rd_count_ += std::max(0, std::min(length, wr_count_ - rd_count_));
  if (rd_count_ >= wr_count_) rd_count_ = wr_count_ = 0;
}

int TBuffer::Peek(const char** data) const {
  *data = block_.data() + rd_count_;
  return wr_count_ - rd_count_;
}

// ---- errors ----
std::string SocketErrorDesc(int code) { return std::strerror(code); }
std::string SocketErrorText(int code, const std::string& function) {
  // Yields "Error <code> in function <name>", a CRLF, then the strerror text.
  return "Error " + std::to_string(code) + " in function " + function + "\r\n" +
         SocketErrorDesc(code);
}

// ---- EventLoop ----
EventLoop& EventLoop::ForThisThread() {
  // One loop per thread; each socket registers with the loop of the thread that constructs it, and
  // is polled only when that thread pumps.
  thread_local EventLoop loop;
  return loop;
}
void EventLoop::Register(TWSocket* s) { sockets_.push_back(s); }
void EventLoop::Unregister(TWSocket* s) { std::erase(sockets_, s); }
// Callbacks and poll results look sockets up by id, so a destroyed socket whose address is reused
// by a new one is never mistaken for it.
TWSocket* EventLoop::Find(std::uint64_t id) const {
  for (TWSocket* s : sockets_)
    if (s->id_ == id) return s;
  return nullptr;
}

void EventLoop::ProcessMessages(int timeout_ms) {
  // Messages posted while these run wait for the next pump, so a handler cannot starve poll.
  std::size_t n = posted_.size();
  // The count is taken before running, and the empty test guards against a message removing
  // others.
  for (std::size_t i = 0; i < n && !posted_.empty(); ++i) {
    Posted p = std::move(posted_.front());
    posted_.pop_front();
    // A message whose socket has been destroyed is dropped unrun.
    if (Find(p.id) != nullptr) p.fn();
  }
  std::vector<pollfd> fds;
  std::vector<std::uint64_t> ids;
  for (TWSocket* s : sockets_) {
    // Sockets without a descriptor, or in a state that wants no events, stay out of the poll set.
    if (s->fd_ < 0) continue;
    short ev = s->PollEvents();
    if (ev == 0) continue;
    fds.push_back({s->fd_, ev, 0});
    ids.push_back(s->id_);
  }
  // Messages posted by the ones just run make this poll non-blocking, so they run on the next pump
  // without delay.
  if (!posted_.empty()) timeout_ms = 0;
  if (fds.empty()) {
    // With nothing to poll, sleep at most 10 ms, so a MessageLoop with no open sockets still
    // checks terminated_ regularly.
    if (timeout_ms > 0 && posted_.empty()) ::poll(nullptr, 0, std::min(timeout_ms, 10));
    return;
  }
  if (::poll(fds.data(), fds.size(), timeout_ms) <= 0) return;
  for (std::size_t i = 0; i < fds.size(); ++i) {
    if (fds[i].revents == 0) continue;
    TWSocket* s = Find(ids[i]);  // an earlier handler may have destroyed or closed it
    // Skipped when the socket was closed, or given a different descriptor, by an earlier handler
    // in this same pass.
    if (s != nullptr && s->fd_ == fds[i].fd) s->HandleEvents(fds[i].revents);
  }
}

void EventLoop::MessageLoop() {
  // Runs 100 ms pumps until terminated_ is set, which is checked only between pumps.
  terminated_ = false;
  while (!terminated_) ProcessMessages(100);
}

// ---- TWSocket ----
namespace {
std::uint64_t NextId() {
  // Thread-local and pre-incremented: ids start at 1 and are unique within the thread whose loop
  // holds the sockets.
  thread_local std::uint64_t next = 0;
  return ++next;
}
bool ResolveV4(const std::string& host, const std::string& port, sockaddr_in& out, int& err,
               std::string& message) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0 || res == nullptr) {
    // Resolver failures other than EAI_SYSTEM carry no errno, so they are reported as EHOSTUNREACH
    // with the resolver's own text.
    err = rc == EAI_SYSTEM ? errno : EHOSTUNREACH;
    message = ::gai_strerror(rc);
    return false;
  }
  // Only the first IPv4 result is used.
  std::memcpy(&out, res->ai_addr, sizeof out);
  ::freeaddrinfo(res);
  return true;
}
}  // namespace

TWSocket::TWSocket() : id_(NextId()), loop_(&EventLoop::ForThisThread()) { loop_->Register(this); }

TWSocket::~TWSocket() {
  // Unregistering first makes queued messages and pending poll results for this id miss in Find;
  // the descriptor is closed without state change or callbacks.
  loop_->Unregister(this);
  if (fd_ >= 0) ::close(fd_);
}

void TWSocket::ChangeState(TSocketState s) {
  TSocketState old = state_;
  state_ = s;
  // OnChangeState fires only on an actual change, so closing an already closed socket stays
  // silent.
  if (old != s && OnChangeState) OnChangeState(*this, old, s);
}

void TWSocket::SocketError(const std::string& function, int code) {
  last_error_ = code;
  std::string text = SocketErrorText(code, function);
  // A reset or unconnected socket is closed here, and OnSessionClosed fires only if it was still
  // open.
  if (code == ECONNRESET || code == ENOTCONN) {
    bool was_open = fd_ >= 0;
    Close();
    if (was_open && OnSessionClosed) OnSessionClosed(*this, code);
  }
  // With OnError set, the error is reported through it and nothing is thrown, so callers that
  // return SocketError simply stop; without OnError, an ESocketException carries the text.
  if (OnError) {
    OnError(*this, code);
    return;
  }
  throw ESocketException(text);
}

// Each failed option reports through SocketError and skips the remaining options.
void TWSocket::ApplyOptions() {
  int one = 1;
  if (::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
    return SocketError("setsockopt(SO_REUSEADDR)", errno);
  if ((ComponentOptions & wsoTcpNoDelay) != 0 &&
      ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0)
    return SocketError("setsockopt(TCP_NODELAY)", errno);
  if (LingerOnOff != wsLingerNoSet) {
    linger l{LingerOnOff == wsLingerOn ? 1 : 0, LingerTimeout};
    if (::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l) != 0)
      return SocketError("setsockopt(SO_LINGER)", errno);
  }
  if (::setsockopt(fd_, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) != 0)
    return SocketError("setsockopt(SO_KEEPALIVE)", errno);
}

void TWSocket::Connect() {
  if (fd_ >= 0 && state_ != wsClosed) throw ESocketException("Connect: Socket already in use");
  if (Port.empty()) throw ESocketException("Connect: No Port Specified");
  if (Addr.empty()) throw ESocketException("Connect: No IP Address Specified");
  if (Proto.empty()) throw ESocketException("Connect: No Protocol Specified");
  if (Proto != "tcp") throw ESocketException("Connect: only tcp is supported");
  sockaddr_in remote{};
  int err = 0;
  std::string msg;
  if (!ResolveV4(Addr, Port, remote, err, msg)) {
    last_error_ = err;
    // With an OnError handler, a failed lookup returns before any socket is created.
    if (OnError) return OnError(*this, err);
    throw ESocketException("connect: " + msg);
  }
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return SocketError("Connect (socket)", errno);
  // Per-connection flags and unread line data from a previous use are cleared before reuse.
  eof_ = closing_ = false;
  line_buf_.clear();
  ChangeState(wsOpened);
  ApplyOptions();
  if (fd_ < 0) return;
  if (LocalPort != "0" || LocalAddr != "0.0.0.0") {
    sockaddr_in local{};
    if (!ResolveV4(LocalAddr, LocalPort, local, err, msg)) return SocketError("bind", err);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
      return SocketError("bind", errno);
  }
  // The socket is non-blocking, so EINPROGRESS is the normal outcome; completion is reported by
  // HandleEvents on the first POLLOUT.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 &&
      errno != EINPROGRESS)
    return SocketError("Connect", errno);
  ChangeState(wsConnecting);
}

void TWSocket::Listen() {
  if (fd_ >= 0 && state_ != wsClosed) throw ESocketException("listen: Socket already in use");
  sockaddr_in local{};
  int err = 0;
  std::string msg;
  // An empty address or port defaults to any address and a system-chosen port.
  if (!ResolveV4(Addr.empty() ? "0.0.0.0" : Addr, Port.empty() ? "0" : Port, local, err, msg))
    throw ESocketException("listen: " + msg);
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return SocketError("listen (socket)", errno);
  ChangeState(wsOpened);
  ApplyOptions();
  if (fd_ < 0) return;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
    return SocketError("bind", errno);
  ChangeState(wsBound);
  // Backlog of 5 pending connections; the state then moves from wsBound to wsListening.
  if (::listen(fd_, 5) != 0) return SocketError("listen", errno);
  ChangeState(wsListening);
}

int TWSocket::Accept() {
  // Returns the accepted descriptor or -1; EAGAIN only means no connection was pending and is not
  // reported. The caller hands the descriptor to another socket's Dup.
  int fd = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0 && errno != EAGAIN) SocketError("accept", errno);
  return fd;
}

void TWSocket::Dup(int fd) {
  // Takes ownership of fd, closing any descriptor already held, and goes straight to wsConnected.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  eof_ = closing_ = false;
  line_buf_.clear();
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  if (LingerOnOff != wsLingerNoSet) {
    linger l{LingerOnOff == wsLingerOn ? 1 : 0, LingerTimeout};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  ChangeState(wsConnected);
}

void TWSocket::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  // Unsent queued data and a pending OnDataSent are dropped along with the descriptor.
  queue_.clear();
  sent_notify_ = false;
  ChangeState(wsClosed);
}

void TWSocket::Shutdown(int how) {
  if (fd_ >= 0) ::shutdown(fd_, how);
}

std::size_t TWSocket::QueuedBytes() const {
  std::size_t n = 0;
  // Counts unread bytes across every queued chunk.
  for (const TBuffer& b : queue_) n += static_cast<std::size_t>(b.WrCount() - b.RdCount());
  return n;
}

std::vector<int> TWSocket::QueuedChunkSizes() const {
  std::vector<int> out;
  for (const TBuffer& b : queue_) out.push_back(b.WrCount() - b.RdCount());
  return out;
}

void TWSocket::PutDataInSendBuffer(const void* data, int length) {
  const char* p = static_cast<const char*>(data);
  while (length > 0) {
    // Fills the last chunk, then opens new ones of BufSize, so 10000 bytes into an empty queue
    // with BufSize 4096 make chunks of 4096, 4096 and 1808.
    if (queue_.empty() || queue_.back().WrCount() >= queue_.back().BufSize())
      queue_.emplace_back(BufSize);
    int n = queue_.back().Write(p, length);
    p += n;
    length -= n;
  }
}

// Returns length once the data is queued, even if only part of it reached the kernel; the rest
// goes out on later writable events.
int TWSocket::Send(const void* data, int length) {
  if (state_ != wsConnected || fd_ < 0) {
    SocketError("Send", ENOTCONN);
    return -1;
  }
  PutDataInSendBuffer(data, length);
  TryToSend();
  return length;
}

void TWSocket::TryToSend() {
  while (!queue_.empty() && fd_ >= 0) {
    const char* p = nullptr;
    int len = queue_.front().Peek(&p);
    if (len > 0) {
      // MSG_NOSIGNAL turns a closed peer into EPIPE instead of a SIGPIPE signal.
      ssize_t n = ::send(fd_, p, static_cast<std::size_t>(len), MSG_NOSIGNAL);
      if (n < 0) {
        int e = errno;
        if (e == EAGAIN || e == EWOULDBLOCK) return;  // the next writable event goes on
        // Errors that mean the connection is gone close the socket and fire OnSessionClosed, with
        // EPIPE reported as ECONNRESET; any other error goes through SocketError.
        if (e == EINVAL || e == EBADF || e == ECONNABORTED || e == ECONNRESET ||
            e == ENOTCONN || e == EPIPE) {
          last_error_ = e == EPIPE ? ECONNRESET : e;
          Close();
          if (OnSessionClosed) OnSessionClosed(*this, last_error_);
          return;
        }
        return SocketError("TryToSend failed", e);
      }
      queue_.front().Remove(static_cast<int>(n));
      // A partial send leaves the remainder for the next writable event.
      if (n < len) return;
    }
    // Remove resets a drained chunk's counters to zero, so it is popped and the next chunk is
    // tried.
    if (queue_.size() > 1 || queue_.front().WrCount() == 0) queue_.pop_front();
    else break;
  }
  // With the queue empty, sent_notify_ keeps POLLOUT requested so HandleEvents can fire
  // OnDataSent.
  if (fd_ >= 0 && (queue_.empty() || queue_.front().WrCount() == 0)) {
    queue_.clear();
    sent_notify_ = true;  // OnDataSent from the loop, never from inside Send
  }
}

int TWSocket::Receive(void* buffer, int length) {
  // In line mode, only the current line is served, capped at line_avail_, so a handler cannot read
  // into the next line.
  if (line_mode_ && line_avail_ > 0) {
    std::size_t n = std::min<std::size_t>(line_avail_, static_cast<std::size_t>(length));
    std::memcpy(buffer, line_buf_.data(), n);
    line_buf_.erase(0, n);
    line_avail_ -= n;
    return static_cast<int>(n);
  }
  if (fd_ < 0) return -1;
  ssize_t n = ::recv(fd_, buffer, static_cast<std::size_t>(length), 0);
  if (n < 0) {
    // A would-block read leaves EAGAIN in last_error_, which ReceiveLoop uses to stop calling the
    // handler.
    last_error_ = errno == EWOULDBLOCK ? EAGAIN : errno;
    return -1;
  }
  // A zero read with room to read marks end of stream; HandleEvents then calls PeerClosed after
  // the handlers.
  if (n == 0 && length > 0) eof_ = true;
  return static_cast<int>(n);
}

std::string TWSocket::ReceiveStr() {
  std::string out;
  char buf[4096];
  // In line mode, returns the whole current line; otherwise up to 4096 bytes, or an empty string
  // when nothing could be read.
  if (line_mode_ && line_avail_ > 0) {
    out.resize(line_avail_);
    Receive(out.data(), static_cast<int>(out.size()));
    return out;
  }
  int n = Receive(buf, sizeof buf);
  if (n > 0) out.assign(buf, static_cast<std::size_t>(n));
  return out;
}

std::string TWSocket::GetSockName(int* port) const {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  // Returns an empty string when closed or when the call fails; port is written only on success.
  if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return "";
  if (port != nullptr) *port = ntohs(a.sin_port);
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
  return text;
}

std::string TWSocket::GetPeerAddr(int* port) const {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (fd_ < 0 || ::getpeername(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return "";
  if (port != nullptr) *port = ntohs(a.sin_port);
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
  return text;
}

void TWSocket::SetLineMode(bool on) {
  if (on == line_mode_) return;
  line_mode_ = on;
  if (!line_buf_.empty()) {
    auto id = id_;
    // Delivery is posted to the loop, not run inside the setter, and keyed by id so it is dropped
    // if the socket is destroyed first.
    loop_->Post(id, [this] {
      if (line_mode_) DeliverLines(false);
      else if (OnDataAvailable && !line_buf_.empty()) {
        // When line mode is switched off, everything still buffered is offered as one block
        // through line_avail_.
        line_avail_ = line_buf_.size();
        OnDataAvailable(*this, 0);
        line_avail_ = 0;
      }
    });
  }
}

short TWSocket::PollEvents() const {
  switch (state_) {
    case wsConnecting: return POLLOUT;
    case wsListening: return POLLIN;
    // While connected, reads are always wanted, and writes only while data is queued or OnDataSent
    // is still due.
    case wsConnected: return static_cast<short>(POLLIN | (!queue_.empty() || sent_notify_ ? POLLOUT : 0));
    default: return 0;
  }
}

void TWSocket::PeerClosed(int error) {
  // Any unterminated tail is delivered as a last line before the close.
  if (line_mode_) DeliverLines(true);
  // Returns if a handler already closed the socket, so OnSessionClosed fires at most once.
  if (fd_ < 0) return;
  last_error_ = error;
  Close();
  if (OnSessionClosed) OnSessionClosed(*this, error);
}

void TWSocket::HandleEvents(short revents) {
  // A handler may destroy this socket: look it up again before touching members.
  EventLoop* loop = loop_;
  std::uint64_t id = id_;
  auto alive = [loop, id, self = this] { return loop->Find(id) == self && self->fd_ >= 0; };
  if (state_ == wsConnecting) {
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      last_error_ = err;
      Close();
      if (OnSessionConnected) OnSessionConnected(*this, err);
      return;
    }
    ChangeState(wsConnected);
    if (OnSessionConnected) OnSessionConnected(*this, 0);
    return;
  }
  if (state_ == wsListening) {
    if ((revents & POLLIN) != 0 && OnSessionAvailable) OnSessionAvailable(*this, 0);
    return;
  }
  if (state_ != wsConnected) return;
  // Writes are handled before reads, and each callback is followed by a liveness check, since a
  // handler may close or destroy the socket.
  if ((revents & POLLOUT) != 0) {
    if (!queue_.empty()) TryToSend();
    if (!alive()) return;
    if (queue_.empty() && sent_notify_) {
      sent_notify_ = false;
      if (OnDataSent) OnDataSent(*this, 0);
      if (!alive()) return;
    }
  }
  if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
    char probe;
    // A one-byte peek tells pending data from an orderly close (0) or an error without consuming
    // anything.
    ssize_t n = ::recv(fd_, &probe, 1, MSG_PEEK);
    if (n > 0) {
      if (line_mode_) LineReceive();
      else ReceiveLoop();
      // End of stream seen during the reads is acted on only after the handlers have had the data.
      if (alive() && eof_) PeerClosed(0);
      return;
    } else if (n == 0) {
      PeerClosed(0);
    } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
      PeerClosed(errno);
    }
  }
}

void TWSocket::ReceiveLoop() {
  EventLoop* loop = loop_;
  std::uint64_t id = id_;
  for (;;) {
    // Cleared on each pass so that an EAGAIN from the handler's own Receive shows that the socket
    // has been drained.
    last_error_ = 0;
    if (OnDataAvailable) {
      OnDataAvailable(*this, 0);
    } else {
      char drop[1024];
      // With no handler, data is discarded 1024 bytes per pass, so the readable event does not
      // repeat indefinitely.
      Receive(drop, sizeof drop);
    }
    if (loop->Find(id) != this || fd_ < 0 || eof_) return;
    if (last_error_ == EAGAIN) return;
    // With wsoNoReceiveLoop set, the handler is called once per readable event.
    if ((ComponentOptions & wsoNoReceiveLoop) != 0) return;
    int pending = 0;
    // Loops only while the kernel reports more unread bytes.
    if (::ioctl(fd_, FIONREAD, &pending) != 0 || pending <= 0) return;
  }
}

void TWSocket::LineReceive() {
  // Lines are handed out after every read, and a pass reads a bounded amount: a peer that
  // floods the socket can neither grow the line buffer past the line limit nor keep the
  // loop from its other sockets and its time-outs.
  constexpr int kReadsPerPass = 8;
  EventLoop* loop = loop_;
  std::uint64_t id = id_;
  char buf[8192];
  for (int reads = 0; reads < kReadsPerPass; ++reads) {
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n == 0) eof_ = true;
    if (n <= 0) break;
    line_buf_.append(buf, static_cast<std::size_t>(n));
    DeliverLines(false);
    if (loop->Find(id) != this || fd_ < 0 || !line_mode_) return;
    // A short read means the kernel buffer is drained for now.
    if (n < static_cast<ssize_t>(sizeof buf)) break;
  }
}

void TWSocket::DeliverLines(bool final) {
  EventLoop* loop = loop_;
  std::uint64_t id = id_;
  while (line_mode_ && !LineEnd.empty()) {
    // With LineEnd "\r\n" and a buffer "A\r\nB", the first pass delivers "A\r\n" (line_avail_ 3)
    // and keeps "B" until more data or the final call.
    std::size_t pos = line_buf_.find(LineEnd);
    std::size_t len;
    if (pos != std::string::npos) {
      len = pos + LineEnd.size();
    } else if (final && !line_buf_.empty()) {
      len = line_buf_.size();  // the peer left: what remains is the last line
    } else {
      break;
    }
    line_avail_ = len;
    if (OnDataAvailable) OnDataAvailable(*this, 0);
    if (loop->Find(id) != this) return;
    if (fd_ < 0 && !final) {  // the handler closed the socket: nothing more is wanted
      line_buf_.clear();
      line_avail_ = 0;
      return;
    }
    // What the handler left of this line is dropped, so the next line starts clean.
    line_buf_.erase(0, std::min(line_avail_, line_buf_.size()));
    line_avail_ = 0;
  }
  // Checked after delivery, so only an unterminated tail longer than LineLimit triggers it; the
  // handler may set clear to false to keep the buffer.
  if (line_mode_ && line_buf_.size() > static_cast<std::size_t>(LineLimit)) {
    bool clear = true;
    if (OnLineLimitExceeded) OnLineLimitExceeded(*this, static_cast<int>(line_buf_.size()), clear);
    if (loop->Find(id) != this) return;
    if (clear) line_buf_.clear();
  }
}

}  // namespace telvo::client
