// A process that writes the server's own files is killed with SIGKILL at moments it does not
// choose: Property.ini must hold the old or the new content, and every log file (the live one
// and the rotated ones) whole lines only.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "server/engine/core/property_file.h"
#include "server/engine/core/server_log.h"
#include "tests/support/temp_dir.h"

namespace telvo::test {
using namespace telvo::server;
namespace {

std::string ReadFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Forks a child that runs step() over and over and reports each finished step on a pipe;
// after `steps` reports the child is killed in the middle of whatever it does next.
void KillWhileWriting(const std::function<void(long)>& step, int steps) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    for (long n = 0;; ++n) {
      step(n);
      const char done = 1;
      if (::write(fds[1], &done, 1) != 1) ::_exit(1);
    }
  }
  ::close(fds[1]);
  char done = 0;
  for (int k = 0; k < steps; ++k) ASSERT_EQ(::read(fds[0], &done, 1), 1);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(fds[0]);
  ASSERT_TRUE(WIFSIGNALED(status));
}

TEST(CrashSafetyTest, PropertySaveLeavesOldOrNewContent) {
  // The large content keeps the writer inside a write long enough for kills to land there.
  const std::string small = TPropertyFile::EntryText("A", "u", "p", "1") + "\nPort=1\nAuto=1\n";
  std::string large;
  for (int n = 0; large.size() < 512 * 1024; ++n) {
    large += TPropertyFile::EntryText("ALIAS" + std::to_string(n), "user", "secret", "2") + "\n";
  }
  for (int steps = 1; steps <= 12; ++steps) {
    TempDir dir("telvo-crash");
    const auto file = dir / TPropertyFile::kFileName;
    KillWhileWriting([&](long n) { TPropertyFile::Save(file, n % 2 ? small : large); }, steps);
    const std::string left = ReadFile(file);
    EXPECT_TRUE(left == small || left == large) << "after " << steps << " saves: " << left.size() << " bytes";
  }
}

// keep 0 starts the log afresh in place; keep 2 shifts it through .1 and .2. A kill can cut
// the line being written (the kernel stops a write between pages), never a rotation: the
// rotated files hold whole lines only, the live one at most a cut last line, and the next
// process's first line starts a line of its own.
class LogCrashTest : public ::testing::TestWithParam<int> {};

TEST_P(LogCrashTest, RotationLeavesWholeFilesAndARestartStartsAFreshLine) {
  const std::string filler(20000, 'x');
  auto whole = [&](const std::string& line) {
    return line.size() > filler.size() && line.ends_with(" " + filler) && line.find("] line ") != std::string::npos;
  };
  for (int steps = 3; steps <= 60; steps += 2) {
    TempDir dir("telvo-crash");
    KillWhileWriting(
        [&](long n) {
          static std::unique_ptr<TServerLog> log;  // lives in the child until the kill
          if (!log) {
            log = std::make_unique<TServerLog>(dir.Path());
            log->SetKeep(GetParam());
            log->SetRepeatWindow(std::chrono::seconds(0));
          }
          log->Plain("line " + std::to_string(n) + " " + filler);
        },
        steps);
    for (const char* suffix : {".1", ".2"}) {
      const auto file = dir / (std::string(TServerLog::kFileName) + suffix);
      if (!std::filesystem::exists(file)) continue;
      const std::string text = ReadFile(file);
      EXPECT_TRUE(text.ends_with('\n')) << file << " was cut";
      std::istringstream in(text);
      for (std::string line; std::getline(in, line);) {
        ASSERT_TRUE(whole(line)) << file << " holds a broken line of " << line.size() << " bytes";
      }
    }
    {
      TServerLog restarted(dir.Path());
      restarted.SetKeep(GetParam());
      restarted.Plain("after the crash");
    }
    std::istringstream in(ReadFile(dir / TServerLog::kFileName));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_FALSE(lines.empty());
    // A line of its own: the time stamp, then the text (not glued to a cut line).
    EXPECT_TRUE(lines.back().starts_with('[') && lines.back().ends_with("] after the crash") &&
                lines.back().size() < 64)
        << "after " << steps << " lines: " << lines.back().size() << " bytes";
    for (std::size_t k = 0; k + 2 < lines.size(); ++k) {
      ASSERT_TRUE(whole(lines[k])) << "line " << k << " of " << lines.size() << " is cut";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Keep, LogCrashTest, ::testing::Values(0, 2));

}  // namespace
}  // namespace telvo::test
