// What both ends of a TLS connection need from OpenSSL beyond its API: its queued errors
// as one readable line, and a socket BIO that never raises SIGPIPE (a peer that went away
// must be an error the caller sees, not the death of the process).
#pragma once

#include <string>
#include <string_view>

using SSL = struct ssl_st;

namespace telvo::tls {

// OpenSSL's queued error reasons, oldest first, joined by "; "; the queue is emptied.
// fallback when the queue was empty.
std::string TakeErrors(std::string_view fallback);

// Switches fd to non-blocking mode and makes it ssl's transport, with writes that never
// raise SIGPIPE. False when OpenSSL could not allocate the BIO.
bool AttachSocket(SSL* ssl, int fd);

}  // namespace telvo::tls
