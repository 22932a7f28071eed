// The descriptor budget check and its message. The message spells out the sum so that an
// operator sees which share to lower (or that LimitNOFILE= must grow).
#include "server/engine/core/descriptor_budget.h"

#include <sys/resource.h>

#include <algorithm>

namespace telvo::server {

// This is the worst case, with every database-port client connected at once; CheckDescriptorBudget
// counts only one client per slot. Example: 10 slots, 100 clients and 4 status clients give 20 +
// 100 + 4 + 64 = 188.
long long DescriptorsNeeded(const TDescriptorDemand& demand) {
  return demand.slots * kDescriptorsPerSlot + demand.max_clients + demand.status_clients +
         kDescriptorReserve;
}

long long DescriptorLimit() {
  rlimit limit{};
  // If the query fails or the limit is unlimited, the result is 2^40, which is large enough that
  // every check passes.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return 1LL << 40;
  }
  return static_cast<long long>(limit.rlim_cur);
}

namespace {

// Everything but the database port's clients.
long long FixedShare(const TDescriptorDemand& demand) {
  return demand.slots * kDescriptorsPerSlot + demand.status_clients + kDescriptorReserve;
}

}  // namespace

std::optional<std::string> CheckDescriptorBudget(const TDescriptorDemand& demand, long long limit) {
  // At least one client per slot is required, capped by MaxClients; with zero slots, one client is
  // still counted. Example: 10 slots, MaxClients 100 and 4 status clients give 20 + 4 + 64 + 10 =
  // 98, which fits a limit of 1024 but not one of 64.
  const long long clients = std::min(demand.max_clients, std::max<long long>(demand.slots, 1));
  const long long needed = FixedShare(demand) + clients;
  if (needed <= limit) return std::nullopt;
  const std::string slots = std::to_string(demand.slots);
  std::string why = "#ofDatabase asks for " + slots +
                    " slots, which do not fit the descriptor limit (RLIMIT_NOFILE) of " +
                    std::to_string(limit) + ": it must hold the slots' database connections (" +
                    std::to_string(kDescriptorsPerSlot) + " x " + slots + " = " +
                    std::to_string(kDescriptorsPerSlot * demand.slots) +
                    ") + a client connection per slot, within [Options] MaxClients (" +
                    std::to_string(clients) + ")";
  // The status share is named only when that endpoint is on.
  if (demand.status_clients > 0) {
    why += " + [Status] MaxClients (" + std::to_string(demand.status_clients) + ")";
  }
  why += " + a reserve for logs and files (" + std::to_string(kDescriptorReserve) + ") = " +
         std::to_string(needed) + "; lower #ofDatabase, or raise the limit";
  return why;
}

long long ClientsThatFit(const TDescriptorDemand& demand, long long limit) {
  // This is what the limit leaves after the fixed share, capped at MaxClients and raised to 1 when
  // the fixed share alone exceeds the limit. Example: a limit of 120 with a fixed share of 88
  // gives min(100, 32) = 32.
  return std::max<long long>(1, std::min(demand.max_clients, limit - FixedShare(demand)));
}

std::string ClientsLoweredText(const TDescriptorDemand& demand, long long limit, long long fit) {
  return "[Options] MaxClients lowered from " + std::to_string(demand.max_clients) + " to " +
         std::to_string(fit) + ": the descriptor limit (RLIMIT_NOFILE) of " +
         std::to_string(limit) + " must also hold " + std::to_string(demand.slots) +
         " slots' database connections, the status endpoint and a reserve of " +
         std::to_string(kDescriptorReserve) + "; raise the limit (LimitNOFILE=) for more clients";
}

}  // namespace telvo::server
