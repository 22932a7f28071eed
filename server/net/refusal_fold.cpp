// Per-address budgets of refusal lines. User names are kept as 32-bit hashes in a sorted
// vector, at most kMaxNamesCounted of them, so a folding address costs a few KiB at most.
#include "server/net/refusal_fold.h"

#include <algorithm>
#include <functional>
#include <utility>

namespace telvo::server {

// Worked example: folded 3, names 2, more_names false gives "... and 3 more refused logins from
// ADDR (2 user names)"; folded 1 gives "login".
std::string TRefusalFold::SummaryText(const std::string& address, long long folded,
                                      std::size_t names, bool more_names) {
  std::string text = "... and " + std::to_string(folded) + " more refused login" +
                     (folded == 1 ? "" : "s") + " from " + address + " (";
  if (more_names) text += "more than ";
  // "user name" stays singular only for exactly one counted name, so the capped case always reads
  // "more than 1024 user names".
  text += std::to_string(names) + " user name" + (names == 1 && !more_names ? "" : "s") + ")";
  return text;
}

bool TRefusalFold::CloseWindow(const std::string& address, Entry& e, Clock::time_point now,
                               bool all, std::vector<std::string>& summaries) const {
  if (e.folded > 0) summaries.push_back(SummaryText(address, e.folded, e.names.size(), e.more_names));
  // Drops the entry (false) when all is set, when the address never folded, or when it has been
  // quiet for kQuietWindowsToForget windows (with the defaults, 600 seconds since its last
  // refusal).
  if (all || !e.folding || now - e.last_refusal >= settings_.window * kQuietWindowsToForget) {
    return false;
  }
  // The next window folds from its start, so a flood, steady or in bursts, costs one
  // summary per window and never another run of full lines.
  e.window_start = now;
  e.written = 0;
  e.folded = 0;
  e.names.clear();
  e.more_names = false;
  return true;
}

// Flush runs first so ended windows give their summaries before their entries can be erased here.
void TRefusalFold::MakeRoom(Clock::time_point now, std::vector<std::string>& summaries) {
  if (entries_.size() < kMaxAddresses) return;
  Flush(now, false, summaries);
  std::erase_if(entries_, [&](const auto& item) { return Ended(item.second, now); });
  if (entries_.size() < kMaxAddresses) return;
  const auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
    return a.second.window_start < b.second.window_start;
  });
  // With all set, CloseWindow writes the pending count and returns false, so the displaced
  // address's folded refusals still reach the log.
  CloseWindow(oldest->first, oldest->second, now, true, summaries);
  entries_.erase(oldest);
}

bool TRefusalFold::Admit(const std::string& address, std::string_view user, bool fold_now,
                         Clock::time_point now, std::vector<std::string>& summaries) {
  auto it = entries_.find(address);
  // An ended window is summed up first; when its entry is dropped, the address starts again below
  // with a fresh window and full lines.
  if (it != entries_.end() && Ended(it->second, now) &&
      !CloseWindow(address, it->second, now, false, summaries)) {
    entries_.erase(it);
    it = entries_.end();
  }
  if (it == entries_.end()) {
    MakeRoom(now, summaries);
    it = entries_.emplace(address, Entry{now}).first;
  }
  Entry& e = it->second;
  // Set on every refusal, folded ones too, so a steady flood never counts as quiet.
  e.last_refusal = now;
  if (fold_now && !e.lock_shown) {
    // One refusal of a locked-out address is shown, so the log says it kept on trying.
    e.lock_shown = true;
    e.folding = true;
    return true;
  }
  // With full_lines 20, refusals 1 to 20 of a window are written; the 21st starts folding.
  if (!fold_now && !e.folding && e.written < settings_.full_lines) {
    ++e.written;
    return true;
  }
  e.folding = true;
  ++e.folded;
  // The sorted hashes let lower_bound spot a repeated name. Once 1024 are held, more_names stops
  // further counting.
  if (!e.more_names) {
    const auto hash = static_cast<std::uint32_t>(std::hash<std::string_view>{}(user));
    const auto at = std::lower_bound(e.names.begin(), e.names.end(), hash);
    if (at == e.names.end() || *at != hash) {
      if (e.names.size() < kMaxNamesCounted) {
        e.names.insert(at, hash);
      } else {
        e.more_names = true;
      }
    }
  }
  return false;
}

void TRefusalFold::Flush(Clock::time_point now, bool all, std::vector<std::string>& summaries) {
  std::vector<std::pair<Clock::time_point, std::string>> ended;
  for (auto it = entries_.begin(); it != entries_.end();) {
    Entry& e = it->second;
    if (!all && !Ended(e, now)) {
      ++it;
      continue;
    }
    // Read before CloseWindow, which resets window_start for a kept entry.
    const Clock::time_point start = e.window_start;
    std::vector<std::string> one;
    const bool keep = CloseWindow(it->first, e, now, all, one);
    for (std::string& text : one) ended.emplace_back(start, std::move(text));
    it = keep ? std::next(it) : entries_.erase(it);
  }
  // Sorting by window start makes the log order independent of the hash map's iteration order.
  std::stable_sort(ended.begin(), ended.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& item : ended) summaries.push_back(std::move(item.second));
}

TRefusalFold::Clock::time_point TRefusalFold::NextDue() const {
  Clock::time_point due = Clock::time_point::max();
  for (const auto& [address, e] : entries_) {
    // Only windows with folded refusals are due, since others produce no summary.
    if (e.folded > 0) due = std::min(due, e.window_start + settings_.window);
  }
  return due;
}

}  // namespace telvo::server
