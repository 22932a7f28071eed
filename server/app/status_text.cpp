// JSON and Prometheus texts of the status endpoint. Metric names carry the telvo_ prefix;
// durations are in seconds, as Prometheus expects.
#include "server/app/status_text.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <sstream>

#include "protocol/wire.h"

namespace telvo::server {
namespace {

using protocol::TCommand;

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  // Reading bytes as unsigned char keeps values from 0x80 up from comparing as negative, and so
  // below 0x20.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + '"';
}

// Gives a quoted UTC timestamp with milliseconds, or a bare null for an absent time. For 12345 ms
// past the epoch, secs is 12 and the fraction is ".345".
std::string JsonTime(const std::optional<TSlotStatus::WallClock::time_point>& at) {
  if (!at) return "null";
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(at->time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[48];
  std::snprintf(buf, sizeof buf, "\"%04d-%02d-%02dT%02d:%02d:%02d.%03dZ\"", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(ms % 1000));
  return buf;
}

// Uses the default stream format of six significant digits: 1.5 s prints "1.5" and 90 ms prints
// "0.09".
std::string Seconds(std::chrono::steady_clock::duration d) {
  std::ostringstream out;
  out << std::chrono::duration<double>(d).count();
  return out.str();
}

const char* StateName(TSlotState state) {
  switch (state) {
    case TSlotState::kStarting: return "starting";
    case TSlotState::kReady: return "ready";
    case TSlotState::kRunning: return "running";
  }
  // Reached only when state holds a value outside the three named cases.
  return "unknown";
}

// The label for command index i is the protocol's word for it, or "unknown" when there is none, so
// every index still gets a series.
std::string CommandLabel(std::size_t i) {
  const std::string_view word = protocol::CommandWord(static_cast<TCommand>(i));
  return word.empty() ? std::string("unknown") : std::string(word);
}

// Writes the "# HELP" and "# TYPE" lines that the Prometheus text format puts before a metric's
// samples.
void Help(std::ostream& out, const char* name, const char* type, const char* help) {
  out << "# HELP " << name << ' ' << help << "\n# TYPE " << name << ' ' << type << '\n';
}

}  // namespace

// Gathers everything both texts need, so each answer is built from one snapshot, not from separate
// reads while writing.
TStatusSnapshot TakeStatusSnapshot(const TSlotPool& pool) {
  TStatusSnapshot s;
  s.connected = pool.Connected();
  s.port = pool.BoundPort();
  s.slots = pool.Status();
  s.queue = pool.QueueStatus();
  s.metrics = pool.Metrics().Read();
  return s;
}

std::string SlotsJson(const TStatusSnapshot& status) {
  std::ostringstream out;
  out << "{\"connected\":" << (status.connected ? "true" : "false") << ",\"port\":" << status.port
      << ",\"queue\":{\"waiting\":" << status.queue.waiting
      << ",\"longest_wait_seconds\":" << Seconds(status.queue.longest_wait) << "},\"slots\":[";
  for (std::size_t i = 0; i < status.slots.size(); ++i) {
    const TSlotStatus& s = status.slots[i];
    // row is the slot's index in the snapshot. The comma goes before every slot but the first.
    out << (i ? "," : "") << "{\"row\":" << i << ",\"database\":" << JsonString(s.database_name)
        << ",\"alias\":" << JsonString(s.alias) << ",\"user\":" << JsonString(s.user_id)
        << ",\"configured\":" << (s.configured ? "true" : "false") << ",\"state\":\""
        << StateName(s.state) << "\",\"client\":" << JsonString(s.client_address)
        << ",\"session_start\":" << JsonTime(s.session_start)
        << ",\"session_end\":" << JsonTime(s.session_end)
        << ",\"processing_seconds\":" << Seconds(s.processing_time)
        << ",\"last_statement\":" << JsonString(s.last_statement) << "}";
  }
  out << "]}\n";
  return out.str();
}

std::string PrometheusText(const TStatusSnapshot& status) {
  std::ostringstream out;
  const TServerMetrics::Snapshot& m = status.metrics;
  Help(out, "telvo_connected", "gauge", "1 while the server listens for clients.");
  out << "telvo_connected " << (status.connected ? 1 : 0) << '\n';
  Help(out, "telvo_slots", "gauge", "Database slots by state.");
  // Counts slots per state, adding 1 for each match. Zero counts are still printed, so all three
  // series appear from the first scrape.
  for (TSlotState state : {TSlotState::kStarting, TSlotState::kReady, TSlotState::kRunning}) {
    std::size_t n = 0;
    for (const TSlotStatus& s : status.slots) n += s.state == state;
    out << "telvo_slots{state=\"" << StateName(state) << "\"} " << n << '\n';
  }
  Help(out, "telvo_queued_clients", "gauge", "Clients waiting for a busy slot.");
  out << "telvo_queued_clients " << status.queue.waiting << '\n';
  Help(out, "telvo_queue_longest_wait_seconds", "gauge",
       "How long the longest-waiting queued client has waited.");
  out << "telvo_queue_longest_wait_seconds " << Seconds(status.queue.longest_wait) << '\n';
  Help(out, "telvo_requests_total", "counter", "Requests by command.");
  // One line per command index up to kCommands, whether or not the protocol names it.
  for (std::size_t i = 0; i < TServerMetrics::kCommands; ++i) {
    out << "telvo_requests_total{command=\"" << CommandLabel(i) << "\"} " << m.requests[i] << '\n';
  }
  Help(out, "telvo_request_errors_total", "counter", "Requests answered with an error, by command.");
  for (std::size_t i = 0; i < TServerMetrics::kCommands; ++i) {
    out << "telvo_request_errors_total{command=\"" << CommandLabel(i) << "\"} " << m.errors[i] << '\n';
  }
  Help(out, "telvo_received_bytes_total", "counter", "Bytes received from clients.");
  out << "telvo_received_bytes_total " << m.bytes_in << '\n';
  Help(out, "telvo_sent_bytes_total", "counter", "Bytes sent to clients.");
  out << "telvo_sent_bytes_total " << m.bytes_out << '\n';
  Help(out, "telvo_request_duration_seconds", "histogram",
       "Time from a request's first frame to its last reply byte.");
  // Prometheus buckets are cumulative: each le line counts every request at or below its bound.
  // Per-bucket counts 3, 5 and 2 are therefore printed as 3, 8 and 10. Bounds are kept in
  // microseconds and printed in seconds, so 5000 becomes 0.005.
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < TServerMetrics::kLatencyBoundsUs.size(); ++i) {
    cumulative += m.latency_buckets[i];
    out << "telvo_request_duration_seconds_bucket{le=\""
        << static_cast<double>(TServerMetrics::kLatencyBoundsUs[i]) / 1e6 << "\"} " << cumulative << '\n';
  }
  // The +Inf bucket takes latency_count, so it also counts requests slower than the last bound.
  out << "telvo_request_duration_seconds_bucket{le=\"+Inf\"} " << m.latency_count << '\n';
  // The sum is kept in microseconds and divided by 1e6 to match the seconds of the buckets.
  out << "telvo_request_duration_seconds_sum " << static_cast<double>(m.latency_sum_us) / 1e6 << '\n';
  out << "telvo_request_duration_seconds_count " << m.latency_count << '\n';
  Help(out, "telvo_database_reconnects_total", "counter",
       "Slot database connections opened again after a failure.");
  out << "telvo_database_reconnects_total " << m.reconnects << '\n';
  return out.str();
}

}  // namespace telvo::server
