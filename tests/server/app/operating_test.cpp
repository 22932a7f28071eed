// Operating the headless server: the status endpoint scraped while clients work, and
// SIGHUP reloading Property.ini (slots added and removed) without dropping a busy client.
#include <signal.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <regex>

#include "protocol/errors.h"
#include "protocol/request.h"
#include "protocol/wire.h"
#include "tests/harness/telvo_server_process.h"
#include "tests/support/temp_dir.h"
#include "tools/raw_client.h"

namespace telvo::test {
namespace {

using telvo::tools::RawClient;

void WriteProperty(const TempDir& dir, const std::string& password, int slots) {
  std::ofstream(dir / "Property.ini") << "Active=True, Database=DEMO, UserID=u, Password="
                                      << password << ", #ofDatabase=" << slots
                                      << "\nPort=0\nAuto=1\n";
}

// The value of one sample line ("name{labels} value") of a Prometheus text; -1 if absent.
double Sample(const std::string& text, const std::string& series) {
  const auto at = text.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  return std::strtod(text.c_str() + at + series.size() + 2, nullptr);
}

class StatusScraper {
 public:
  explicit StatusScraper(int port) : http_("127.0.0.1", port) {}
  std::string Get(const std::string& path) {
    auto res = http_.Get(path);
    if (!res) throw Exception("no answer from the status endpoint for " + path);
    last_status_ = res->status;
    return res->body;
  }
  // Scrapes until pred holds for the text (each scrape is one round trip; bounded).
  template <class Pred>
  std::string Until(const std::string& path, Pred pred) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::string text;
    do {
      text = Get(path);
      if (pred(text)) return text;
    } while (std::chrono::steady_clock::now() < deadline);
    ADD_FAILURE() << "the status endpoint never showed what was expected:\n" << text;
    return text;
  }
  int LastStatus() const { return last_status_; }

 private:
  httplib::Client http_;
  int last_status_ = 0;
};

int SlotCount(const std::string& json) {
  int n = 0;
  for (auto at = json.find("\"row\":"); at != std::string::npos; at = json.find("\"row\":", at + 1)) ++n;
  return n;
}

// A status reply ("0;", "1;") read after a request whose answer is a status alone.
std::string Status(RawClient& c, const protocol::Request& request) {
  c.Send(request);
  return c.ReadFrame();
}

TEST(StatusEndpointTest, ScrapedWhileClientsWorkAndWait) {
  TempDir dir("status");
  WriteDemoConfig(dir.Path(), 1, 5);
  std::ofstream(dir / "Server.ini") << "[Options]\nQueueTimeout=60\n[Status]\nListen=127.0.0.1:0\n";
  TelvoServerProcess server(dir.Path());
  server.Start();
  StatusScraper http(std::atoi(server.WaitForLine("Status on http://127.0.0.1:").c_str()));

  // One client holds the only slot; it reads rows and makes one statement fail.
  std::optional<RawClient> busy(std::in_place, server.Port());
  busy->Connect("u", "p", "DEMO");
  EXPECT_EQ(busy->Open("select * from t").rows.size(), 5u);
  EXPECT_TRUE(busy->Exec("update no_such_table set a = 1").starts_with("-1;"));
  EXPECT_EQ(busy->ReadFrame(), protocol::kCloseReply);
  // A second client waits for it.
  RawClient waiting(server.Port());
  waiting.Connect("u", "p", "DEMO");

  const std::string metrics = http.Until("/metrics", [](const std::string& t) {
    return Sample(t, "telvo_queued_clients") == 1;
  });
  EXPECT_EQ(Sample(metrics, "telvo_slots{state=\"running\"}"), 1) << metrics;
  EXPECT_EQ(Sample(metrics, "telvo_slots{state=\"ready\"}"), 0);
  EXPECT_GT(Sample(metrics, "telvo_queue_longest_wait_seconds"), 0);
  EXPECT_EQ(Sample(metrics, "telvo_requests_total{command=\"OPEN\"}"), 1);
  EXPECT_EQ(Sample(metrics, "telvo_requests_total{command=\"EXEC\"}"), 1);
  EXPECT_EQ(Sample(metrics, "telvo_request_errors_total{command=\"EXEC\"}"), 1);
  EXPECT_EQ(Sample(metrics, "telvo_request_errors_total{command=\"OPEN\"}"), 0);
  EXPECT_GT(Sample(metrics, "telvo_received_bytes_total"), 0);
  EXPECT_GT(Sample(metrics, "telvo_sent_bytes_total"), 100);  // five rows went out
  const double count = Sample(metrics, "telvo_request_duration_seconds_count");
  EXPECT_GE(count, 3);  // CONNECT, OPEN, EXEC
  EXPECT_EQ(Sample(metrics, "telvo_request_duration_seconds_bucket{le=\"+Inf\"}"), count);
  EXPECT_EQ(Sample(metrics, "telvo_database_reconnects_total"), 0);

  const std::string slots = http.Get("/slots");
  EXPECT_EQ(SlotCount(slots), 1);
  EXPECT_NE(slots.find("\"state\":\"running\""), std::string::npos) << slots;
  EXPECT_NE(slots.find("\"client\":\"127.0.0.1\""), std::string::npos) << slots;
  EXPECT_NE(slots.find("\"waiting\":1"), std::string::npos) << slots;
  EXPECT_NE(slots.find("update no_such_table"), std::string::npos) << slots;
  http.Get("/nothing");
  EXPECT_EQ(http.LastStatus(), 404);

  // The busy client leaves: the waiting one is served and the queue empties.
  busy.reset();
  EXPECT_EQ(waiting.Open("select name from t where id = 3").rows.at(0).at(0), "name3");
  const std::string after = http.Get("/metrics");
  EXPECT_EQ(Sample(after, "telvo_queued_clients"), 0);
  EXPECT_EQ(Sample(after, "telvo_requests_total{command=\"OPEN\"}"), 2);
  EXPECT_EQ(server.Stop(SIGTERM), 0) << server.Output();
}

TEST(ReloadTest, SighupAddsAndRemovesSlotsWithoutDroppingABusyClient) {
  TempDir dir("reload");
  WriteDemoConfig(dir.Path(), 2, 5);
  std::ofstream(dir / "Server.ini") << "[Status]\nListen=127.0.0.1:0\n";
  TelvoServerProcess server(dir.Path());
  server.Start({"--log-stderr"});
  StatusScraper http(std::atoi(server.WaitForLine("Status on http://127.0.0.1:").c_str()));

  // A client inside a transaction holds one slot throughout.
  std::optional<RawClient> busy(std::in_place, server.Port());
  busy->Connect("u", "p", "DEMO");
  ASSERT_EQ(Status(*busy, protocol::Request::Plain(protocol::TCommand::cmTran)), "0;");
  ASSERT_EQ(busy->Exec("insert into t values(100, 'kept', 1)"), "1;");

  // Three slots: two more clients are served beside it at once (with two slots the second
  // would wait and time out).
  WriteProperty(dir, "p", 3);
  ::kill(server.Pid(), SIGHUP);
  EXPECT_EQ(server.WaitForLine("Reloaded: "), "3 slots");
  {
    RawClient first(server.Port(), 3000), second(server.Port(), 3000);
    first.Connect("u", "p", "DEMO");
    second.Connect("u", "p", "DEMO");
    EXPECT_EQ(first.Open("select 1").rows.size(), 1u);
    EXPECT_EQ(second.Open("select 1").rows.size(), 1u);
  }

  // A new password and one slot: every old slot goes (idle ones now, the busy one after its
  // client) and one new slot comes. The busy client finishes its transaction undisturbed.
  WriteProperty(dir, "q", 1);
  ::kill(server.Pid(), SIGHUP);
  server.WaitForLine("Reloaded: ", 2);
  http.Until("/slots", [](const std::string& json) { return SlotCount(json) == 2; });
  ASSERT_EQ(busy->Exec("insert into t values(101, 'kept too', 1)"), "1;");
  ASSERT_EQ(Status(*busy, protocol::Request::Plain(protocol::TCommand::cmCommit)), "0;");
  EXPECT_EQ(busy->Open("select count(*) from t where id >= 100").rows.at(0).at(0), "2");
  busy.reset();
  const std::string json = http.Until("/slots", [](const std::string& j) { return SlotCount(j) == 1; });
  EXPECT_EQ(json.find("\"state\":\"running\""), std::string::npos) << json;

  RawClient fresh(server.Port());
  fresh.Connect("u", "q", "DEMO");
  EXPECT_EQ(fresh.Open("select name from t where id = 101").rows.at(0).at(0), "kept too");
  EXPECT_NE(server.Output().find("Reload: 1 slots added, 3 removed"), std::string::npos)
      << server.Output();
  EXPECT_EQ(server.Stop(SIGTERM), 0) << server.Output();
}

TEST(ReloadTest, MalformedServerIniKeepsTheSettingsInForce) {
  TempDir dir("reload-bad");
  WriteDemoConfig(dir.Path(), 1, 1);
  TelvoServerProcess server(dir.Path());
  server.Start();
  std::ofstream(dir / "Server.ini") << "[Options]\nMaxClients=zero\n";
  ::kill(server.Pid(), SIGHUP);
  EXPECT_EQ(server.WaitForLine("Reloaded"), " (with errors): 1 slots");
  EXPECT_NE(server.Output().find("'zero' is not a valid integer value for MaxClients"),
            std::string::npos);
  RawClient c(server.Port());
  c.Connect("u", "p", "DEMO");
  EXPECT_EQ(c.Open("select 1").rows.size(), 1u);
  EXPECT_EQ(server.Stop(SIGTERM), 0);
}

}  // namespace
}  // namespace telvo::test
