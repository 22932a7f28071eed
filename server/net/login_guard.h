// Failed-login book-keeping of the listener: how many logins from one address, and for one
// user name from any address, were refused recently; whether that address or user name is
// locked out; and which addresses a user name last logged in from. Pure logic over times
// the caller supplies, so that the listener decides without blocking and tests need no clock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <utility>

namespace telvo::server {

struct TLoginGuardSettings {
  int failure_limit = 10;  // refusals within the window that lock an address out; 0: never
  std::chrono::seconds window{60};
  std::chrono::seconds lockout{300};
  // Refusals of one user name within the window, from all addresses together, that lock the
  // name out for lockout; 0: never. A locked-out name still logs in from an address that
  // logged in as that name before (within kGoodLoginMemory), so guessers who hop addresses
  // cannot shut the real user out of the place they work from.
  int user_failure_limit = 30;
};

// Not thread-safe: the listener's accept thread is its only user.
class TLoginGuard {
 public:
  using Clock = std::chrono::steady_clock;
  // Addresses remembered at once; beyond it the least recently refused one is forgotten,
  // so a flood of addresses cannot grow the table without bound.
  static constexpr std::size_t kMaxAddresses = 4096;
  // The same for user names (refused names are counted whether or not they exist) and for
  // the successful (user name, address) pairs.
  static constexpr std::size_t kMaxUsers = 4096;
  static constexpr std::size_t kMaxGoodLogins = 4096;
  // How long a successful login keeps its address known good for that user name.
  static constexpr std::chrono::hours kGoodLoginMemory{24 * 30};

  explicit TLoginGuard(TLoginGuardSettings settings = {}) : settings_(settings) {}
  void SetSettings(TLoginGuardSettings settings) { settings_ = settings; }
  const TLoginGuardSettings& Settings() const { return settings_; }

  // True while address is locked out at now.
  bool LockedOut(const std::string& address, Clock::time_point now);
  // Counts a refused login; true when this refusal locks the address out.
  bool RecordFailure(const std::string& address, Clock::time_point now);

  // True while user is locked out and address has not logged in as user recently.
  bool UserLockedOut(const std::string& user, const std::string& address, Clock::time_point now);
  // Counts a refused login of user from address. When this refusal locks the user name
  // out, the number of distinct addresses its counted refusals came from; otherwise 0.
  // Refusals while the name is locked out are not counted: they neither extend the
  // lock-out nor start the next one.
  int RecordUserFailure(const std::string& user, const std::string& address, Clock::time_point now);
  // A successful login: address becomes known good for user.
  void RecordSuccess(const std::string& user, const std::string& address, Clock::time_point now);

  std::size_t AddressCount() const { return addresses_.size(); }
  std::size_t UserCount() const { return users_.size(); }
  std::size_t GoodLoginCount() const { return good_logins_.size(); }

 private:
  struct Entry {
    std::deque<Clock::time_point> failures;  // within the window, oldest first
    Clock::time_point locked_until{};
    Clock::time_point last_seen{};
  };
  struct UserEntry {
    // Within the window, oldest first, with a hash of the address each came from.
    std::deque<std::pair<Clock::time_point, std::uint32_t>> failures;
    Clock::time_point locked_until{};
    Clock::time_point last_seen{};
  };
  static std::string GoodKey(const std::string& user, const std::string& address);

  TLoginGuardSettings settings_;
  std::unordered_map<std::string, Entry> addresses_;
  std::unordered_map<std::string, UserEntry> users_;
  std::unordered_map<std::string, Clock::time_point> good_logins_;  // GoodKey -> last success
};

}  // namespace telvo::server
