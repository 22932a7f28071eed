// TReduzSocket: the client package's thin object around one IPv4 stream socket. The
// connection component opens and closes it; the byte transfer of the protocol is done by the
// connection on the handle. Failing socket calls become EReduzSocketError, or go to the
// calling thread's socket error procedure when one is installed.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "client/net/failures.h"
#include "client/net/tls_client.h"
#include "protocol/errors.h"
#include "telvo/telvo_export.h"

namespace telvo::client {

// Failing calls of the client socket.
class TELVO_EXPORT EReduzSocketError : public Exception {
  using Exception::Exception;
};

inline constexpr int kInvalidSocket = -1;

// Message texts of the unit.
inline constexpr std::string_view sWindowsSocketError = "Server is not ready: %s (%d), on API '%s'";
inline constexpr std::string_view sAsyncSocketError = "Asynchronous socket error %d";
inline constexpr std::string_view sNoAddress = "No address specified";
inline constexpr std::string_view sCannotListenOnOpen = "Can't listen on an open socket";
inline constexpr std::string_view sCannotCreateSocket = "Can't create new socket";
inline constexpr std::string_view sSocketAlreadyOpen = "Socket already open";
inline constexpr std::string_view sCantChangeWhileActive = "Can't change value while socket is active";
inline constexpr std::string_view sSocketMustBeBlocking = "Socket must be in blocking mode";
inline constexpr std::string_view sSocketIOError = "%s error %d, %s";
inline constexpr std::string_view sSocketRead = "Read";
inline constexpr std::string_view sSocketWrite = "Write";
inline constexpr std::string_view sServerNotReady = "Server is not ready";

// Notification kinds; the bit values double as the event mask of the asynchronous path.
enum TAsyncStyle : uint8_t { asRead = 0, asWrite, asOOB, asAccept, asConnect, asClose };

class TAsyncStyles {
 public:
  constexpr TAsyncStyles() = default;
  constexpr TAsyncStyles(std::initializer_list<TAsyncStyle> styles) {
    for (TAsyncStyle s : styles) bits_ |= uint8_t(1u << s);
  }
  constexpr bool Contains(TAsyncStyle s) const { return bits_ & (1u << s); }
  constexpr bool Empty() const { return bits_ == 0; }
  constexpr uint8_t Mask() const { return bits_; }
  constexpr bool operator==(const TAsyncStyles&) const = default;

 private:
  uint8_t bits_ = 0;
};

inline constexpr TAsyncStyles kDefaultAsyncStyles{asRead, asWrite, asConnect, asClose};

// Per-thread socket error procedure: receives the error code of a failing checked call
// instead of an exception. Installing returns the previous procedure of the calling thread.
using TSocketErrorProc = std::function<void(int error_code)>;
TSocketErrorProc SetErrorProc(TSocketErrorProc proc);

// "Server is not ready: <system text> (<code>), on API '<api>'".
std::string SocketErrorText(int code, std::string_view api);

// One stream socket. Owns its handle (closed by Disconnect or the destructor) and its
// pending send stream. Disconnect, SendBuf, ReceiveBuf, SendStreamPiece and the address
// queries are serialised by the object's lock; Open and Listen are for one thread.
// Handle() and Connected() may be read from any thread. Move-less, copy-less.
class TReduzSocket {
 public:
  // Adopts an existing handle (connected when it is not kInvalidSocket).
  explicit TReduzSocket(int socket = kInvalidSocket);
  virtual ~TReduzSocket();
  TReduzSocket(const TReduzSocket&) = delete;
  TReduzSocket& operator=(const TReduzSocket&) = delete;

  // Client connect to the name's addresses (IPv4 and IPv6, in the resolver's order, each
  // tried in turn), else the numeric address ("::1" and "[::1]" too); returns true or
  // throws EReduzSocketError ("Socket already open", "Can't create new socket", "Server is
  // not ready", the last also an EConnectionLost with nothing sent). A failed open
  // releases its handle.
  [[nodiscard]] bool Open(std::string_view name, std::string_view address,
                          std::string_view service, uint16_t port);
  // Client connect to one resolved address (IPv4 or IPv6) within timeout_ms (<= 0: the
  // system's own limit), in blocking mode afterwards. Returns 0, or the errno of the failure
  // (ETIMEDOUT when the time ran out), after which the object is closed as before. Throws
  // EReduzSocketError "Socket already open".
  [[nodiscard]] int OpenAddress(const sockaddr* address, socklen_t length, int timeout_ms);
  // Server listen with a backlog of at most 5. Throws EReduzSocketError.
  void Listen(std::string_view name, std::string_view address, std::string_view service,
              uint16_t port, int queue_size);
  // Builds the IPv4 address of Listen: the name's lookup, else the dotted address, else (client)
  // "No address specified", else any-address; the service's port, else port.
  sockaddr_in InitSocket(std::string_view name, std::string_view address,
                         std::string_view service, uint16_t port, bool client);
  // First IPv4 address of the name; all zero when the lookup fails.
  static in_addr LookupName(std::string_view name);
  // Port (host order) of the tcp service; 0 when unknown.
  static int LookupService(std::string_view service);

  void Close() { Disconnect(Handle()); }
  // Stops both directions without releasing the handle, waking any thread blocked on the
  // socket; nothing when `socket` is no longer this object's handle (it may be reused).
  void Shutdown(int socket);

  // The object's lock (recursive); TReduzSocket is BasicLockable for std::lock_guard.
  void Lock() { lock_.lock(); }
  void Unlock() { lock_.unlock(); }
  void lock() { Lock(); }
  void unlock() { Unlock(); }

  // One send of count bytes; 0 when not connected, -1 after would-block. Another error
  // disconnects and throws EReduzSocketError (the error procedure is not consulted).
  [[nodiscard]] int SendBuf(const void* buf, int count);
  [[nodiscard]] int SendText(std::string_view text);
  // Takes the stream and sends it in 4096-byte pieces; false when a stream is pending.
  [[nodiscard]] bool SendStream(std::unique_ptr<std::istream> stream);
  [[nodiscard]] bool SendStreamThenDrop(std::unique_ptr<std::istream> stream);
  bool SendStreamPiece();

  // One receive of at most count bytes (0 when not connected or at the peer's end);
  // count -1 returns the number of bytes waiting. Errors as SendBuf.
  [[nodiscard]] int ReceiveBuf(void* buf, int count);
  int ReceiveLength() { return ReceiveBuf(nullptr, -1); }

  // TLS over the open connection: handshakes within timeout_ms (<= 0: no limit) and from
  // then on SendBuf, ReceiveBuf, SendNow and ReceiveNow carry TLS; the waits of SendBuf and
  // ReceiveBuf keep the socket's SO_SNDTIMEO / SO_RCVTIMEO. Throws ETlsError naming the
  // reason; the socket stays open (its owner closes it).
  void StartTls(const TTlsClientOptions& options, int timeout_ms);
  bool TlsActive() const;
  // Without waiting, as recv/send with MSG_DONTWAIT: bytes, 0 at the peer's end (receive),
  // -1 with errno (EAGAIN when nothing is ready). TLS failures throw ETlsError.
  long ReceiveNow(void* buf, std::size_t count);
  long SendNow(const void* buf, std::size_t count);
  // Received bytes that the TLS layer holds: poll() on the handle does not show them.
  bool HasBufferedInput() const;
  std::string ReceiveText();

  void SetAsyncStyles(TAsyncStyles styles);
  TAsyncStyles AsyncStyles() const;
  // Empty set: blocking mode. The notification path has no window on this platform, so a
  // non-empty set only records the wish.
  void DoSetAsyncStyles();
  // Dispatches a socket notification to the hooks; error != 0 throws sAsyncSocketError.
  void CMSocketMessage(int socket, int event, int error);

  std::string GetLocalAddress();
  std::string GetLocalHost();
  int GetLocalPort();
  std::string GetRemoteHost();
  std::string GetRemoteAddress();
  int GetRemotePort();
  // The IPv4 peer's address; all zero for an IPv6 peer (GetRemoteAddress has both).
  sockaddr_in GetRemoteAddr();

  int Handle() const { return handle_.load(); }
  bool Connected() const { return connected_.load(); }

  // Hooks; Disconnect closes the socket when the handle is the object's own.
  virtual void Accept(int socket);
  virtual void Connect(int socket);
  virtual void Disconnect(int socket);
  virtual void Read(int socket);
  virtual void Write(int socket);

 protected:
  // Error check of bind, listen, connect, close and getpeername: 0 on success; otherwise
  // the code goes to the thread's error procedure, or EReduzSocketError is thrown.
  int CheckSocketResult(int result, std::string_view api);

 private:
  bool CheckedPeer(sockaddr_storage& addr);
  void FinishStream();

  mutable std::recursive_mutex lock_;
  std::atomic<int> handle_;
  std::atomic<bool> connected_;
  std::unique_ptr<std::istream> send_stream_;  // under lock_
  std::unique_ptr<TTlsClientSession> tls_;     // under lock_
  bool drop_after_send_ = false;               // under lock_
  TAsyncStyles styles_ = kDefaultAsyncStyles;  // under lock_
};

}  // namespace telvo::client
