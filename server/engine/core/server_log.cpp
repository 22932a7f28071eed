// Log writer: each line opens, appends and closes the file, so an operator may delete or
// rotate the log while the server runs. The only state in memory is the small table of
// messages whose repeats are being counted.
#include "server/engine/core/server_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <system_error>

#include "protocol/errors.h"
#include "server/engine/core/atomic_file.h"
#include "server/net/unique_fd.h"

namespace telvo::server {
namespace {

std::filesystem::path Numbered(const std::filesystem::path& path, int n) {
  std::filesystem::path p = path;
  p += std::to_string(n).insert(0, 1, '.');
  return p;
}

bool EndsInsideALine(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  char last = '\n';
  return fd.Valid() && ::fstat(fd.Get(), &st) == 0 && st.st_size > 0 &&
         ::pread(fd.Get(), &last, 1, st.st_size - 1) == 1 && last != '\n';
}

}  // namespace

TServerLog::TServerLog(std::filesystem::path dir, ClockFn clock)
    : path_(std::move(dir) / kFileName),
      clock_(clock ? std::move(clock) : ClockFn([] { return Clock::now(); })) {
  repeats_.reserve(kRepeatSlots);
}

TServerLog::~TServerLog() {
  try {
    std::lock_guard<std::mutex> guard(lock_);
    FlushLocked(clock_(), true);
  } catch (...) {
    // Summaries that cannot be written are lost with the log.
  }
}

void TServerLog::SetKeep(int keep) {
  std::lock_guard<std::mutex> guard(lock_);
  keep_ = std::clamp(keep, 0, kMaxKeep);
}

int TServerLog::Keep() const {
  std::lock_guard<std::mutex> guard(lock_);
  return keep_;
}

void TServerLog::SetRepeatWindow(Clock::duration window) {
  std::lock_guard<std::mutex> guard(lock_);
  repeat_window_ = window;
}

void TServerLog::SetEcho(std::function<void(const std::string&)> echo) {
  std::lock_guard<std::mutex> guard(lock_);
  echo_ = std::move(echo);
}

void TServerLog::FlushRepeats(bool all) {
  try {
    std::lock_guard<std::mutex> guard(lock_);
    FlushLocked(clock_(), all);
  } catch (...) {
    // The log never fails towards its caller.
  }
}

std::string TServerLog::TimeStampPrefix() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "[%04d/%02d/%02d %02d:%02d:%02d] ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

void TServerLog::Write(bool warning, std::string_view message) {
  try {
    std::string text;
    text.reserve(message.size() + 12);
    if (warning) text = "(Warning): ";
    text.append(message);
    std::lock_guard<std::mutex> guard(lock_);
    const Clock::time_point now = clock_();
    // Ended windows are summarised first so that the file stays in time order.
    FlushLocked(now, false);
    if (repeat_window_ <= Clock::duration::zero()) {
      WriteLineLocked(text);
      return;
    }
    const std::size_t hash = std::hash<std::string>{}(text);
    for (Repeat& r : repeats_) {
      if (r.hash == hash && r.text == text) {
        ++r.suppressed;
        return;
      }
    }
    if (repeats_.size() >= kRepeatSlots) {
      // The oldest window gives way; its count must not be lost with it.
      auto oldest = std::min_element(repeats_.begin(), repeats_.end(),
                                     [](const Repeat& a, const Repeat& b) {
                                       return a.window_start < b.window_start;
                                     });
      if (oldest->suppressed > 0) WriteSummaryLocked(*oldest);
      if (oldest != repeats_.end() - 1) *oldest = std::move(repeats_.back());
      repeats_.pop_back();
    }
    WriteLineLocked(text);
    repeats_.push_back(Repeat{hash, std::move(text), now, 0});
  } catch (...) {
    // The log never fails towards its caller: the line is lost.
  }
}

void TServerLog::FlushLocked(Clock::time_point now, bool all) {
  if (repeats_.empty()) return;
  const auto ended = [&](const Repeat& r) { return all || now - r.window_start >= repeat_window_; };
  std::vector<Repeat> done;
  for (std::size_t i = 0; i < repeats_.size();) {
    if (ended(repeats_[i])) {
      done.push_back(std::move(repeats_[i]));
      if (i + 1 != repeats_.size()) repeats_[i] = std::move(repeats_.back());
      repeats_.pop_back();
    } else {
      ++i;
    }
  }
  std::sort(done.begin(), done.end(), [](const Repeat& a, const Repeat& b) {
    return a.window_start < b.window_start;
  });
  for (const Repeat& r : done) {
    if (r.suppressed > 0) WriteSummaryLocked(r);
  }
}

void TServerLog::WriteSummaryLocked(const Repeat& repeat) {
  WriteLineLocked(repeat.text + " ... repeated " + std::to_string(repeat.suppressed) + " times");
}

void TServerLog::WriteLineLocked(std::string_view text) {
  std::string line = TimeStampPrefix();
  line.append(text);
  if (!tail_checked_) {
    // A process killed inside a long line's write leaves the file ending mid-line (the kernel
    // stops a write between pages); the first line of this process starts a line of its own.
    tail_checked_ = true;
    if (EndsInsideALine(path_)) AppendToFile(path_, "\n");
  }
  std::error_code ec;
  const auto size = std::filesystem::file_size(path_, ec);
  if (!ec && size / 128 > kRestartUnits) RotateLocked();
  // One write per line: lines of concurrent processes never interleave.
  line += '\n';
  AppendToFile(path_, line);
  line.pop_back();
  if (echo_) echo_(line);
}

void TServerLog::RotateLocked() {
  std::error_code ec;
  if (keep_ > 0) {
    // Oldest first, so each rename lands on a name already moved on; .N is overwritten.
    for (int n = keep_ - 1; n >= 1; --n) {
      std::filesystem::rename(Numbered(path_, n), Numbered(path_, n + 1), ec);
    }
    std::filesystem::rename(path_, Numbered(path_, 1), ec);
    if (!ec) {
      SyncFolder(path_.parent_path());
      return;
    }
  }
  // Starting afresh replaces the file, so a crash leaves the old log or the empty one.
  try {
    ReplaceFileAtomically(path_, {});
  } catch (const Exception&) {
    // The log cannot be replaced; it keeps growing rather than losing lines.
  }
}

}  // namespace telvo::server
