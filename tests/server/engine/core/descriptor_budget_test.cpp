// The descriptor budget: a demand fits exactly up to the limit, and a refusal names every
// share of the sum.
#include <gtest/gtest.h>

#include <string>

#include "server/engine/core/descriptor_budget.h"

namespace telvo::server {
namespace {

TEST(DescriptorBudgetTest, SlotsFitUpToTheLimitExactly) {
  // The slots need their connections, one client each, the status share and the reserve;
  // MaxClients beyond that is lowered, not refused.
  const TDescriptorDemand demand{100, 1000, 16};
  // The slots' own share, plus one client descriptor per slot (100, not MaxClients' 1000), the 16
  // status clients and the reserve; at exactly this limit the demand fits, and one less is
  // refused.
  const long long needed = 100 * kDescriptorsPerSlot + 100 + 16 + kDescriptorReserve;
  EXPECT_FALSE(CheckDescriptorBudget(demand, needed).has_value());
  EXPECT_TRUE(CheckDescriptorBudget(demand, needed - 1).has_value());
  // With a limit that only covers one client per slot, MaxClients (1000) is lowered to the slot
  // count, 100.
  EXPECT_EQ(ClientsThatFit(demand, needed), 100);
}

struct FitCase {
  const char* name;
  TDescriptorDemand demand;
  long long limit;
  long long clients;
};

// Each expected count is the limit minus every other share. For example, SmallLimitLowersDefault
// keeps 1024 - 20 - 16 - kDescriptorReserve clients, where 20 is the ten slots' share as the cases
// write it. When the status endpoint is off, its 16 go to the clients instead.
constexpr FitCase kCases[] = {
    {"PlentyKeepsMaxClients", {10, 1000, 16}, 65536, 1000},
    {"SmallLimitLowersDefault", {10, 1000, 16}, 1024, 1024 - 20 - 16 - kDescriptorReserve},
    {"StatusOffGivesItsShare", {10, 1000, 0}, 1024, 1024 - 20 - kDescriptorReserve},
    {"ExactFit", {10, 1000, 16}, 20 + 1000 + 16 + kDescriptorReserve, 1000},
    {"SmallMaxClientsStays", {4, 5, 0}, 1024, 5},
};

class ClientsThatFitTest : public ::testing::TestWithParam<FitCase> {};

TEST_P(ClientsThatFitTest, LowersOnlyWhatDoesNotFit) {
  const FitCase& c = GetParam();
  ASSERT_FALSE(CheckDescriptorBudget(c.demand, c.limit).has_value());
  EXPECT_EQ(ClientsThatFit(c.demand, c.limit), c.clients);
  // The lowered client count, put back into the demand, never asks for more descriptors than the
  // limit.
  EXPECT_LE(DescriptorsNeeded({c.demand.slots, ClientsThatFit(c.demand, c.limit),
                               c.demand.status_clients}),
            c.limit);
}

INSTANTIATE_TEST_SUITE_P(Budget, ClientsThatFitTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DescriptorBudgetTest, LoweredTextNamesBothCountsAndTheLimit) {
  // The lowered count 924 is passed in, so this only checks that the text names both counts, the
  // limit and the systemd setting to raise.
  const std::string text = ClientsLoweredText({10, 1000, 16}, 1024, 924);
  for (const char* part : {"MaxClients lowered from 1000 to 924", "(RLIMIT_NOFILE) of 1024",
                           "LimitNOFILE="}) {
    EXPECT_NE(text.find(part), std::string::npos) << part << " in " << text;
  }
}

TEST(DescriptorBudgetTest, RefusalNamesCountLimitAndShares) {
  // 100000 slots cannot fit in 65536 descriptors whatever MaxClients is, so the demand is refused
  // outright rather than lowered.
  const auto why = CheckDescriptorBudget(TDescriptorDemand{100000, 1000, 16}, 65536);
  ASSERT_TRUE(why.has_value());
  for (const char* part : {"asks for 100000 slots", "(RLIMIT_NOFILE) of 65536",
                           "[Options] MaxClients (1000)", "[Status] MaxClients (16)",
                           "a reserve for logs and files"}) {
    EXPECT_NE(why->find(part), std::string::npos) << part << " in " << *why;
  }
  // Without the status endpoint its share is not named.
  const auto off = CheckDescriptorBudget(TDescriptorDemand{100000, 1000, 0}, 65536);
  ASSERT_TRUE(off.has_value());
  EXPECT_EQ(off->find("[Status]"), std::string::npos) << *off;
}

}  // namespace
}  // namespace telvo::server
