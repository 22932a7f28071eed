// Starts the real telvo-server program in headless mode for tests: on a free port chosen
// by the server itself, from a configuration folder, and stops it with a signal. Also a
// ready-made demo folder (SQLite alias DEMO, user "u", password "p").
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace telvo::test {

// The path of the telvo-server binary this test tree was built with.
std::filesystem::path TelvoServerBinary();

// One server process. Not thread-safe; the destructor kills a server still running.
class TelvoServerProcess {
 public:
  // dir must hold Property.ini and Aliases.ini (see WriteDemoConfig).
  explicit TelvoServerProcess(std::filesystem::path dir);
  ~TelvoServerProcess();
  TelvoServerProcess(const TelvoServerProcess&) = delete;
  TelvoServerProcess& operator=(const TelvoServerProcess&) = delete;

  // Runs "telvo-server --headless --dir DIR --port 0" plus extra arguments and waits
  // (bounded) for its "listening on port N" line. Throws telvo::Exception with the
  // server's output when it exits, reports that it did not connect, or says nothing in time.
  void Start(const std::vector<std::string>& extra_args = {});
  // Runs "telvo-server --headless --dir DIR" plus arguments (no --port: Property.ini's port
  // counts) and waits (bounded) for the program to end by itself; returns its exit status.
  // Throws telvo::Exception with the output when it is still running then (it is killed).
  int RunToExit(const std::vector<std::string>& args = {"--quiet"});
  // The descriptor limit (soft and hard) of the servers started from now on; 0 inherits.
  void SetDescriptorLimit(unsigned long limit) { descriptor_limit_ = limit; }
  int Port() const { return port_; }
  pid_t Pid() const { return pid_; }
  // Sends the signal and waits for the exit; returns the exit status (128 + signal when
  // killed by one). -1 when not running.
  int Stop(int signal_number = 15);
  // Everything the server printed so far (stdout and stderr).
  std::string Output() const;
  // Waits (bounded) until the output holds `occurrence` complete lines containing marker;
  // returns the rest of the last such line after the marker. Throws telvo::Exception with
  // the output when that does not happen in time.
  std::string WaitForLine(const std::string& marker, int occurrence = 1);
  // The server's TelvoSvr.log as it stands (empty when there is none yet).
  std::string LogText() const;
  // Waits (bounded by timeout_ms) until TelvoSvr.log holds text; false when it did not come.
  // The server's threads write the file and a file gives no notice, so it is looked at
  // again every few milliseconds.
  bool AwaitLog(const std::string& text, int timeout_ms) const;

 private:
  void Drain(int fd);  // reader thread: appends the server's output as it comes
  void Spawn(const std::vector<std::string>& args);  // fork/exec with the output on a pipe
  unsigned long descriptor_limit_ = 0;
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  mutable std::mutex output_lock_;  // guards output_ and output_closed_
  std::condition_variable output_changed_;
  std::string output_;
  bool output_closed_ = false;
  std::thread reader_;
};

// Writes Property.ini (slots on DEMO for user u / password p, port 0, auto connect),
// Aliases.ini and a SQLite database demo.db with table t(id, name, price) of `rows` rows.
void WriteDemoConfig(const std::filesystem::path& dir, int slots = 4, int rows = 5);

// The number after the label on the line of /proc/PID/FILE that starts with it ("status",
// "VmHWM:"); -1 when there is none.
long ProcNumber(pid_t pid, const char* file, const std::string& label);
// The descriptors process pid has open.
int OpenDescriptors(pid_t pid);

}  // namespace telvo::test
