// Throwaway MariaDB servers: one data folder per server, readiness from sd_notify.
#include "tests/support/mariadb_server.h"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "protocol/errors.h"
#include "tests/support/free_port.h"
#include "tests/support/process.h"

// Copied into the server's environment by Launch.
extern char** environ;

namespace telvo::test {
namespace fs = std::filesystem;
namespace {

// Bounds each poll in Launch, so the limit restarts after every datagram that is not READY=1.
constexpr int kReadyTimeoutMs = 120000;

// Searches PATH, or /usr/bin:/bin when it is unset, plus the sbin folders appended below. Empty
// entries are skipped: "a::b" checks "a" and then "b". The start <= size condition lets the last
// entry be checked.
bool OnPath(const char* program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  dirs += ":/usr/sbin:/sbin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    if (end > start && access((dirs.substr(start, end - start) + "/" + program).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// A fixed path, not searched on PATH, unlike the client programs.
std::string ServerProgram() { return "/usr/sbin/mariadbd"; }

// Closes on scope exit, including when Launch throws.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// Written last into the build folder, so its presence means the template is complete.
constexpr const char* kReadyMarker = "telvo-template-ready";

// The initialised data folder, built once per machine and published by an atomic rename so
// that concurrent test processes share it safely. Each bootstrap gets its own temporary
// folder: concurrent ones would otherwise clash over the same temporary table files.
fs::path EnsureTemplate() {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  // Keyed by user id, so different users never share one template folder.
  const fs::path templ = base / ("telvo-mariadb-template-" + std::to_string(geteuid()));
  if (fs::exists(templ / kReadyMarker)) return templ;
  TempDir work("telvo-mariadb-build");
  fs::create_directories(work / "tmp");
  std::vector<std::string> install = {"env", "TMPDIR=" + (work / "tmp").string(), "mariadb-install-db",
                                      "--no-defaults", "--datadir=" + (work / "data").string(),
                                      "--auth-root-authentication-method=normal", "--skip-test-db"};
  // Run as root, mariadb-install-db needs an explicit user.
  if (geteuid() == 0) install.push_back("--user=root");
  if (RunProcess(install, work / "commands.log") != 0) {
    throw Exception("mariadb-install-db failed: " + FileTail(work / "commands.log"));
  }
  // Removed before publishing so that copies do not carry them.
  fs::remove_all(work / "tmp", ec);
  fs::remove(work / "commands.log", ec);
  WriteFile(work / kReadyMarker, "ok\n");
  fs::rename(work.Path(), templ, ec);  // loses harmlessly when another process was first
  // Checks the marker whichever process's rename won.
  if (!fs::exists(templ / kReadyMarker)) throw Exception("cannot publish the template " + templ.string());
  return templ;
}

}  // namespace

// Each server copies the shared template into its own folder, so servers never share data files.
MariaDbServer::MariaDbServer() : dir_("telvo-mariadb") {
  if (!Available()) throw Exception("MariaDB server programs (mariadbd, mariadb-install-db) are not installed");
  if (RunProcess({"cp", "-a", (EnsureTemplate() / "data").string(), (dir_ / "data").string()},
                 dir_ / "commands.log") != 0) {
    throw Exception("cannot copy the template data folder: " + FileTail(dir_ / "commands.log"));
  }
  fs::create_directories(dir_ / "tmp");
  Start();
  ExecAsRoot("CREATE DATABASE " + login_.database + "; CREATE USER '" + login_.user + "'@'%' IDENTIFIED BY '" +
             login_.password + "'; GRANT ALL ON *.* TO '" + login_.user + "'@'%'");
}

MariaDbServer::~MariaDbServer() { Stop(); }

// A function-local static: built on the first call and destroyed at normal exit.
MariaDbServer& MariaDbServer::Shared() {
  static MariaDbServer server;
  return server;
}

bool MariaDbServer::Available() {
  return access(ServerProgram().c_str(), X_OK) == 0 && OnPath("mariadb-install-db") && OnPath("mariadb");
}

void MariaDbServer::Start() {
  // A no-op while a server runs.
  if (pid_ > 0) return;
  // The port is chosen only once and then kept, so Restart brings the server back on the same
  // port.
  if (port_ == 0) port_ = FreePort();
  Launch();
}

void MariaDbServer::Launch() {
  // The server reports "READY=1" on this datagram socket once it accepts connections.
  const fs::path notify = dir_ / "notify";
  std::error_code ec;
  // Removes a socket file left by an earlier Launch, which would make bind fail.
  fs::remove(notify, ec);
  Fd sock{socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The size-1 limit keeps the final zero that addr{} put there.
  std::strncpy(addr.sun_path, notify.c_str(), sizeof addr.sun_path - 1);
  if (sock.fd < 0 || bind(sock.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw Exception("cannot bind the notification socket " + notify.string());
  }
  std::vector<std::string> args = {ServerProgram(),
                                   "--no-defaults",
                                   "--datadir=" + (dir_ / "data").string(),
                                   "--socket=" + (dir_ / "mysqld.sock").string(),
                                   "--pid-file=" + (dir_ / "mysqld.pid").string(),
                                   "--log-error=" + (dir_ / "server.log").string(),
                                   "--tmpdir=" + (dir_ / "tmp").string(),
                                   "--port=" + std::to_string(port_),
                                   "--bind-address=" + host_,
                                   "--skip-name-resolve",
                                   "--skip-log-bin",
                                   "--innodb-buffer-pool-size=32M",
                                   "--innodb-log-file-size=8M",
                                   "--innodb-flush-log-at-trx-commit=0"};
  if (geteuid() == 0) args.push_back("--user=root");
  // argv and envp are built before fork, so the child only calls functions that are allowed after
  // fork in a threaded process.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string env_notify = "NOTIFY_SOCKET=" + notify.string();
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) envp.push_back(*e);
  envp.push_back(env_notify.data());
  envp.push_back(nullptr);
  // Recorded before fork so the child can tell whether its parent has already died.
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) throw Exception("fork failed");
  if (pid == 0) {
    // Ends with the test process, whatever way that ends.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no signal would come, so the child exits.
    if (getppid() != parent) _exit(1);
    // A new session and process group, so signals sent to the test's group do not reach the
    // server.
    setsid();
    execve(argv[0], argv.data(), envp.data());
    // Reached only when execve fails.
    _exit(127);
  }
  pid_ = pid;
  // The pidfd becomes readable when the server exits. If pidfd_open fails, only the notification
  // socket is polled.
  Fd exited{static_cast<int>(syscall(SYS_pidfd_open, pid, 0))};
  for (;;) {
    pollfd fds[2] = {{sock.fd, POLLIN, 0}, {exited.fd, POLLIN, 0}};
    const int n = poll(fds, exited.fd >= 0 ? 2 : 1, kReadyTimeoutMs);
    // A time-out, a poll error or an exited server all stop and reap the child before throwing.
    if (n <= 0 || (fds[1].revents & POLLIN)) {
      Stop();
      throw Exception("MariaDB did not start: " + FileTail(dir_ / "server.log"));
    }
    // Zeroed, and read with one byte to spare, so strstr always finds a terminator.
    char buffer[512] = {};
    const ssize_t got = recv(sock.fd, buffer, sizeof buffer - 1, 0);
    // Other notifications loop back to wait for READY=1.
    if (got > 0 && std::strstr(buffer, "READY=1")) return;
  }
}

void MariaDbServer::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);  // a normal shutdown
  int status = 0;
  // Blocks until the server has shut down; setting pid_ to -1 makes Stop repeatable and lets Start
  // launch again.
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

void MariaDbServer::Restart() {
  Stop();
  Start();
}

void MariaDbServer::ExecAsRoot(const std::string& sql) const {
  // Uses root over the Unix socket; a non-zero exit throws with the log's tail.
  if (RunProcess({"mariadb", "--no-defaults", "--socket=" + (dir_ / "mysqld.sock").string(), "-u", "root", "-e", sql},
                 dir_ / "commands.log") != 0) {
    throw Exception("SQL failed: " + FileTail(dir_ / "commands.log") + " in: " + sql);
  }
}

}  // namespace telvo::test
