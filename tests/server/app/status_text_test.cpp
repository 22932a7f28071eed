// The status endpoint's texts from a fixed snapshot: JSON escaping and times, and the
// Prometheus histogram's cumulative buckets.
#include <gtest/gtest.h>

#include "server/app/status_text.h"

namespace telvo::server {
namespace {

// Builds one fixed snapshot, with a running slot, a default slot, a queue and request metrics, and
// checks the two texts rendered from it: SlotsJson and PrometheusText. Each test builds its own
// copy, so the expected strings depend only on the values set here.
TStatusSnapshot Snapshot() {
  TStatusSnapshot s;
  s.connected = true;
  s.port = 8888;
  TSlotStatus slot{.alias = "DEMO", .user_id = "u", .database_name = "DEMO0", .configured = true,
                   .state = TSlotState::kRunning, .client_address = "127.0.0.1"};
  // Milliseconds since the epoch; the .123 fraction must survive into the JSON time, which is
  // written in UTC with a Z suffix.
  slot.session_start = TSlotStatus::WallClock::time_point(std::chrono::milliseconds(1700000000123));
  slot.last_statement = "select '\"a\"\\b'\n\x01";
  // The default-constructed second slot becomes row 1, and the Prometheus test expects it counted
  // under state starting.
  s.slots = {slot, TSlotStatus{}};
  s.queue.waiting = 2;
  s.queue.longest_wait = std::chrono::milliseconds(1500);
  TServerMetrics metrics;
  // The durations 80 µs, 300 µs and 60 s land cumulatively: 1 by 0.0001, still 1 by 0.00025, 2 by
  // 0.0005, still 2 by 30, and only +Inf reaches 3.
  metrics.CountRequest(protocol::TCommand::cmOpen, false, std::chrono::microseconds(80));
  metrics.CountRequest(protocol::TCommand::cmOpen, true, std::chrono::microseconds(300));
  metrics.CountRequest(protocol::TCommand::cmUnknown, true, std::chrono::seconds(60));
  metrics.AddBytesIn(10);
  metrics.AddBytesOut(20);
  s.metrics = metrics.Read();
  return s;
}

TEST(StatusTextTest, SlotsJsonEscapesTextAndWritesUtcTimes) {
  const std::string json = SlotsJson(Snapshot());
  EXPECT_NE(json.find("{\"connected\":true,\"port\":8888,\"queue\":{\"waiting\":2,"
                      "\"longest_wait_seconds\":1.5},\"slots\":[{\"row\":0,"),
            std::string::npos) << json;
  EXPECT_NE(json.find("\"session_start\":\"2023-11-14T22:13:20.123Z\",\"session_end\":null"),
            std::string::npos) << json;
  EXPECT_NE(json.find("\"last_statement\":\"select '\\\"a\\\"\\\\b'\\n\\u0001\""), std::string::npos)
      << json;
  EXPECT_NE(json.find("{\"row\":1,"), std::string::npos);
}

TEST(StatusTextTest, PrometheusCountsAndCumulativeBuckets) {
  const std::string text = PrometheusText(Snapshot());
  for (const char* line : {
           "telvo_slots{state=\"running\"} 1\n", "telvo_slots{state=\"starting\"} 1\n",
           "telvo_queued_clients 2\n", "telvo_queue_longest_wait_seconds 1.5\n",
           "telvo_requests_total{command=\"OPEN\"} 2\n",
           "telvo_request_errors_total{command=\"OPEN\"} 1\n",
           "telvo_requests_total{command=\"unknown\"} 1\n",
           "telvo_request_duration_seconds_bucket{le=\"0.0001\"} 1\n",
           "telvo_request_duration_seconds_bucket{le=\"0.00025\"} 1\n",
           "telvo_request_duration_seconds_bucket{le=\"0.0005\"} 2\n",
           "telvo_request_duration_seconds_bucket{le=\"30\"} 2\n",
           "telvo_request_duration_seconds_bucket{le=\"+Inf\"} 3\n",
           "telvo_request_duration_seconds_count 3\n", "telvo_received_bytes_total 10\n",
           "telvo_sent_bytes_total 20\n", "# TYPE telvo_request_duration_seconds histogram\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
}

}  // namespace
}  // namespace telvo::server
