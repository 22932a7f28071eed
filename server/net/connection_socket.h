// The socket objects of the server socket layer: TDCustomWinSocket wraps one POSIX socket
// descriptor with its lock and hooks (send, receive, peer address, listen, disconnect), and
// TTelvoClientWinSocket is one accepted client connection of a listener.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "server/net/socket_types.h"
#include "server/net/socket_errors.h"

namespace telvo::server {

class TTlsStream;

inline constexpr int kInvalidSocket = -1;

inline constexpr std::string_view kCantListenOnOpenSocket = "Can't listen on an open socket";
inline constexpr std::string_view kCantCreateSocket = "Can't create new socket";
inline constexpr std::string_view kCantChangeWhileActive =
    "Can't change value while socket is active";
inline constexpr std::string_view kNotificationsUnavailable =
    "Socket notifications are not available on this platform: only the thread-blocking "
    "server type (stThreadBlocking) can be activated";

// The message of a caught failure, for the text hooks ("unknown exception" for non-standard
// ones, empty for none). Never throws.
std::string ExceptionText(const std::exception_ptr& failure);

// "Windows socket error: <system text> (<code>), on API '<operation>'": the layer keeps the
// historic wording so that operators and logs read the same on every platform.
std::string SocketErrorText(int error_code, std::string_view operation);

// Sends frames on a connection about to be closed, never blocking, after discarding what
// the peer sent and nobody will read: closing with unread input makes the kernel answer
// with a reset, which can destroy the frames still on their way. Either part may be empty.
void SendBeforeClose(int fd, std::string_view frames);

// An installation point for a thread that wants socket failures as codes instead of
// exceptions: while set (per thread), CheckSocketResult hands the code to it and does not
// raise. Never set by the server itself. Pass an empty function to remove it.
using TSocketErrorProc = std::function<void(int ErrorCode)>;
void SetSocketErrorProc(TSocketErrorProc proc);

// The text of a socket address's host part: dotted quad for IPv4 and for an IPv4 peer that
// reached an IPv6 socket (::ffff:a.b.c.d), so that logs and lock-outs see one address the
// same way whichever socket took it; the compressed form otherwise. Empty for other
// families. Never throws.
std::string AddressText(const sockaddr* address);

// Checks a socket call's result: 0 passes; otherwise errno decides: EWOULDBLOCK/EAGAIN
// pass; else the per-thread error procedure gets the code, or EXSocketError is raised with
// SocketErrorText. Returns the error code (0 when the call succeeded). Call it right after
// the failing call, before anything else can change errno.
int CheckSocketResult(int result_code, std::string_view operation);

// One socket descriptor, or none (kInvalidSocket).
// Ownership: owns its descriptor and closes it in Disconnect or its destructor.
// Thread-safety: SendBuf, ReceiveBuf and Disconnect serialise on SocketLock (recursive, so
// a hook raised inside them may call back, and a caller may Lock() around several calls).
// Shutdown, RemoteAddress, SocketHandle and Connected never wait for SocketLock, so another
// thread can end a connection whose worker is blocked in a send or receive. Listen, the
// hooks and ASyncStyles belong to the owner's thread.
class TDCustomWinSocket : public TObject {
 public:
  explicit TDCustomWinSocket(int ASocket);
  ~TDCustomWinSocket() override;
  TDCustomWinSocket(const TDCustomWinSocket&) = delete;
  TDCustomWinSocket& operator=(const TDCustomWinSocket&) = delete;

  int SocketHandle() const { return handle_.load(std::memory_order_acquire); }
  bool Connected() const { return connected_.load(std::memory_order_acquire); }
  // The bound address after Listen (AF_INET or AF_INET6, network order).
  const sockaddr_storage& Addr() const { return addr_; }
  TAsyncStyles ASyncStyles() const { return async_styles_; }
  // Re-applies the set to an open descriptor. Throws EXSocketError for a non-empty set on an
  // open descriptor: the notification path is not built on this platform.
  void SetASyncStyles(TAsyncStyles value);
  void* Data() const { return data_; }
  void SetData(void* value) { data_ = value; }

  // Opens a TCP listener: resolves host/address/service/port, binds (SO_REUSEADDR),
  // raises seListen and listens. The address may be IPv4 or IPv6 ("::1" or "[::1]"); an
  // IPv6 address listens on IPv6 only. With neither host nor address one socket on "::"
  // takes both families, or 0.0.0.0 on a host without IPv6. Throws EXSocketError ("Can't listen on an open socket",
  // "Can't create new socket", "... on API 'bind'" / 'listen', unknown host or service);
  // on failure the new descriptor is closed again. queue_size is a lower bound of the
  // backlog, which is SOMAXCONN at least.
  virtual void Listen(const std::string& host, const std::string& address,
                      const std::string& service, int port, int queue_size);

  // Sends once (no SIGPIPE). Returns the bytes sent, 0 when not connected, -1 after a
  // failure whose code the error hook cleared. On a failure: Error(eeSend), Disconnect,
  // then EXSocketError "... on API 'send'" unless the hook cleared the code. When the send
  // time-out passes without a byte taken: Disconnect, then ESendTimeout.
  int SendBuf(const void* Buf, int Count);
  // The longest a send may wait without the peer taking a byte; 0 waits forever. Applies
  // to the TLS stream too. Owner's thread; the connection must be open.
  void SetSendTimeout(int milliseconds);
  // Receives once. Count -1 returns the bytes ready to read without reading them (0 when
  // the peer has closed, or when not connected). Failures as SendBuf, with eeReceive/'recv'.
  int ReceiveBuf(void* Buf, int Count);
  // Receives what is ready without waiting: > 0 bytes, 0 at the peer's end, -1 when nothing
  // is there (or after a failure, which closes the connection).
  int ReceiveNow(void* Buf, int Count);
  // Input that is ready although poll() on the descriptor may not say so: plaintext that
  // the TLS layer already holds.
  bool HasBufferedInput();
  // SendBeforeClose through the connection's TLS stream when it has one.
  void SendBeforeClose(std::string_view frames);

  // The connection's TLS stream once a TLS client was recognised; the socket owns it and
  // its send and receive paths go through it from then on. Owner's thread only.
  void AttachTls(std::unique_ptr<TTlsStream> stream);
  TTlsStream* Tls() const { return tls_.get(); }
  // The peer's address (AddressText); empty when not connected. Throws on getpeername failure.
  // A connection's peer never changes, so the answer is remembered after the first call.
  std::string RemoteAddress();
  // RemoteAddress for log lines: "a client" when it is unknown. Never throws.
  std::string PeerName();
  // The peer as accept() reported it, so that RemoteAddress needs no system call.
  void RememberRemoteAddress(const sockaddr* peer);
  // The locally bound port (host order), 0 when none.
  int LocalPort() const;

  // Ends both directions of the connection without closing the descriptor, so a thread
  // blocked in send/recv/poll on it returns. Safe from any thread at any time.
  void Shutdown();

  void Lock() { socket_lock_.lock(); }
  void Unlock() { socket_lock_.unlock(); }

  // Notification entry points (slots of the original class). Accept and Connect do nothing
  // here; Disconnect closes the descriptor when Socket is this object's; Read and Write
  // raise seRead / seWrite when Socket is this object's.
  virtual void Accept(int Socket);
  virtual void Connect(int Socket);
  virtual void Disconnect(int Socket);
  virtual void Read(int Socket);
  virtual void Write(int Socket);

  TSocketEventHook OnSocketEvent;
  TSocketErrorHook OnErrorEvent;

 protected:
  virtual void Event(TSocketEvent SocketEvent);
  virtual void Error(TErrorEvent& ErrorEvent, int& ErrorCode);
  // Disconnect for destructors: never throws, raises no event.
  void CloseQuietly() noexcept;
  // Takes a style set the open descriptor already has (an accepted socket is blocking), so
  // that no system call is spent on applying it.
  void AdoptAsyncStyles(TAsyncStyles value) { async_styles_ = value; }
  std::recursive_mutex& SocketLock() { return socket_lock_; }

 private:
  void ApplyAsyncStyles(int fd);
  // One receive with the given recv flags, through the TLS stream when there is one.
  // Failures as ReceiveBuf.
  int Receive(void* Buf, int Count, int Flags);

  std::atomic<int> handle_;
  std::atomic<bool> connected_;
  std::recursive_mutex socket_lock_;  // SocketLock
  std::mutex handle_lock_;            // held only around close/shutdown/getpeername
  std::string remote_address_;        // remembered peer address; under handle_lock_
  sockaddr_storage addr_{};
  std::unique_ptr<TTlsStream> tls_;  // under SocketLock once the worker has the connection
  TAsyncStyles async_styles_ = kClientAsyncStyles;
  int send_timeout_ms_ = 0;  // under SocketLock
  void* data_ = nullptr;
};

// One accepted connection of a listener. Registers itself in the listener's Connections on
// construction and leaves it on destruction (both under ListLock, so never destroy one
// while holding ListLock).
// Ownership: owned by whoever currently holds it (the accept thread's first-request stage,
// the waiting queue, or the worker serving it); the listener is not owned.
class TTelvoClientWinSocket : public TDCustomWinSocket {
 public:
  TTelvoClientWinSocket(int Socket, TTelvoWinSocket* ServerWinSocket);
  ~TTelvoClientWinSocket() override;

  TTelvoWinSocket* ServerWinSocket() const { return server_win_socket_; }

 private:
  TTelvoWinSocket* server_win_socket_;
};

}  // namespace telvo::server
