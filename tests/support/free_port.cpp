// Free port lookup through the system's own choice for port 0.
#include "tests/support/free_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "protocol/errors.h"

namespace telvo::test {
namespace {

// Closes the socket on every path out of FreePort, including the throws below.
class SocketFd {
 public:
  SocketFd() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {}
  ~SocketFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  SocketFd(const SocketFd&) = delete;
  SocketFd& operator=(const SocketFd&) = delete;
  int Get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

int FreePort() {
  SocketFd s;
  if (s.Get() < 0) throw Exception("socket() failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 asks the system for an unused port, which getsockname reads back; the socket closes on
  // return, releasing the port.
  addr.sin_port = 0;
  if (::bind(s.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw Exception("bind() failed");
  socklen_t len = sizeof addr;
  if (::getsockname(s.Get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) throw Exception("getsockname() failed");
  return ntohs(addr.sin_port);
}

}  // namespace telvo::test
