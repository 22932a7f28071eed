// The descriptor budget check and its message. The message spells out the sum so that an
// operator sees which share to lower (or that LimitNOFILE= must grow).
#include "server/engine/core/descriptor_budget.h"

#include <sys/resource.h>

namespace telvo::server {

long long DescriptorsNeeded(const TDescriptorDemand& demand) {
  return demand.slots * kDescriptorsPerSlot + demand.max_clients + demand.status_clients +
         kDescriptorReserve;
}

long long DescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return 1LL << 40;
  }
  return static_cast<long long>(limit.rlim_cur);
}

std::optional<std::string> CheckDescriptorBudget(const TDescriptorDemand& demand, long long limit) {
  const long long needed = DescriptorsNeeded(demand);
  if (needed <= limit) return std::nullopt;
  const std::string slots = std::to_string(demand.slots);
  std::string why = "#ofDatabase asks for " + slots +
                    " slots, which do not fit the descriptor limit (RLIMIT_NOFILE) of " +
                    std::to_string(limit) + ": it must hold the slots' database connections (" +
                    std::to_string(kDescriptorsPerSlot) + " x " + slots + " = " +
                    std::to_string(kDescriptorsPerSlot * demand.slots) +
                    ") + [Options] MaxClients (" + std::to_string(demand.max_clients) + ")";
  if (demand.status_clients > 0) {
    why += " + [Status] MaxClients (" + std::to_string(demand.status_clients) + ")";
  }
  why += " + a reserve for logs and files (" + std::to_string(kDescriptorReserve) + ") = " +
         std::to_string(needed) + "; lower #ofDatabase or MaxClients, or raise the limit";
  return why;
}

}  // namespace telvo::server
