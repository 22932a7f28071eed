// Throwaway PostgreSQL clusters built from a cached, pre-initialised template.
#include "tests/support/pg_server.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <system_error>
#include <vector>

#include "protocol/errors.h"
#include "tests/support/free_port.h"
#include "tests/support/process.h"

// Passed to the watchdog shell as its environment.
extern char** environ;

namespace telvo::test {
namespace fs = std::filesystem;
namespace {

// Each failed start may be a port taken between FreePort and the start, so starts are retried.
constexpr int kStartAttempts = 5;
constexpr const char* kReadyMarker = "telvo-template-ready";

bool IsRoot() { return geteuid() == 0; }

// TELVO_PG_BIN wins when it holds initdb. Otherwise the highest version under /usr/lib/postgresql
// is chosen; an empty path means none was found.
fs::path FindBinDir() {
  if (const char* env = std::getenv("TELVO_PG_BIN"); env && fs::exists(fs::path(env) / "initdb")) return env;
  std::vector<fs::path> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", ec)) {
    if (fs::exists(entry.path() / "bin" / "initdb")) found.push_back(entry.path() / "bin");
  }
  if (found.empty()) return {};
  // Highest major version first ("9.6" < "15").
  std::sort(found.begin(), found.end(), [](const fs::path& a, const fs::path& b) {
    // A folder name with no leading number parses as 0 and sorts last.
    return std::strtod(a.parent_path().filename().c_str(), nullptr) >
           std::strtod(b.parent_path().filename().c_str(), nullptr);
  });
  return found.front();
}

// Does nothing unless the process runs as root. The chown lets the postgres user write into the
// folder.
void GiveToServerUser(const fs::path& path) {
  if (!IsRoot()) return;
  const passwd* pw = getpwnam("postgres");
  if (!pw) throw Exception("running as root needs the system user postgres");
  if (chown(path.c_str(), pw->pw_uid, pw->pw_gid) != 0) throw Exception("cannot chown " + path.string());
}

// Runs a PostgreSQL program as the server's user; returns the exit status.
int RunAsServerUser(const std::vector<std::string>& argv, const fs::path& log) {
  // As root, each argument is shell-quoted and joined into one command for su -c, so paths with
  // spaces stay single arguments.
  if (!IsRoot()) return RunProcess(argv, log);
  std::string command;
  for (const auto& a : argv) {
    if (!command.empty()) command += ' ';
    command += ShellQuote(a);
  }
  return RunProcess({"su", "postgres", "-s", "/bin/sh", "-c", command}, log);
}

struct ConnDeleter {
  // Finishes the connection on every path out of ExecSql, including the throws.
  void operator()(PGconn* c) const { PQfinish(c); }
};

void ExecSql(const std::string& conninfo, const std::string& sql) {
  std::unique_ptr<PGconn, ConnDeleter> conn(PQconnectdb(conninfo.c_str()));
  if (PQstatus(conn.get()) != CONNECTION_OK) throw Exception("cannot connect: " + std::string(PQerrorMessage(conn.get())));
  // PQexec accepts several statements; the status checked is that of the last one. The result is
  // freed before the check, so the message comes from the connection.
  PGresult* r = PQexec(conn.get(), sql.c_str());
  const ExecStatusType s = PQresultStatus(r);
  PQclear(r);
  if (s != PGRES_COMMAND_OK && s != PGRES_TUPLES_OK) {
    throw Exception("SQL failed: " + std::string(PQerrorMessage(conn.get())) + "in: " + sql);
  }
}

// A directory path as host makes libpq use the Unix socket in it; initdb set local connections to
// trust, so no password is needed.
std::string SuperuserConnInfo(const fs::path& socket_dir, int port, const std::string& database) {
  return "host=" + socket_dir.string() + " port=" + std::to_string(port) + " user=postgres dbname=" + database +
         " connect_timeout=10";
}

// -k puts the socket in the server's own folder. The fsync, page-write and commit settings trade
// crash durability for speed.
std::string StartOptions(int port, const fs::path& socket_dir) {
  return "-p " + std::to_string(port) + " -k " + socket_dir.string() +
         " -c listen_addresses=127.0.0.1 -c fsync=off -c full_page_writes=off -c synchronous_commit=off";
}

// -w waits up to 30 s for the server to accept connections; true only on exit status 0.
bool StartCluster(const fs::path& bin, const fs::path& data, const fs::path& dir, int port) {
  return RunAsServerUser({(bin / "pg_ctl").string(), "-D", data.string(), "-l", (dir / "server.log").string(), "-w",
                          "-t", "30", "-o", StartOptions(port, dir), "start"},
                         dir / "commands.log") == 0;
}

// The initialised cluster with the login role and database, built once per machine and
// published by an atomic rename so that concurrent test processes share it safely.
fs::path EnsureTemplate(const fs::path& bin, const PgServer::Login& login) {
  // Any change to the binaries, login or user id gives a different template folder.
  const std::size_t key = std::hash<std::string>{}(bin.string() + "|" + login.role + "|" + login.password + "|" +
                                                   login.database + "|" + std::to_string(geteuid()));
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  const fs::path templ = base / ("telvo-pg-template-" + std::to_string(key));
  if (fs::exists(templ / kReadyMarker)) return templ;

  TempDir work("telvo-pg-build");
  // initdb runs as postgres when root, so the build folder must belong to that user.
  GiveToServerUser(work.Path());
  const fs::path data = work / "data";
  // Trust for local socket connections, used by the superuser; SCRAM passwords for TCP, used by
  // the login role.
  if (RunAsServerUser({(bin / "initdb").string(), "-D", data.string(), "-U", "postgres", "--auth-local=trust",
                       "--auth-host=scram-sha-256", "-E", "UTF8", "--locale=C.UTF-8", "--no-sync"},
                      work / "commands.log") != 0) {
    throw Exception("initdb failed: " + FileTail(work / "commands.log"));
  }
  int port = 0;
  bool started = false;
  // Each attempt takes a new free port.
  for (int attempt = 0; attempt < kStartAttempts && !started; ++attempt) {
    port = FreePort();
    started = StartCluster(bin, data, work.Path(), port);
  }
  if (!started) throw Exception("template server did not start: " + FileTail(work / "server.log"));
  // The role and database are created in the template, so every copy starts with them.
  try {
    ExecSql(SuperuserConnInfo(work.Path(), port, "postgres"),
            "CREATE ROLE " + login.role + " LOGIN PASSWORD '" + login.password + "'");
    ExecSql(SuperuserConnInfo(work.Path(), port, "postgres"),
            "CREATE DATABASE " + login.database + " OWNER " + login.role);
  } catch (...) {
    // An immediate stop keeps a failed template server from lingering before the rethrow.
    RunAsServerUser({(bin / "pg_ctl").string(), "-D", data.string(), "-m", "immediate", "-w", "stop"},
                    work / "commands.log");
    throw;
  }
  // A clean shutdown leaves a consistent data folder for copying.
  RunAsServerUser({(bin / "pg_ctl").string(), "-D", data.string(), "-m", "fast", "-w", "-t", "30", "stop"},
                  work / "commands.log");
  fs::remove(work / "server.log", ec);
  fs::remove(work / "commands.log", ec);
  WriteFile(work / kReadyMarker, "ok\n");
  fs::rename(work.Path(), templ, ec);  // loses harmlessly when another process was first
  if (!fs::exists(templ / kReadyMarker)) throw Exception("cannot publish the template cluster " + templ.string());
  return templ;
}

}  // namespace

PgServer::PgServer() : PgServer(Login{}) {}

// The initialisers follow the field order: login_, bin_, dir_. data_ is set in the body before the
// watchdog and the start use it.
PgServer::PgServer(Login login) : login_(std::move(login)), bin_(FindBinDir()), dir_("telvo-pg") {
  if (bin_.empty()) throw Exception("PostgreSQL server programs (initdb, pg_ctl) are not installed");
  const fs::path templ = EnsureTemplate(bin_, login_);
  // Handed to postgres before cp writes into it, so the server user owns the copy's parent folder.
  GiveToServerUser(dir_.Path());
  data_ = dir_ / "data";
  // cp -a keeps the owner (postgres) and the 0700 mode the server insists on.
  if (RunProcess({"cp", "-a", (templ / "data").string(), data_.string()}, dir_ / "commands.log") != 0) {
    throw Exception("cannot copy the template cluster: " + FileTail(dir_ / "commands.log"));
  }
  // Started before the first start so that a crash during the start still cleans up. On a failed
  // start, EndWatchdog sends "done" so the watchdog does nothing.
  StartWatchdog();
  try {
    StartOnPort(false);
  } catch (...) {
    EndWatchdog();
    throw;
  }
}

PgServer::~PgServer() {
  // The server is stopped before the watchdog is told "done"; telling it first would leave a crash
  // in between with nobody to stop the server.
  if (running_) RunStopCommand("immediate");
  EndWatchdog();
}

void PgServer::StartWatchdog() {
  // A shell reading one line from a pipe whose only writer is this process: "done" means
  // the owner cleaned up; end of file means the owner died.
  std::string stop;
  for (const auto& a : std::vector<std::string>{(bin_ / "pg_ctl").string(), "-D", data_.string(), "-m",
                                                "immediate", "-w", "stop"}) {
    if (!stop.empty()) stop += ' ';
    stop += ShellQuote(a);
  }
  if (IsRoot()) stop = "su postgres -s /bin/sh -c " + ShellQuote(stop);
  // On end of file, read leaves line empty, which differs from "done", so the server is stopped
  // and the folder removed. "done\n" sets line to done and the shell exits quietly.
  const std::string script = "read line; if [ \"$line\" != done ]; then " + stop + "; rm -rf " +
                             ShellQuote(dir_.Path().string()) + "; fi";
  int fds[2];
  // O_CLOEXEC keeps other children, such as pg_ctl and the server, from inheriting the write end;
  // any extra holder would delay the end of file.
  if (pipe2(fds, O_CLOEXEC) != 0) throw Exception("pipe2 failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The read end becomes the shell's standard input; dup2 clears close-on-exec on descriptor 0.
  posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);  // outlives a kill of the test's group
  const char* argv[] = {"sh", "-c", script.c_str(), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, "/bin/sh", &actions, &attr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The child keeps its own copy as stdin; only the write end stays here.
  close(fds[0]);
  if (rc != 0) {
    close(fds[1]);
    throw Exception("cannot start the PostgreSQL watchdog");
  }
  watchdog_fd_ = fds[1];
  watchdog_pid_ = pid;
}

// Idempotent: the descriptor is reset to -1. The write result is ignored because the close alone
// ends the shell's read. waitpid reaps the shell.
void PgServer::EndWatchdog() {
  if (watchdog_fd_ < 0) return;
  const char done[] = "done\n";
  [[maybe_unused]] const ssize_t n = write(watchdog_fd_, done, sizeof done - 1);
  close(watchdog_fd_);
  watchdog_fd_ = -1;
  int status = 0;
  waitpid(watchdog_pid_, &status, 0);
}

PgServer& PgServer::Shared() {
  static PgServer server;
  return server;
}

bool PgServer::Available() { return !FindBinDir().empty(); }

// With keep_port, every attempt reuses the current port, unless none has been chosen yet.
void PgServer::StartOnPort(bool keep_port) {
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    if (!keep_port || port_ == 0) port_ = FreePort();
    if (StartCluster(bin_, data_, dir_.Path(), port_)) {
      running_ = true;
      return;
    }
  }
  throw Exception("PostgreSQL did not start: " + FileTail(dir_ / "server.log"));
}

void PgServer::RunStopCommand(const char* mode) {
  RunAsServerUser({(bin_ / "pg_ctl").string(), "-D", data_.string(), "-m", mode, "-w", "-t", "30", "stop"},
                  dir_ / "commands.log");
  // Set whatever pg_ctl returned.
  running_ = false;
}

void PgServer::Stop() {
  if (running_) RunStopCommand("fast");
}

void PgServer::Start() {
  if (!running_) StartOnPort(true);
}

void PgServer::Restart() {
  Stop();
  Start();
}

void PgServer::ExecAsSuperuser(const std::string& sql, const std::string& database) const {
  // An empty database name means the test database.
  ExecSql(SuperuserConnInfo(dir_.Path(), port_, database.empty() ? login_.database : database), sql);
}

std::string PgServer::ConnInfo() const {
  return "host=" + host_ + " port=" + std::to_string(port_) + " user=" + login_.role + " password=" +
         login_.password + " dbname=" + login_.database + " connect_timeout=10";
}

}  // namespace telvo::test
