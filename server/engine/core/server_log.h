// The server log "TelvoSvr.log": one time-stamped line per failure the request engine
// catches, plain or "(Warning): ". Lines are serialised by one lock so concurrent workers
// lose none; at 131200 bytes the file starts afresh, its old content kept as
// "TelvoSvr.log.1". Thread-safe; never throws towards its caller.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace telvo {

class TServerLog {
 public:
  static constexpr const char* kFileName = "TelvoSvr.log";
  static constexpr std::uintmax_t kRestartUnits = 1024;  // units of 128 bytes

  // dir: the folder the log lives in (the server's configuration folder).
  explicit TServerLog(std::filesystem::path dir);

  void Plain(std::string_view message) { Write(false, message); }
  void Warning(std::string_view message) { Write(true, message); }

  // Also called with every line written (the headless program echoes them). Set before
  // workers start; the callback runs under the log's lock and must not log itself.
  void SetEcho(std::function<void(const std::string&)> echo);

  std::filesystem::path Path() const { return path_; }

  // "[YYYY/MM/DD hh:nn:ss] " for the current local time.
  static std::string TimeStampPrefix();

 private:
  void Write(bool warning, std::string_view message);

  std::filesystem::path path_;
  std::mutex lock_;  // guards the file and echo_
  std::function<void(const std::string&)> echo_;
};

}  // namespace telvo
