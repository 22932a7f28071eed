// One server per configuration folder: an exclusive flock on "telvo-server.lock" in the
// folder, taken by the desktop console and the headless program alike, so they exclude
// each other. The kernel drops the lock with the process, however it ends, so a crash
// never leaves a stale lock behind.
#pragma once

#include <filesystem>

#include "server/net/unique_fd.h"

namespace telvo::server {

// Move-only owner of the lock. Not thread-safe; made once at program start.
class TInstanceLock {
 public:
  static constexpr const char* kFileName = "telvo-server.lock";

  // Tries the lock without waiting; creates the folder and the file when missing. Never
  // throws: Held() tells whether this process got it.
  explicit TInstanceLock(const std::filesystem::path& dir);
  // Removes the file while still holding the lock, then releases it.
  ~TInstanceLock();
  TInstanceLock(TInstanceLock&&) = default;
  TInstanceLock& operator=(TInstanceLock&&) = default;

  bool Held() const { return fd_.Valid(); }

 private:
  std::filesystem::path path_;
  UniqueFd fd_;
};

}  // namespace telvo::server
