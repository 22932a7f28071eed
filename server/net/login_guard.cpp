// Sliding-window failure counts per address and per user name, each with a lock-out period,
// and the last successful login per (user name, address). Every table is bounded: entries
// that have neither recent failures nor a running lock-out go first when one is full.
#include "server/net/login_guard.h"

#include <algorithm>
#include <functional>
#include <string_view>
#include <vector>

namespace telvo::server {
namespace {

// Makes room for one more entry in a full table: the entries `stale` names go first; when
// none does, the least entry by `before` (the one that matters least) gives way.
template <typename Map, typename Stale, typename Before>
void MakeRoom(Map& table, std::size_t limit, Stale stale, Before before) {
  if (table.size() < limit) return;
  std::erase_if(table, stale);
  if (table.size() < limit) return;
  table.erase(std::min_element(table.begin(), table.end(), before));
}

template <typename Failures, typename TimeOf>
void DropOutsideWindow(Failures& failures, std::chrono::seconds window,
                       TLoginGuard::Clock::time_point now, TimeOf time_of) {
  while (!failures.empty() && time_of(failures.front()) + window <= now) failures.pop_front();
}

}  // namespace

bool TLoginGuard::LockedOut(const std::string& address, Clock::time_point now) {
  const auto it = addresses_.find(address);
  return it != addresses_.end() && now < it->second.locked_until;
}

bool TLoginGuard::RecordFailure(const std::string& address, Clock::time_point now) {
  if (settings_.failure_limit <= 0) return false;
  if (addresses_.find(address) == addresses_.end()) {
    MakeRoom(
        addresses_, kMaxAddresses,
        [&](const auto& item) {
          const Entry& e = item.second;
          return now >= e.locked_until &&
                 (e.failures.empty() || e.failures.back() + settings_.window <= now);
        },
        // Everyone is recent: forget the one refused longest ago.
        [](const auto& a, const auto& b) { return a.second.last_seen < b.second.last_seen; });
  }
  Entry& entry = addresses_[address];
  entry.last_seen = now;
  DropOutsideWindow(entry.failures, settings_.window, now, [](auto t) { return t; });
  entry.failures.push_back(now);
  if (static_cast<int>(entry.failures.size()) < settings_.failure_limit) return false;
  entry.failures.clear();
  const bool newly = now >= entry.locked_until;
  entry.locked_until = now + settings_.lockout;
  return newly;
}

std::string TLoginGuard::GoodKey(const std::string& user, const std::string& address) {
  // A user name may hold any byte but the frame's separators never reach it unescaped; the
  // NUL keeps ("a", "bc") and ("ab", "c") apart all the same.
  std::string key = user;
  key += '\0';
  key += address;
  return key;
}

bool TLoginGuard::UserLockedOut(const std::string& user, const std::string& address,
                                Clock::time_point now) {
  const auto it = users_.find(user);
  if (it == users_.end() || now >= it->second.locked_until) return false;
  const auto good = good_logins_.find(GoodKey(user, address));
  return good == good_logins_.end() || good->second + kGoodLoginMemory <= now;
}

int TLoginGuard::RecordUserFailure(const std::string& user, const std::string& address,
                                   Clock::time_point now) {
  if (settings_.user_failure_limit <= 0) return 0;
  if (users_.find(user) == users_.end()) {
    MakeRoom(
        users_, kMaxUsers,
        [&](const auto& item) {
          const UserEntry& e = item.second;
          return now >= e.locked_until &&
                 (e.failures.empty() || e.failures.back().first + settings_.window <= now);
        },
        // A running lock-out is the last to give way: a flood of other names must not end it.
        [&](const auto& a, const auto& b) {
          const bool a_locked = now < a.second.locked_until;
          const bool b_locked = now < b.second.locked_until;
          if (a_locked != b_locked) return b_locked;
          return a.second.last_seen < b.second.last_seen;
        });
  }
  UserEntry& entry = users_[user];
  entry.last_seen = now;
  if (now < entry.locked_until) return 0;
  DropOutsideWindow(entry.failures, settings_.window, now, [](const auto& f) { return f.first; });
  entry.failures.emplace_back(now, static_cast<std::uint32_t>(std::hash<std::string>{}(address)));
  if (static_cast<int>(entry.failures.size()) < settings_.user_failure_limit) return 0;
  std::vector<std::uint32_t> sources;
  sources.reserve(entry.failures.size());
  for (const auto& f : entry.failures) sources.push_back(f.second);
  std::sort(sources.begin(), sources.end());
  const auto distinct = std::unique(sources.begin(), sources.end()) - sources.begin();
  entry.failures.clear();
  entry.locked_until = now + settings_.lockout;
  return static_cast<int>(distinct);
}

void TLoginGuard::RecordSuccess(const std::string& user, const std::string& address,
                                Clock::time_point now) {
  if (settings_.user_failure_limit <= 0) return;
  std::string key = GoodKey(user, address);
  if (good_logins_.find(key) == good_logins_.end()) {
    MakeRoom(
        good_logins_, kMaxGoodLogins,
        [&](const auto& item) { return item.second + kGoodLoginMemory <= now; },
        [](const auto& a, const auto& b) { return a.second < b.second; });
  }
  good_logins_[std::move(key)] = now;
}

}  // namespace telvo::server
