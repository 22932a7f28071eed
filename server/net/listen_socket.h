// One listening descriptor of the server: where it binds (host name, numeric IPv4 or IPv6
// address, or both families on every interface), the service or port, and its close. The
// accept loop polls and accepts on it; the listener may hold several, all on one port.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

#include "server/net/socket_errors.h"
#include "server/net/unique_fd.h"

namespace telvo::server {

// Ownership: owns its descriptor and closes it in Close or its destructor.
// Thread-safety: Listen and Close belong to the owner's thread; Fd and LocalPort may be
// read by the accept loop while the socket is open.
class ListenSocket {
 public:
  ListenSocket() = default;
  ListenSocket(ListenSocket&&) noexcept = default;
  ListenSocket& operator=(ListenSocket&&) noexcept = default;

  // Opens a TCP listener: resolves host/address/service/port, binds (SO_REUSEADDR) and
  // listens, non-blocking, so that an accept after a connection vanished never waits. The
  // address may be IPv4 or IPv6 ("::1" or "[::1]"); an IPv6 address listens on IPv6 only.
  // With neither host nor address one socket on "::" takes both families, or 0.0.0.0 on a
  // host without IPv6. Throws EXSocketError ("Can't listen on an open socket", "Can't create
  // new socket", "... on API 'bind'" / 'listen', unknown host or service); on failure the
  // new descriptor is closed again. queue_size is a lower bound of the backlog, which is
  // SOMAXCONN at least.
  void Listen(const std::string& host, const std::string& address, const std::string& service,
              int port, int queue_size);
  // Closes the descriptor (released even when close fails). Throws EXSocketError
  // "... on API 'closesocket'" when the system reports a failure.
  void Close();

  bool Listening() const { return fd_.Valid(); }
  int Fd() const { return fd_.Get(); }
  // The bound address after Listen (AF_INET or AF_INET6, network order).
  const sockaddr_storage& Addr() const { return addr_; }
  // The locally bound port (host order), 0 when none.
  int LocalPort() const;

 private:
  UniqueFd fd_;
  sockaddr_storage addr_{};
};

}  // namespace telvo::server
