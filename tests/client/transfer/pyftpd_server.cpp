// Starts pyftpdlib and reads its output until it says it is listening; a port taken in the
// meantime makes it exit, and another free port is tried.
#include "tests/client/transfer/pyftpd_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include "protocol/errors.h"
#include "tests/support/free_port.h"

namespace telvo::test {
namespace {
// Each attempt asks FreePort for a new control port, so a port taken by someone else between the
// check and the server's bind costs one attempt; after five failed attempts the constructor throws
// with the output of all of them.
constexpr int kAttempts = 5;
// Applies separately to each attempt: a server that prints nothing for this long is stopped and
// the next port is tried.
constexpr auto kStartLimit = std::chrono::seconds(20);
// Sets the passive data range to start at a port found free, e.g. 40000 gives "-r 40000-40020".
// Only that first port is checked.
constexpr int kPassiveSpan = 20;
}  // namespace

PyFtpServer::PyFtpServer(const std::filesystem::path& root) {
  std::string output;
  for (int i = 0; i < kAttempts; ++i) {
    // TryStart appends a failed attempt's server output to `output`, so the exception carries
    // every attempt's text in order.
    if (TryStart(root, FreePort(), output)) return;
  }
  throw Exception("pyftpdlib did not start:\n" + output);
}

PyFtpServer::~PyFtpServer() { Stop(); }

bool PyFtpServer::TryStart(const std::filesystem::path& root, int port, std::string& output) {
  const int passive = FreePort();
  const std::vector<std::string> argv = {
      "/usr/bin/python3", "-m", "pyftpdlib", "-i", "127.0.0.1", "-p", std::to_string(port),
      "-w", "-d", root.string(), "-u", kUser, "-P", kPassword, "-r",
      std::to_string(passive) + "-" + std::to_string(passive + kPassiveSpan)};
  int fds[2];
  // The CLOEXEC flag keeps both pipe ends out of other exec'd programs. The copies that dup2 makes
  // onto 1 and 2 in the child do not carry it, so the server writes into the pipe.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw Exception("pipe failed");
  const pid_t pid = ::fork();
  if (pid < 0) throw Exception("fork failed");
  // If execv fails, the child exits with 127. Its pipe end then closes, the parent's read sees end
  // of file, and the attempt fails.
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  // Set before waiting, so that Stop can kill and reap a server that never becomes ready.
  pid_ = pid;
  const std::string ready = "starting FTP server on 127.0.0.1:" + std::to_string(port);
  std::string seen;
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  bool up = false;
  while (!up) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    // A poll timeout or interruption loops back to recompute `left`, so the deadline is checked
    // again.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[512];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;  // the server exited
    seen.append(buf, static_cast<std::size_t>(n));
    // The whole accumulated text is searched, because the ready line may arrive split across
    // reads.
    up = seen.find(ready) != std::string::npos;
  }
  if (up) {
    port_ = port;
    // Later output is drained and dropped, so the server never blocks on a full pipe.
    drain_ = std::thread([fd = fds[0]] {
      char sink[512];
      while (::read(fd, sink, sizeof sink) > 0) {
      }
      ::close(fd);
    });
    return true;
  }
  ::close(fds[0]);
  output += seen;
  // No drain thread exists on this path, so Stop only kills and reaps the child.
  Stop();
  return false;
}

void PyFtpServer::Stop() {
  // pid_ of -1 marks that no child is running, so a second Stop does nothing.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  // Retries only when interrupted, so the child is always reaped before pid_ is cleared.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  // The join comes after the child is reaped. The child held the only other write end of the pipe,
  // so the drain thread's read reaches end of file and the thread ends.
  if (drain_.joinable()) drain_.join();
}

}  // namespace telvo::test
