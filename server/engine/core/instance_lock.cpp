// The lock file holds the owner's process id, for the operator's benefit only; the lock
// itself is what counts. The owner removes the file at exit while still holding the lock;
// a process that locked the removed file meanwhile sees that its descriptor no longer
// names the path and starts over on a fresh file, so two servers never hold two locks.
#include "server/engine/core/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <system_error>

namespace telvo::server {

TInstanceLock::TInstanceLock(const std::filesystem::path& dir) : path_(dir / kFileName) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  for (int attempt = 0; attempt < 20; ++attempt) {
    UniqueFd fd(::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (!fd.Valid() || ::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) return;
    struct stat held {}, named {};
    if (::fstat(fd.Get(), &held) != 0) return;
    if (::stat(path_.c_str(), &named) != 0 || named.st_ino != held.st_ino ||
        named.st_dev != held.st_dev) {
      continue;  // the previous owner removed the file after we opened it
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd.Get(), 0) == 0) {
      [[maybe_unused]] ssize_t n = ::write(fd.Get(), pid.data(), pid.size());
    }
    fd_ = std::move(fd);
    return;
  }
}

TInstanceLock::~TInstanceLock() {
  if (!fd_.Valid()) return;
  ::unlink(path_.c_str());
  fd_.Reset();
}

}  // namespace telvo::server
