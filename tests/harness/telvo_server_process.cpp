// Test starter of the server program: fork/exec with stdout and stderr on one pipe, which
// the starter reads for the listening line and keeps for failure messages.
#include "tests/harness/telvo_server_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>

#include "protocol/errors.h"

namespace telvo::test {

// TELVO_SERVER_BIN is a macro that the build supplies.
std::filesystem::path TelvoServerBinary() { return TELVO_SERVER_BIN; }

TelvoServerProcess::TelvoServerProcess(std::filesystem::path dir) : dir_(std::move(dir)) {}

TelvoServerProcess::~TelvoServerProcess() {
  // Stop also joins the reader; the join after it handles a reader that is still joinable when no
  // server is running.
  if (pid_ > 0) Stop(SIGKILL);
  if (reader_.joinable()) reader_.join();
}

// The output is drained all the time, so the server never blocks on a full pipe however
// long a test runs; the pipe closes when the server exits.
void TelvoServerProcess::Drain(int fd) {
  char buf[4096];
  for (;;) {
    // A read interrupted by a signal is retried; 0 (every write end closed) or an error ends the
    // loop and marks the output closed.
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // The lock is taken only after read returns, so a blocking read never holds up Output or the
    // waiters.
    std::lock_guard<std::mutex> guard(output_lock_);
    if (n <= 0) {
      output_closed_ = true;
      // Waking all waiters lets Start, WaitForLine and RunToExit test their predicates again,
      // including on the close.
      output_changed_.notify_all();
      break;
    }
    output_.append(buf, static_cast<std::size_t>(n));
    output_changed_.notify_all();
  }
  ::close(fd);
}

std::string TelvoServerProcess::Output() const {
  std::lock_guard<std::mutex> guard(output_lock_);
  return output_;
}

void TelvoServerProcess::Spawn(const std::vector<std::string>& args_in) {
  int pipe_fds[2];
  // Both ends get O_CLOEXEC; dup2 clears that flag on the child's copies 1 and 2, so the server
  // keeps only those as writers, and the pipe closes when they close.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw Exception("pipe failed");
  // execv needs non-const char*, so the arguments are copied; argv and the rlimit are built before
  // fork, so the child only makes system calls.
  std::vector<std::string> args = args_in;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const rlimit limit{descriptor_limit_, descriptor_limit_};
  const pid_t pid = ::fork();
  if (pid < 0) throw Exception("fork failed");
  if (pid == 0) {
    ::dup2(pipe_fds[1], 1);
    ::dup2(pipe_fds[1], 2);
    const int null_fd = ::open("/dev/null", O_RDONLY);
    ::dup2(null_fd, 0);
    // A failed setrlimit exits with 126 and a failed execv with 127; these reach the caller as the
    // exit status that Stop returns.
    if (limit.rlim_cur > 0 && ::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(126);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  pid_ = pid;
  // The previous server's reader is joined before reader_ is reassigned, since assigning to a
  // joinable std::thread terminates the program.
  if (reader_.joinable()) reader_.join();
  {
    std::lock_guard<std::mutex> guard(output_lock_);
    // The output is cleared under the lock before the new reader starts, so no text from the
    // previous run reaches the new waiters.
    output_.clear();
    output_closed_ = false;
  }
  // The reader owns the read end and closes it when Drain returns.
  reader_ = std::thread([this, fd = pipe_fds[0]] { Drain(fd); });
}

int TelvoServerProcess::RunToExit(const std::vector<std::string>& extra_args) {
  std::vector<std::string> args = {TelvoServerBinary().string(), "--headless", "--dir",
                                   dir_.string()};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  Spawn(args);
  bool ended = false;
  {
    // The pipe closes when the program ends (it starts no programs of its own).
    std::unique_lock<std::mutex> guard(output_lock_);
    // Waits up to 20 s for the pipe to close, which happens when the program ends.
    ended = output_changed_.wait_for(guard, std::chrono::seconds(20), [&] { return output_closed_; });
  }
  if (!ended) {
    Stop(SIGKILL);
    throw Exception("telvo-server did not end by itself:\n" + Output());
  }
  // Signal 0 delivers nothing; Stop then only reaps the ended process and decodes its status.
  return Stop(0);
}

void TelvoServerProcess::Start(const std::vector<std::string>& extra_args) {
  std::vector<std::string> args = {TelvoServerBinary().string(), "--headless", "--dir",
                                   dir_.string(), "--port", "0"};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  Spawn(args);

  const std::string marker = "listening on port ";
  std::unique_lock<std::mutex> guard(output_lock_);
  // Stops waiting at a complete "listening on port N" line, at a "is not connected" message, or
  // when the pipe closes, so a failing start does not use up the 20 s.
  const bool settled = output_changed_.wait_for(guard, std::chrono::seconds(20), [&] {
    const auto at = output_.find(marker);
    return (at != std::string::npos && output_.find('\n', at) != std::string::npos) ||
           output_.find("is not connected") != std::string::npos || output_closed_;
  });
  // Copied so that parsing and building the exception happen after unlocking.
  const std::string output = output_;
  guard.unlock();
  const auto at = output.find(marker);
  if (settled && at != std::string::npos) {
    // atoi reads the digits after the marker and stops at the newline.
    port_ = std::atoi(output.c_str() + at + marker.size());
    return;
  }
  // settled false means the 20 s ran out; otherwise the server printed a failure or exited without
  // printing the marker.
  if (!settled) throw Exception("telvo-server did not start listening:\n" + output);
  throw Exception("telvo-server did not start:\n" + output);
}

std::string TelvoServerProcess::WaitForLine(const std::string& marker, int occurrence) {
  std::string rest;
  // Each check scans from the start: it walks `occurrence` complete marker lines, resuming at each
  // line's newline, and rest keeps the text of the last one; with occurrence 2 and one such line,
  // it returns false.
  auto found = [&] {
    std::size_t from = 0;
    for (int n = 0; n < occurrence; ++n) {
      const auto at = output_.find(marker, from);
      if (at == std::string::npos) return false;
      const auto end = output_.find('\n', at);
      if (end == std::string::npos) return false;
      rest = output_.substr(at + marker.size(), end - at - marker.size());
      from = end;
    }
    return true;
  };
  std::unique_lock<std::mutex> guard(output_lock_);
  // The predicate runs under the lock on every notify from the reader.
  if (!output_changed_.wait_for(guard, std::chrono::seconds(20), found)) {
    throw Exception("telvo-server did not print \"" + marker + "\":\n" + output_);
  }
  return rest;
}

int TelvoServerProcess::Stop(int signal_number) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, signal_number);
  int status = 0;
  // waitpid is retried when a signal interrupts it.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  if (reader_.joinable()) reader_.join();  // the pipe has closed: all output is in
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A signal death maps to 128 + signal, e.g. SIGTERM (15) gives 143.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

void WriteDemoConfig(const std::filesystem::path& dir, int slots, int rows) {
  std::filesystem::create_directories(dir);
  // Each temporary stream is flushed and closed at the end of its statement, before the next file
  // is written.
  std::ofstream(dir / "Property.ini")
      << "Active=True, Database=DEMO, UserID=u, Password=p, #ofDatabase=" << slots
      << "\nPort=0\nAuto=1\n";
  std::ofstream(dir / "Aliases.ini") << "[DEMO]\nDriver=SQLITE\nPath=demo.db\n";
  sqlite3* db = nullptr;
  if (sqlite3_open((dir / "demo.db").c_str(), &db) != SQLITE_OK) {
    // sqlite3_close is called on failure too, because sqlite3_open may have allocated a handle
    // even when it fails.
    sqlite3_close(db);
    throw Exception("cannot create demo.db");
  }
  // The recursive CTE counts 1..rows; with rows 5 this gives ids 1 to 5, names 'name1' to 'name5'
  // and prices 1.5 to 7.5 (id 2 gives 'name2', 3.0).
  std::string sql =
      "DROP TABLE IF EXISTS t; CREATE TABLE t(id INTEGER PRIMARY KEY, name VARCHAR(20), "
      "price REAL); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
      std::to_string(rows) + ") INSERT INTO t SELECT i, 'name' || i, i * 1.5 FROM n;";
  char* err = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  // The message is copied before sqlite3_free releases it.
  std::string message = err ? err : "";
  sqlite3_free(err);
  sqlite3_close(db);
  if (rc != SQLITE_OK) throw Exception("demo.db: " + message);
}

std::string TelvoServerProcess::LogText() const {
  // A log that does not exist yet gives a failed stream, which reads as an empty string.
  std::ifstream in(dir_ / "TelvoSvr.log");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool TelvoServerProcess::AwaitLog(const std::string& text, int timeout_ms) const {
  // Checks every 5 ms; timeout_ms 100 means up to 20 checks, then one more after the loop, which
  // also covers a timeout of 0 or less.
  for (int waited = 0; waited < timeout_ms; waited += 5) {
    if (LogText().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return LogText().find(text) != std::string::npos;
}

long ProcNumber(pid_t pid, const char* file, const std::string& label) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  std::string line;
  while (std::getline(in, line)) {
    // stol skips leading blanks, so "VmHWM:    1234 kB" gives 1234.
    if (line.rfind(label, 0) == 0) return std::stol(line.substr(label.size()));
  }
  return -1;
}

int OpenDescriptors(pid_t pid) {
  int n = 0;
  // directory_iterator skips "." and "..", so each entry counted is one open descriptor.
  for ([[maybe_unused]] const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    ++n;
  }
  return n;
}

}  // namespace telvo::test
