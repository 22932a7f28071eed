// What both ends of a TLS connection need from OpenSSL beyond its API: its queued errors
// as one readable line, a socket BIO that never raises SIGPIPE (a peer that went away
// must be an error the caller sees, not the death of the process), and the protocol
// versions and TLS 1.2 cipher suites both ends agree to use.
#pragma once

#include <string>
#include <string_view>

using SSL = struct ssl_st;
using SSL_CTX = struct ssl_ctx_st;

namespace telvo::tls {

// OpenSSL's queued error reasons, oldest first, joined by "; "; the queue is emptied.
// fallback when the queue was empty.
std::string TakeErrors(std::string_view fallback);

// Switches fd to non-blocking mode and makes it ssl's transport, with writes that never
// raise SIGPIPE. False when OpenSSL could not allocate the BIO.
bool AttachSocket(SSL* ssl, int fd);

// "1.2" or "1.3" (a leading "TLS" or "TLSv" and case are ignored) as OpenSSL's version
// number; 0 for anything else.
int ParseVersion(std::string_view text);

// Limits TLS 1.2 to forward-secret key exchange with AEAD ciphers (TLS 1.3 has nothing
// else). False when OpenSSL refused the list.
bool RestrictTls12Ciphers(SSL_CTX* ctx);

}  // namespace telvo::tls
