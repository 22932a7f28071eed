// OpenSSL glue. The socket BIO is OpenSSL's own with its write replaced by send() with
// MSG_NOSIGNAL; its method table is made once and lives for the process.
#include "tls/openssl_glue.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <string>

namespace telvo::tls {
namespace {

// This is the BIO's write: MSG_NOSIGNAL turns a send to a closed peer into an EPIPE error instead
// of SIGPIPE. EINTR is retried, and EAGAIN sets the retry flag so OpenSSL reports a wanted write
// to the non-blocking caller. Any other error returns -1 with no retry.
int SendNoSignal(BIO* bio, const char* data, int length) {
  int fd = -1;
  BIO_get_fd(bio, &fd);
  // Cleared first, so a retry flag from an earlier call does not outlive this one.
  BIO_clear_retry_flags(bio);
  ssize_t n;
  do {
    n = ::send(fd, data, static_cast<std::size_t>(length), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_write(bio);
  return static_cast<int>(n);
}

BIO_METHOD* NoSignalSocketMethod() {
  // Built once under thread-safe static initialisation and never freed; a failed BIO_meth_new
  // caches null, and every later AttachSocket then fails. ctrl is copied because BIO_set_fd and
  // BIO_get_fd go through it.
  static BIO_METHOD* const method = [] {
    const BIO_METHOD* base = BIO_s_socket();
    BIO_METHOD* m = BIO_meth_new(BIO_TYPE_SOCKET, "socket without SIGPIPE");
    if (m == nullptr) return m;
    BIO_meth_set_write(m, SendNoSignal);
    BIO_meth_set_read(m, BIO_meth_get_read(base));
    BIO_meth_set_puts(m, BIO_meth_get_puts(base));
    BIO_meth_set_ctrl(m, BIO_meth_get_ctrl(base));
    BIO_meth_set_create(m, BIO_meth_get_create(base));
    BIO_meth_set_destroy(m, BIO_meth_get_destroy(base));
    return m;
  }();
  return method;
}

}  // namespace

std::string TakeErrors(std::string_view fallback) {
  std::string text;
  // Drains the queue until ERR_get_error returns 0, using the reason text or, when OpenSSL has
  // none, the formatted line cut to 256 bytes.
  while (const unsigned long code = ERR_get_error()) {
    const char* reason = ERR_reason_error_string(code);
    char line[256];
    ERR_error_string_n(code, line, sizeof line);
    if (!text.empty()) text += "; ";
    text += reason ? reason : line;
  }
  return text.empty() ? std::string(fallback) : text;
}

bool AttachSocket(SSL* ssl, int fd) {
  const int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  BIO_METHOD* method = NoSignalSocketMethod();
  BIO* bio = method ? BIO_new(method) : nullptr;
  if (bio == nullptr) return false;
  // BIO_NOCLOSE leaves fd open when the SSL frees the BIO; the one BIO serves both directions.
  BIO_set_fd(bio, fd, BIO_NOCLOSE);
  SSL_set_bio(ssl, bio, bio);
  return true;
}

int ParseVersion(std::string_view text) {
  std::string v;
  for (char c : text) {
    if (!std::isspace(static_cast<unsigned char>(c))) v += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  // tlsv is checked before tls. Otherwise " TLSv1.3", once stripped of spaces and lowercased,
  // would become "v1.3"; with the check it becomes "1.3" and TLS1_3_VERSION.
  if (v.rfind("tlsv", 0) == 0) v.erase(0, 4);
  else if (v.rfind("tls", 0) == 0) v.erase(0, 3);
  if (v == "1.2") return TLS1_2_VERSION;
  if (v == "1.3") return TLS1_3_VERSION;
  return 0;
}

bool RestrictTls12Ciphers(SSL_CTX* ctx) {
  // ECDHE only (forward secrecy), AES-GCM or ChaCha20-Poly1305 only (no CBC padding
  // oracles); AES-128 first: as strong as needed and the cheapest handshake hash.
  static constexpr const char* kCiphers =
      "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
      "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
      "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
  return SSL_CTX_set_cipher_list(ctx, kCiphers) == 1;
}

}  // namespace telvo::tls
