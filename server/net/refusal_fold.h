// Folding of the log lines of refused logins per client address: an address gets a few
// lines in full per window; once it is over them, or locked out, its further refusals are
// only counted and summed up in one line when the window ends. One address hammering the
// server with ever new user names therefore cannot rotate the earlier log away.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace telvo::server {

struct TRefusalFoldSettings {
  int full_lines = 20;                // refusal lines written in full per address and window
  std::chrono::seconds window{60};
};

// Pure logic over times the caller supplies. Not thread-safe: the listener's accept thread
// is its only user. Summaries are handed back as texts for the caller to log.
class TRefusalFold {
 public:
  using Clock = std::chrono::steady_clock;
  // Addresses followed at once; when full, ended windows are summed up and dropped first,
  // then the address whose window began longest ago.
  static constexpr std::size_t kMaxAddresses = 1024;
  // Distinct user names counted per address and window; beyond it the summary says "more than".
  static constexpr std::size_t kMaxNamesCounted = 1024;
  // Windows without a refusal after which a folding address gets full lines again: one
  // that pauses between bursts is not given a fresh run of full lines each time.
  static constexpr int kQuietWindowsToForget = 10;

  explicit TRefusalFold(TRefusalFoldSettings settings = {}) : settings_(settings) {}

  // Whether the refusal of a login as user from address is to be logged in full. Once the
  // address has used its full lines of the window, it is only counted; so it is with
  // fold_now (the address is locked out), after one line that shows the lock-out at work. The summaries of windows that ended (this address's,
  // or one that had to give way for it) are appended to summaries.
  bool Admit(const std::string& address, std::string_view user, bool fold_now,
             Clock::time_point now, std::vector<std::string>& summaries);
  // Appends the summaries of the windows ended by now (every pending one when all, as at
  // shutdown) in the order their windows began.
  void Flush(Clock::time_point now, bool all, std::vector<std::string>& summaries);
  // When Flush next has a summary to write; time_point::max() when none is pending.
  Clock::time_point NextDue() const;
  std::size_t AddressCount() const { return entries_.size(); }

  // "... and N more refused logins from ADDR (M user names)"
  static std::string SummaryText(const std::string& address, long long folded,
                                 std::size_t names, bool more_names);

 private:
  struct Entry {
    Clock::time_point window_start;
    int written = 0;         // lines in full in this window
    bool folding = false;    // over the budget or locked out: everything is counted
    bool lock_shown = false; // a refusal of the locked-out address was written in full
    Clock::time_point last_refusal;
    long long folded = 0;    // refusals counted in this window
    std::vector<std::uint32_t> names;  // sorted hashes of the folded user names
    bool more_names = false;           // names reached kMaxNamesCounted
  };
  bool Ended(const Entry& e, Clock::time_point now) const {
    return now - e.window_start >= settings_.window;
  }
  // Sums up an ended window. A folding address goes on folding in a fresh window until it
  // has been quiet for kQuietWindowsToForget windows; false when the entry is to be dropped.
  bool CloseWindow(const std::string& address, Entry& e, Clock::time_point now, bool all,
                   std::vector<std::string>& summaries) const;
  void MakeRoom(Clock::time_point now, std::vector<std::string>& summaries);

  TRefusalFoldSettings settings_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace telvo::server
