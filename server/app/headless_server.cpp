// Headless run loop: signals arrive through a signalfd and status changes through an
// eventfd, so the main thread sleeps in poll() until there is something to do. Also the
// slot table's texts, the same the desktop console shows.
#include "server/app/headless_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <sstream>

#include "server/engine/core/instance_lock.h"
#include "server/engine/core/property_file.h"

namespace telvo::server {
namespace {

struct Column {
  const char* caption;
  int width;
};
// Caption column and the seven columns of the console's list view (widths in characters).
constexpr Column kColumns[] = {{"", 10},           {"Database Name", 14}, {"DB User-ID", 12},
                               {"Client IP Address", 17}, {"Start Time", 24},
                               {"End Time", 13},   {"Process Time", 13},  {"Thread Status", 13}};

constexpr long long kMsPerDay = 24LL * 60 * 60 * 1000;

std::string Pad(const std::string& s, int width) {
  std::string out = s;
  if (static_cast<int>(out.size()) < width) out.append(static_cast<std::size_t>(width) - out.size(), ' ');
  return out;
}

struct LocalTime {
  std::tm tm{};
  int ms = 0;
};

LocalTime ToLocal(TSlotStatus::WallClock::time_point at) {
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(at.time_since_epoch()).count();
  LocalTime local;
  const std::time_t secs = static_cast<std::time_t>(ms / 1000);
  localtime_r(&secs, &local.tm);
  local.ms = static_cast<int>(ms % 1000);
  return local;
}

std::string TimeOfDayText(int hours, int minutes, int seconds, int ms) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d:%03d", hours, minutes, seconds, ms);
  return buf;
}

std::string StartText(TSlotStatus::WallClock::time_point at) {
  const LocalTime t = ToLocal(at);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d ", t.tm.tm_year + 1900, t.tm.tm_mon + 1,
                t.tm.tm_mday);
  return buf + TimeOfDayText(t.tm.tm_hour, t.tm.tm_min, t.tm.tm_sec, t.ms);
}

std::string EndText(TSlotStatus::WallClock::time_point at) {
  const LocalTime t = ToLocal(at);
  return TimeOfDayText(t.tm.tm_hour, t.tm.tm_min, t.tm.tm_sec, t.ms);
}

// A duration of a day or more shows what is left of its last day, as the console does.
std::string DurationText(std::chrono::steady_clock::duration length) {
  const long long total = std::chrono::floor<std::chrono::milliseconds>(length).count();
  const int ms = static_cast<int>((total % kMsPerDay + kMsPerDay) % kMsPerDay);
  return TimeOfDayText(ms / 3600000, ms / 60000 % 60, ms / 1000 % 60, ms % 1000);
}

// The caption column and the seven columns of one slot, as the console shows them.
std::array<std::string, 8> RowTexts(const TSlotStatus& slot) {
  const bool running = slot.state == TSlotState::kRunning;
  std::array<std::string, 8> row;
  if (running) {
    row[0] = "   running";
  } else if (!slot.configured || slot.session_start) {
    row[0] = "   ready";  // a slot opened at Connect shows no caption until its first client
  }
  row[1] = slot.alias;
  row[2] = slot.user_id;
  row[3] = slot.client_address;
  if (!slot.session_start) {
    row[4] = "0000/00/00 00:00:00:000";
    row[6] = "00:00:00:000";
  } else {
    row[4] = StartText(*slot.session_start);
    if (slot.session_end) {
      row[5] = EndText(*slot.session_end);
      row[6] = DurationText(slot.processing_time);
    }
  }
  row[7] = running ? "running" : "ready";
  return row;
}

}  // namespace

THeadlessServer::THeadlessServer(TStartOptions options) : options_(std::move(options)) {
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

THeadlessServer::~THeadlessServer() {
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

std::string THeadlessServer::FormatTable(const std::vector<TSlotStatus>& slots) {
  std::ostringstream out;
  for (const auto& c : kColumns) out << Pad(c.caption, c.width) << ' ';
  out << '\n';
  for (const auto& slot : slots) {
    const auto row = RowTexts(slot);
    for (std::size_t i = 0; i < row.size(); ++i) out << Pad(row[i], kColumns[i].width) << ' ';
    out << '\n';
  }
  return out.str();
}

void THeadlessServer::ShowMessage(const std::string& text) {
  last_message_ = text;
  // With the log echoed to stderr the log line says it already.
  if (!options_.log_stderr || !pool_) {
    std::lock_guard<std::mutex> guard(out_lock_);
    std::cerr << "telvo-server: " << text << std::endl;
  }
  if (pool_) pool_->Log().Plain(text);
}

void THeadlessServer::UpdateStatusEndpoint() {
  const TServerSettings& settings = pool_->Settings();
  if (settings.status_port < 0) {
    status_http_.reset();
    return;
  }
  const TStatusLimits limits{settings.status_max_clients,
                             std::chrono::seconds(settings.status_header_timeout_s)};
  if (status_http_ && status_http_->Host() == settings.status_host &&
      (settings.status_port == 0 || status_http_->Port() == settings.status_port) &&
      status_limits_.max_clients == limits.max_clients &&
      status_limits_.header_timeout == limits.header_timeout) {
    return;
  }
  status_http_.reset();
  try {
    status_http_ =
        std::make_unique<TStatusHttp>(*pool_, settings.status_host, settings.status_port, limits);
    status_limits_ = limits;
    std::lock_guard<std::mutex> guard(out_lock_);
    std::cout << "Status on http://" << status_http_->Authority() << "/ (slots, metrics)"
              << std::endl;
  } catch (const std::exception& e) {
    ShowMessage(e.what());
  }
}

bool THeadlessServer::AskPort(int& port) {
  if (options_.port >= 0) {
    port = options_.port;
    return true;
  }
  ShowMessage("No port is set in Property.ini; give one with --port");
  return false;
}

void THeadlessServer::PortChanged(int port) {
  std::lock_guard<std::mutex> guard(out_lock_);
  if (!options_.quiet) std::cout << "  PORT: " << port << std::endl;
}

void THeadlessServer::StatusChanged() {
  // Workers report every request; one wake-up per printed table is enough.
  if (status_dirty_.exchange(true, std::memory_order_acq_rel)) return;
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

void THeadlessServer::StateChanged(bool connected) {
  if (pool_) pool_->Log().Plain(connected ? "Connected" : "Disconnected");
}

void THeadlessServer::PrintTable() {
  if (!pool_ || options_.quiet) return;
  const std::string table = FormatTable(pool_->Status());
  std::lock_guard<std::mutex> guard(out_lock_);
  std::cout << table << std::flush;
}

int THeadlessServer::Run() {
  std::error_code ec;
  std::filesystem::create_directories(options_.dir, ec);
  // One instance per folder, shared with the desktop console.
  TInstanceLock instance(options_.dir);
  if (!instance.Held()) {
    std::cerr << "telvo-server: another server is already running in "
              << std::filesystem::absolute(options_.dir).string() << std::endl;
    return kExitNotServing;
  }

  // Signals are taken by the signalfd only: block them before any thread starts.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGUSR1);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  const int sig_fd = ::signalfd(-1, &signals, SFD_CLOEXEC);

  int status = 0;
  try {
    TSlotPool pool(options_.dir, *this);
    pool_ = &pool;
    if (options_.log_stderr) {
      // The echo runs under the log's lock: it only writes.
      pool.Log().SetEcho([](const std::string& line) { std::cerr << line << std::endl; });
    }
    if (options_.port >= 0) pool.SetPortOverride(options_.port);
    pool.Log().Plain("[Start]");
    pool.ConnectAllSlots();
    if (!pool.Connected()) {
      // Nobody is there to fix it through a dialog: a server that cannot serve its
      // configuration ends, so that a supervisor sees the failure.
      const std::string& failure = pool.ConnectFailure();
      const std::string why = "Telvo Server is not connected" +
                              (failure == last_message_ ? std::string("; exiting") : ": " + failure);
      {
        std::lock_guard<std::mutex> guard(out_lock_);
        std::cerr << "telvo-server: " << why << std::endl;
      }
      pool.Log().Plain(why);
      pool.Log().SetEcho({});
      pool_ = nullptr;
      status = kExitNotServing;
    } else {
      {
        std::lock_guard<std::mutex> guard(out_lock_);
        std::cout << "Telvo Server listening on port " << pool.BoundPort() << " with "
                  << pool.SlotCount() << " slots" << std::endl;
      }
      ServeUntilStopped(pool, sig_fd);
    }
  } catch (const std::exception& e) {
    std::cerr << "telvo-server: " << e.what() << std::endl;
    pool_ = nullptr;
    status = kExitNotServing;
  }
  if (sig_fd >= 0) ::close(sig_fd);
  {
    std::lock_guard<std::mutex> guard(out_lock_);
    std::cout << "Telvo Server stopped" << std::endl;
  }
  return status;
}

void THeadlessServer::ServeUntilStopped(TSlotPool& pool, int sig_fd) {
  {
    // The endpoint reads the pool: it stops before the pool goes, however this ends.
    struct StatusStop {
      std::unique_ptr<TStatusHttp>& endpoint;
      ~StatusStop() { endpoint.reset(); }
    } status_stop{status_http_};
    UpdateStatusEndpoint();
    PrintTable();
    auto last_print = std::chrono::steady_clock::now();
    bool running = true;
    while (running) {
      pollfd fds[2] = {{sig_fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      // Folded log repeats are summed up once their window ends, even on an idle server.
      int timeout = 1000;
      if (status_dirty_.load(std::memory_order_acquire)) {
        const auto due = last_print + std::chrono::seconds(1);
        const auto now = std::chrono::steady_clock::now();
        timeout = now >= due ? 0 : static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count());
      }
      const int r = ::poll(fds, 2, timeout);
      if (r < 0) continue;
      if (fds[1].revents & POLLIN) {
        uint64_t v;
        [[maybe_unused]] ssize_t n = ::read(wake_fd_, &v, sizeof v);
      }
      if (fds[0].revents & POLLIN) {
        signalfd_siginfo info{};
        if (::read(sig_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
          if (info.ssi_signo == SIGUSR1) {
            PrintTable();
          } else if (info.ssi_signo == SIGTERM || info.ssi_signo == SIGINT) {
            running = false;
          } else if (info.ssi_signo == SIGHUP) {
            pool.Log().Plain("[Reload]");
            const bool applied = pool.Reload();
            UpdateStatusEndpoint();
            std::lock_guard<std::mutex> guard(out_lock_);
            std::cout << "Reloaded" << (applied ? "" : " (with errors)") << ": "
                      << pool.SlotCount() << " slots" << std::endl;
          }
        }
      }
      if (status_dirty_.load(std::memory_order_acquire) &&
          std::chrono::steady_clock::now() >= last_print + std::chrono::seconds(1)) {
        status_dirty_.store(false, std::memory_order_release);
        PrintTable();
        last_print = std::chrono::steady_clock::now();
      }
      pool.Log().FlushRepeats();
    }
  }
  if (pool.Connected()) pool.DisconnectAllSlots();
  pool.Log().FlushRepeats(true);
  pool.Log().Plain("[Stop]");
  pool.Log().SetEcho({});
  pool_ = nullptr;
}

}  // namespace telvo::server
