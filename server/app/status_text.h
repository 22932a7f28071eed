// What the status endpoint answers: the slot table as JSON (/slots) and the serving
// counters in the Prometheus text format (/metrics). Pure functions of a snapshot, so the
// texts are tested without a server.
#pragma once

#include <string>
#include <vector>

#include "server/engine/core/server_metrics.h"
#include "server/engine/core/slot_pool.h"

namespace telvo::server {

struct TStatusSnapshot {
  bool connected = false;
  int port = 0;  // the port clients use; 0 when not listening
  std::vector<TSlotStatus> slots;
  TSlotPool::TQueueStatus queue;
  TServerMetrics::Snapshot metrics;
};

// Everything at once from a running pool; safe from any thread.
TStatusSnapshot TakeStatusSnapshot(const TSlotPool& pool);

// {"connected":..,"port":..,"queue":{..},"slots":[{..},..]}; times in UTC (ISO 8601).
std::string SlotsJson(const TStatusSnapshot& status);

// Prometheus text exposition format 0.0.4.
std::string PrometheusText(const TStatusSnapshot& status);

}  // namespace telvo::server
