// The serving counters operators scrape: requests and failed requests by command, bytes
// received and sent, a histogram of request latencies and the database reconnects. Workers
// add to them lock-free (relaxed atomics: each counter is exact, a snapshot taken while
// requests run may be a request apart between counters). Thread-safe.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>

#include "protocol/wire.h"

namespace telvo::server {

class TServerMetrics {
 public:
  // Every command word plus one for the unknown ones.
  static constexpr std::size_t kCommands = static_cast<std::size_t>(protocol::TCommand::cmUnknown) + 1;
  // Upper bounds of the latency buckets in microseconds (the last bucket is +Inf).
  static constexpr std::array<std::uint64_t, 14> kLatencyBoundsUs = {
      100, 250, 500, 1000, 2500, 5000, 10000, 25000, 50000, 100000, 250000, 1000000, 5000000,
      30000000};

  struct Snapshot {
    std::array<std::uint64_t, kCommands> requests{};
    std::array<std::uint64_t, kCommands> errors{};
    std::uint64_t bytes_in = 0, bytes_out = 0;
    // Requests per bucket, not cumulative; the last entry counts those beyond every bound.
    std::array<std::uint64_t, kLatencyBoundsUs.size() + 1> latency_buckets{};
    std::uint64_t latency_count = 0;
    std::uint64_t latency_sum_us = 0;
    std::uint64_t reconnects = 0;
  };

  // One request: its command, whether it failed and how long it took from its first
  // frame to its last reply byte.
  void CountRequest(protocol::TCommand command, bool failed, std::chrono::steady_clock::duration took);
  void AddBytesIn(std::uint64_t n) { bytes_in_.fetch_add(n, std::memory_order_relaxed); }
  void AddBytesOut(std::uint64_t n) { bytes_out_.fetch_add(n, std::memory_order_relaxed); }
  void CountReconnect() { reconnects_.fetch_add(1, std::memory_order_relaxed); }

  Snapshot Read() const;

 private:
  using Counter = std::atomic<std::uint64_t>;
  std::array<Counter, kCommands> requests_{};
  std::array<Counter, kCommands> errors_{};
  Counter bytes_in_{0}, bytes_out_{0};
  std::array<Counter, kLatencyBoundsUs.size() + 1> latency_buckets_{};
  Counter latency_sum_us_{0};
  Counter reconnects_{0};
};

}  // namespace telvo::server
