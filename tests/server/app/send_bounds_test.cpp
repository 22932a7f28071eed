// The headless server against clients that take their replies slowly or not at all, and
// against values too large to hold, over real TCP: a stalled reply gives its slot back,
// an oversized value is refused with its reason, a large one costs about its size once.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "protocol/wire.h"
#include "tests/harness/telvo_server_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tls_pki.h"
#include "tools/raw_client.h"

namespace telvo::test {
using namespace telvo::tools;
namespace {

constexpr int kAwaitMs = 10000;  // safety net for awaited events, never a pacing sleep

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kPlainAllocator = false;  // a sanitizer's allocator keeps what is freed
#else
constexpr bool kPlainAllocator = true;
#endif

class SendBoundsTest : public ::testing::Test {
 protected:
  void Start(const std::string& options, bool tls = false, int slots = 2) {
    WriteDemoConfig(dir_.Path(), slots, 5);
    std::ofstream(dir_ / "Server.ini") << "[Options]\n" << options
                                       << (tls ? TlsSection("require") : std::string());
    if (tls) tls_ = client::TTlsClientOptions{true, TestPki::Shared().CaCert().string(), "127.0.0.1", "", ""};
    server_ = std::make_unique<TelvoServerProcess>(dir_.Path());
    server_->Start({"--quiet"});
  }
  std::unique_ptr<RawClient> Login() {
    auto c = std::make_unique<RawClient>(server_->Port(), kAwaitMs, tls_ ? &*tls_ : nullptr);
    c->Connect("u", "p", "DEMO");
    return c;
  }
  long long Rows() { return std::stoll(Login()->Open("select count(*) from t").rows.at(0).at(0)); }
  std::string LogText() const { return server_->LogText(); }
  bool AwaitLog(const std::string& text) const { return server_->AwaitLog(text, kAwaitMs); }

  TempDir dir_{"sendbounds"};
  std::optional<client::TTlsClientOptions> tls_;
  std::unique_ptr<TelvoServerProcess> server_;
};

struct StallCase {
  const char* name;
  bool tls;
  bool in_transaction;
};
void PrintTo(const StallCase& c, std::ostream* os) { *os << c.name; }
class StalledReplyTest : public SendBoundsTest, public ::testing::WithParamInterface<StallCase> {};

// Both slots hold a client that asked for 40 MB of reply and reads none of it; the kernel's
// buffers take a few MB, so both workers are stuck in a send until the time-out frees them.
TEST_P(StalledReplyTest, GivesTheSlotToTheQueuedClient) {
  const StallCase& c = GetParam();
  Start("SendTimeout=2\nIdleTimeout=0\nQueueTimeout=30\n", c.tls);
  std::vector<std::unique_ptr<RawClient>> stalled;
  for (int i = 0; i < 2; ++i) {
    stalled.push_back(Login());
    if (c.in_transaction && i == 0) {  // SQLite has one writer at a time
      stalled.back()->Send("TRAN;;;0;\n");
      ASSERT_EQ(stalled.back()->ReadFrame(), "0;");
      ASSERT_EQ(stalled.back()->Exec("insert into t(id, name) values (40, 'uncommitted')"), "1;");
    }
    stalled.back()->Send("OPEN;;;0;\nselect zeroblob(30000000)");
  }
  const auto asked = std::chrono::steady_clock::now();
  auto next = Login();  // queued behind the two stalled sessions
  EXPECT_EQ(next->Open("select 7").rows.at(0).at(0), "7");
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(8));
  const std::string line = std::string("Connection from 127.0.0.1 closed: the client took no byte "
                                       "of a reply for 2 s") +
                           (c.in_transaction ? " in a transaction, which is rolled back" : "");
  EXPECT_TRUE(AwaitLog(line)) << LogText();
  EXPECT_EQ(Rows(), 5);  // a stalled transaction is rolled back, never committed
}
const StallCase kStallCases[] = {
    {"Plain", false, false},
    {"PlainInTransaction", false, true},
    {"Tls", true, false},
};
INSTANTIATE_TEST_SUITE_P(Stalls, StalledReplyTest, ::testing::ValuesIn(kStallCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SendBoundsTest, SlowReaderThatKeepsReadingIsNotCut) {
  Start("SendTimeout=1\n");
  auto c = Login();
  c->Send("OPEN;;;0;\nselect zeroblob(12000000)");
  // Reads a frame now and then, each pause shorter than the time-out, for longer than it.
  const auto began = std::chrono::steady_clock::now();
  std::string frame = c->ReadFrame();
  EXPECT_EQ(frame, "1;");
  long long frames = 0;
  while (std::chrono::steady_clock::now() - began < std::chrono::milliseconds(2500)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the slow reader's pace
    for (int i = 0; i < 500; ++i, ++frames) c->ReadFrame();
  }
  for (;;) {
    frame = c->ReadFrame();
    if (frame.size() >= 4 && frame.compare(frame.size() - 4, 4, "EOF;") == 0) break;
  }
  EXPECT_EQ(c->Open("select 9").rows.at(0).at(0), "9");
  EXPECT_EQ(LogText().find("took no byte"), std::string::npos) << LogText();
}

struct ValueLimitCase {
  const char* name;
  const char* sql;
  bool before_any_row;  // the refusal replaces the whole reply
};
void PrintTo(const ValueLimitCase& c, std::ostream* os) { *os << c.name; }
class ValueLimitTest : public SendBoundsTest, public ::testing::WithParamInterface<ValueLimitCase> {};

TEST_P(ValueLimitTest, RefusesTheRequestAndServesOn) {
  Start("MaxValueBytes=100000\n");
  auto c = Login();
  c->Send(std::string("OPEN;;;0;\n") + GetParam().sql);
  // Everything up to the close reply, which leaves as a frame of its own.
  std::string reply;
  for (std::string frame = c->ReadFrame(); frame != protocol::kCloseReply; frame = c->ReadFrame()) {
    reply += frame;
  }
  const std::string refusal = "-1;Value of column big is 200000 bytes, beyond MaxValueBytes=100000";
  if (GetParam().before_any_row) {
    EXPECT_EQ(reply, refusal);
  } else {
    // Rows went out first: the refusal stands where a value length is due, which no
    // reader takes for a length, and the end marker never comes.
    EXPECT_EQ(reply.rfind("2;", 0), 0u) << reply.substr(0, 40);
    EXPECT_NE(reply.find(";" + refusal), std::string::npos);
    EXPECT_EQ(reply.find("EOF;"), std::string::npos);
  }
  EXPECT_EQ(c->Open("select 8").rows.at(0).at(0), "8");
  EXPECT_NE(LogText().find("vornExecQuery - Value of column big is 200000 bytes"), std::string::npos);
}
const ValueLimitCase kValueLimitCases[] = {
    {"BlobInFirstRow", "select 1 as a, zeroblob(200000) as big", true},
    {"TextInFirstRow", "select replace(hex(zeroblob(100000)), '0', 'x') as big", true},
    {"BlobAfterHeldRows",
     "with recursive c(x) as (select 1 union all select x + 1 from c where x < 100) "
     "select x, case when x = 100 then zeroblob(200000) else 'a' end as big from c",
     true},
    {"BlobAfterRowsWentOut",
     "with recursive c(x) as (select 1 union all select x + 1 from c where x < 20000) "
     "select x, case when x = 20000 then zeroblob(200000) else 'a' end as big from c",
     false},
};
INSTANTIATE_TEST_SUITE_P(Values, ValueLimitTest, ::testing::ValuesIn(kValueLimitCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A 50 MB value arrives intact, and the server's peak memory grows by about its size once
// (SQLite's copy): not by the encoded reply or further copies of the text.
TEST_F(SendBoundsTest, LargeValueArrivesWholeAndCostsItsSizeOnce) {
  Start("");
  constexpr long long kBytes = 50'000'000;
  auto c = Login();
  c->Exec("create table b(v blob)");
  ASSERT_EQ(c->Exec("insert into b values (randomblob(" + std::to_string(kBytes) + "))"), "1;");
  const std::string expected_hex =
      c->Open("select hex(substr(v, 1, 16)) || hex(substr(v, -16)) from b").rows.at(0).at(0);
  // A fresh server, so that the peak from here on is the reply's alone.
  c.reset();
  server_.reset();
  server_ = std::make_unique<TelvoServerProcess>(dir_.Path());
  server_->Start({"--quiet"});
  c = Login();
  const long base = ProcNumber(server_->Pid(), "status", "VmHWM:");
  const auto result = c->Open("select v from b");
  const std::string& value = result.rows.at(0).at(0);
  ASSERT_EQ(static_cast<long long>(value.size()), kBytes);
  std::string edges;
  for (std::string_view part : {std::string_view(value).substr(0, 16), std::string_view(value).substr(kBytes - 16)}) {
    for (unsigned char ch : part) {
      constexpr char kHex[] = "0123456789ABCDEF";
      edges += kHex[ch >> 4];
      edges += kHex[ch & 15];
    }
  }
  EXPECT_EQ(edges, expected_hex);
  const long grown_kib = ProcNumber(server_->Pid(), "status", "VmHWM:") - base;
  std::printf("server peak grew by %ld KiB for a %lld byte value\n", grown_kib, kBytes);
  if (kPlainAllocator) {
    EXPECT_LT(grown_kib * 1024, kBytes * 3 / 2 + 16'000'000);
  }
}

}  // namespace
}  // namespace telvo::test
