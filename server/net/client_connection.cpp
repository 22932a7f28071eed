// Client connections over POSIX descriptors: the locked send and receive paths (through the
// TLS stream once one is attached), the peer address, and the listing of each connection in
// its registry for as long as it exists.
#include "server/net/client_connection.h"

#include <arpa/inet.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "server/net/tls_stream.h"
#include "server/net/worker_registry.h"

namespace telvo::server {

// Reads up to 16 times 4096 bytes (64 KiB at most) of unread input without waiting, then makes a
// single non-blocking send. The send's result is ignored, so a partial send is not retried.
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

// The buffer is sized INET6_ADDRSTRLEN, which fits both printed forms. A null address, another
// family, or an inet_ntop failure gives an empty string.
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

// connected_ is false only when given kInvalidSocket. With a registry, the connection is listed
// there before the constructor returns.
ClientConnection::ClientConnection(int fd, WorkerRegistry* registry)
    : registry_(registry), handle_(fd), connected_(fd != kInvalidSocket) {
  if (registry_ != nullptr) registry_->RegisterConnection(this);
}

// The connection leaves the registry before its descriptor is closed.
ClientConnection::~ClientConnection() {
  if (registry_ != nullptr) registry_->UnregisterConnection(this);
  CloseQuietly();
}

// Takes socket_lock_ before handle_lock_, the same order as Disconnect. The TLS stream goes before
// the descriptor. The exchange makes a second call find kInvalidSocket and close nothing.
void ClientConnection::CloseQuietly() noexcept {
  std::lock_guard guard(socket_lock_);
  tls_.reset();
  std::lock_guard handle_guard(handle_lock_);
  const int fd = handle_.exchange(kInvalidSocket);
  connected_ = false;
  if (fd != kInvalidSocket) ::close(fd);
}

void ClientConnection::Disconnect() {
  std::lock_guard guard(socket_lock_);
  const int fd = SocketHandle();
  // An already closed connection returns without an error or a close.
  if (fd == kInvalidSocket) return;
  tls_.reset();
  int rc = 0;
  {
    std::lock_guard handle_guard(handle_lock_);
    rc = ::close(fd);
    // The descriptor is released even when close reports an error.
    handle_ = kInvalidSocket;
    connected_ = false;
  }
  // Runs after handle_lock_ is released and may throw, or hand the error to the thread's error
  // handler.
  CheckSocketResult(rc, "closesocket");
}

// A negative count is sent as 0 bytes, and EINTR retries the send. With no send time-out set,
// EWOULDBLOCK or EAGAIN falls through and -1 is returned.
int ClientConnection::SendBuf(const void* buf, int count) {
  std::lock_guard guard(socket_lock_);
  if (!Connected()) return 0;
  const int fd = SocketHandle();
  if (tls_) {
    try {
      return tls_->Write(buf, std::max(count, 0));
    } catch (const EXSocketError&) {
      Disconnect();
      throw;
    }
  }
  ssize_t sent;
  do {
    sent = ::send(fd, buf, static_cast<std::size_t>(std::max(count, 0)), MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0 && (errno == EWOULDBLOCK || errno == EAGAIN) && send_timeout_ms_ > 0) {
    // The descriptor blocks, so this is SO_SNDTIMEO running out with nothing sent.
    Disconnect();
    throw ESendTimeout("No byte of the reply was taken for " + std::to_string(send_timeout_ms_) +
                       " ms");
  }
  if (sent < 0 && errno != EWOULDBLOCK && errno != EAGAIN) {
    const int code = errno;
    Disconnect();
    throw EXSocketError(SocketErrorText(code, "send"));
  }
  return static_cast<int>(sent);
}

// The milliseconds split into seconds and microseconds: 1500 gives {1, 500000}. With TLS, the
// value goes to the stream instead of the descriptor.
void ClientConnection::SetSendTimeout(int milliseconds) {
  std::lock_guard guard(socket_lock_);
  send_timeout_ms_ = std::max(milliseconds, 0);
  if (tls_) {
    tls_->SetSendTimeout(send_timeout_ms_);
    return;
  }
  timeval limit{send_timeout_ms_ / 1000, (send_timeout_ms_ % 1000) * 1000};
  ::setsockopt(SocketHandle(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

int ClientConnection::ReceiveBuf(void* buf, int count) {
  std::lock_guard guard(socket_lock_);
  if (count == -1 && Connected()) {
    // Through TLS only the presence of buffered plaintext is known, so the result is 1 or 0, not a
    // byte count.
    if (tls_) return HasBufferedInput() ? 1 : 0;
    int ready = 0;
    // An ioctl failure reads as nothing ready.
    if (::ioctl(SocketHandle(), FIONREAD, &ready) != 0) return 0;
    return ready;
  }
  // Receive takes socket_lock_ again; the lock is recursive, so this nested call does not
  // deadlock.
  return Receive(buf, count, 0);
}

int ClientConnection::ReceiveNow(void* buf, int count) {
  try {
    // MSG_DONTWAIT makes an empty socket return -1 with EWOULDBLOCK or EAGAIN instead of waiting.
    return Receive(buf, count, MSG_DONTWAIT);
  } catch (const EXSocketError&) {
    return 0;  // the connection is closed now
  }
}

int ClientConnection::Receive(void* buf, int count, int flags) {
  std::lock_guard guard(socket_lock_);
  if (!Connected()) return 0;
  const int fd = SocketHandle();
  if (tls_) {
    try {
      // On the TLS path the recv flags are not passed on; ReadNow is used for both the waiting and
      // the non-waiting receive.
      return tls_->ReadNow(buf, std::max(count, 0));
    } catch (const EXSocketError&) {
      Disconnect();
      throw;
    }
  }
  ssize_t got;
  do {
    got = ::recv(fd, buf, static_cast<std::size_t>(std::max(count, 0)), flags);
  } while (got < 0 && errno == EINTR);
  if (got < 0 && errno != EWOULDBLOCK && errno != EAGAIN) {
    const int code = errno;
    Disconnect();
    throw EXSocketError(SocketErrorText(code, "recv"));
  }
  return static_cast<int>(got);
}

bool ClientConnection::HasBufferedInput() {
  std::lock_guard guard(socket_lock_);
  return tls_ && tls_->HasBufferedInput();
}

void ClientConnection::SendBeforeClose(std::string_view frames) {
  std::lock_guard guard(socket_lock_);
  if (tls_) {
    tls_->WriteBeforeClose(frames);
    return;
  }
  // Qualified with server:: so that it reaches the free function on the descriptor rather than
  // this member.
  server::SendBeforeClose(SocketHandle(), frames);
}

void ClientConnection::AttachTls(std::unique_ptr<TTlsStream> stream) {
  std::lock_guard guard(socket_lock_);
  tls_ = std::move(stream);
}

void ClientConnection::RememberRemoteAddress(const sockaddr* peer) {
  std::string text = AddressText(peer);
  // An address that cannot be printed leaves any earlier remembered text in place.
  if (text.empty()) return;
  std::lock_guard handle_guard(handle_lock_);
  remote_address_ = std::move(text);
}

std::string ClientConnection::RemoteAddress() {
  sockaddr_storage peer{};
  {
    std::lock_guard handle_guard(handle_lock_);
    if (!Connected()) return {};
    // Once remembered, the address is returned without a system call.
    if (!remote_address_.empty()) return remote_address_;
    socklen_t len = sizeof peer;
    // getpeername runs under handle_lock_, so Disconnect or CloseQuietly cannot close the
    // descriptor during the call.
    const int rc = ::getpeername(SocketHandle(), reinterpret_cast<sockaddr*>(&peer), &len);
    if (rc != 0) {
      CheckSocketResult(rc, "getpeername");
      return {};
    }
  }
  // handle_lock_ must be released first: RememberRemoteAddress takes the same non-recursive mutex.
  RememberRemoteAddress(reinterpret_cast<const sockaddr*>(&peer));
  std::lock_guard handle_guard(handle_lock_);
  return remote_address_;
}

std::string ClientConnection::PeerName() {
  try {
    const std::string address = RemoteAddress();
    return address.empty() ? "a client" : address;
  } catch (const std::exception&) {
    return "a client";
  }
}

// Holding handle_lock_ keeps close from running between reading the descriptor and shutting it
// down.
void ClientConnection::Shutdown() {
  std::lock_guard handle_guard(handle_lock_);
  const int fd = SocketHandle();
  if (fd != kInvalidSocket) ::shutdown(fd, SHUT_RDWR);
}

}  // namespace telvo::server
