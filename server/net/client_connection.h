// One accepted client connection of the server, plain or TLS: its sends with their time-out,
// its receives, the peer's address, the last frames before a close, and the shutdown that
// lets another thread end a connection whose worker is blocked on it.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "server/net/socket_errors.h"

namespace telvo::server {

class TTlsStream;
class WorkerRegistry;

// Sends frames on a connection about to be closed, never blocking, after discarding what
// the peer sent and nobody will read: closing with unread input makes the kernel answer
// with a reset, which can destroy the frames still on their way. Either part may be empty.
void SendBeforeClose(int fd, std::string_view frames);

// The text of a socket address's host part: dotted quad for IPv4 and for an IPv4 peer that
// reached an IPv6 socket (::ffff:a.b.c.d), so that logs and lock-outs see one address the
// same way whichever socket took it; the compressed form otherwise. Empty for other
// families. Never throws.
std::string AddressText(const sockaddr* address);

// Ownership: owns its descriptor (and its TLS stream) and closes it in Disconnect or its
// destructor. Owned by whoever currently holds it (the accept loop's first-request stage,
// the waiting queue, or the worker serving it). With a registry it is listed there from
// construction to destruction (both take the registry lock, so never destroy one while
// holding it); the registry is not owned.
// Thread-safety: SendBuf, ReceiveBuf and Disconnect serialise on the connection's socket
// lock. Shutdown, RemoteAddress, SocketHandle and Connected never wait for it, so another
// thread can end a connection whose worker is blocked in a send or receive. AttachTls and
// SetSendTimeout belong to the thread that holds the connection.
class ClientConnection {
 public:
  // Takes the descriptor (blocking, as accept() hands it out). registry may be null.
  ClientConnection(int fd, WorkerRegistry* registry);
  ~ClientConnection();
  ClientConnection(const ClientConnection&) = delete;
  ClientConnection& operator=(const ClientConnection&) = delete;

  int SocketHandle() const { return handle_.load(std::memory_order_acquire); }
  bool Connected() const { return connected_.load(std::memory_order_acquire); }
  WorkerRegistry* Registry() const { return registry_; }

  // Sends once (no SIGPIPE). Returns the bytes sent, 0 when not connected. On a failure:
  // Disconnect, then EXSocketError "... on API 'send'". When the send time-out passes
  // without a byte taken: Disconnect, then ESendTimeout.
  int SendBuf(const void* buf, int count);
  // The longest a send may wait without the peer taking a byte; 0 waits forever. Applies
  // to the TLS stream too. The connection must be open.
  void SetSendTimeout(int milliseconds);
  // Receives once. count -1 returns the bytes ready to read without reading them (0 when
  // the peer has closed, or when not connected). Failures as SendBuf, with 'recv'.
  int ReceiveBuf(void* buf, int count);
  // Receives what is ready without waiting: > 0 bytes, 0 at the peer's end, -1 when nothing
  // is there (or after a failure, which closes the connection).
  int ReceiveNow(void* buf, int count);
  // Input that is ready although poll() on the descriptor may not say so: plaintext that
  // the TLS layer already holds.
  bool HasBufferedInput();
  // SendBeforeClose through the connection's TLS stream when it has one.
  void SendBeforeClose(std::string_view frames);

  // The connection's TLS stream once a TLS client was recognised; the connection owns it
  // and its send and receive paths go through it from then on.
  void AttachTls(std::unique_ptr<TTlsStream> stream);
  TTlsStream* Tls() const { return tls_.get(); }
  // The peer's address (AddressText); empty when not connected. Throws on getpeername
  // failure. A connection's peer never changes, so the answer is remembered.
  std::string RemoteAddress();
  // RemoteAddress for log lines: "a client" when it is unknown. Never throws.
  std::string PeerName();
  // The peer as accept() reported it, so that RemoteAddress needs no system call.
  void RememberRemoteAddress(const sockaddr* peer);

  // Closes the descriptor; throws EXSocketError "... on API 'closesocket'" when the system
  // reports a failure (the descriptor is released anyway).
  void Disconnect();
  // Ends both directions of the connection without closing the descriptor, so a thread
  // blocked in send/recv/poll on it returns. Safe from any thread at any time.
  void Shutdown();

 private:
  // One receive with the given recv flags, through the TLS stream when there is one.
  // Failures as ReceiveBuf.
  int Receive(void* buf, int count, int flags);
  void CloseQuietly() noexcept;

  WorkerRegistry* registry_;
  std::atomic<int> handle_;
  std::atomic<bool> connected_;
  std::recursive_mutex socket_lock_;  // the socket lock
  std::mutex handle_lock_;            // held only around close/shutdown/getpeername
  std::string remote_address_;        // remembered peer address; under handle_lock_
  std::unique_ptr<TTlsStream> tls_;   // under the socket lock once a worker has it
  int send_timeout_ms_ = 0;           // under the socket lock
};

}  // namespace telvo::server
