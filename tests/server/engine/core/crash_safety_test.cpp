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

// keep 0 starts the log afresh in place; keep 2 shifts it through .1 and .2.
class LogCrashTest : public ::testing::TestWithParam<int> {};

TEST_P(LogCrashTest, RotationAndAppendsLeaveWholeLines) {
  const std::string filler(20000, 'x');
  for (int steps = 5; steps <= 60; steps += 5) {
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
    int files = 0;
    for (const std::string suffix : {"", ".1", ".2"}) {
      const auto file = dir / (std::string(TServerLog::kFileName) + suffix);
      if (!std::filesystem::exists(file)) continue;
      ++files;
      std::istringstream in(ReadFile(file));
      const std::string text = in.str();
      EXPECT_TRUE(text.empty() || text.back() == '\n') << file << " ends inside a line";
      for (std::string line; std::getline(in, line);) {
        ASSERT_TRUE(line.size() > filler.size() && line.ends_with(" " + filler) &&
                    line.find("] line ") != std::string::npos)
            << file << " holds a broken line of " << line.size() << " bytes";
      }
    }
    EXPECT_GE(files, 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Keep, LogCrashTest, ::testing::Values(0, 2));

}  // namespace
}  // namespace telvo::test
