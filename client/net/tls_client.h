// Client-side TLS (OpenSSL 3) over a connected descriptor: the handshake with the server's
// certificate checked against a CA file (or the system's CAs) and the expected host name,
// then non-blocking reads and writes. Sessions are kept per server so that the next
// connection resumes instead of repeating the full handshake.
#pragma once

#include <string>

#include "protocol/errors.h"

using SSL = struct ssl_st;

namespace telvo::client {

// A failed handshake or a broken TLS stream; the text names the reason (for a refused
// certificate OpenSSL's verification verdict, e.g. "certificate verify failed:
// unable to get local issuer certificate").
class ETlsError : public Exception {
  using Exception::Exception;
};

struct TTlsClientOptions {
  bool verify_peer = true;   // check the server's certificate and host name
  std::string ca_file;       // PEM CAs to trust; empty: the system's default CAs
  std::string server_name;   // the name (or IPv4 address) the certificate must show
  std::string cert_file;     // PEM client certificate, for servers that ask for one
  std::string key_file;      // its PEM private key; empty: in cert_file
  // The newest protocol offered: "1.2" (empty means the same) or "1.3". TLS 1.2 is the
  // default because this library opens a connection per request outside transactions: a
  // resumed TLS 1.2 session is an abbreviated handshake with no key exchange, about a
  // fifth of the CPU of a resumed TLS 1.3 one, whose fresh (EC)DHE exchange OpenSSL
  // cannot leave out. Full handshakes use ECDHE either way, with AEAD ciphers only.
  std::string max_version;
};

// One TLS session over fd, which it switches to non-blocking mode; the descriptor stays
// its owner's. Not thread-safe: the owner serialises every call.
class TTlsClientSession {
 public:
  // Handshakes within timeout_ms (<= 0: no limit); port keys the session cache. Throws
  // ETlsError naming the reason (also for a max_version other than 1.2 or 1.3).
  TTlsClientSession(int fd, int port, const TTlsClientOptions& options, int timeout_ms);
  // Sends the close alert (without waiting) and frees the session.
  ~TTlsClientSession();
  TTlsClientSession(const TTlsClientSession&) = delete;
  TTlsClientSession& operator=(const TTlsClientSession&) = delete;

  // Up to count bytes: > 0 read, 0 at the server's end, -1 when nothing came within
  // timeout_ms (0: no wait; < 0: no limit). Throws ETlsError on a broken stream.
  int Read(void* buf, int count, int timeout_ms);
  // Writes up to count bytes: the bytes written (> 0), or -1 when none could go within
  // timeout_ms (same meaning). Throws ETlsError on a broken stream.
  int Write(const void* buf, int count, int timeout_ms);
  // Bytes that OpenSSL already holds, decrypted or not (poll() on the descriptor does not
  // show them).
  bool Pending() const;
  // Whether the handshake resumed a cached session instead of a full exchange.
  bool Resumed() const;
  // The negotiated protocol, e.g. "TLSv1.2".
  std::string Version() const;
  // Whether the handshake's last flight still waits for the first Write or Read; a caller
  // that polls the descriptor itself for a reply must write or read first.
  bool Holding() const;

 private:
  // Read or Write: one SSL call at a time, waiting in between as timeout_ms allows.
  int Transfer(void* buf, int count, int timeout_ms, bool write);
  // Waits for what the last call asked for; false on time-out.
  bool Wait(int ssl_error, int timeout_ms);
  // Sends what OpenSSL wrote while holding, within timeout_ms (<= 0: no limit); false
  // when some is still unsent then. Throws ETlsError when the connection broke.
  bool SendHeld(int timeout_ms);
  // Sends what is held (within the handshake's time limit, else throws ETlsError) and
  // lets OpenSSL write to the socket from now on.
  void StopHolding();

  int fd_;
  int handshake_timeout_ms_;
  bool holding_ = true;
  std::string unsent_;  // held bytes a send could not take yet
  SSL* ssl_ = nullptr;
  std::string cache_key_;
};

}  // namespace telvo::client
