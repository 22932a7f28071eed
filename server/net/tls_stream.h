// TLS on the server's client connections (OpenSSL 3): the context built once from the
// certificate, key and optional client CA, and one TLS stream per accepted connection. The
// stream is driven without blocking during the first-frame stage, so a slow handshake
// never holds up the accept thread, and keeps the plaintext it read ahead for the worker.
#pragma once

#include <memory>
#include <string>
#include <string_view>

using SSL_CTX = struct ssl_ctx_st;
using SSL = struct ssl_st;

namespace telvo::server {

// off: plain only (old clients); allow: plain and TLS on one port, told apart by the first
// byte; require: a plain connection gets an error frame and is closed.
enum class TTlsMode { kOff, kAllow, kRequire };

// "off", "allow", "require" in any case; throws EXSocketError naming the value otherwise.
TTlsMode ParseTlsMode(std::string_view text);
// MinVersion's "1.2" or "1.3" as OpenSSL's version number. Throws EXSocketError otherwise.
int ParseTlsVersion(std::string_view text);

// A TLS record of the handshake opens every TLS connection; a plain request opens with a
// decimal length digit.
inline constexpr unsigned char kTlsHandshakeByte = 0x16;

inline constexpr std::string_view kTlsRequiredText =
    "This server accepts TLS connections only: enable TLS in the client (UseTLS)";

struct TTlsServerSettings {
  TTlsMode mode = TTlsMode::kOff;
  std::string cert_file;  // PEM certificate chain
  std::string key_file;   // PEM private key
  std::string ca_file;    // PEM CAs of client certificates; empty: none asked for
  int min_version = 0;    // OpenSSL's TLS1_3_VERSION to refuse TLS 1.2; 0: TLS 1.2 and 1.3
};

// The server's TLS context. Throws EXSocketError with the file and OpenSSL's reason when a
// certificate, key or CA file is missing or unreadable, or the key does not match.
// Immutable once built; shared by the accept thread and the workers.
class TTlsServerContext {
 public:
  explicit TTlsServerContext(const TTlsServerSettings& settings);
  ~TTlsServerContext();
  TTlsServerContext(const TTlsServerContext&) = delete;
  TTlsServerContext& operator=(const TTlsServerContext&) = delete;

  SSL_CTX* Handle() const { return ctx_; }

 private:
  SSL_CTX* ctx_ = nullptr;
};

// One server-side TLS session over an accepted descriptor, which it switches to
// non-blocking mode. The descriptor stays its socket object's.
// Thread-safety: none of its own; the accept thread uses it until the connection is routed,
// then the socket object's lock serialises the worker's reads and writes.
class TTlsStream {
 public:
  enum class TStep { kDone, kWantRead, kWantWrite, kClosed, kFailed };

  TTlsStream(const TTlsServerContext& context, int fd);
  ~TTlsStream();
  TTlsStream(const TTlsStream&) = delete;
  TTlsStream& operator=(const TTlsStream&) = delete;

  // One non-blocking step of the handshake; kFailed sets error to the reason.
  TStep Handshake(std::string& error);
  bool HandshakeDone() const { return handshake_done_; }
  // Reads every plaintext byte available now into the read-ahead buffer. kWantRead when no
  // more is there, kClosed at the peer's end, kFailed (with error) on a broken stream.
  TStep ReadAhead(std::string& error);
  // The plaintext read ahead and not yet taken by Read.
  std::string_view ReadAheadBytes() const;

  // Up to count bytes, the read-ahead first, without waiting: > 0 bytes, 0 at the peer's
  // end, -1 when nothing is ready. Throws EXSocketError on a broken stream.
  int ReadNow(void* buf, int count);
  // Plaintext ready without touching the descriptor (read-ahead or decrypted in OpenSSL).
  bool HasBufferedInput() const;
  // Writes all of count bytes, waiting for the descriptor as needed; returns count, or
  // throws EXSocketError when the connection breaks, ESendTimeout when the peer took no
  // byte for the send time-out.
  int Write(const void* buf, int count);
  // The longest Write waits for the descriptor to take more; 0 waits forever.
  void SetSendTimeout(int milliseconds) { send_timeout_ms_ = milliseconds; }
  // Best effort for a connection about to be closed: the frames and the close alert,
  // without waiting.
  void WriteBeforeClose(std::string_view frames) noexcept;

 private:
  int fd_;
  SSL* ssl_ = nullptr;
  bool handshake_done_ = false;
  int send_timeout_ms_ = 0;
  std::string ahead_;
  std::size_t ahead_pos_ = 0;
};

}  // namespace telvo::server
