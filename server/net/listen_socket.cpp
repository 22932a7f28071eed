// Listening set-up over POSIX: address and service resolution, the dual-stack default with
// its fall-back to IPv4 on a host without IPv6, and the bind/listen sequence whose failures
// leave no descriptor behind.
#include "server/net/listen_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace telvo::server {
namespace {

// Where a listener binds. dual_stack: the any-address of both families on one socket.
struct ListenAddress {
  sockaddr_storage addr{};
  socklen_t length = 0;
  bool dual_stack = false;
};

void SetAnyAddress(ListenAddress& target, int family) {
  target.addr = sockaddr_storage{};
  target.addr.ss_family = static_cast<sa_family_t>(family);
  if (family == AF_INET6) {
    reinterpret_cast<sockaddr_in6&>(target.addr).sin6_addr = in6addr_any;
    target.length = sizeof(sockaddr_in6);
  } else {
    reinterpret_cast<sockaddr_in&>(target.addr).sin_addr.s_addr = htonl(INADDR_ANY);
    target.length = sizeof(sockaddr_in);
  }
}

void SetPort(sockaddr_storage& addr, in_port_t network_order) {
  if (addr.ss_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6&>(addr).sin6_port = network_order;
  } else {
    reinterpret_cast<sockaddr_in&>(addr).sin_port = network_order;
  }
}

// Address set-up for listening: host name, else numeric address (IPv4 or IPv6, brackets
// allowed), else any; service name, else port. A name that does not resolve is an error:
// silently binding another interface or an ephemeral port would report success for a
// listener nobody can reach.
ListenAddress ResolveListenAddress(const std::string& host, const std::string& address,
                                   const std::string& service, int port) {
  ListenAddress result;
  if (!host.empty() || !address.empty()) {
    std::string name = host.empty() ? address : host;
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
      name = name.substr(1, name.size() - 2);
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    if (host.empty()) hints.ai_flags = AI_NUMERICHOST;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &found);
    if (rc != 0 || found == nullptr) {
      if (found != nullptr) ::freeaddrinfo(found);
      if (host.empty()) throw EXSocketError("Invalid IPv4 or IPv6 address '" + address + "'");
      throw EXSocketError("Can't resolve host '" + host + "': " + ::gai_strerror(rc));
    }
    std::memcpy(&result.addr, found->ai_addr, found->ai_addrlen);
    result.length = found->ai_addrlen;
    ::freeaddrinfo(found);
  } else {
    SetAnyAddress(result, AF_INET6);
    result.dual_stack = true;
  }
  if (!service.empty()) {
    servent entry{};
    servent* found_service = nullptr;
    char buffer[1024];
    ::getservbyname_r(service.c_str(), "tcp", &entry, buffer, sizeof buffer, &found_service);
    if (found_service == nullptr) throw EXSocketError("Unknown TCP service '" + service + "'");
    SetPort(result.addr, static_cast<in_port_t>(found_service->s_port));  // network order
  } else {
    SetPort(result.addr, htons(static_cast<std::uint16_t>(port & 0xFFFF)));
  }
  return result;
}

// A kernel without IPv6 (ipv6.disable=1) refuses the socket itself.
bool NoIpv6(int code) { return code == EAFNOSUPPORT || code == EPROTONOSUPPORT; }

}  // namespace

int ListenSocket::LocalPort() const {
  if (!Listening()) return 0;
  const in_port_t port = addr_.ss_family == AF_INET6
                             ? reinterpret_cast<const sockaddr_in6&>(addr_).sin6_port
                             : reinterpret_cast<const sockaddr_in&>(addr_).sin_port;
  return ntohs(port);
}

void ListenSocket::Listen(const std::string& host, const std::string& address,
                          const std::string& service, int port, int queue_size) {
  if (Listening()) throw EXSocketError(std::string(kCantListenOnOpenSocket));
  ListenAddress where = ResolveListenAddress(host, address, service, port);
  int fd = ::socket(where.addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 && where.dual_stack && NoIpv6(errno)) {
    const in_port_t port_bits = reinterpret_cast<const sockaddr_in6&>(where.addr).sin6_port;
    SetAnyAddress(where, AF_INET);
    SetPort(where.addr, port_bits);
    where.dual_stack = false;
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }
  if (fd < 0) throw EXSocketError(std::string(kCantCreateSocket));
  UniqueFd opened(fd);  // closed again unless every step succeeds
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (where.addr.ss_family == AF_INET6) {
    // Explicit: the system default (net.ipv6.bindv6only) differs between hosts.
    const int v6only = where.dual_stack ? 0 : 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
  }
  sockaddr_storage bound = where.addr;
  CheckSocketResult(::bind(fd, reinterpret_cast<const sockaddr*>(&bound), where.length), "bind");
  // A backlog of 5 drops connections under a burst of clients; the kernel caps it anyway.
  CheckSocketResult(::listen(fd, std::max(queue_size, SOMAXCONN)), "listen");
  socklen_t len = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  // The accept loop takes every ready connection per wake-up and must never block in
  // accept() when a connection vanished between poll() and accept().
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  addr_ = bound;
  fd_ = std::move(opened);
}

void ListenSocket::Close() {
  if (!Listening()) return;
  const int rc = ::close(fd_.Release());
  // The descriptor is released even when close reports an error.
  addr_ = sockaddr_storage{};
  CheckSocketResult(rc, "closesocket");
}

}  // namespace telvo::server
