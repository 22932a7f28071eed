// Host lists: parsing the "host[:port],..." text and resolving each name to all of its
// addresses, so that the connection can try them in order.
#include "client/net/host_list.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstring>

namespace telvo::client {
namespace {

// Strips only spaces and tabs from both ends, so " db:1 \t" becomes "db:1"; other whitespace, such
// as a newline, stays in the entry.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

[[noreturn]] void Bad(std::string_view entry, std::string_view reason) {
  throw EReduzSocketError("Invalid host list entry '" + std::string(entry) +
                          "': " + std::string(reason));
}

// The length is checked before the loop, so at most five digits are summed and the value cannot
// overflow. "65536" passes the length check but fails the range check, "123456" fails at once, and
// "0" or an empty port after ':' fail too.
uint16_t ParsePort(std::string_view entry, std::string_view text) {
  if (text.empty() || text.size() > 5) Bad(entry, "the port must be a number from 1 to 65535");
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') Bad(entry, "the port must be a number from 1 to 65535");
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value < 1 || value > 65535) Bad(entry, "the port must be a number from 1 to 65535");
  return static_cast<uint16_t>(value);
}

THostEntry ParseEntry(std::string_view entry) {
  THostEntry result;
  if (entry.empty()) Bad(entry, "empty entry");
  // Bracketed form: "[::1]:8888" gives host "::1" and port 8888, and "[::1]" gives port 0.
  // "[::1]x" is rejected, and "[]" leaves an empty host that the check below rejects.
  if (entry.front() == '[') {
    const auto close = entry.find(']');
    if (close == std::string_view::npos) Bad(entry, "missing ']' after the IPv6 address");
    result.host = std::string(entry.substr(1, close - 1));
    const std::string_view rest = entry.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') Bad(entry, "expected ':' and a port after ']'");
      result.port = ParsePort(entry, rest.substr(1));
    }
  } else {
    const auto colon = entry.find(':');
    // Exactly one ':' splits host and port, so "db:5432" gives "db" and 5432. With two or more, as
    // in "::1" or "fe80::1", the whole text is the host and the port is 0.
    if (colon != std::string_view::npos && entry.find(':', colon + 1) == std::string_view::npos) {
      result.host = std::string(entry.substr(0, colon));
      result.port = ParsePort(entry, entry.substr(colon + 1));
    } else {
      result.host = std::string(entry);  // no port, or a bare IPv6 address that none can follow
    }
  }
  if (result.host.empty()) Bad(entry, "no host name");
  // Catches stray brackets such as "a]b" or "::1]", and blanks inside a name such as "my host".
  if (result.host.find_first_of(" \t[]") != std::string::npos) Bad(entry, "not a host name");
  return result;
}

}  // namespace

// Each comma ends an entry, so an empty list, a trailing comma or ",," yields an empty entry and
// throws. "a, b:2" gives {a,0} and {b,2}.
std::vector<THostEntry> ParseHostList(std::string_view list) {
  std::vector<THostEntry> entries;
  for (;;) {
    const auto comma = list.find(',');
    entries.push_back(ParseEntry(Trim(list.substr(0, comma))));
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return entries;
}

std::string HostPortText(std::string_view host, uint16_t port) {
  const bool v6 = host.find(':') != std::string_view::npos;
  return (v6 ? "[" + std::string(host) + "]" : std::string(host)) + ":" + std::to_string(port);
}

// Appends to out without clearing it, so the addresses of several hosts can gather in one vector;
// out is untouched on failure.
bool ResolveHost(const std::string& host, uint16_t port, std::vector<TResolvedAddress>& out,
                 std::string& reason) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  // The port goes in as decimal text, so the returned addresses already carry it in network order.
  const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
  if (rc != 0 || !list) {
    reason = rc != 0 ? ::gai_strerror(rc) : "no address";
    if (list) ::freeaddrinfo(list);
    return false;
  }
  for (const addrinfo* a = list; a; a = a->ai_next) {
    // Results of other families are dropped; if every result is of another family, the call still
    // returns true and appends nothing.
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    TResolvedAddress r;
    std::memcpy(&r.address, a->ai_addr, a->ai_addrlen);
    r.length = a->ai_addrlen;
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = a->ai_family == AF_INET
                          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr)
                          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr);
    ::inet_ntop(a->ai_family, raw, text, sizeof text);
    r.text = HostPortText(text, port);
    out.push_back(std::move(r));
  }
  ::freeaddrinfo(list);
  return true;
}

}  // namespace telvo::client
