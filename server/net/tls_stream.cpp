// Server-side TLS with OpenSSL 3. Every wait is the caller's poll() or, for a worker's
// write, a poll() here on the one descriptor: OpenSSL itself never blocks, because the
// descriptor is non-blocking from the moment the stream exists.
#include "server/net/tls_stream.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "server/net/socket_errors.h"
#include "tls/openssl_glue.h"

namespace telvo::server {
namespace {

using tls::TakeErrors;

// Why a step failed: the certificate check's verdict when there is one, else the errors.
std::string FailureText(SSL* ssl, int ssl_error) {
  const long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    ERR_clear_error();
    return std::string("client certificate: ") +
           X509_verify_cert_error_string(static_cast<int>(verify));
  }
  if (ssl_error == SSL_ERROR_SYSCALL) {
    const int code = errno;
    ERR_clear_error();
    return code != 0 ? std::strerror(code) : "the peer closed the connection";
  }
  return TakeErrors("TLS protocol error");
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Before OpenSSL reads a file: the system's reason is clearer than its "system library".
void CheckReadable(const char* what, const std::string& file) {
  std::FILE* f = std::fopen(file.c_str(), "rb");
  if (f == nullptr) {
    throw EXSocketError("Can't read the TLS " + std::string(what) + " '" + file +
                        "': " + std::strerror(errno));
  }
  std::fclose(f);
}

// False when timeout_ms (0: none) passed without the descriptor becoming ready.
bool WaitFor(int fd, short events, int timeout_ms = 0) {
  pollfd p{fd, events, 0};
  int ready;
  while ((ready = ::poll(&p, 1, timeout_ms > 0 ? timeout_ms : -1)) < 0 && errno == EINTR) {
  }
  return ready != 0;
}

}  // namespace

TTlsMode ParseTlsMode(std::string_view text) {
  const std::string mode = Lower(text);
  if (mode == "off" || mode.empty()) return TTlsMode::kOff;
  if (mode == "allow") return TTlsMode::kAllow;
  if (mode == "require") return TTlsMode::kRequire;
  throw EXSocketError("TLS Mode '" + std::string(text) + "' is not one of off, allow, require");
}

int ParseTlsVersion(std::string_view text) {
  const int version = tls::ParseVersion(text);
  if (version == 0) throw EXSocketError("TLS MinVersion '" + std::string(text) + "' is not 1.2 or 1.3");
  return version;
}

// ---------------------------------------------------------------------------------------

TTlsServerContext::TTlsServerContext(const TTlsServerSettings& settings) {
  if (settings.cert_file.empty()) throw EXSocketError("TLS is enabled but CertFile is not set");
  if (settings.key_file.empty()) throw EXSocketError("TLS is enabled but KeyFile is not set");
  CheckReadable("certificate", settings.cert_file);
  CheckReadable("key", settings.key_file);
  if (!settings.ca_file.empty()) CheckReadable("client CA file", settings.ca_file);
  ctx_ = SSL_CTX_new(TLS_server_method());
  if (!ctx_) throw EXSocketError("Can't create the TLS context: " + TakeErrors("out of memory"));
  auto fail = [&](const std::string& what) {
    const std::string text = what + ": " + TakeErrors("unreadable");
    SSL_CTX_free(ctx_);
    ctx_ = nullptr;
    throw EXSocketError(text);
  };
  SSL_CTX_set_min_proto_version(ctx_, settings.min_version != 0 ? settings.min_version : TLS1_2_VERSION);
  if (!tls::RestrictTls12Ciphers(ctx_)) fail("Can't set the TLS 1.2 cipher suites");
  // Clients that drop the connection without a close alert are the norm for this protocol.
  SSL_CTX_set_options(ctx_, SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_mode(ctx_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // A client opens a connection per request: resumed sessions spare the full handshake.
  // Stateless tickets carry the session, so the server keeps no cache to search and
  // flush; one ticket per connection is all a client that reconnects each time uses.
  static const unsigned char kSessionContext[] = "telvo";
  SSL_CTX_set_session_id_context(ctx_, kSessionContext, sizeof kSessionContext - 1);
  SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_num_tickets(ctx_, 1);
  // A client's last handshake flight and its first request come in one packet: reading
  // ahead takes them in one system call instead of two per record.
  SSL_CTX_set_read_ahead(ctx_, 1);
  if (SSL_CTX_use_certificate_chain_file(ctx_, settings.cert_file.c_str()) != 1) {
    fail("Can't read the TLS certificate '" + settings.cert_file + "'");
  }
  // OpenSSL compares the key with the certificate while it loads it.
  if (SSL_CTX_use_PrivateKey_file(ctx_, settings.key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx_) != 1) {
    fail("The TLS key '" + settings.key_file + "' does not match the certificate '" +
         settings.cert_file + "' or is not a PEM key");
  }
  if (!settings.ca_file.empty()) {
    if (SSL_CTX_load_verify_locations(ctx_, settings.ca_file.c_str(), nullptr) != 1) {
      fail("Can't read the TLS client CA file '" + settings.ca_file + "'");
    }
    if (STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(settings.ca_file.c_str())) {
      SSL_CTX_set_client_CA_list(ctx_, names);
    }
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
}

TTlsServerContext::~TTlsServerContext() { SSL_CTX_free(ctx_); }

// ---------------------------------------------------------------------------------------

TTlsStream::TTlsStream(const TTlsServerContext& context, int fd) : fd_(fd) {
  ssl_ = SSL_new(context.Handle());
  if (!ssl_ || !tls::AttachSocket(ssl_, fd)) {
    SSL_free(ssl_);
    throw EXSocketError("Can't start TLS: " + TakeErrors("out of memory"));
  }
  SSL_set_accept_state(ssl_);
}

TTlsStream::~TTlsStream() { SSL_free(ssl_); }

TTlsStream::TStep TTlsStream::Handshake(std::string& error) {
  if (handshake_done_) return TStep::kDone;
  ERR_clear_error();
  const int rc = SSL_do_handshake(ssl_);
  if (rc == 1) {
    handshake_done_ = true;
    return TStep::kDone;
  }
  const int code = SSL_get_error(ssl_, rc);
  if (code == SSL_ERROR_WANT_READ) return TStep::kWantRead;
  if (code == SSL_ERROR_WANT_WRITE) return TStep::kWantWrite;
  error = FailureText(ssl_, code);
  return TStep::kFailed;
}

TTlsStream::TStep TTlsStream::ReadAhead(std::string& error) {
  if (ahead_pos_ == ahead_.size()) {
    ahead_.clear();
    ahead_pos_ = 0;
  }
  char chunk[16384];
  for (;;) {
    ERR_clear_error();
    const int n = SSL_read(ssl_, chunk, sizeof chunk);
    if (n > 0) {
      ahead_.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    const int code = SSL_get_error(ssl_, n);
    if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) return TStep::kWantRead;
    if (code == SSL_ERROR_ZERO_RETURN) return TStep::kClosed;
    error = FailureText(ssl_, code);
    return TStep::kFailed;
  }
}

std::string_view TTlsStream::ReadAheadBytes() const {
  return std::string_view(ahead_).substr(ahead_pos_);
}

bool TTlsStream::HasBufferedInput() const {
  // SSL_has_pending also counts records read ahead but not yet decrypted.
  return ahead_pos_ < ahead_.size() || SSL_has_pending(ssl_) == 1;
}

int TTlsStream::ReadNow(void* buf, int count) {
  if (count <= 0) return 0;
  if (ahead_pos_ < ahead_.size()) {
    const std::size_t n = std::min(ahead_.size() - ahead_pos_, static_cast<std::size_t>(count));
    std::memcpy(buf, ahead_.data() + ahead_pos_, n);
    ahead_pos_ += n;
    if (ahead_pos_ == ahead_.size()) {
      ahead_.clear();
      ahead_.shrink_to_fit();
      ahead_pos_ = 0;
    }
    return static_cast<int>(n);
  }
  ERR_clear_error();
  const int n = SSL_read(ssl_, buf, count);
  if (n > 0) return n;
  const int code = SSL_get_error(ssl_, n);
  if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) return -1;
  if (code == SSL_ERROR_ZERO_RETURN) return 0;
  throw EXSocketError("TLS receive failed: " + FailureText(ssl_, code));
}

int TTlsStream::Write(const void* buf, int count) {
  const char* p = static_cast<const char*>(buf);
  int done = 0;
  while (done < count) {
    ERR_clear_error();
    const int n = SSL_write(ssl_, p + done, count - done);
    if (n > 0) {
      done += n;
      continue;
    }
    const int code = SSL_get_error(ssl_, n);
    if (code == SSL_ERROR_WANT_WRITE || code == SSL_ERROR_WANT_READ) {
      if (!WaitFor(fd_, code == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN, send_timeout_ms_)) {
        throw ESendTimeout("No byte of the reply was taken for " +
                           std::to_string(send_timeout_ms_) + " ms");
      }
    } else {
      throw EXSocketError("TLS send failed: " + FailureText(ssl_, code));
    }
  }
  return count;
}

void TTlsStream::WriteBeforeClose(std::string_view frames) noexcept {
  ERR_clear_error();
  if (handshake_done_ && !frames.empty()) {
    SSL_write(ssl_, frames.data(), static_cast<int>(frames.size()));
  }
  if (handshake_done_) SSL_shutdown(ssl_);
  ERR_clear_error();
}

}  // namespace telvo::server
