// The descriptor budget: a demand fits exactly up to the limit, and a refusal names every
// share of the sum.
#include <gtest/gtest.h>

#include "server/engine/core/descriptor_budget.h"

namespace telvo::server {
namespace {

TEST(DescriptorBudgetTest, FitsUpToTheLimitExactly) {
  const TDescriptorDemand demand{100, 1000, 16};
  const long long needed = 100 * kDescriptorsPerSlot + 1000 + 16 + kDescriptorReserve;
  EXPECT_EQ(DescriptorsNeeded(demand), needed);
  EXPECT_FALSE(CheckDescriptorBudget(demand, needed).has_value());
  EXPECT_TRUE(CheckDescriptorBudget(demand, needed - 1).has_value());
}

TEST(DescriptorBudgetTest, RefusalNamesCountLimitAndShares) {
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
