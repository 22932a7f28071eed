// Headless run loop: signals arrive through a signalfd and row changes through an eventfd,
// so the main thread sleeps in poll() until there is something to do.
#include "server/app/headless_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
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

std::string Pad(const std::string& s, int width) {
  std::string out = s;
  if (static_cast<int>(out.size()) < width) out.append(static_cast<std::size_t>(width) - out.size(), ' ');
  return out;
}

}  // namespace

THeadlessServer::THeadlessServer(THeadlessOptions options) : options_(std::move(options)) {
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

THeadlessServer::~THeadlessServer() {
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

std::string THeadlessServer::FormatTable(const std::vector<TSlotRow>& rows) {
  std::ostringstream out;
  for (const auto& c : kColumns) out << Pad(c.caption, c.width) << ' ';
  out << '\n';
  for (const auto& r : rows) {
    out << Pad(r.caption, kColumns[0].width) << ' ';
    for (int i = 0; i < 7; ++i) out << Pad(r.sub_items[static_cast<std::size_t>(i)], kColumns[i + 1].width) << ' ';
    out << '\n';
  }
  return out.str();
}

void THeadlessServer::ShowMessage(const std::string& text) {
  {
    std::lock_guard<std::mutex> guard(out_lock_);
    std::cerr << "telvo-server: " << text << std::endl;
  }
  if (pool_) pool_->Log().Plain(text);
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

void THeadlessServer::RowsChanged() {
  // Workers report every request; one wake-up per printed table is enough.
  if (rows_dirty_.exchange(true, std::memory_order_acq_rel)) return;
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

void THeadlessServer::StateChanged(bool connected) {
  if (pool_) pool_->Log().Plain(connected ? "Connected" : "Disconnected");
}

void THeadlessServer::PrintTable() {
  if (!pool_ || options_.quiet) return;
  const std::string table = FormatTable(pool_->Rows());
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
    return 1;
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
    if (options_.port >= 0) pool.SetPortOverride(options_.port);
    pool.Log().Plain("[Start]");
    pool.Connect1Click();
    if (pool.Connected()) {
      std::lock_guard<std::mutex> guard(out_lock_);
      std::cout << "Telvo Server listening on port " << pool.BoundPort() << " with "
                << pool.SlotCount() << " slots" << std::endl;
    } else {
      std::lock_guard<std::mutex> guard(out_lock_);
      std::cout << "Telvo Server is not connected (see the messages above); waiting for a stop "
                   "signal"
                << std::endl;
    }
    PrintTable();
    auto last_print = std::chrono::steady_clock::now();
    bool running = true;
    while (running) {
      pollfd fds[2] = {{sig_fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      // Folded log repeats are summed up once their window ends, even on an idle server.
      int timeout = 1000;
      if (rows_dirty_.load(std::memory_order_acquire)) {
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
          }
        }
      }
      if (rows_dirty_.load(std::memory_order_acquire) &&
          std::chrono::steady_clock::now() >= last_print + std::chrono::seconds(1)) {
        rows_dirty_.store(false, std::memory_order_release);
        PrintTable();
        last_print = std::chrono::steady_clock::now();
      }
      pool.Log().FlushRepeats();
    }
    if (pool.Connected()) pool.Disconnect1Click();
    pool.Log().FlushRepeats(true);
    pool.Log().Plain("[Stop]");
    pool_ = nullptr;
  } catch (const std::exception& e) {
    std::cerr << "telvo-server: " << e.what() << std::endl;
    pool_ = nullptr;
    status = 1;
  }
  if (sig_fd >= 0) ::close(sig_fd);
  {
    std::lock_guard<std::mutex> guard(out_lock_);
    std::cout << "Telvo Server stopped" << std::endl;
  }
  return status;
}

}  // namespace telvo::server
