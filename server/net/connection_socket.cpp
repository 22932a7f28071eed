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

thread_local TSocketErrorProc t_socket_error_proc;

std::string SystemErrorText(int code) {
  char buffer[256];
  // GNU strerror_r may return a static string instead of filling the buffer.
  const char* text = strerror_r(code, buffer, sizeof buffer);
  return text ? text : "Unknown error";
}

// Address set-up for listening: host name, else numeric address, else any; service name,
// else port. A name that does not resolve is an error: silently binding another
// interface or an ephemeral port would report success for a listener nobody can reach.
sockaddr_in InitSocket(const std::string& host, const std::string& address,
                       const std::string& service, int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (!host.empty()) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0 || found == nullptr) {
      throw EXSocketError("Can't resolve host '" + host + "': " + ::gai_strerror(rc));
    }
    addr.sin_addr = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
    ::freeaddrinfo(found);
  } else if (!address.empty()) {
    if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
      throw EXSocketError("Invalid IPv4 address '" + address + "'");
    }
  } else {
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
  }
  if (!service.empty()) {
    servent entry{};
    servent* result = nullptr;
    char buffer[1024];
    ::getservbyname_r(service.c_str(), "tcp", &entry, buffer, sizeof buffer, &result);
    if (result == nullptr) throw EXSocketError("Unknown TCP service '" + service + "'");
    addr.sin_port = static_cast<in_port_t>(result->s_port);  // already network order
  } else {
    addr.sin_port = htons(static_cast<std::uint16_t>(port & 0xFFFF));
  }
  return addr;
}

}  // namespace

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

std::string SocketErrorText(int error_code, std::string_view operation) {
  return "Windows socket error: " + SystemErrorText(error_code) + " (" +
         std::to_string(error_code) + "), on API '" + std::string(operation) + "'";
}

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

void SetSocketErrorProc(TSocketErrorProc proc) { t_socket_error_proc = std::move(proc); }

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

TDCustomWinSocket::TDCustomWinSocket(int ASocket)
    : handle_(ASocket), connected_(ASocket != kInvalidSocket) {
  addr_.sin_family = AF_INET;
}

TDCustomWinSocket::~TDCustomWinSocket() {
  OnSocketEvent = nullptr;  // no events during teardown
  CloseQuietly();
}

void TDCustomWinSocket::CloseQuietly() noexcept {
  std::lock_guard guard(socket_lock_);
  tls_.reset();
  std::lock_guard handle_guard(handle_lock_);
  const int fd = handle_.exchange(kInvalidSocket);
  connected_ = false;
  if (fd != kInvalidSocket) ::close(fd);
}

void TDCustomWinSocket::SetASyncStyles(TAsyncStyles value) {
  if (value == async_styles_) return;
  async_styles_ = value;
  const int fd = SocketHandle();
  if (fd != kInvalidSocket) ApplyAsyncStyles(fd);
}

void TDCustomWinSocket::ApplyAsyncStyles(int fd) {
  if (async_styles_ != 0) throw EXSocketError(std::string(kNotificationsUnavailable));
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK)) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

void TDCustomWinSocket::Listen(const std::string& host, const std::string& address,
                               const std::string& service, int port, int queue_size) {
  if (Connected()) throw EXSocketError(std::string(kCantListenOnOpenSocket));
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw EXSocketError(std::string(kCantCreateSocket));
  handle_ = fd;
  try {
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    addr_ = InitSocket(host, address, service, port);
    CheckSocketResult(::bind(fd, reinterpret_cast<const sockaddr*>(&addr_), sizeof addr_), "bind");
    ApplyAsyncStyles(fd);
    Event(seListen);
    // A backlog of 5 drops connections under a burst of clients; the kernel caps it anyway.
    CheckSocketResult(::listen(fd, std::max(queue_size, SOMAXCONN)), "listen");
    socklen_t len = sizeof addr_;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr_), &len);
  } catch (...) {
    try {
      // Only the new descriptor is undone; a listener's own Disconnect would also stop its
      // workers, which a failed activation must leave alone.
      TDCustomWinSocket::Disconnect(fd);
    } catch (...) {
      // The first failure is the one worth reporting.
    }
    CloseQuietly();
    addr_ = sockaddr_in{};
    addr_.sin_family = AF_INET;
    throw;
  }
  connected_ = true;
}

void TDCustomWinSocket::Disconnect(int Socket) {
  std::lock_guard guard(socket_lock_);
  if (Socket == kInvalidSocket || Socket != SocketHandle()) return;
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

void TDCustomWinSocket::Accept(int /*Socket*/) {}
void TDCustomWinSocket::Connect(int /*Socket*/) {}

void TDCustomWinSocket::Read(int Socket) {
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
  timeval limit{send_timeout_ms_ / 1000, (send_timeout_ms_ % 1000) * 1000};
  ::setsockopt(SocketHandle(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

int TDCustomWinSocket::ReceiveBuf(void* Buf, int Count) {
  std::lock_guard guard(socket_lock_);
  if (Count == -1 && Connected()) {
    if (tls_) return HasBufferedInput() ? 1 : 0;
    int ready = 0;
    if (::ioctl(SocketHandle(), FIONREAD, &ready) != 0) return 0;
    return ready;
  }
  return Receive(Buf, Count, 0);
}

int TDCustomWinSocket::ReceiveNow(void* Buf, int Count) {
  try {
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
  server::SendBeforeClose(SocketHandle(), frames);
}

void TDCustomWinSocket::AttachTls(std::unique_ptr<TTlsStream> stream) {
  std::lock_guard guard(socket_lock_);
  tls_ = std::move(stream);
}

void TDCustomWinSocket::RememberRemoteAddress(const sockaddr_in& peer) {
  char text[INET_ADDRSTRLEN] = {};
  if (peer.sin_family != AF_INET || !::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text)) return;
  std::lock_guard handle_guard(handle_lock_);
  remote_address_ = text;
}

std::string TDCustomWinSocket::RemoteAddress() {
  sockaddr_in peer{};
  int rc;
  {
    std::lock_guard handle_guard(handle_lock_);
    if (!Connected()) return {};
    if (!remote_address_.empty()) return remote_address_;
    socklen_t len = sizeof peer;
    rc = ::getpeername(SocketHandle(), reinterpret_cast<sockaddr*>(&peer), &len);
    if (rc != 0) {
      CheckSocketResult(rc, "getpeername");
      return {};
    }
  }
  RememberRemoteAddress(peer);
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
    if (server_win_socket_->ASyncStyles() != 0) {
      OnSocketEvent = [server = server_win_socket_](TDCustomWinSocket* s, TSocketEvent e) {
        server->ClientEvent(server, s, e);
      };
      OnErrorEvent = [server = server_win_socket_](TDCustomWinSocket* s, TErrorEvent& e, int& c) {
        server->ClientError(server, s, e, c);
      };
    }
  }
  if (Connected()) Event(seConnect);
}

TTelvoClientWinSocket::~TTelvoClientWinSocket() {
  if (server_win_socket_ != nullptr) server_win_socket_->UnregisterConnection(this);
}

}  // namespace telvo::server
