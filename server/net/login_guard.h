// Failed-login book-keeping of the listener: how many logins from one address were refused
// recently, and whether that address is locked out. Pure logic over times the caller
// supplies, so that the listener decides without blocking and tests need no clock.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>
#include <unordered_map>

namespace telvo::server {

struct TLoginGuardSettings {
  int failure_limit = 10;  // refusals within the window that lock an address out; 0: never
  std::chrono::seconds window{60};
  std::chrono::seconds lockout{300};
};

// Not thread-safe: the listener's accept thread is its only user.
class TLoginGuard {
 public:
  using Clock = std::chrono::steady_clock;
  // Addresses remembered at once; beyond it the least recently refused one is forgotten,
  // so a flood of addresses cannot grow the table without bound.
  static constexpr std::size_t kMaxAddresses = 4096;

  explicit TLoginGuard(TLoginGuardSettings settings = {}) : settings_(settings) {}
  void SetSettings(TLoginGuardSettings settings) { settings_ = settings; }
  const TLoginGuardSettings& Settings() const { return settings_; }

  // True while address is locked out at now.
  bool LockedOut(const std::string& address, Clock::time_point now);
  // Counts a refused login; true when this refusal locks the address out.
  bool RecordFailure(const std::string& address, Clock::time_point now);
  std::size_t AddressCount() const { return addresses_.size(); }

 private:
  struct Entry {
    std::deque<Clock::time_point> failures;  // within the window, oldest first
    Clock::time_point locked_until{};
    Clock::time_point last_seen{};
  };
  void Forget(Clock::time_point now);

  TLoginGuardSettings settings_;
  std::unordered_map<std::string, Entry> addresses_;
};

}  // namespace telvo::server
