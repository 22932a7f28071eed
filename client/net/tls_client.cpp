// Client TLS with OpenSSL 3. One context per trust setting (verify or not, which CA file)
// lives for the process; the latest session ticket per server, name and trust setting is
// kept so that a client that opens a connection per request pays the full handshake once.
// The handshake's last flight waits for the first request and leaves with it in one send.
#include "client/net/tls_client.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "tls/openssl_glue.h"

namespace telvo::client {
namespace {

using tls::TakeErrors;

struct CtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SessionFree {
  void operator()(SSL_SESSION* s) const { SSL_SESSION_free(s); }
};

std::mutex g_tls_lock;  // guards both caches below
std::map<std::string, std::unique_ptr<SSL_CTX, CtxFree>> g_contexts;
std::map<std::string, std::unique_ptr<SSL_SESSION, SessionFree>> g_sessions;

// A new session (TLS 1.3 tickets arrive after the handshake, with the first reply).
int RememberSession(SSL* ssl, SSL_SESSION* session) {
  const auto* key = static_cast<const std::string*>(SSL_get_app_data(ssl));
  if (!key) return 0;
  std::lock_guard guard(g_tls_lock);
  g_sessions[*key].reset(session);
  return 1;  // the cache owns it now
}

SSL_CTX* ContextFor(const TTlsClientOptions& options, const std::string& key) {
  std::lock_guard guard(g_tls_lock);
  auto& slot = g_contexts[key];
  if (slot) return slot.get();
  const int max_version = options.max_version.empty() ? TLS1_2_VERSION : tls::ParseVersion(options.max_version);
  if (max_version == 0) {
    throw ETlsError("TLS: TLSMaxVersion '" + options.max_version + "' is not 1.2 or 1.3");
  }
  std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) throw ETlsError("TLS: can't create a context: " + TakeErrors("out of memory"));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx.get(), max_version);
  if (!tls::RestrictTls12Ciphers(ctx.get())) {
    throw ETlsError("TLS: can't set the cipher suites: " + TakeErrors("unsupported"));
  }
  SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  // A streamed result arrives as a run of full records: reading ahead takes several per
  // system call instead of two calls (header, body) per record.
  SSL_CTX_set_read_ahead(ctx.get(), 1);
  SSL_CTX_sess_set_new_cb(ctx.get(), RememberSession);
  if (options.verify_peer) {
    const bool loaded =
        options.ca_file.empty()
            ? SSL_CTX_set_default_verify_paths(ctx.get()) == 1
            : SSL_CTX_load_verify_locations(ctx.get(), options.ca_file.c_str(), nullptr) == 1;
    if (!loaded) {
      throw ETlsError("TLS: can't read the CA file '" + options.ca_file +
                      "': " + TakeErrors("unreadable"));
    }
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  } else {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  }
  slot = std::move(ctx);
  return slot.get();
}

std::string FailureText(SSL* ssl, int ssl_error) {
  const long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK && (SSL_get_verify_mode(ssl) & SSL_VERIFY_PEER) != 0) {
    ERR_clear_error();
    return std::string("TLS: certificate verify failed: ") +
           X509_verify_cert_error_string(static_cast<int>(verify));
  }
  if (ssl_error == SSL_ERROR_SYSCALL || ssl_error == SSL_ERROR_ZERO_RETURN) {
    const int code = errno;
    const std::string queued = TakeErrors("");
    if (!queued.empty()) return "TLS: " + queued;
    if (code != 0 && ssl_error == SSL_ERROR_SYSCALL) return std::string("TLS: ") + std::strerror(code);
    return "TLS: the server closed the connection (does it accept TLS?)";
  }
  const unsigned long first = ERR_peek_error();
  std::string text = "TLS: " + TakeErrors("protocol error");
  // A TLS 1.2 server refuses a client without a certificate with a bare handshake alert.
  const STACK_OF(X509_NAME)* asked = SSL_get_client_CA_list(ssl);
  if (asked != nullptr && sk_X509_NAME_num(asked) > 0 && SSL_get_certificate(ssl) == nullptr) {
    return "TLS: the server asks for a client certificate and none is set (" + text.substr(5) + ")";
  }
  if (ERR_GET_LIB(first) == ERR_LIB_SSL && (ERR_GET_REASON(first) == SSL_R_TLSV1_ALERT_PROTOCOL_VERSION ||
                                             ERR_GET_REASON(first) == SSL_R_UNSUPPORTED_PROTOCOL) &&
      SSL_get_max_proto_version(ssl) < TLS1_3_VERSION) {
    return text + " (this client offers TLS 1.2 at most; set TLSMaxVersion to 1.3 for a server that requires it)";
  }
  return text;
}

// The most plaintext the first write puts behind the held handshake flight: one record.
constexpr int kMaxHeldWrite = 16384;

// How long a failed handshake waits to send its alert.
constexpr int kAlertWaitMs = 100;

int Remaining(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

TTlsClientSession::TTlsClientSession(int fd, int port, const TTlsClientOptions& options,
                                     int timeout_ms)
    : fd_(fd), handshake_timeout_ms_(timeout_ms) {
  const std::string trust =
      (options.verify_peer ? "v:" : "n:") + options.max_version + ":" + options.ca_file;
  cache_key_ = trust + "|" + options.server_name + "|" + std::to_string(port) + "|" +
               options.cert_file;
  SSL_CTX* ctx = ContextFor(options, trust);
  ssl_ = SSL_new(ctx);
  BIO* held = nullptr;
  if (!ssl_ || !tls::AttachSocket(ssl_, fd) || !(held = BIO_new(BIO_s_mem()))) {
    SSL_free(ssl_);
    throw ETlsError("TLS: can't start a session: " + TakeErrors("out of memory"));
  }
  // Until the first request has gone, what OpenSSL writes is held here and sent by
  // SendHeld: before each wait for the server, and with the first request.
  SSL_set0_wbio(ssl_, held);
  SSL_set_app_data(ssl_, &cache_key_);
  // Without a key file the key is looked for in the certificate's own PEM file.
  const std::string& key_file = options.key_file.empty() ? options.cert_file : options.key_file;
  if (!options.cert_file.empty() &&
      (SSL_use_certificate_chain_file(ssl_, options.cert_file.c_str()) != 1 ||
       SSL_use_PrivateKey_file(ssl_, key_file.c_str(), SSL_FILETYPE_PEM) != 1)) {
    const std::string text = "TLS: can't use the client certificate '" + options.cert_file +
                             "': " + TakeErrors("unreadable");
    SSL_free(ssl_);
    throw ETlsError(text);
  }
  const std::string& name = options.server_name;
  // An address literal is matched against the certificate's IP entries and never sent as
  // the server name indication, which names hosts only.
  in6_addr ip{};
  const bool is_ip = ::inet_pton(AF_INET, name.c_str(), &ip) == 1 ||
                     ::inet_pton(AF_INET6, name.c_str(), &ip) == 1;
  if (!name.empty() && !is_ip) SSL_set_tlsext_host_name(ssl_, name.c_str());
  if (options.verify_peer && !name.empty()) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
    if (is_ip) X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
    else SSL_set1_host(ssl_, name.c_str());
  }
  {
    std::lock_guard guard(g_tls_lock);
    auto it = g_sessions.find(cache_key_);
    if (it != g_sessions.end()) SSL_set_session(ssl_, it->second.get());
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    ERR_clear_error();
    errno = 0;
    const int rc = SSL_connect(ssl_);
    if (rc == 1) break;
    const int code = SSL_get_error(ssl_, rc);
    if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
      const int wait = timeout_ms > 0 ? Remaining(deadline) : -1;
      if (wait != 0 && SendHeld(wait) && Wait(code, wait)) continue;
      SSL_free(ssl_);
      throw ETlsError("TLS: no handshake with the server within " + std::to_string(timeout_ms) +
                      " ms");
    }
    const std::string text = FailureText(ssl_, code);
    try {
      SendHeld(kAlertWaitMs);  // the alert tells the server why
    } catch (const ETlsError&) {
    }
    SSL_free(ssl_);
    throw ETlsError(text);
  }
}

TTlsClientSession::~TTlsClientSession() {
  // No close alert: every reply is framed, so a cut cannot pass for a shorter one, and
  // the alert would cost both ends a packet per request. Marking the session as shut
  // down keeps its ticket usable for the next connection.
  SSL_set_shutdown(ssl_, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
  ERR_clear_error();
  SSL_free(ssl_);
}

bool TTlsClientSession::SendHeld(int timeout_ms) {
  if (!holding_) return true;
  BIO* held = SSL_get_wbio(ssl_);
  char* data = nullptr;
  const long size = BIO_get_mem_data(held, &data);
  if (size > 0) {
    unsent_.append(data, static_cast<std::size_t>(size));
    (void)BIO_reset(held);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::size_t sent = 0;
  while (sent < unsent_.size()) {
    const ssize_t n = ::send(fd_, unsent_.data() + sent, unsent_.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const int wait = timeout_ms > 0 ? Remaining(deadline) : -1;
      if (wait != 0 && Wait(SSL_ERROR_WANT_WRITE, wait)) continue;
      unsent_.erase(0, sent);
      return false;
    }
    throw ETlsError(std::string("TLS: ") + std::strerror(errno));
  }
  unsent_.clear();
  return true;
}

void TTlsClientSession::StopHolding() {
  if (!holding_) return;
  if (!SendHeld(handshake_timeout_ms_)) {
    throw ETlsError("TLS: the server took no data within " + std::to_string(handshake_timeout_ms_) + " ms");
  }
  BIO* socket = SSL_get_rbio(ssl_);
  BIO_up_ref(socket);
  SSL_set0_wbio(ssl_, socket);
  holding_ = false;
}

bool TTlsClientSession::Wait(int ssl_error, int timeout_ms) {
  pollfd p{fd_, static_cast<short>(ssl_error == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
  for (;;) {
    const int r = ::poll(&p, 1, timeout_ms);
    if (r >= 0) return r > 0;
    if (errno != EINTR) return true;  // let the next call report what is wrong
  }
}

int TTlsClientSession::Read(void* buf, int count, int timeout_ms) {
  return Transfer(buf, count, timeout_ms, false);
}

int TTlsClientSession::Write(const void* buf, int count, int timeout_ms) {
  return Transfer(const_cast<void*>(buf), count, timeout_ms, true);
}

int TTlsClientSession::Transfer(void* buf, int count, int timeout_ms, bool write) {
  if (count <= 0) return 0;
  if (holding_ && write) {
    // The first request joins the handshake's last flight; one record of it at most, so
    // that a large first write is not encrypted into memory whole.
    ERR_clear_error();
    const int n = SSL_write(ssl_, buf, std::min(count, kMaxHeldWrite));
    if (n <= 0) throw ETlsError(FailureText(ssl_, SSL_get_error(ssl_, n)));
    StopHolding();
    return n;
  }
  StopHolding();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    ERR_clear_error();
    errno = 0;
    const int n = write ? SSL_write(ssl_, buf, count) : SSL_read(ssl_, buf, count);
    if (n > 0) return n;
    const int code = SSL_get_error(ssl_, n);
    if (code == SSL_ERROR_ZERO_RETURN && !write) return 0;
    if (code != SSL_ERROR_WANT_READ && code != SSL_ERROR_WANT_WRITE) {
      if (write && code == SSL_ERROR_SYSCALL) {
        // The server may have refused the session after the handshake (a TLS 1.3 server
        // checks the client's certificate then): its alert, not the broken pipe, says why.
        const std::string broken = FailureText(ssl_, code);
        char byte;
        const int r = SSL_read(ssl_, &byte, 1);
        if (r <= 0 && SSL_get_error(ssl_, r) == SSL_ERROR_SSL) {
          throw ETlsError(FailureText(ssl_, SSL_ERROR_SSL));
        }
        throw ETlsError(broken);
      }
      throw ETlsError(FailureText(ssl_, code));
    }
    if (timeout_ms == 0) return -1;
    const int wait = timeout_ms < 0 ? -1 : Remaining(deadline);
    if (wait == 0 || !Wait(code, wait)) return -1;
  }
}

bool TTlsClientSession::Pending() const { return SSL_has_pending(ssl_) == 1; }

bool TTlsClientSession::Holding() const { return holding_; }

bool TTlsClientSession::Resumed() const { return SSL_session_reused(ssl_) == 1; }

std::string TTlsClientSession::Version() const { return SSL_get_version(ssl_); }

}  // namespace telvo::client
