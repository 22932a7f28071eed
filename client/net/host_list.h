// The server addresses of a connection: a list "host[:port],host[:port],..." (IPv6
// addresses in brackets), each name resolved to every address it has, IPv6 included, so
// that a client can move on to the next address when one does not answer.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client/net/reduz_socket.h"
#include "telvo/telvo_export.h"

namespace telvo::client {

// One entry of a host list: a name or literal address, and its port (0: the connection's).
struct THostEntry {
  std::string host;
  uint16_t port = 0;
  bool operator==(const THostEntry&) const = default;
};

// Splits a host list. Blanks around entries are ignored; a bare IPv6 address (more than one
// ':', no brackets) is one host without a port. Throws EReduzSocketError
// "Invalid host list entry '<entry>': <reason>" for an empty entry, an empty host, an
// unclosed bracket or a port that is not a number from 1 to 65535. Thread-safe.
TELVO_EXPORT std::vector<THostEntry> ParseHostList(std::string_view list);

// One resolved address of an entry.
struct TResolvedAddress {
  sockaddr_storage address{};
  socklen_t length = 0;
  std::string text;  // "127.0.0.1:8888", "[::1]:8888"
};

// Every stream address of host (a name or a literal) at port, in the resolver's order.
// Returns false with `reason` set (the resolver's text) when the name does not resolve.
// Thread-safe.
bool ResolveHost(const std::string& host, uint16_t port, std::vector<TResolvedAddress>& out,
                 std::string& reason);

// "host:port", with brackets around an IPv6 address.
std::string HostPortText(std::string_view host, uint16_t port);

}  // namespace telvo::client
