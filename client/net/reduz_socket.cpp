// TReduzSocket on POSIX sockets. Connect failures always read "Server is not ready"; the
// socket gets TCP_NODELAY because every request is a couple of small frames whose reply
// the client waits for, which Nagle's algorithm would delay by a round of delayed ACKs.
#include "client/net/reduz_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <vector>

namespace telvo::client {
namespace {

// One procedure per thread: installing it on one thread leaves checked calls on every other thread
// throwing.
thread_local TSocketErrorProc t_error_proc;

// EINPROGRESS counts as would-block, so a connect still under way is not taken for a failure.
bool WouldBlock(int code) { return code == EAGAIN || code == EWOULDBLOCK || code == EINPROGRESS; }

// Replaces the first occurrence only, which SocketErrorText relies on to fill the two "%s" of its
// template one after the other.
std::string Replace(std::string text, std::string_view what, std::string_view with) {
  const auto at = text.find(what);
  if (at != std::string::npos) text.replace(at, what.size(), with);
  return text;
}

// The socket's send or receive time-out in ms (0: none), which TLS waits keep as well.
int SocketTimeout(int fd, int option) {
  // tv_sec 2 and tv_usec 500000 give 2500; an unset time-out or a failing getsockopt gives -1.
  timeval limit{};
  socklen_t len = sizeof limit;
  if (::getsockopt(fd, SOL_SOCKET, option, &limit, &len) != 0) return -1;
  const long ms = limit.tv_sec * 1000L + limit.tv_usec / 1000;
  return ms > 0 ? static_cast<int>(ms) : -1;
}

// The host part of an IPv4 or IPv6 socket address as text; empty for other families.
std::string HostText(const sockaddr_storage& addr) {
  char text[INET6_ADDRSTRLEN] = {};
  const void* raw = nullptr;
  if (addr.ss_family == AF_INET) raw = &reinterpret_cast<const sockaddr_in&>(addr).sin_addr;
  if (addr.ss_family == AF_INET6) raw = &reinterpret_cast<const sockaddr_in6&>(addr).sin6_addr;
  if (raw == nullptr || !::inet_ntop(addr.ss_family, raw, text, sizeof text)) return {};
  return text;
}

// The port of an IPv4 or IPv6 socket address, host order (both keep it at one place).
int PortOf(const sockaddr_storage& addr) {
  return ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
}

}  // namespace

// Returns the thread's previous procedure so a caller can restore it; installing an empty function
// makes checked calls throw again.
TSocketErrorProc SetErrorProc(TSocketErrorProc proc) {
  TSocketErrorProc previous = std::move(t_error_proc);
  t_error_proc = std::move(proc);
  return previous;
}

std::string SocketErrorText(int code, std::string_view api) {
  // The first "%s" gets the system text, then "%d" the code, then the remaining "%s" the api. On
  // Linux, code 111 with "connect" gives "Server is not ready: Connection refused (111), on API
  // 'connect'".
  std::string text(sWindowsSocketError);
  text = Replace(std::move(text), "%s", std::system_category().message(code));
  text = Replace(std::move(text), "%d", std::to_string(code));
  return Replace(std::move(text), "%s", api);
}

// An adopted handle counts as connected at once, so Disconnect or the destructor will close it.
TReduzSocket::TReduzSocket(int socket)
    : handle_(socket), connected_(socket != kInvalidSocket) {}

TReduzSocket::~TReduzSocket() {
  const int h = Handle();
  if (Connected() && h != kInvalidSocket) {
    try {
      // Disconnect is virtual, but called from the destructor it runs TReduzSocket's own version,
      // since any derived part is already destroyed.
      Disconnect(h);
    } catch (const Exception&) {
      // A failing close leaves nothing to recover in a destructor.
    }
  }
  // A handle that never became connected (an error procedure swallowed the connect error
  // of a later failure path) is still ours to release.
  const int left = handle_.exchange(kInvalidSocket);
  if (left != kInvalidSocket) ::close(left);
}

int TReduzSocket::CheckSocketResult(int result, std::string_view api) {
  // Any non-zero result reads errno, so this must come straight after the failing call, before
  // anything else can change errno.
  if (result == 0) return 0;
  const int code = errno;
  if (WouldBlock(code)) return code;
  // With a procedure installed, the code is returned and nothing is thrown, so callers must test
  // the return value to notice the failure.
  if (t_error_proc) {
    t_error_proc(code);
    return code;
  }
  throw EReduzSocketError(SocketErrorText(code, api));
}

bool TReduzSocket::Open(std::string_view name, std::string_view address,
                        std::string_view service, uint16_t port) {
  if (Connected()) throw EReduzSocketError(std::string(sSocketAlreadyOpen));
  // Every address the name has, IPv6 included, in the resolver's order: a name such as
  // "localhost" may have both, and the server may listen on either family alone.
  std::vector<sockaddr_storage> candidates;
  // A name goes through the resolver. Without one, the address text is used with AI_NUMERICHOST,
  // so a name given as the address does not resolve and the call ends in "Server is not ready".
  std::string host(name.empty() ? address : name);
  // "[::1]" becomes "::1"; a lone "[" or "]" is left as it is.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (!host.empty()) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    if (name.empty()) hints.ai_flags = AI_NUMERICHOST;
    addrinfo* list = nullptr;
    // A resolver failure leaves no candidates, so the loop is skipped and the call ends in "Server
    // is not ready".
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) == 0) {
      // The service is looked up once for all candidates and wins over port; an unknown service
      // gives port 0.
      const uint16_t port_bits =
          htons(static_cast<uint16_t>(service.empty() ? port : LookupService(service)));
      for (const addrinfo* a = list; a; a = a->ai_next) {
        if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
        sockaddr_storage candidate{};
        std::memcpy(&candidate, a->ai_addr, a->ai_addrlen);
        if (a->ai_family == AF_INET) {
          reinterpret_cast<sockaddr_in&>(candidate).sin_port = port_bits;
        } else {
          reinterpret_cast<sockaddr_in6&>(candidate).sin6_port = port_bits;
        }
        candidates.push_back(candidate);
      }
    }
    if (list) ::freeaddrinfo(list);
  }
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const sockaddr_storage& target = candidates[i];
    const int fd = ::socket(target.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      // A family the system cannot create a socket for is skipped while more candidates remain.
      if (i + 1 < candidates.size()) continue;
      throw EReduzSocketError(std::string(sCannotCreateSocket));
    }
    // Stored before DoSetAsyncStyles and the error paths, which both work through Handle().
    handle_.store(fd);
    try {
      DoSetAsyncStyles();
      const socklen_t length = target.ss_family == AF_INET6 ? sizeof(sockaddr_in6)
                                                             : sizeof(sockaddr_in);
      int rc = 0;
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), length) != 0) {
        rc = errno;
        // A refused or unreachable address passes to the next one quietly; the last one's
        // failure goes through the error check like any other.
        if (!WouldBlock(rc) && i + 1 < candidates.size()) throw EReduzSocketError("next");
        // Restored because CheckSocketResult reads errno itself.
        errno = rc;
        rc = CheckSocketResult(-1, "connect");
      }
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // Only a connect still in progress waits for a completion notification; there is no
      // notification source here, so a completed connect is connected whatever the styles.
      if (!(WouldBlock(rc) && AsyncStyles().Contains(asConnect))) {
        connected_.store(Handle() != kInvalidSocket);
      }
      return true;
    } catch (const Exception&) {
      if (Connected()) {
        try {
          Disconnect(Handle());
        } catch (const Exception&) {
        }
      }
      // Not connected: the handle is released here so that the next Open starts afresh.
      const int left = handle_.exchange(kInvalidSocket);
      if (left != kInvalidSocket) ::close(left);
      connected_.store(false);
      // On the last candidate the loop ends here, so that candidate's specific error text is
      // dropped in favour of the general failure below.
      if (i + 1 < candidates.size()) continue;
    }
  }
  // Reached when resolution gave nothing or every candidate failed; Open never returns false.
  throw TFailure<EReduzSocketError, EConnectionLost>(std::string(sServerNotReady),
                                                     EConnectionLost(false, false));
}

// Unlike Open, a failure comes back as an errno, and nothing is stored in the object until the
// connect has succeeded.
int TReduzSocket::OpenAddress(const sockaddr* address, socklen_t length, int timeout_ms) {
  if (Connected()) throw EReduzSocketError(std::string(sSocketAlreadyOpen));
  const int fd = ::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return errno;
  int code = 0;
  if (::connect(fd, address, length) != 0) {
    code = errno;
    if (code == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      // The deadline is fixed once, so a poll restarted after EINTR waits only for what is left:
      // with 3000 ms and an interrupt after 1200 ms, the next poll gets about 1800 ms.
      const auto deadline =
          std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
      for (;;) {
        // -1 makes poll wait without limit when timeout_ms <= 0, leaving the end to the system's
        // own connect time-out.
        int left = -1;
        if (timeout_ms > 0) {
          // Clamped at 0 because a negative poll time-out would mean no limit.
          left = static_cast<int>(std::max<long long>(
              0, std::chrono::duration_cast<std::chrono::milliseconds>(
                     deadline - std::chrono::steady_clock::now())
                     .count()));
        }
        const int r = ::poll(&p, 1, left);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
          code = errno;
        } else if (r == 0) {
          code = ETIMEDOUT;
        } else {
          socklen_t len = sizeof code;
          // SO_ERROR holds the outcome of the non-blocking connect; 0 means it succeeded.
          if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &code, &len) != 0) code = errno;
        }
        break;
      }
    }
  }
  // A failed attempt closes its own descriptor, so the object's handle and state are untouched.
  if (code != 0) {
    ::close(fd);
    return code;
  }
  // The rest of the client reads and writes with its own waits on a blocking socket.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::lock_guard guard(lock_);
  handle_.store(fd);
  connected_.store(true);
  return 0;
}

void TReduzSocket::Listen(std::string_view name, std::string_view address,
                          std::string_view service, uint16_t port, int queue_size) {
  if (Connected()) throw EReduzSocketError(std::string(sCannotListenOnOpen));
  // Listening is IPv4 only, matching the sockaddr_in that InitSocket builds.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw EReduzSocketError(std::string(sCannotCreateSocket));
  // Stored before InitSocket so the catch can close the descriptor when the lookup or bind throws.
  handle_.store(fd);
  try {
    const sockaddr_in addr = InitSocket(name, address, service, port, false);
    CheckSocketResult(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), "bind");
    DoSetAsyncStyles();
    // The backlog is capped: 128 becomes 5, and 3 stays 3.
    CheckSocketResult(::listen(fd, queue_size > 5 ? 5 : queue_size), "listen");
  } catch (const Exception&) {
    if (Connected()) Disconnect(Handle());
    const int left = handle_.exchange(kInvalidSocket);
    if (left != kInvalidSocket) ::close(left);
    throw;
  }
  // A listening socket also counts as connected, so a later Listen or Open on the object is
  // refused.
  connected_.store(true);
}

sockaddr_in TReduzSocket::InitSocket(std::string_view name, std::string_view address,
                                     std::string_view service, uint16_t port, bool client) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (!name.empty()) {
    addr.sin_addr = LookupName(name);
    // An unknown host must not turn into 0.0.0.0, which Linux connects to the local host.
    if (addr.sin_addr.s_addr == 0) {
      throw EReduzSocketError("Unknown host '" + std::string(name) + "'");
    }
  } else if (!address.empty()) {
    if (::inet_pton(AF_INET, std::string(address).c_str(), &addr.sin_addr) != 1) {
      throw EReduzSocketError("Invalid address '" + std::string(address) + "'");
    }
  } else if (client) {
    throw EReduzSocketError(std::string(sNoAddress));
  } else {
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
  }
  if (!service.empty()) {
    // LookupService gives 0 for an unknown service, which leaves the port at 0 here as well.
    addr.sin_port = htons(static_cast<uint16_t>(LookupService(service)));
  } else {
    addr.sin_port = htons(port);
  }
  return addr;
}

in_addr TReduzSocket::LookupName(std::string_view name) {
  in_addr result{};
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (::getaddrinfo(std::string(name).c_str(), nullptr, &hints, &list) == 0 && list) {
    // Only the first IPv4 result is used; the rest of the list is ignored.
    result = reinterpret_cast<const sockaddr_in*>(list->ai_addr)->sin_addr;
  }
  if (list) ::freeaddrinfo(list);
  return result;
}

int TReduzSocket::LookupService(std::string_view service) {
  servent entry{};
  servent* found = nullptr;
  // getservbyname_r keeps the entry's strings in this buffer; a lookup that needs more room fails
  // and gives 0.
  char buf[1024];
  if (::getservbyname_r(std::string(service).c_str(), "tcp", &entry, buf, sizeof buf, &found) !=
          0 ||
      !found) {
    return 0;
  }
  // s_port holds the port in network order inside an int, hence the narrowing before ntohs.
  return ntohs(static_cast<uint16_t>(found->s_port));
}

void TReduzSocket::Disconnect(int socket) {
  std::lock_guard guard(lock_);
  // Comparing with the current handle keeps a stale value from closing a descriptor number the
  // system may already have reused.
  if (socket == kInvalidSocket || socket != Handle()) return;
  tls_.reset();
  // The state is cleared before close, so the object is closed even when close fails and the error
  // check throws.
  handle_.store(kInvalidSocket);
  connected_.store(false);
  send_stream_.reset();
  drop_after_send_ = false;
  CheckSocketResult(::close(socket), "closesocket");
}

void TReduzSocket::Shutdown(int socket) {
  std::lock_guard guard(lock_);
  // Leaves the handle and the state alone; the owner still has to Disconnect.
  if (socket != kInvalidSocket && socket == Handle()) ::shutdown(socket, SHUT_RDWR);
}

int TReduzSocket::SendBuf(const void* buf, int count) {
  std::lock_guard guard(lock_);
  if (!Connected()) return 0;
  // TLS writes are passed the socket's send time-out from SocketTimeout.
  if (tls_) return tls_->Write(buf, count, SocketTimeout(Handle(), SO_SNDTIMEO));
  // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE.
  const ssize_t sent = ::send(Handle(), buf, static_cast<std::size_t>(count), MSG_NOSIGNAL);
  if (sent < 0) {
    const int code = errno;
    if (WouldBlock(code)) return -1;
    // Any other error closes the socket first, so the exception leaves the object disconnected.
    Disconnect(Handle());
    if (code != 0) throw EReduzSocketError(SocketErrorText(code, "send"));
  }
  return static_cast<int>(sent);
}

int TReduzSocket::SendText(std::string_view text) {
  return SendBuf(text.data(), static_cast<int>(text.size()));
}

bool TReduzSocket::SendStream(std::unique_ptr<std::istream> stream) {
  {
    // The lock is released before SendStreamPiece, which takes it again; a refused stream is
    // destroyed along with the parameter.
    std::lock_guard guard(lock_);
    if (send_stream_) return false;
    send_stream_ = std::move(stream);
  }
  return SendStreamPiece();
}

bool TReduzSocket::SendStreamThenDrop(std::unique_ptr<std::istream> stream) {
  std::lock_guard guard(lock_);
  // Set before SendStream because the first pass may already finish the stream, and FinishStream
  // reads the flag at once. The recursive lock lets SendStream lock again.
  drop_after_send_ = true;
  const bool ok = SendStream(std::move(stream));
  if (!ok) drop_after_send_ = false;
  return ok;
}

void TReduzSocket::FinishStream() {
  // Runs with the lock held by SendStreamPiece or its caller.
  if (drop_after_send_) Disconnect(Handle());
  drop_after_send_ = false;
  send_stream_.reset();
}

bool TReduzSocket::SendStreamPiece() {
  std::lock_guard guard(lock_);
  // Each call keeps sending until the stream ends, the socket would block, or an error occurs.
  if (!send_stream_ || Handle() == kInvalidSocket || !Connected()) return false;
  char piece[4096];
  for (;;) {
    std::istream& in = *send_stream_;
    // Cleared first because tellg reports failure while a fail bit from the last read is still
    // set.
    in.clear();
    const std::streampos start = in.tellg();
    in.read(piece, sizeof piece);
    const std::streamsize got = in.gcount();
    // Nothing was left to read, so the stream is done.
    if (got <= 0) {
      FinishStream();
      return true;
    }
    const ssize_t sent =
        ::send(Handle(), piece, static_cast<std::size_t>(got), MSG_NOSIGNAL);
    if (sent < 0) {
      if (WouldBlock(errno)) {
        in.clear();
        // Rewinds to where this piece began, so the next call sends the same bytes again.
        in.seekg(start);
        return true;
      }
      Disconnect(Handle());
      send_stream_.reset();
      drop_after_send_ = false;
      return false;
    }
    if (sent < got) {
      in.clear();
      // A partial send moves the read position on by what went out: 4096 read and 1000 sent make
      // the next read start at start + 1000.
      in.seekg(start + std::streamoff(sent));
      continue;
    }
    // peek catches a stream whose length is a multiple of 4096, where the last full read leaves
    // eof unset: an 8192-byte stream finishes after two pieces without a third, empty pass.
    if (in.eof() || in.peek() == std::char_traits<char>::eof()) {
      FinishStream();
      return true;
    }
  }
}

int TReduzSocket::ReceiveBuf(void* buf, int count) {
  std::lock_guard guard(lock_);
  if (!Connected()) return 0;
  if (tls_) {
    // With TLS the query reports only whether data is pending, 1 or 0, not a byte count.
    if (count == -1) return tls_->Pending() ? 1 : 0;
    return tls_->Read(buf, count, SocketTimeout(Handle(), SO_RCVTIMEO));
  }
  if (count == -1) {
    int waiting = 0;
    // FIONREAD gives the bytes queued in the kernel; a failing ioctl reports 0.
    if (::ioctl(Handle(), FIONREAD, &waiting) != 0) return 0;
    return waiting;
  }
  // A result of 0 is the peer's end and is passed on without disconnecting.
  const ssize_t got = ::recv(Handle(), buf, static_cast<std::size_t>(count), 0);
  if (got < 0) {
    const int code = errno;
    if (WouldBlock(code)) return -1;
    Disconnect(Handle());
    if (code != 0) throw EReduzSocketError(SocketErrorText(code, "recv"));
  }
  return static_cast<int>(got);
}

void TReduzSocket::StartTls(const TTlsClientOptions& options, int timeout_ms) {
  std::lock_guard guard(lock_);
  if (!Connected()) throw EReduzSocketError(std::string(sServerNotReady));
  // GetRemotePort takes the lock again, which the recursive mutex allows.
  tls_ = std::make_unique<TTlsClientSession>(Handle(), GetRemotePort(), options, timeout_ms);
}

bool TReduzSocket::TlsActive() const {
  std::lock_guard guard(lock_);
  return tls_ != nullptr;
}

long TReduzSocket::ReceiveNow(void* buf, std::size_t count) {
  std::lock_guard guard(lock_);
  if (!tls_) return ::recv(Handle(), buf, count, MSG_DONTWAIT);
  // The count is capped at 1 << 30 so that it fits an int; a negative result is reported as
  // EAGAIN.
  const int n = tls_->Read(buf, static_cast<int>(std::min<std::size_t>(count, 1 << 30)), 0);
  if (n < 0) errno = EAGAIN;
  return n;
}

long TReduzSocket::SendNow(const void* buf, std::size_t count) {
  std::lock_guard guard(lock_);
  if (!tls_) return ::send(Handle(), buf, count, MSG_NOSIGNAL | MSG_DONTWAIT);
  const int n = tls_->Write(buf, static_cast<int>(std::min<std::size_t>(count, 1 << 30)), 0);
  if (n < 0) errno = EAGAIN;
  return n;
}

bool TReduzSocket::HasBufferedInput() const {
  std::lock_guard guard(lock_);
  return tls_ && tls_->Pending();
}

std::string TReduzSocket::ReceiveText() {
  // With TLS the length query gives 1 when data is pending, so each call reads one byte. A -1 from
  // ReceiveBuf after would-block leaves an empty string.
  std::string text(static_cast<std::size_t>(ReceiveLength()), '\0');
  if (text.empty()) return text;
  const int got = ReceiveBuf(text.data(), static_cast<int>(text.size()));
  // Only what arrived belongs to the text.
  text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  return text;
}

void TReduzSocket::SetAsyncStyles(TAsyncStyles styles) {
  std::lock_guard guard(lock_);
  // An unchanged set does nothing; a changed one is applied at once to an open handle.
  if (styles == styles_) return;
  styles_ = styles;
  if (Handle() != kInvalidSocket) DoSetAsyncStyles();
}

TAsyncStyles TReduzSocket::AsyncStyles() const {
  std::lock_guard guard(lock_);
  return styles_;
}

void TReduzSocket::DoSetAsyncStyles() {
  const int fd = Handle();
  // A non-empty set returns here; this code only ever clears O_NONBLOCK and never sets it.
  if (fd == kInvalidSocket || !AsyncStyles().Empty()) return;
  const int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags >= 0 && (flags & O_NONBLOCK)) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

void TReduzSocket::CMSocketMessage(int socket, int event, int error) {
  // An error is reported before any hook runs; event values without a case are ignored.
  if (error != 0) {
    throw EReduzSocketError(Replace(std::string(sAsyncSocketError), "%d", std::to_string(error)));
  }
  switch (event) {
    case 1: Read(socket); break;
    case 2: Write(socket); break;
    case 8: Accept(socket); break;
    case 16: Connect(socket); break;
    case 32: Disconnect(socket); break;
    default: break;
  }
}

// Empty hooks for derived classes to override.
void TReduzSocket::Accept(int) {}
void TReduzSocket::Connect(int) {}
void TReduzSocket::Read(int) {}
void TReduzSocket::Write(int) {}

std::string TReduzSocket::GetLocalAddress() {
  std::lock_guard guard(lock_);
  if (Handle() == kInvalidSocket) return {};
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(Handle(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return {};
  // Empty when there is no handle, getsockname fails, or the family is neither IPv4 nor IPv6.
  return HostText(addr);
}

std::string TReduzSocket::GetLocalHost() {
  std::lock_guard guard(lock_);
  if (Handle() == kInvalidSocket) return {};
  // One zeroed byte more than gethostname may fill keeps the text terminated even when the name is
  // cut at 256 bytes.
  char name[257] = {};
  if (::gethostname(name, 256) != 0) return {};
  return name;
}

int TReduzSocket::GetLocalPort() {
  std::lock_guard guard(lock_);
  if (Handle() == kInvalidSocket) return -1;
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(Handle(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
  return PortOf(addr);
}

sockaddr_in TReduzSocket::GetRemoteAddr() {
  std::lock_guard guard(lock_);
  sockaddr_in addr{};
  if (!Connected()) return addr;
  socklen_t len = sizeof addr;
  // Read into storage so that an IPv6 peer fits; anything but IPv4 then gives an all-zero address.
  sockaddr_storage peer{};
  len = sizeof peer;
  if (::getpeername(Handle(), reinterpret_cast<sockaddr*>(&peer), &len) != 0 ||
      peer.ss_family != AF_INET) {
    return sockaddr_in{};
  }
  std::memcpy(&addr, &peer, sizeof addr);
  return addr;
}

// The peer's address through the error check ("getpeername"); false when it failed and
// the thread's error procedure took the code. Caller holds the lock.
bool TReduzSocket::CheckedPeer(sockaddr_storage& addr) {
  socklen_t len = sizeof addr;
  return CheckSocketResult(::getpeername(Handle(), reinterpret_cast<sockaddr*>(&addr), &len),
                           "getpeername") == 0;
}

std::string TReduzSocket::GetRemoteHost() {
  std::lock_guard guard(lock_);
  if (!Connected()) return {};
  sockaddr_storage addr{};
  if (!CheckedPeer(addr)) return {};
  char host[NI_MAXHOST] = {};
  // NI_NAMEREQD makes a peer without a name give an empty string rather than its numeric text.
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&addr), sizeof addr, host, sizeof host, nullptr, 0,
                    NI_NAMEREQD) != 0) {
    return {};
  }
  return host;
}

std::string TReduzSocket::GetRemoteAddress() {
  std::lock_guard guard(lock_);
  if (!Connected()) return {};
  sockaddr_storage addr{};
  if (!CheckedPeer(addr)) return {};
  return HostText(addr);
}

int TReduzSocket::GetRemotePort() {
  std::lock_guard guard(lock_);
  // 0 when not connected or the peer lookup failed, where GetLocalPort uses -1.
  if (!Connected()) return 0;
  sockaddr_storage addr{};
  if (!CheckedPeer(addr)) return 0;
  return PortOf(addr);
}

}  // namespace telvo::client
