// Socket objects over POSIX descriptors: error texts, listen set-up, the locked send and
// receive paths with their error hooks, and client connections registering with their
// listener.
#include "server/net/connection_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "protocol/errors.h"
#include "server/net/listener.h"
#include "server/net/tls_stream.h"

namespace telvo::server {
namespace {

// Each thread has its own handler, set through SetSocketErrorProc. A thread that never sets one
// gets exceptions from CheckSocketResult.
thread_local TSocketErrorProc t_socket_error_proc;

// The buffer is only a fallback, and a null result becomes "Unknown error".
std::string SystemErrorText(int code) {
  char buffer[256];
  // GNU strerror_r may return a static string instead of filling the buffer.
  const char* text = strerror_r(code, buffer, sizeof buffer);
  return text ? text : "Unknown error";
}

// Where a listener binds. dual_stack: the any-address of both families on one socket.
struct ListenAddress {
  sockaddr_storage addr{};
  socklen_t length = 0;
  bool dual_stack = false;
};

// The whole storage is reset first, so no port or address bytes of an earlier family remain.
// length follows the family: sockaddr_in6 for AF_INET6, sockaddr_in otherwise.
void SetAnyAddress(ListenAddress& target, int family) {
  target.addr = sockaddr_storage{};
  target.addr.ss_family = static_cast<sa_family_t>(family);
  if (family == AF_INET6) {
    reinterpret_cast<sockaddr_in6&>(target.addr).sin6_addr = in6addr_any;
    target.length = sizeof(sockaddr_in6);
  } else {
    reinterpret_cast<sockaddr_in&>(target.addr).sin_addr.s_addr = htonl(INADDR_ANY);
    target.length = sizeof(sockaddr_in);
  }
}

// Expects the port already in network byte order, as getservbyname_r and htons both give it.
void SetPort(sockaddr_storage& addr, in_port_t network_order) {
  if (addr.ss_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6&>(addr).sin6_port = network_order;
  } else {
    reinterpret_cast<sockaddr_in&>(addr).sin_port = network_order;
  }
}

// Address set-up for listening: host name, else numeric address (IPv4 or IPv6, brackets
// allowed), else any; service name, else port. A name that does not resolve is an error:
// silently binding another interface or an ephemeral port would report success for a
// listener nobody can reach.
ListenAddress InitSocket(const std::string& host, const std::string& address,
                         const std::string& service, int port) {
  ListenAddress result;
  // A host name wins over a numeric address when both are given.
  if (!host.empty() || !address.empty()) {
    std::string name = host.empty() ? address : host;
    // Brackets are stripped for numeric IPv6 text: "[::1]" becomes "::1". A lone "[" or "]" is
    // left as it is.
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
      name = name.substr(1, name.size() - 2);
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // AI_NUMERICHOST keeps a numeric address from ever going to a name lookup, so an invalid
    // address fails here instead of resolving.
    if (host.empty()) hints.ai_flags = AI_NUMERICHOST;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &found);
    if (rc != 0 || found == nullptr) {
      if (found != nullptr) ::freeaddrinfo(found);
      if (host.empty()) throw EXSocketError("Invalid IPv4 or IPv6 address '" + address + "'");
      throw EXSocketError("Can't resolve host '" + host + "': " + ::gai_strerror(rc));
    }
    // Only the first result of getaddrinfo is used; the others are ignored.
    std::memcpy(&result.addr, found->ai_addr, found->ai_addrlen);
    result.length = found->ai_addrlen;
    ::freeaddrinfo(found);
  } else {
    // With neither host nor address, the listener binds the IPv6 any-address with dual stack, and
    // Listen turns that into IPv4 if the kernel refuses IPv6.
    SetAnyAddress(result, AF_INET6);
    result.dual_stack = true;
  }
  if (!service.empty()) {
    servent entry{};
    servent* found_service = nullptr;
    char buffer[1024];
    ::getservbyname_r(service.c_str(), "tcp", &entry, buffer, sizeof buffer, &found_service);
    // Success is judged by found_service alone, not by the return code of getservbyname_r.
    if (found_service == nullptr) throw EXSocketError("Unknown TCP service '" + service + "'");
    SetPort(result.addr, static_cast<in_port_t>(found_service->s_port));  // network order
  } else {
    // Only the low 16 bits of port are used: 70000 gives 4464, and 0 lets the kernel choose a port
    // at bind.
    SetPort(result.addr, htons(static_cast<std::uint16_t>(port & 0xFFFF)));
  }
  return result;
}

// A kernel without IPv6 (ipv6.disable=1) refuses the socket itself.
bool NoIpv6(int code) { return code == EAFNOSUPPORT || code == EPROTONOSUPPORT; }

}  // namespace

// A null exception_ptr gives an empty string. A non-standard exception gives "unknown exception".
std::string ExceptionText(const std::exception_ptr& failure) {
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
  return {};
}

// Produces text of the form "...: <system text> (<code>), on API '<operation>'". Callers throw it
// as the message of EXSocketError.
std::string SocketErrorText(int error_code, std::string_view operation) {
  return "Windows socket error: " + SystemErrorText(error_code) + " (" +
         std::to_string(error_code) + "), on API '" + std::string(operation) + "'";
}

// Same behaviour as the connection version: a bounded drain of unread input, then one non-blocking
// send whose result is ignored.
void SendBeforeClose(int fd, std::string_view frames) {
  if (fd < 0) return;
  char sink[4096];
  for (int i = 0; i < 16 && ::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
  }
  if (!frames.empty()) {
    [[maybe_unused]] const ssize_t n =
        ::send(fd, frames.data(), frames.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
}

// Sets the handler only for the calling thread.
void SetSocketErrorProc(TSocketErrorProc proc) { t_socket_error_proc = std::move(proc); }

// Reads errno, so it must run right after the failing call and before anything else can change
// errno. EWOULDBLOCK and EAGAIN count as success. With a handler, the handler gets the code and
// the code is returned instead of an exception.
int CheckSocketResult(int result_code, std::string_view operation) {
  if (result_code == 0) return 0;
  const int code = errno;
  if (code == EWOULDBLOCK || code == EAGAIN) return 0;
  if (t_socket_error_proc) {
    t_socket_error_proc(code);
    return code;
  }
  throw EXSocketError(SocketErrorText(code, operation));
}

std::string AddressText(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address == nullptr) return {};
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    if (!::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text)) return {};
    return text;
  }
  if (address->sa_family != AF_INET6) return {};
  const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
  if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
    // The last four bytes are the IPv4 address.
    if (!::inet_ntop(AF_INET, &v6->sin6_addr.s6_addr[12], text, sizeof text)) return {};
    return text;
  }
  if (!::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text)) return {};
  return text;
}

TDCustomWinSocket::TDCustomWinSocket(int ASocket)
    : handle_(ASocket), connected_(ASocket != kInvalidSocket) {
  // Until Listen fills addr_, LocalPort reads it as IPv4 with port 0.
  addr_.ss_family = AF_INET;
}

// After Listen, addr_ holds what getsockname reported, so a listen on port 0 gives the port the
// kernel chose.
int TDCustomWinSocket::LocalPort() const {
  const in_port_t port = addr_.ss_family == AF_INET6
                             ? reinterpret_cast<const sockaddr_in6&>(addr_).sin6_port
                             : reinterpret_cast<const sockaddr_in&>(addr_).sin_port;
  return ntohs(port);
}

TDCustomWinSocket::~TDCustomWinSocket() {
  // Cleared before closing, so a derived object that is already destroyed gets no callbacks.
  OnSocketEvent = nullptr;  // no events during teardown
  CloseQuietly();
}

// Same lock order and single close as the connection version, with no event and no exception.
void TDCustomWinSocket::CloseQuietly() noexcept {
  std::lock_guard guard(socket_lock_);
  tls_.reset();
  std::lock_guard handle_guard(handle_lock_);
  const int fd = handle_.exchange(kInvalidSocket);
  connected_ = false;
  if (fd != kInvalidSocket) ::close(fd);
}

void TDCustomWinSocket::SetASyncStyles(TAsyncStyles value) {
  // An unchanged value returns at once. A closed socket only stores the value, and Listen applies
  // it.
  if (value == async_styles_) return;
  async_styles_ = value;
  const int fd = SocketHandle();
  if (fd != kInvalidSocket) ApplyAsyncStyles(fd);
}

void TDCustomWinSocket::ApplyAsyncStyles(int fd) {
  // Any non-zero style is refused with an exception. For 0, O_NONBLOCK is cleared so the
  // descriptor blocks; fcntl failures are ignored.
  if (async_styles_ != 0) throw EXSocketError(std::string(kNotificationsUnavailable));
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK)) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

// Runs in order: resolve the address, create the socket, set options, bind, apply styles, fire
// seListen, listen, then read back the bound address. connected_ is set only after all of these
// succeed.
void TDCustomWinSocket::Listen(const std::string& host, const std::string& address,
                               const std::string& service, int port, int queue_size) {
  if (Connected()) throw EXSocketError(std::string(kCantListenOnOpenSocket));
  ListenAddress where = InitSocket(host, address, service, port);
  int fd = ::socket(where.addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Only for the any-address default: if the kernel refuses IPv6, Listen retries with the IPv4
  // any-address and keeps the same port.
  if (fd < 0 && where.dual_stack && NoIpv6(errno)) {
    const in_port_t port_bits = reinterpret_cast<const sockaddr_in6&>(where.addr).sin6_port;
    SetAnyAddress(where, AF_INET);
    SetPort(where.addr, port_bits);
    where.dual_stack = false;
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }
  if (fd < 0) throw EXSocketError(std::string(kCantCreateSocket));
  // Stored before any option is set, so the catch path can find and close this descriptor.
  handle_ = fd;
  try {
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (where.addr.ss_family == AF_INET6) {
      // Explicit: the system default (net.ipv6.bindv6only) differs between hosts.
      const int v6only = where.dual_stack ? 0 : 1;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
    }
    addr_ = where.addr;
    // On a thread with an error handler, a bind failure reaches that handler as a code and does
    // not throw.
    CheckSocketResult(::bind(fd, reinterpret_cast<const sockaddr*>(&addr_), where.length),
                      "bind");
    ApplyAsyncStyles(fd);
    Event(seListen);
    // A backlog of 5 drops connections under a burst of clients; the kernel caps it anyway.
    CheckSocketResult(::listen(fd, std::max(queue_size, SOMAXCONN)), "listen");
    // Reads back the bound address, so LocalPort reports the real port.
    socklen_t len = sizeof addr_;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr_), &len);
  } catch (...) {
    try {
      // Only the new descriptor is undone; a listener's own Disconnect would also stop its
      // workers, which a failed activation must leave alone.
      TDCustomWinSocket::Disconnect(SocketHandle());
    } catch (...) {
      // The first failure is the one worth reporting.
    }
    // Closes the descriptor if Disconnect threw before closing it, for example from its
    // seDisconnect event; otherwise the exchange finds nothing to close.
    CloseQuietly();
    // Reset so LocalPort reads port 0 again after a failed Listen.
    addr_ = sockaddr_storage{};
    addr_.ss_family = AF_INET;
    throw;
  }
  connected_ = true;
}

void TDCustomWinSocket::Disconnect(int Socket) {
  std::lock_guard guard(socket_lock_);
  // A handle other than the current one is ignored, so a call naming an old descriptor cannot
  // close a newer one.
  if (Socket == kInvalidSocket || Socket != SocketHandle()) return;
  // Fired while the descriptor is still open, before the TLS stream and the descriptor go.
  Event(seDisconnect);
  tls_.reset();
  int rc = 0;
  {
    std::lock_guard handle_guard(handle_lock_);
    rc = ::close(Socket);
    // The descriptor is released even when close reports an error.
    handle_ = kInvalidSocket;
    connected_ = false;
  }
  CheckSocketResult(rc, "closesocket");
}

// No work is done for these notifications at this level.
void TDCustomWinSocket::Accept(int /*Socket*/) {}
void TDCustomWinSocket::Connect(int /*Socket*/) {}

void TDCustomWinSocket::Read(int Socket) {
  // Only the socket's own current descriptor produces an event.
  if (Socket != kInvalidSocket && Socket == SocketHandle()) Event(seRead);
}

void TDCustomWinSocket::Write(int Socket) {
  if (Socket != kInvalidSocket && Socket == SocketHandle()) Event(seWrite);
}

void TDCustomWinSocket::Event(TSocketEvent SocketEvent) {
  if (OnSocketEvent) OnSocketEvent(this, SocketEvent);
}

void TDCustomWinSocket::Error(TErrorEvent& ErrorEvent, int& ErrorCode) {
  if (OnErrorEvent) OnErrorEvent(this, ErrorEvent, ErrorCode);
}

int TDCustomWinSocket::SendBuf(const void* Buf, int Count) {
  std::lock_guard guard(socket_lock_);
  if (!Connected()) return 0;
  const int fd = SocketHandle();
  if (tls_) {
    try {
      return tls_->Write(Buf, std::max(Count, 0));
    } catch (const EXSocketError&) {
      Disconnect(fd);
      throw;
    }
  }
  ssize_t sent;
  do {
    sent = ::send(fd, Buf, static_cast<std::size_t>(std::max(Count, 0)), MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0 && (errno == EWOULDBLOCK || errno == EAGAIN) && send_timeout_ms_ > 0) {
    // The descriptor blocks, so this is SO_SNDTIMEO running out with nothing sent.
    Disconnect(fd);
    throw ESendTimeout("No byte of the reply was taken for " + std::to_string(send_timeout_ms_) +
                       " ms");
  }
  // The error hook may set code to 0. The socket is then still disconnected, but no exception is
  // thrown and -1 is returned.
  if (sent < 0 && errno != EWOULDBLOCK && errno != EAGAIN) {
    int code = errno;
    TErrorEvent event = eeSend;
    Error(event, code);
    Disconnect(fd);
    if (code != 0) throw EXSocketError(SocketErrorText(code, "send"));
  }
  return static_cast<int>(sent);
}

void TDCustomWinSocket::SetSendTimeout(int milliseconds) {
  std::lock_guard guard(socket_lock_);
  send_timeout_ms_ = std::max(milliseconds, 0);
  if (tls_) {
    tls_->SetSendTimeout(send_timeout_ms_);
    return;
  }
  // 250 ms gives {0, 250000}. The option is applied to the descriptor whether or not it is open.
  timeval limit{send_timeout_ms_ / 1000, (send_timeout_ms_ % 1000) * 1000};
  ::setsockopt(SocketHandle(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

int TDCustomWinSocket::ReceiveBuf(void* Buf, int Count) {
  std::lock_guard guard(socket_lock_);
  if (Count == -1 && Connected()) {
    // Through TLS only the presence of buffered plaintext can be reported, as 1 or 0.
    if (tls_) return HasBufferedInput() ? 1 : 0;
    int ready = 0;
    if (::ioctl(SocketHandle(), FIONREAD, &ready) != 0) return 0;
    return ready;
  }
  return Receive(Buf, Count, 0);
}

int TDCustomWinSocket::ReceiveNow(void* Buf, int Count) {
  try {
    // A failure has already disconnected the socket inside Receive, and it is reported here as 0.
    return Receive(Buf, Count, MSG_DONTWAIT);
  } catch (const EXSocketError&) {
    return 0;  // the connection is closed now
  }
}

int TDCustomWinSocket::Receive(void* Buf, int Count, int Flags) {
  std::lock_guard guard(socket_lock_);
  if (!Connected()) return 0;
  const int fd = SocketHandle();
  if (tls_) {
    try {
      return tls_->ReadNow(Buf, std::max(Count, 0));
    } catch (const EXSocketError&) {
      Disconnect(fd);
      throw;
    }
  }
  ssize_t got;
  do {
    got = ::recv(fd, Buf, static_cast<std::size_t>(std::max(Count, 0)), Flags);
  } while (got < 0 && errno == EINTR);
  // As in SendBuf, the eeReceive hook may clear code; the socket is closed and -1 is returned
  // without an exception.
  if (got < 0 && errno != EWOULDBLOCK && errno != EAGAIN) {
    int code = errno;
    TErrorEvent event = eeReceive;
    Error(event, code);
    Disconnect(fd);
    if (code != 0) throw EXSocketError(SocketErrorText(code, "recv"));
  }
  return static_cast<int>(got);
}

bool TDCustomWinSocket::HasBufferedInput() {
  std::lock_guard guard(socket_lock_);
  return tls_ && tls_->HasBufferedInput();
}

void TDCustomWinSocket::SendBeforeClose(std::string_view frames) {
  std::lock_guard guard(socket_lock_);
  if (tls_) {
    tls_->WriteBeforeClose(frames);
    return;
  }
  // Qualified with server:: to reach the free function, not this member.
  server::SendBeforeClose(SocketHandle(), frames);
}

void TDCustomWinSocket::AttachTls(std::unique_ptr<TTlsStream> stream) {
  std::lock_guard guard(socket_lock_);
  tls_ = std::move(stream);
}

void TDCustomWinSocket::RememberRemoteAddress(const sockaddr* peer) {
  std::string text = AddressText(peer);
  if (text.empty()) return;
  std::lock_guard handle_guard(handle_lock_);
  remote_address_ = std::move(text);
}

std::string TDCustomWinSocket::RemoteAddress() {
  sockaddr_storage peer{};
  int rc;
  {
    std::lock_guard handle_guard(handle_lock_);
    if (!Connected()) return {};
    // A remembered address is returned without calling getpeername.
    if (!remote_address_.empty()) return remote_address_;
    socklen_t len = sizeof peer;
    rc = ::getpeername(SocketHandle(), reinterpret_cast<sockaddr*>(&peer), &len);
    if (rc != 0) {
      CheckSocketResult(rc, "getpeername");
      return {};
    }
  }
  // handle_lock_ is released first, because RememberRemoteAddress locks it again and the mutex is
  // not recursive.
  RememberRemoteAddress(reinterpret_cast<const sockaddr*>(&peer));
  std::lock_guard handle_guard(handle_lock_);
  return remote_address_;
}

std::string TDCustomWinSocket::PeerName() {
  try {
    const std::string address = RemoteAddress();
    return address.empty() ? "a client" : address;
  } catch (const std::exception&) {
    return "a client";
  }
}

// Does not take socket_lock_, so it can end a send or receive that another thread is blocked in.
void TDCustomWinSocket::Shutdown() {
  std::lock_guard handle_guard(handle_lock_);
  const int fd = SocketHandle();
  if (fd != kInvalidSocket) ::shutdown(fd, SHUT_RDWR);
}

TTelvoClientWinSocket::TTelvoClientWinSocket(int Socket, TTelvoWinSocket* ServerWinSocket)
    : TDCustomWinSocket(Socket), server_win_socket_(ServerWinSocket) {
  if (server_win_socket_ != nullptr) {
    // accept() hands out blocking descriptors, which is what a thread-blocking listener wants.
    if (server_win_socket_->ASyncStyles() == 0) AdoptAsyncStyles(0);
    server_win_socket_->RegisterConnection(this);
    // Only an asynchronous listener receives this connection's events and errors, as the
    // listener's own.
    if (server_win_socket_->ASyncStyles() != 0) {
      OnSocketEvent = [server = server_win_socket_](TDCustomWinSocket* s, TSocketEvent e) {
        server->ClientEvent(server, s, e);
      };
      OnErrorEvent = [server = server_win_socket_](TDCustomWinSocket* s, TErrorEvent& e, int& c) {
        server->ClientError(server, s, e, c);
      };
    }
  }
  // Fired after registration and hook set-up, so an asynchronous listener sees the connect of an
  // already listed connection.
  if (Connected()) Event(seConnect);
}

TTelvoClientWinSocket::~TTelvoClientWinSocket() {
  // Unregisters in the derived destructor, before the base destructor closes the descriptor.
  if (server_win_socket_ != nullptr) server_win_socket_->UnregisterConnection(this);
}

}  // namespace telvo::server
