// The per-address folding of refused-login log lines alone, on a clock of its own: the
// budget of full lines, the summary at the window's end and at shutdown, a steady flood
// costing one summary per window, and the bounds of its tables.
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "server/net/refusal_fold.h"

namespace telvo::testing {
using namespace telvo::server;
namespace {

using Clock = std::chrono::steady_clock;

// One scripted moment of a scenario, at_s seconds after the start: either a refused login handed
// to Admit, whose answer must equal full, or, when address is null, a Flush that is not a
// shutdown.
struct FoldStep {
  int at_s;
  const char* address;  // nullptr: only Flush(now) at this time
  const char* user;
  bool locked;          // the address is locked out
  bool full;            // Admit's answer
};
// A scenario run against a fold whose window is 60 s and whose budget of full lines per address is
// full_lines.
struct FoldCase {
  const char* name;
  int full_lines;
  std::vector<FoldStep> steps;
  std::vector<std::string> summaries;  // every summary, in order, the shutdown's included
};
// Lets gtest print a failing case by its name instead of dumping the struct's bytes.
void PrintTo(const FoldCase& c, std::ostream* os) { *os << c.name; }
class RefusalFoldTest : public ::testing::TestWithParam<FoldCase> {};

TEST_P(RefusalFoldTest, WritesTheBudgetAndSumsUpTheRest) {
  TRefusalFold fold({GetParam().full_lines, std::chrono::seconds(60)});
  // The fold is only ever given start plus a step's offset, so the result does not depend on how
  // long the test itself takes.
  const auto start = Clock::now();
  std::vector<std::string> summaries;
  for (std::size_t i = 0; i < GetParam().steps.size(); ++i) {
    const FoldStep& step = GetParam().steps[i];
    const auto now = start + std::chrono::seconds(step.at_s);
    if (!step.address) {
      fold.Flush(now, false, summaries);
      continue;
    }
    EXPECT_EQ(fold.Admit(step.address, step.user, step.locked, now, summaries), step.full)
        << "step " << i;
  }
  // A shutdown flush far beyond any window must emit every pending summary and empty the address
  // table, as the AddressCount check then requires.
  fold.Flush(start + std::chrono::hours(1000), true, summaries);
  EXPECT_EQ(summaries, GetParam().summaries);
  EXPECT_EQ(fold.AddressCount(), 0u);
}
// Budget 2 as worked example: u1 and u2 get full lines, and u3, u4, u3 are folded, which makes 3
// refusals under 2 distinct names; the flush at 59 s emits nothing and the one at 60 s ends the
// window. A locked address gets one full line even with a budget of 20. With budget 0, even the
// first refusal is folded.
const FoldCase kFoldCases[] = {
    {"BudgetThenFoldSummedAtTheWindowEnd",
     2,
     {{0, "a", "u1", false, true},
      {1, "a", "u2", false, true},
      {2, "a", "u3", false, false},
      {3, "a", "u4", false, false},
      {4, "a", "u3", false, false},
      {59, nullptr, nullptr, false, false},
      {60, nullptr, nullptr, false, false}},
     {"... and 3 more refused logins from a (2 user names)"}},
    {"LockedAddressShowsOneRefusalThenFolds",
     20,
     {{0, "a", "u1", true, true}, {1, "a", "u2", true, false}, {2, "b", "u1", false, true}},
     {"... and 1 more refused login from a (1 user name)"}},
    {"SteadyFloodGetsOneSummaryPerWindow",
     1,
     {{0, "a", "u1", false, true},
      {1, "a", "u2", false, false},
      {61, "a", "u3", false, false},
      {62, "a", "u4", false, false},
      {63, "a", "u4", false, false}},
     {"... and 1 more refused login from a (1 user name)",
      "... and 3 more refused logins from a (2 user names)"}},
    {"OnlyALongQuietStartsAfresh",
     1,
     {{0, "a", "u1", false, true},
      {1, "a", "u2", false, false},
      {60, nullptr, nullptr, false, false},
      {121, "a", "u3", false, false},  // a short pause: still folding
      {181, nullptr, nullptr, false, false},
      {781, "a", "u4", false, true}},  // ten quiet windows since the last refusal
     {"... and 1 more refused login from a (1 user name)",
      "... and 1 more refused login from a (1 user name)"}},
    {"AddressesHaveBudgetsOfTheirOwn",
     1,
     {{0, "a", "u1", false, true},
      {1, "b", "u1", false, true},
      {2, "a", "u2", false, false},
      {3, "b", "u2", false, false},
      {4, "b", "u3", false, false}},
     {"... and 1 more refused login from a (1 user name)",
      "... and 2 more refused logins from b (2 user names)"}},
    {"Ipv6Address",
     0,
     {{0, "::1", "u1", false, false}},
     {"... and 1 more refused login from ::1 (1 user name)"}},
};
INSTANTIATE_TEST_SUITE_P(Fold, RefusalFoldTest, ::testing::ValuesIn(kFoldCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The count in "... and N more" of every summary; -1 when text is none.
long long FoldedIn(const std::string& text) {
  const std::string head = "... and ";
  // rfind with position 0 only matches at the very start, so this is a prefix test; any other text
  // gives -1.
  if (text.rfind(head, 0) != 0) return -1;
  // stoll stops at the space after the digits, so only N is parsed.
  return std::stoll(text.substr(head.size()));
}

TEST(RefusalFoldTableTest, AFloodOfAddressesStaysBoundedAndLosesNoCount) {
  TRefusalFold fold({1, std::chrono::seconds(60)});
  const auto now = Clock::now();
  // Three times the table's capacity, so entries must be evicted; the 10.2.x.y addresses stay
  // distinct while addresses is below 256 * 256.
  const int addresses = 3 * static_cast<int>(TRefusalFold::kMaxAddresses);
  std::vector<std::string> summaries;
  long long full = 0;
  // Each round uses a new user name, and every address comes back once per round after it may have
  // been evicted.
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < addresses; ++i) {
      const std::string address = "10.2." + std::to_string(i / 256) + "." + std::to_string(i % 256);
      full += fold.Admit(address, "u" + std::to_string(round), false, now, summaries) ? 1 : 0;
      // The bound must hold after every single Admit, not just at the end.
      ASSERT_LE(fold.AddressCount(), TRefusalFold::kMaxAddresses);
    }
  }
  fold.Flush(now, true, summaries);
  long long folded = 0;
  for (const std::string& s : summaries) {
    // A summary without a positive count would mean an evicted entry dropped its refusals.
    ASSERT_GT(FoldedIn(s), 0) << s;
    folded += FoldedIn(s);
  }
  // Every refusal is accounted for exactly once, either as a full line or inside some summary's
  // count.
  EXPECT_EQ(full + folded, 3LL * addresses);
}

TEST(RefusalFoldTableTest, UserNamesBeyondTheCountAreSaidToBeMore) {
  // A budget of 0 folds every refusal, so the summary's count equals the number of names.
  TRefusalFold fold({0, std::chrono::seconds(60)});
  const auto now = Clock::now();
  const int names = static_cast<int>(TRefusalFold::kMaxNamesCounted) + 5;
  std::vector<std::string> summaries;
  // Everything happens at one instant, so no window ends and exactly one summary comes from the
  // shutdown flush.
  for (int i = 0; i < names; ++i) fold.Admit("a", "name" + std::to_string(i), false, now, summaries);
  fold.Flush(now, true, summaries);
  ASSERT_EQ(summaries.size(), 1u);
  // Once more distinct names arrive than are counted, the text says "more than" the counted limit
  // instead of giving an exact number.
  EXPECT_EQ(summaries[0], "... and " + std::to_string(names) + " more refused logins from a (more than " +
                              std::to_string(TRefusalFold::kMaxNamesCounted) + " user names)");
}

}  // namespace
}  // namespace telvo::testing
