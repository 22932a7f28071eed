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
  std::string key_file;      // its PEM private key
};

// One TLS session over fd, which it switches to non-blocking mode; the descriptor stays
// its owner's. Not thread-safe: the owner serialises every call.
class TTlsClientSession {
 public:
  // Handshakes within timeout_ms (<= 0: no limit); port keys the session cache. Throws
  // ETlsError naming the reason.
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

 private:
  // Read or Write: one SSL call at a time, waiting in between as timeout_ms allows.
  int Transfer(void* buf, int count, int timeout_ms, bool write);
  // Waits for what the last call asked for; false on time-out.
  bool Wait(int ssl_error, int timeout_ms);

  int fd_;
  SSL* ssl_ = nullptr;
  std::string cache_key_;
};

}  // namespace telvo::client
