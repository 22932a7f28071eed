// Tests of the server log: rotation through numbered files, and folding of repeated
// messages so that a flood keeps the earliest lines. A hand-driven clock stands in for
// the passing of repeat windows.
#include "server/engine/core/server_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

namespace telvo::test {
using namespace telvo::server;
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A clock that moves only when told to.
struct ManualClock {
  // The time that every call of the function from Fn returns; tests move it forward by adding to
  // it, and nothing else changes it.
  TServerLog::Clock::time_point now{};
  TServerLog::ClockFn Fn() {
    // The lambda captures this, so the clock must outlive any log that calls it; every test
    // declares its clock before its log, so the log is destroyed first.
    return [this] { return now; };
  }
};

// Reads a file line by line, without the line ends. A missing file opens in a failed state and
// gives an empty list rather than an error, so tests can read rotated files that may not exist.
std::vector<std::string> ReadLines(const std::filesystem::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The text after the time stamp.
std::string Body(const std::string& line) {
  // Cuts at the first "] ", so a message such as "[Start]" that itself holds a bracket is still
  // split at the stamp's end, which comes first; a line without "] " comes back whole.
  const auto end = line.find("] ");
  return end == std::string::npos ? line : line.substr(end + 2);
}

std::vector<std::string> Bodies(const std::filesystem::path& file) {
  std::vector<std::string> out;
  for (const auto& line : ReadLines(file)) out.push_back(Body(line));
  return out;
}

// Appends ".n" to the whole file name, so for a log file P the older files are P.1, P.2 and so on;
// the rotation test expects .1 to hold the newest of them.
std::filesystem::path Rotated(const TServerLog& log, int n) {
  std::filesystem::path p = log.Path();
  p += "." + std::to_string(n);
  return p;
}

// ---- rotation ----

struct KeepCase {
  const char* name;
  int keep;
  int generations;  // files filled, each exactly one rotation's worth
};
class RotationTest : public ::testing::TestWithParam<KeepCase> {};

TEST_P(RotationTest, KeepsNewestFilesShiftedOldestLast) {
  const KeepCase& c = GetParam();
  TempDir dir;
  TServerLog log(dir.Path());
  log.SetKeep(c.keep);
  // Lines of exactly 1024 bytes: the file reaches the 131200-byte mark after 129 of them
  // and the 130th starts the next file, so each generation fills exactly one file.
  const std::size_t body = 1024 - 1 - TServerLog::TimeStampPrefix().size();
  // 128 such lines make 131072 bytes, still under the mark, and 129 make 132096, past it; so each
  // generation of 129 lines ends exactly where a rotation happens.
  constexpr int kLinesPerFile = 129;
  for (int g = 0; g < c.generations; ++g) {
    for (int i = 0; i < kLinesPerFile; ++i) {
      // Each text starts with its generation and line number and is padded with 'x' to the body
      // length, so a file's first line tells which generation filled it.
      std::string text = "gen " + std::to_string(g) + " line " + std::to_string(i) + " ";
      text.resize(body, 'x');
      log.Plain(text);
    }
  }
  // Gives the "gen N" part of the file's first body, or an empty string for an empty or missing
  // file.
  const auto generation_of = [](const std::filesystem::path& file) {
    const auto lines = Bodies(file);
    return lines.empty() ? std::string() : lines.front().substr(0, lines.front().find(" line"));
  };
  const int last = c.generations - 1;
  EXPECT_EQ(generation_of(log.Path()), "gen " + std::to_string(last));
  EXPECT_EQ(ReadLines(log.Path()).size(), static_cast<std::size_t>(kLinesPerFile));
  // The current file holds the last generation, so at most generations-1 can sit in rotated files.
  // For example, Three (keep 3, 6 generations) expects .1, .2 and .3 to hold gens 4, 3 and 2 and
  // no .4; MoreKeptThanFilled (keep 5, 3 generations) expects only .1 and .2.
  const int kept = std::min(c.keep, c.generations - 1);
  for (int n = 1; n <= kept; ++n) {
    SCOPED_TRACE(n);
    ASSERT_TRUE(std::filesystem::exists(Rotated(log, n)));
    EXPECT_EQ(generation_of(Rotated(log, n)), "gen " + std::to_string(last - n));
    EXPECT_EQ(ReadLines(Rotated(log, n)).size(), static_cast<std::size_t>(kLinesPerFile));
  }
  // The file one past the kept count must not exist. With keep 0 that is .1, so a rotation then
  // only truncates, and the current file holds the last generation alone.
  EXPECT_FALSE(std::filesystem::exists(Rotated(log, kept + 1)));
}

const KeepCase kKeepCases[] = {
    {"NoneKeptTruncates", 0, 3},
    {"One", 1, 4},
    {"Three", 3, 6},
    {"FiveDefault", TServerLog::kDefaultKeep, 8},
    {"MoreKeptThanFilled", 5, 3},
};
INSTANTIATE_TEST_SUITE_P(Keep, RotationTest, ::testing::ValuesIn(kKeepCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ServerLogTest, KeepDefaultsToFiveAndIsClamped) {
  TempDir dir;
  TServerLog log(dir.Path());
  EXPECT_EQ(log.Keep(), 5);
  // Out-of-range counts are clamped, not refused: a negative count becomes 0, and 1 << 30 becomes
  // kMaxKeep.
  log.SetKeep(-3);
  EXPECT_EQ(log.Keep(), 0);
  log.SetKeep(1 << 30);
  EXPECT_EQ(log.Keep(), TServerLog::kMaxKeep);
}

TEST(ServerLogTest, StartSurvivesFloodOfDistinctLines) {
  TempDir dir;
  TServerLog log(dir.Path());
  log.SetKeep(5);
  log.Plain("[Start]");
  constexpr int kFlood = 3000;
  for (int i = 0; i < kFlood; ++i) {
    // Each line differs by its port, from 20000 to 22999, so folding never applies and all 3000
    // lines must be written across the rotated files.
    log.Plain("Recvn - connection reset by peer 127.0.0.1:" + std::to_string(20000 + i) +
              " while reading the first frame of a request");
  }
  ASSERT_TRUE(std::filesystem::exists(Rotated(log, 1))) << "the flood must rotate the log";
  std::vector<std::string> all;
  // Oldest first, from the highest kept number down to .1 and then the current file, so the joined
  // list is in write order and [Start] must lead it.
  for (int n = log.Keep(); n >= 1; --n) {
    for (auto& b : Bodies(Rotated(log, n))) all.push_back(std::move(b));
  }
  for (auto& b : Bodies(log.Path())) all.push_back(std::move(b));
  // 3001 bodies means the flood fits within the five kept files and no line is lost.
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kFlood + 1));
  EXPECT_EQ(all.front(), "[Start]");
  EXPECT_NE(all.back().find(":22999 "), std::string::npos);
}

// ---- folding repeats ----

TEST(ServerLogTest, IdenticalFloodIsOneLinePlusSummary) {
  TempDir dir;
  ManualClock clock;
  TServerLog log(dir.Path(), clock.Fn());
  const std::string msg = "AcceptRequest - bad frame from 10.0.0.7:40000";
  // All 3000 calls fall on one fixed clock time, so the first is written and the other 2999 are
  // only counted.
  for (int i = 0; i < 3000; ++i) log.Plain(msg);
  EXPECT_EQ(Bodies(log.Path()), std::vector<std::string>{msg}) << "the first is written at once";
  log.FlushRepeats();  // the window has not ended
  EXPECT_EQ(Bodies(log.Path()).size(), 1u);
  // Passing true writes pending summaries even though the window has not ended.
  log.FlushRepeats(true);
  EXPECT_EQ(Bodies(log.Path()),
            (std::vector<std::string>{msg, msg + " ... repeated 2999 times"}));
}

struct FoldCase {
  const char* name;
  std::vector<std::pair<bool, std::string>> writes;  // (warning, message)
  std::vector<std::string> expected;                  // bodies after FlushRepeats(true)
};
class FoldTest : public ::testing::TestWithParam<FoldCase> {};

TEST_P(FoldTest, EachMessageFoldsOnItsOwn) {
  const FoldCase& c = GetParam();
  TempDir dir;
  ManualClock clock;
  TServerLog log(dir.Path(), clock.Fn());
  for (const auto& [warning, text] : c.writes) {
    // Each write moves the clock 1 ms, which keeps every write inside the repeat window, so only
    // the forced flush below writes summaries.
    clock.now += milliseconds(1);
    warning ? log.Warning(text) : log.Plain(text);
  }
  log.FlushRepeats(true);
  EXPECT_EQ(Bodies(log.Path()), c.expected);
}

// Summaries come after all the written lines, in the order each message was first seen, and the
// count leaves out the copy already written. For example, Interleaved writes A three times, so A
// appears once and its summary says 2. A warning body carries "(Warning): " and folds apart from
// the same plain text.
const FoldCase kFoldCases[] = {
    {"Interleaved",
     {{false, "A"}, {false, "B"}, {false, "A"}, {false, "B"}, {false, "A"}, {false, "B"}},
     {"A", "B", "A ... repeated 2 times", "B ... repeated 2 times"}},
    {"SummariesInOrderOfFirstSight",
     {{false, "B"}, {false, "A"}, {false, "A"}, {false, "B"}},
     {"B", "A", "B ... repeated 1 times", "A ... repeated 1 times"}},
    {"UnrepeatedHasNoSummary",
     {{false, "A"}, {false, "B"}, {false, "B"}, {false, "C"}},
     {"A", "B", "C", "B ... repeated 1 times"}},
    {"WarningAndPlainDiffer",
     {{false, "x"}, {true, "x"}, {true, "x"}, {false, "x"}},
     {"x", "(Warning): x", "x ... repeated 1 times", "(Warning): x ... repeated 1 times"}},
    {"PeerAddressMakesMessagesDistinct",
     {{false, "Recvn - reset 10.0.0.1"}, {false, "Recvn - reset 10.0.0.2"},
      {false, "Recvn - reset 10.0.0.1"}},
     {"Recvn - reset 10.0.0.1", "Recvn - reset 10.0.0.2",
      "Recvn - reset 10.0.0.1 ... repeated 1 times"}},
};
INSTANTIATE_TEST_SUITE_P(Sequences, FoldTest, ::testing::ValuesIn(kFoldCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ServerLogTest, WindowEndWritesSummaryAndRestartsCounting) {
  TempDir dir;
  ManualClock clock;
  TServerLog log(dir.Path(), clock.Fn());
  for (int i = 0; i < 3; ++i) log.Plain("A");
  // The three A calls at time zero open a window and count 2 repeats; this moves the clock to 1 ms
  // before the window ends.
  clock.now += TServerLog::kDefaultRepeatWindow - milliseconds(1);
  log.Plain("A");  // still inside the window: counted
  log.FlushRepeats();
  EXPECT_EQ(Bodies(log.Path()), std::vector<std::string>{"A"});
  // Reaching exactly the window's length ends it, so the plain FlushRepeats now writes the count
  // of 3 and starts over.
  clock.now += milliseconds(1);
  log.FlushRepeats();
  EXPECT_EQ(Bodies(log.Path()), (std::vector<std::string>{"A", "A ... repeated 3 times"}));
  log.Plain("A");  // a new window: written at once
  log.Plain("A");
  log.FlushRepeats(true);
  EXPECT_EQ(Bodies(log.Path()), (std::vector<std::string>{"A", "A ... repeated 3 times", "A",
                                                          "A ... repeated 1 times"}));
}

TEST(ServerLogTest, NextLineAfterWindowEndBringsSummaryFirst) {
  TempDir dir;
  ManualClock clock;
  TServerLog log(dir.Path(), clock.Fn());
  log.Plain("A");
  log.Plain("A");
  // 61 s lies past the default window, so writing B first closes A's window and A's summary lands
  // before B.
  clock.now += seconds(61);
  log.Plain("B");
  EXPECT_EQ(Bodies(log.Path()), (std::vector<std::string>{"A", "A ... repeated 1 times", "B"}));
}

TEST(ServerLogTest, SetRepeatWindowShortensAndZeroDisablesFolding) {
  TempDir dir;
  ManualClock clock;
  TServerLog log(dir.Path(), clock.Fn());
  log.SetRepeatWindow(seconds(5));
  log.Plain("A");
  log.Plain("A");
  // With a 5 s window, exactly 5 s ends it, the same boundary rule as with the default window.
  clock.now += seconds(5);
  log.FlushRepeats();
  EXPECT_EQ(Bodies(log.Path()), (std::vector<std::string>{"A", "A ... repeated 1 times"}));
  // A zero window writes every call, so both B lines appear and the file holds 4 lines.
  log.SetRepeatWindow(TServerLog::Clock::duration::zero());
  log.Plain("B");
  log.Plain("B");
  EXPECT_EQ(Bodies(log.Path()).size(), 4u);
}

TEST(ServerLogTest, FullTableEvictsOldestWithItsSummary) {
  TempDir dir;
  ManualClock clock;
  TServerLog log(dir.Path(), clock.Fn());
  log.Plain("m0");
  log.Plain("m0");
  // m0 and msg1 to msg(kRepeatSlots-1) fill the table with kRepeatSlots distinct messages. m0 is
  // the oldest and has one pending repeat.
  for (std::size_t i = 1; i < TServerLog::kRepeatSlots; ++i) {
    clock.now += milliseconds(1);
    log.Plain("msg" + std::to_string(i));
  }
  EXPECT_EQ(Bodies(log.Path()).size(), TServerLog::kRepeatSlots);
  clock.now += milliseconds(1);
  log.Plain("new");  // the table is full: m0 gives way
  auto lines = Bodies(log.Path());
  // Two lines are added: m0's summary, written as m0 is evicted, and then "new".
  ASSERT_EQ(lines.size(), TServerLog::kRepeatSlots + 2);
  EXPECT_EQ(lines[lines.size() - 2], "m0 ... repeated 1 times");
  EXPECT_EQ(lines.back(), "new");
  log.Plain("m0");  // forgotten, so written again
  EXPECT_EQ(Bodies(log.Path()).back(), "m0");
}

TEST(ServerLogTest, DestructionFlushesPendingSummaries) {
  TempDir dir;
  ManualClock clock;
  std::filesystem::path path;
  {
    TServerLog log(dir.Path(), clock.Fn());
    path = log.Path();
    // Five warnings write one line and count four. Leaving the scope destroys the log before the
    // window ends, and the summary still follows "other".
    for (int i = 0; i < 5; ++i) log.Warning("nwrite error");
    log.Plain("other");
  }
  EXPECT_EQ(Bodies(path), (std::vector<std::string>{"(Warning): nwrite error", "other",
                                                    "(Warning): nwrite error ... repeated 4 times"}));
}

TEST(ServerLogTest, EchoSeesSummariesToo) {
  TempDir dir;
  ManualClock clock;
  TServerLog log(dir.Path(), clock.Fn());
  std::vector<std::string> echoed;
  // The echo receives full lines with the time stamp, so Body strips them to compare with the
  // file.
  log.SetEcho([&](const std::string& line) { echoed.push_back(Body(line)); });
  log.Plain("A");
  log.Plain("A");
  log.FlushRepeats(true);
  EXPECT_EQ(echoed, (std::vector<std::string>{"A", "A ... repeated 1 times"}));
  EXPECT_EQ(Bodies(log.Path()), echoed);
}

TEST(ServerLogTest, ConcurrentRepeatsAreAllCounted) {
  TempDir dir;
  ManualClock clock;
  TServerLog log(dir.Path(), clock.Fn());
  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Four threads write the same text 500 times each on a fixed clock; the test expects exactly
    // one written line and a count of 1999.
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) log.Plain("same");
    });
  }
  for (auto& t : threads) t.join();
  log.FlushRepeats(true);
  EXPECT_EQ(Bodies(log.Path()),
            (std::vector<std::string>{"same", "same ... repeated " +
                                                  std::to_string(kThreads * kEach - 1) + " times"}));
}

TEST(ServerLogTest, UnwritableFolderNeverThrows) {
  TempDir dir;
  // Three levels below the temporary folder, none of which exists.
  const auto missing = dir / "no" / "such" / "folder";
  auto log = std::make_unique<TServerLog>(missing);
  std::vector<std::string> echoed;
  log->SetEcho([&](const std::string& line) { echoed.push_back(line); });
  EXPECT_NO_THROW(log->Plain("A"));
  EXPECT_NO_THROW(log->Plain("A"));
  EXPECT_NO_THROW(log->FlushRepeats(true));
  // reset runs the destructor, which flushes, inside EXPECT_NO_THROW.
  EXPECT_NO_THROW(log.reset());
  // The log must not create the missing folder.
  EXPECT_FALSE(std::filesystem::exists(missing));
  // The echo gets A and its summary, so 2 lines.
  EXPECT_EQ(echoed.size(), 2u) << "the echo still shows what the file could not keep";
}

}  // namespace
}  // namespace telvo::test
