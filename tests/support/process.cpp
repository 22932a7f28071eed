// posix_spawn-based runner for the test helpers' external programs.
#include "tests/support/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "protocol/errors.h"

extern char** environ;

namespace telvo::test {

int RunProcess(const std::vector<std::string>& argv, const std::filesystem::path& log) {
  if (argv.empty()) throw Exception("RunProcess: empty command");
  std::vector<char*> args;
  // posix_spawnp takes a char* const array, so the pointers into the caller's strings are cast;
  // those strings outlive the call because argv is held by reference for the whole function.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  // The argument vector handed to posix_spawnp must end with a null pointer.
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input is /dev/null, so a child that reads input gets end of file at once instead of
  // waiting on the test's terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // The dup2 must come after the open of descriptor 1, because actions run in order and stderr
  // becomes a copy of the log descriptor.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  // posix_spawnp returns an error number rather than setting errno, which is why the message below
  // passes rc to strerror.
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  // The actions are destroyed before the error check, so a failed start does not skip the cleanup.
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw Exception("cannot start " + argv[0] + ": " + std::strerror(rc));
  int status = 0;
  // A signal arriving during the wait interrupts waitpid with EINTR, and the wait is simply
  // retried.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw Exception("waitpid failed for " + argv[0]);
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // For example, a child killed by SIGKILL (9) gives 137, the same number a POSIX shell reports.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

std::string ShellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    // A quote closes the quoted run, adds an escaped quote and reopens the run, so it's becomes
    // 'it'\''s'.
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

std::string FileTail(const std::filesystem::path& file, std::size_t max_bytes) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  std::ostringstream all;
  all << in.rdbuf();
  const std::string s = all.str();
  // For a 5000-byte log and max_bytes 2000, the result is the last 2000 bytes, starting at offset
  // 3000.
  return s.size() > max_bytes ? s.substr(s.size() - max_bytes) : s;
}

}  // namespace telvo::test
