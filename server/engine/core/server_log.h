// The server log "TelvoSvr.log": one time-stamped line per failure the request engine
// catches, plain or "(Warning): ". Lines are serialised by one lock so concurrent workers
// lose none. At 131200 bytes the file starts afresh and the old content shifts through
// "TelvoSvr.log.1" (newest) .. ".N" (oldest). A message repeated within a window is written
// once and later summarised as "... repeated N times", so a flood cannot rotate the
// earliest evidence away. Thread-safe; never throws towards its caller.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace telvo::server {

class TServerLog {
 public:
  using Clock = std::chrono::steady_clock;
  using ClockFn = std::function<Clock::time_point()>;

  static constexpr const char* kFileName = "TelvoSvr.log";
  static constexpr std::uintmax_t kRestartUnits = 1024;  // units of 128 bytes
  static constexpr int kDefaultKeep = 5;
  // A larger keep would make every rotation probe thousands of names.
  static constexpr int kMaxKeep = 1000;
  static constexpr std::chrono::seconds kDefaultRepeatWindow{60};
  // Distinct messages folded at once; the table stays small so each line costs little.
  static constexpr std::size_t kRepeatSlots = 64;

  // dir: the folder the log lives in (the server's configuration folder). clock: the time
  // source of the repeat windows (tests pass their own; empty = steady_clock::now).
  explicit TServerLog(std::filesystem::path dir, ClockFn clock = {});
  // Writes every pending repeat summary.
  ~TServerLog();
  TServerLog(const TServerLog&) = delete;
  TServerLog& operator=(const TServerLog&) = delete;

  void Plain(std::string_view message) { Write(false, message); }
  void Warning(std::string_view message) { Write(true, message); }

  // Rotated files kept (clamped to 0..kMaxKeep); 0 truncates the log instead of keeping it.
  void SetKeep(int keep);
  int Keep() const;
  // How long repeats of a message are counted before their summary; zero writes every line.
  void SetRepeatWindow(Clock::duration window);

  // Writes the summaries whose window has ended (all pending ones when `all`) and forgets
  // those messages, so their next occurrence is written at once.
  void FlushRepeats(bool all = false);

  // Also called with every line written, summaries included (the headless program echoes
  // them). Set before workers start; the callback runs under the log's lock and must not
  // log itself.
  void SetEcho(std::function<void(const std::string&)> echo);

  std::filesystem::path Path() const { return path_; }

  // "[YYYY/MM/DD hh:nn:ss] " for the current local time.
  static std::string TimeStampPrefix();

 private:
  struct Repeat {
    std::size_t hash = 0;
    std::string text;  // the line after its time stamp
    Clock::time_point window_start;
    long long suppressed = 0;
  };

  void Write(bool warning, std::string_view message);
  // The callers hold lock_.
  void FlushLocked(Clock::time_point now, bool all);
  void WriteSummaryLocked(const Repeat& repeat);
  void WriteLineLocked(std::string_view text);
  void RotateLocked();

  std::filesystem::path path_;
  ClockFn clock_;
  mutable std::mutex lock_;  // guards the file, the settings, repeats_, echo_ and tail_checked_
  int keep_ = kDefaultKeep;
  Clock::duration repeat_window_ = kDefaultRepeatWindow;
  std::vector<Repeat> repeats_;
  std::function<void(const std::string&)> echo_;
  bool tail_checked_ = false;  // the file's last line was checked for a crash's cut
};

}  // namespace telvo::server
