// Counting and reading the serving counters.
#include "server/engine/core/server_metrics.h"

#include <algorithm>

namespace telvo::server {

void TServerMetrics::CountRequest(protocol::TCommand command, bool failed,
                                  std::chrono::steady_clock::duration took) {
  // Any command value past the table is counted in the last slot, the one kept for unknown
  // commands.
  const auto i = std::min(static_cast<std::size_t>(command), kCommands - 1);
  requests_[i].fetch_add(1, std::memory_order_relaxed);
  if (failed) errors_[i].fetch_add(1, std::memory_order_relaxed);
  // A negative duration is counted as 0 µs, so the sum and the bucket choice never see a negative
  // value.
  const auto us = static_cast<std::uint64_t>(
      std::max<long long>(0, std::chrono::duration_cast<std::chrono::microseconds>(took).count()));
  // lower_bound picks the first bound not below us, so bounds are inclusive: 250 µs lands in
  // bucket 1 and 251 µs in bucket 2, while anything above 30000000 gets index 14, the +Inf bucket.
  const auto bucket = static_cast<std::size_t>(
      std::lower_bound(kLatencyBoundsUs.begin(), kLatencyBoundsUs.end(), us) - kLatencyBoundsUs.begin());
  latency_buckets_[bucket].fetch_add(1, std::memory_order_relaxed);
  latency_sum_us_.fetch_add(us, std::memory_order_relaxed);
}

TServerMetrics::Snapshot TServerMetrics::Read() const {
  Snapshot s;
  for (std::size_t i = 0; i < kCommands; ++i) {
    s.requests[i] = requests_[i].load(std::memory_order_relaxed);
    s.errors[i] = errors_[i].load(std::memory_order_relaxed);
  }
  s.bytes_in = bytes_in_.load(std::memory_order_relaxed);
  s.bytes_out = bytes_out_.load(std::memory_order_relaxed);
  for (std::size_t i = 0; i < latency_buckets_.size(); ++i) {
    s.latency_buckets[i] = latency_buckets_[i].load(std::memory_order_relaxed);
    // The count is summed from the buckets just read, so it agrees with them; latency_sum_us,
    // loaded afterwards, may already include later requests.
    s.latency_count += s.latency_buckets[i];
  }
  s.latency_sum_us = latency_sum_us_.load(std::memory_order_relaxed);
  s.reconnects = reconnects_.load(std::memory_order_relaxed);
  return s;
}

}  // namespace telvo::server
