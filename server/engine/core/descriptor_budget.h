// The process's descriptor limit is shared by the slots' database connections, the
// database port's clients and the status endpoint's clients. A configuration whose worst
// case does not fit is refused at start instead of failing accept() or a database connect
// later, when the clients that need the descriptors are already there.
// Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>

namespace telvo::server {

struct TDescriptorDemand {
  long long slots = 0;       // database connections of the slot pool
  long long max_clients = 0;  // [Options] MaxClients: the database port's connections
  long long status_clients = 0;  // [Status] MaxClients; 0 when the endpoint is off
};

// A database connection holds a socket or a database file, and SQLite opens its journal or
// a temporary file beside it while a statement runs.
inline constexpr long long kDescriptorsPerSlot = 2;
// Standard streams, the log and its rotation, the instance lock, listening sockets,
// eventfds and signalfds, TLS and configuration files read at run time.
inline constexpr long long kDescriptorReserve = 64;

// The descriptors the demand needs at most.
long long DescriptorsNeeded(const TDescriptorDemand& demand);

// The soft RLIMIT_NOFILE of this process (raised at start up to the hard limit).
long long DescriptorLimit();

// Empty when the slots fit the limit together with the status endpoint, the reserve and at
// least one client connection per slot (up to MaxClients); otherwise why not, naming the
// count, the limit and every share it must hold. A MaxClients that does not fit beside them
// is no reason to refuse: ClientsThatFit lowers it, so that a default Server.ini still
// starts under a small limit.
std::optional<std::string> CheckDescriptorBudget(const TDescriptorDemand& demand, long long limit);

// The database port's client limit to apply: demand.max_clients, or what the limit leaves
// once the slots, the status endpoint and the reserve have their share (never below 1).
long long ClientsThatFit(const TDescriptorDemand& demand, long long limit);

// The warning logged when ClientsThatFit lowered MaxClients.
std::string ClientsLoweredText(const TDescriptorDemand& demand, long long limit, long long fit);

}  // namespace telvo::server
