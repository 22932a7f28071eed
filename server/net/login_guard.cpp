// Sliding-window failure counts per address with a lock-out period. Entries that have
// neither recent failures nor a running lock-out are dropped when the table is full.
#include "server/net/login_guard.h"

#include <algorithm>

namespace telvo::server {

bool TLoginGuard::LockedOut(const std::string& address, Clock::time_point now) {
  const auto it = addresses_.find(address);
  return it != addresses_.end() && now < it->second.locked_until;
}

bool TLoginGuard::RecordFailure(const std::string& address, Clock::time_point now) {
  if (settings_.failure_limit <= 0) return false;
  if (addresses_.size() >= kMaxAddresses && addresses_.find(address) == addresses_.end()) {
    Forget(now);
  }
  Entry& entry = addresses_[address];
  entry.last_seen = now;
  while (!entry.failures.empty() && entry.failures.front() + settings_.window <= now) {
    entry.failures.pop_front();
  }
  entry.failures.push_back(now);
  if (static_cast<int>(entry.failures.size()) < settings_.failure_limit) return false;
  entry.failures.clear();
  const bool newly = now >= entry.locked_until;
  entry.locked_until = now + settings_.lockout;
  return newly;
}

void TLoginGuard::Forget(Clock::time_point now) {
  for (auto it = addresses_.begin(); it != addresses_.end();) {
    const Entry& e = it->second;
    const bool stale = now >= e.locked_until &&
                       (e.failures.empty() || e.failures.back() + settings_.window <= now);
    it = stale ? addresses_.erase(it) : std::next(it);
  }
  if (addresses_.size() < kMaxAddresses) return;
  // Everyone is recent: forget the one refused longest ago.
  const auto oldest = std::min_element(addresses_.begin(), addresses_.end(),
                                       [](const auto& a, const auto& b) {
                                         return a.second.last_seen < b.second.last_seen;
                                       });
  addresses_.erase(oldest);
}

}  // namespace telvo::server
