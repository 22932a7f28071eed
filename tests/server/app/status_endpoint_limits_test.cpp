// The status endpoint under clients that hold connections: idle ones beyond MaxClients
// cost the process no descriptors and keep out neither a scrape nor a database client;
// slow-drip ones are cut after the header time-out while scrapes answer at once. Raw
// sockets, so that every byte and every close is the test's own doing.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "server/net/unique_fd.h"
#include "tests/harness/telvo_server_process.h"
#include "tests/support/temp_dir.h"
#include "tools/raw_client.h"

namespace telvo::test {
namespace {

using Clock = std::chrono::steady_clock;
using server::UniqueFd;
using std::chrono::milliseconds;

constexpr milliseconds kPrompt{1500};  // "at once", with room for a loaded machine

UniqueFd ConnectTo(const std::string& host, int port) {
  sockaddr_storage addr{};
  socklen_t length = 0;
  if (host.find(':') != std::string::npos) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr);
    length = sizeof *v6;
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &v4->sin_addr);
    length = sizeof *v4;
  }
  UniqueFd fd(::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), length) != 0) {
    throw Exception("cannot connect to " + host + ":" + std::to_string(port));
  }
  return fd;
}

// Reads until the peer closes or the time is up; true when it closed in time. What came
// before the close is appended to `got`.
bool AwaitClose(int fd, milliseconds within, std::string* got = nullptr) {
  const auto deadline = Clock::now() + within;
  for (;;) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return true;  // closed (or reset)
    if (got) got->append(buf, static_cast<std::size_t>(n));
  }
}

bool StillOpen(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

// One GET; the whole answer, or "" when none came in time.
std::string Scrape(const std::string& host, int port, const std::string& path) {
  UniqueFd fd = ConnectTo(host, port);
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: test\r\n\r\n";
  if (::send(fd.Get(), request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    return "";
  }
  std::string answer;
  return AwaitClose(fd.Get(), kPrompt, &answer) ? answer : "";
}

class StatusLimitsTest : public ::testing::Test {
 protected:
  void Start(const std::string& status_ini, const std::string& host = "127.0.0.1") {
    WriteDemoConfig(dir_.Path(), 2, 5);
    WriteFile(dir_ / "Server.ini", "[Status]\n" + status_ini);
    server_ = std::make_unique<TelvoServerProcess>(dir_.Path());
    server_->Start({"--quiet"});
    const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    status_port_ = std::atoi(server_->WaitForLine("Status on http://" + shown + ":").c_str());
    host_ = host;
  }
  std::string Scrape(const std::string& path) { return telvo::test::Scrape(host_, status_port_, path); }

  TempDir dir_{"status_limits"};
  std::unique_ptr<TelvoServerProcess> server_;
  std::string host_;
  int status_port_ = 0;
};

TEST_F(StatusLimitsTest, IdleConnectionsBeyondMaxClientsAreClosedAndScrapesGetIn) {
  constexpr int kMax = 4;
  constexpr int kExtra = 3;
  Start("Listen=127.0.0.1:0\nMaxClients=4\nHeaderTimeout=60\n");
  ASSERT_NE(Scrape("/metrics").find("200 OK"), std::string::npos);
  const int baseline = OpenDescriptors(server_->Pid());
  std::vector<UniqueFd> idle;
  for (int i = 0; i < kMax + kExtra; ++i) idle.push_back(ConnectTo(host_, status_port_));
  // The oldest silent ones make room: exactly kExtra go, the newest kMax stay.
  for (int i = 0; i < kExtra; ++i) EXPECT_TRUE(AwaitClose(idle[i].Get(), kPrompt)) << i;
  for (int i = kExtra; i < kMax + kExtra; ++i) EXPECT_TRUE(StillOpen(idle[i].Get())) << i;
  EXPECT_LE(OpenDescriptors(server_->Pid()) - baseline, kMax);

  const auto asked = Clock::now();
  const std::string metrics = Scrape("/metrics");
  EXPECT_NE(metrics.find("HTTP/1.1 200 OK"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("telvo_slots{state=\"ready\"} 2"), std::string::npos) << metrics;
  EXPECT_LT(Clock::now() - asked, kPrompt);
  EXPECT_NE(Scrape("/slots").find("\"slots\":["), std::string::npos);
  EXPECT_LE(OpenDescriptors(server_->Pid()) - baseline, kMax);

  // The database port has lost nothing to them.
  tools::RawClient client(server_->Port());
  client.Connect("u", "p", "DEMO");
  EXPECT_EQ(client.Open("select count(*) from t").rows.at(0).at(0), "5");
}

TEST_F(StatusLimitsTest, SlowDripClientsAreCutWhileScrapesAnswer) {
  constexpr int kTimeoutS = 2;
  constexpr int kDrippers = 3;
  Start("Listen=127.0.0.1:0\nHeaderTimeout=" + std::to_string(kTimeoutS) + "\n");
  // Each sends a request line and then a header line every second, never the end of the
  // head; it reports how long the server let it go on.
  auto drip = [this]() -> milliseconds {
    UniqueFd fd = ConnectTo(host_, status_port_);
    const auto connected = Clock::now();
    std::string line = "GET /metrics HTTP/1.1\r\n";
    for (int n = 0; n < 15; ++n) {
      if (::send(fd.Get(), line.data(), line.size(), MSG_NOSIGNAL) < 0) break;
      line = "X-Drip-" + std::to_string(n) + ": 1\r\n";
      pollfd p{fd.Get(), POLLIN, 0};
      if (::poll(&p, 1, 1000) > 0) break;  // the server closed it (paces the drip otherwise)
    }
    return std::chrono::duration_cast<milliseconds>(Clock::now() - connected);
  };
  std::vector<std::future<milliseconds>> drippers;
  for (int i = 0; i < kDrippers; ++i) drippers.push_back(std::async(std::launch::async, drip));

  // Scrapes while they drip: each answered at once.
  int scrapes = 0;
  while (drippers.front().wait_for(milliseconds(0)) != std::future_status::ready) {
    const auto asked = Clock::now();
    const std::string answer = Scrape(scrapes % 2 ? "/slots" : "/metrics");
    ASSERT_NE(answer.find("HTTP/1.1 200 OK"), std::string::npos) << answer;
    EXPECT_LT(Clock::now() - asked, kPrompt);
    ++scrapes;
  }
  EXPECT_GT(scrapes, 3);
  for (auto& d : drippers) {
    const milliseconds lasted = d.get();
    EXPECT_GE(lasted, milliseconds(kTimeoutS * 1000 - 100));
    EXPECT_LT(lasted, milliseconds(kTimeoutS * 1000 + 1500));  // the whole head, not per line
  }
}

TEST_F(StatusLimitsTest, ListensOnIpv6Loopback) {
  if (!std::filesystem::exists("/proc/net/if_inet6")) GTEST_SKIP() << "no IPv6";
  Start("Listen=[::1]:0\n", "::1");
  EXPECT_NE(Scrape("/metrics").find("HTTP/1.1 200 OK"), std::string::npos);
  const std::string missing = Scrape("/nothing");
  EXPECT_NE(missing.find("HTTP/1.1 404"), std::string::npos) << missing;
}

}  // namespace
}  // namespace telvo::test
