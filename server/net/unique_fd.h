// Move-only owners of file descriptors used inside the socket layer: a plain descriptor
// and an eventfd used to wake a thread that sleeps in poll(). Closing is the destructor's
// job; nothing here throws except the eventfd constructor.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "protocol/errors.h"
#include "server/net/socket_errors.h"

namespace telvo::server {

// Owns one descriptor (or none, -1). Not thread-safe; move-only.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  int Release() { return std::exchange(fd_, -1); }
  void Reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// A level-triggered wake-up for poll(): Signal() makes Fd() readable until Clear().
// Signal and Clear are safe from any thread (they are single write/read system calls).
// Construction throws EXSocketError when the kernel refuses an eventfd.
class WakeFd {
 public:
  WakeFd() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!fd_.Valid()) {
      throw EXSocketError(std::string("Can't create wake-up descriptor: ") + std::strerror(errno));
    }
  }
  int Fd() const { return fd_.Get(); }
  void Signal() const {
    const std::uint64_t one = 1;
    // A full counter already means "signalled", so a failed write loses nothing.
    [[maybe_unused]] ssize_t n = ::write(fd_.Get(), &one, sizeof one);
  }
  void Clear() const {
    std::uint64_t value = 0;
    [[maybe_unused]] ssize_t n = ::read(fd_.Get(), &value, sizeof value);
  }

 private:
  UniqueFd fd_;
};

}  // namespace telvo::server
