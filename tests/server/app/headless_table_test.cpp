// The headless program's slot table: each slot status turns into the texts the desktop
// console shows (state caption, alias, user, client, session start, end and length, state).
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "server/app/headless_server.h"

namespace telvo::test {
namespace {

using server::THeadlessServer;
using server::TSlotState;
using server::TSlotStatus;
using namespace std::chrono_literals;

// 2024/03/05 14:07:09.042 local time.
TSlotStatus::WallClock::time_point SessionStart() {
  std::tm tm{};
  tm.tm_year = 2024 - 1900;
  // Months count from zero, so 2 is March; the year counts from 1900.
  tm.tm_mon = 2;
  tm.tm_mday = 5;
  tm.tm_hour = 14;
  tm.tm_min = 7;
  tm.tm_sec = 9;
  // -1 lets mktime work out daylight saving itself, so the instant is 14:07:09 local wall-clock
  // time in either season.
  tm.tm_isdst = -1;
  // from_time_t gives whole seconds; the added 42 ms is what the table shows as :042 after the
  // seconds.
  return TSlotStatus::WallClock::from_time_t(std::mktime(&tm)) + 42ms;
}

// Slices one table line into its eight fixed-width columns, trailing blanks removed.
std::vector<std::string> Columns(const std::string& line) {
  // One separator blank follows each column, so the second column starts at 10 + 1 = 11 and the
  // third at 11 + 14 + 1 = 26.
  static constexpr int kWidths[] = {10, 14, 12, 17, 24, 13, 13, 13};
  std::vector<std::string> out;
  std::size_t at = 0;
  for (int width : kWidths) {
    // A line that ends before a column starts gives that column as empty rather than throwing from
    // substr.
    std::string field = at < line.size() ? line.substr(at, static_cast<std::size_t>(width)) : "";
    // For an all-blank field find_last_not_of gives npos, and npos + 1 wraps to 0, erasing the
    // whole field.
    field.erase(field.find_last_not_of(' ') + 1);
    out.push_back(field);
    at += static_cast<std::size_t>(width) + 1;
  }
  return out;
}

// kNone sets no client fields. kRunning sets the client address and start. kEnded also sets the
// end and processing time from length.
enum class TSession { kNone, kRunning, kEnded };

struct TableCase {
  const char* name;
  bool configured;
  TSlotState state;
  TSession session;
  std::chrono::milliseconds length;  // of an ended session
  std::vector<std::string> expected;
};
void PrintTo(const TableCase& c, std::ostream* os) { *os << c.name; }

class HeadlessTableTest : public ::testing::TestWithParam<TableCase> {};

TEST_P(HeadlessTableTest, ShowsTheConsolesTexts) {
  const TableCase& c = GetParam();
  TSlotStatus slot{.alias = "DEMO", .user_id = "u", .database_name = "DEMO0",
                   .configured = c.configured, .state = c.state};
  if (c.session != TSession::kNone) {
    slot.client_address = "127.0.0.1";
    slot.session_start = SessionStart();
  }
  if (c.session == TSession::kEnded) {
    slot.session_end = SessionStart() + c.length;
    slot.processing_time = c.length;
  }
  // One slot yields exactly a header line and one row; a third line fails the test.
  std::istringstream table(THeadlessServer::FormatTable({slot}));
  std::string header, row, rest;
  ASSERT_TRUE(std::getline(table, header));
  ASSERT_TRUE(std::getline(table, row));
  EXPECT_FALSE(std::getline(table, rest));
  EXPECT_EQ(Columns(header),
            (std::vector<std::string>{"", "Database Name", "DB User-ID", "Client IP Address",
                                      "Start Time", "End Time", "Process Time", "Thread Status"}));
  EXPECT_EQ(Columns(row), c.expected);
}

// The first column stays empty only for a configured slot with no session. An end time is the
// start plus the length with the date dropped, so 25 h + 3 ms from 14:07:09.042 shows 15:07:09:045
// and a process time of 01:00:00:003. With no session the start is all zeros; a running session
// leaves the end and process time blank.
const TableCase kCases[] = {
    {"OpenedAtConnect", true, TSlotState::kReady, TSession::kNone, 0ms,
     {"", "DEMO", "u", "", "0000/00/00 00:00:00:000", "", "00:00:00:000", "ready"}},
    {"WorkerNotStartedYet", true, TSlotState::kStarting, TSession::kNone, 0ms,
     {"", "DEMO", "u", "", "0000/00/00 00:00:00:000", "", "00:00:00:000", "ready"}},
    {"AddedAtRunTime", false, TSlotState::kReady, TSession::kNone, 0ms,
     {"   ready", "DEMO", "u", "", "0000/00/00 00:00:00:000", "", "00:00:00:000", "ready"}},
    {"Running", true, TSlotState::kRunning, TSession::kRunning, 0ms,
     {"   running", "DEMO", "u", "127.0.0.1", "2024/03/05 14:07:09:042", "", "", "running"}},
    {"ReadyAfterASession", true, TSlotState::kReady, TSession::kEnded, 1500ms,
     {"   ready", "DEMO", "u", "127.0.0.1", "2024/03/05 14:07:09:042", "14:07:10:542",
      "00:00:01:500", "ready"}},
    {"SessionOfMoreThanADay", false, TSlotState::kReady, TSession::kEnded, 25h + 3ms,
     {"   ready", "DEMO", "u", "127.0.0.1", "2024/03/05 14:07:09:042", "15:07:09:045",
      "01:00:00:003", "ready"}},
};
INSTANTIATE_TEST_SUITE_P(Slots, HeadlessTableTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace telvo::test
