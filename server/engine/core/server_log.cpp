// Log writer: each line opens, appends and closes the file, so the log has no state in
// memory and an operator may delete or rotate it while the server runs.
#include "server/engine/core/server_log.h"

#include <cstdio>
#include <ctime>
#include <system_error>

namespace telvo {

TServerLog::TServerLog(std::filesystem::path dir) : path_(std::move(dir) / kFileName) {}

void TServerLog::SetEcho(std::function<void(const std::string&)> echo) {
  std::lock_guard<std::mutex> guard(lock_);
  echo_ = std::move(echo);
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
    std::string line = TimeStampPrefix();
    if (warning) line += "(Warning): ";
    line.append(message);
    std::lock_guard<std::mutex> guard(lock_);
    std::error_code ec;
    const auto size = std::filesystem::file_size(path_, ec);
    if (!ec && size / 128 > kRestartUnits) {
      std::filesystem::path old = path_;
      old += ".1";
      std::filesystem::rename(path_, old, ec);  // keep the previous content
      if (ec) std::filesystem::resize_file(path_, 0, ec);
    }
    if (std::FILE* f = std::fopen(path_.c_str(), "ab")) {
      line += '\n';
      std::fwrite(line.data(), 1, line.size(), f);
      std::fclose(f);
      line.pop_back();
    }
    if (echo_) echo_(line);
  } catch (...) {
    // The log never fails towards its caller: the line is lost.
  }
}

}  // namespace telvo
