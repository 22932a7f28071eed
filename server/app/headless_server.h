// The headless server: runs the slot pool without a display. Connects at start, serves
// until SIGTERM or SIGINT, then disconnects and returns once every worker has ended. The
// slot table is printed when it changes (at most once a second) and on SIGUSR1; SIGHUP
// reloads the configuration; messages that the desktop console would show in a box are
// printed and logged, and a start that cannot serve ends the process with the reason.
// With Server.ini [Status] Listen it serves the status endpoint.
#pragma once

#include <atomic>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/app/status_http.h"
#include "server/engine/core/slot_pool.h"
#include "server/engine/core/start_options.h"

namespace telvo::server {

class THeadlessServer : public TSlotPoolHost {
 public:
  explicit THeadlessServer(TStartOptions options);
  ~THeadlessServer() override;

  // The exit status of a start that cannot serve: another instance holds the folder, a
  // configuration file cannot be read, Property.ini gives nothing to serve or no usable
  // port, the slots do not fit the descriptor limit, or the port is taken.
  static constexpr int kExitNotServing = 1;

  // Runs until a stop signal and returns 0 after a clean stop. A start that cannot serve
  // prints and logs why and returns kExitNotServing at once.
  int Run();

  // The slot table: a header line, then one line per slot with the console's state caption
  // and its seven columns (alias, user, client address, session start, end and processing
  // time, state). Times are local. Pure; safe from any thread.
  static std::string FormatTable(const std::vector<TSlotStatus>& slots);

  // TSlotPoolHost
  void ShowMessage(const std::string& text) override;
  bool AskPort(int& port) override;
  void PortChanged(int port) override;
  void StatusChanged() override;
  void StateChanged(bool connected) override;

 private:
  void PrintTable();
  // The connected server's loop: signals, table printing, reloads; then the disconnect.
  void ServeUntilStopped(TSlotPool& pool, int sig_fd);
  // (Re)starts the status endpoint when Server.ini's [Status] asks for another address.
  void UpdateStatusEndpoint();

  TStartOptions options_;
  std::mutex out_lock_;  // stdout/stderr lines from several threads
  int wake_fd_ = -1;     // eventfd: the slots' status changed
  std::atomic<bool> status_dirty_{false};
  TSlotPool* pool_ = nullptr;
  std::unique_ptr<TStatusHttp> status_http_;  // before pool_ goes
  TStatusLimits status_limits_;               // those status_http_ was made with
  std::string last_message_;  // main thread: the last ShowMessage (not said twice at exit)
};

}  // namespace telvo::server
