// The headless server under a hostile or careless client, over real TCP: no SQL without a
// login, refused logins that all look alike and come late, no resource that one client
// can make the server hold for good (queued sockets, memory, idle sessions, slots).
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>

#include "protocol/errors.h"
#include "protocol/wire.h"
#include "tests/harness/telvo_server_process.h"
#include "tests/support/temp_dir.h"
#include "tools/raw_client.h"

namespace telvo::test {
using namespace telvo::tools;
namespace {

constexpr int kAwaitMs = 10000;  // safety net for an awaited close, never a pacing sleep

// The server under test is built like this test. A sanitizer's allocator keeps freed memory
// for itself, so what the process gives back cannot be seen in its size there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kAllocatorGivesBack = false;
#else
constexpr bool kAllocatorGivesBack = true;
#endif

long RssKiB(pid_t pid) { return ProcNumber(pid, "status", "VmRSS:"); }

class HardeningTest : public ::testing::Test {
 protected:
  void Start(const std::string& server_ini, int slots = 2) {
    WriteDemoConfig(dir_.Path(), slots, 5);
    WriteFile(dir_ / "Server.ini", "[Options]\n" + server_ini);
    server_ = std::make_unique<TelvoServerProcess>(dir_.Path());
    server_->Start({"--quiet"});
  }
  std::unique_ptr<RawClient> Login() {
    auto c = std::make_unique<RawClient>(server_->Port());
    c->Connect("u", "p", "DEMO");
    return c;
  }
  long long Rows() {
    auto c = Login();
    return std::stoll(c->Open("select count(*) from t").rows.at(0).at(0));
  }
  std::string LogText() const { return server_->LogText(); }
  bool AwaitLog(const std::string& text) const { return server_->AwaitLog(text, kAwaitMs); }

  TempDir dir_{"hardening"};
  std::unique_ptr<TelvoServerProcess> server_;
};

// A session gets to SQL only through a successful CONNECT, whatever it sends first.
struct FirstRequestCase {
  const char* name;
  std::string first;           // the first request, sent together with an INSERT
  std::vector<std::string> replies;  // frames before the server closes
};
void PrintTo(const FirstRequestCase& c, std::ostream* os) { *os << c.name; }
class SqlWithoutLoginTest : public HardeningTest,
                            public ::testing::WithParamInterface<FirstRequestCase> {};

TEST_P(SqlWithoutLoginTest, NeverRunsTheStatement) {
  Start("AuthFailureDelay=50\n");
  const long long before = Rows();
  {
    RawClient c(server_->Port());
    c.SendRaw(protocol::MakeFrame(GetParam().first) +
              protocol::MakeFrame("EXEC;;;0;\ninsert into t values (99, 'sneaked', 1)"));
    for (const std::string& expected : GetParam().replies) {
      const std::string got = c.ReadFrame();
      if (expected.size() == protocol::kFileInfoLength) {
        EXPECT_EQ(got.size(), protocol::kFileInfoLength) << got;
      } else {
        EXPECT_EQ(got, expected);
      }
    }
    EXPECT_TRUE(c.WaitClosed(kAwaitMs));
  }
  EXPECT_EQ(Rows(), before);
}
const FirstRequestCase kFirstRequestCases[] = {
    {"FileInfo", "FILEINFO;;;0;\n/;demo.db", {std::string(protocol::kFileInfoLength, 'N')}},
    {"LowerCaseConnect", "connect;u;anything;DEMO;\n", {std::string(protocol::kCheckServerType)}},
    {"WrongPassword",
     "CONNECT;u;wrong;DEMO;\n",
     {std::string(protocol::kDatabaseNotValid), std::string(protocol::kCloseReply)}},
    {"UnknownUser",
     "CONNECT;x;p;DEMO;\n",
     {std::string(protocol::kDatabaseNotValid), std::string(protocol::kCloseReply)}},
    {"UnknownAlias",
     "CONNECT;u;p;NOPE;\n",
     {std::string(protocol::kDatabaseNotValid), std::string(protocol::kCloseReply)}},
    {"OpenFirst", "OPEN;;;0;\nselect 1", {std::string(protocol::kCheckServerType)}},
};
INSTANTIATE_TEST_SUITE_P(FirstRequests, SqlWithoutLoginTest, ::testing::ValuesIn(kFirstRequestCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HardeningTest, FailedLoginsAreSlowLoggedAndLockTheAddressOut) {
  Start("AuthFailureDelay=200\nAuthFailureLimit=3\nAuthLockout=600\n");
  for (int i = 0; i < 3; ++i) {
    RawClient c(server_->Port());
    const auto sent = std::chrono::steady_clock::now();
    c.Connect("u", "secret-guess-" + std::to_string(i), "DEMO");
    EXPECT_EQ(c.ReadFrame(), protocol::kDatabaseNotValid);
    EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(200));
  }
  RawClient locked(server_->Port());
  locked.Connect("u", "p", "DEMO");  // the right password, from a locked-out address
  EXPECT_EQ(locked.ReadFrame(), protocol::kDatabaseNotValid);
  ASSERT_TRUE(AwaitLog("the address is locked out"));
  const std::string log = LogText();
  EXPECT_NE(log.find("Login refused for user 'u' on alias 'DEMO' from 127.0.0.1: wrong password"),
            std::string::npos) << log;
  EXPECT_NE(log.find("Address 127.0.0.1 locked out for 600 s"), std::string::npos) << log;
  EXPECT_EQ(log.find("secret-guess"), std::string::npos) << "a password reached the log";
}

TEST_F(HardeningTest, QueuedClientsThatHangUpLeaveNoDescriptorBehind) {
  Start("", 1);
  auto busy = Login();  // the only slot
  busy->Open("select 1");
  const int baseline = OpenDescriptors(server_->Pid());
  for (int i = 0; i < 50; ++i) {
    RawClient queued(server_->Port());
    queued.Connect("u", "p", "DEMO");
  }
  ASSERT_TRUE(AwaitLog("closed the connection while waiting"));
  int fds = OpenDescriptors(server_->Pid());
  for (int waited = 0; fds > baseline && waited < kAwaitMs; waited += 20) {
    busy->Open("select 1");  // a round trip instead of a sleep
    fds = OpenDescriptors(server_->Pid());
  }
  EXPECT_EQ(fds, baseline);
  // The slot still serves.
  EXPECT_EQ(busy->Open("select 2").rows.at(0).at(0), "2");
}

struct OversizeCase {
  const char* name;
  std::string request;  // sent after a successful CONNECT
};
void PrintTo(const OversizeCase& c, std::ostream* os) { *os << c.name; }
class OversizeTest : public HardeningTest, public ::testing::WithParamInterface<OversizeCase> {};

TEST_P(OversizeTest, RefusedBeforeTheMemoryIsTaken) {
  Start("");
  const long before = RssKiB(server_->Pid());
  {
    auto c = Login();
    c->SendRaw(GetParam().request);
    const std::string reply = c->ReadFrame();
    EXPECT_EQ(reply.rfind("-1;", 0), 0u) << reply;
    EXPECT_NE(reply.find("limit"), std::string::npos) << reply;
    EXPECT_EQ(c->ReadFrame(), protocol::kCloseReply);
    EXPECT_TRUE(c->WaitClosed(kAwaitMs));
  }
  EXPECT_LT(RssKiB(server_->Pid()) - before, 50 * 1024);
  EXPECT_EQ(Rows(), 5);  // and serves on
}
const OversizeCase kOversizeCases[] = {
    {"TwoBillionParameters", protocol::MakeFrame("OPEN;;;2000000000;\nselect :a") +
                                 protocol::MakeFrame("I;a;8;1;1;I;b;8;1;2;")},
    {"ValueOfTwoGigabytes",
     protocol::MakeFrame("OPEN;;;1;\nselect :a") + protocol::MakeFrame("I;a;4;2147483647;xxxx")},
};
INSTANTIATE_TEST_SUITE_P(Requests, OversizeTest, ::testing::ValuesIn(kOversizeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The soft limit: the first number after the label.
long OpenFileLimit(pid_t pid) { return ProcNumber(pid, "limits", "Max open files"); }

TEST_F(HardeningTest, DescriptorLimitLeavesRoomForMaxClients) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max < 2048) GTEST_SKIP() << "the hard limit leaves nothing to raise";
  rlimit low = saved;
  low.rlim_cur = 1024;  // the usual default, inherited by the server
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  Start("");
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(OpenFileLimit(server_->Pid()), static_cast<long>(saved.rlim_max));
}

TEST_F(HardeningTest, LargeLegitimateRequestIsServedWithinTheLimit) {
  Start("MaxRequestBytes=4000000\n");
  auto c = Login();
  c->Open("select 1");
  const long before = RssKiB(server_->Pid());
  const std::string big(3'000'000, 'b');
  std::string block = RawClient::Param('I', "v", 4, big);
  // The parameter block spans as many frames as it needs.
  std::string frames = protocol::MakeFrame("EXEC;;;1;\ninsert into t(id, name) values (7, :v)");
  for (std::size_t at = 0; at < block.size(); at += protocol::kMaxRequestPlain) {
    frames += protocol::MakeFrame(std::string_view(block).substr(at, protocol::kMaxRequestPlain));
  }
  c->SendRaw(frames);
  EXPECT_EQ(c->ReadFrame(), "1;");
  // The memory is given back after the reply is sent; the next answer comes after that.
  EXPECT_EQ(c->Open("select length(name) from t where id = 7").rows.at(0).at(0), "3000000");
  // Reading the request took several times its 3 MB (frames, decoded text, the parameter);
  // that is given back at once. What stays is mostly SQLite's cache of the new row.
  if (kAllocatorGivesBack) {
    EXPECT_LT(RssKiB(server_->Pid()) - before, 8 * 1024);
  }
}

TEST_F(HardeningTest, RequestRightBehindALargeOneIsAnswered) {
  Start("MaxRequestBytes=4000000\n");
  auto c = Login();
  const std::string block = RawClient::Param('I', "v", 4, std::string(2'000'000, 'b'));
  std::string frames = protocol::MakeFrame("EXEC;;;1;\ninsert into t(id, name) values (8, :v)");
  for (std::size_t at = 0; at < block.size(); at += protocol::kMaxRequestPlain) {
    frames += protocol::MakeFrame(std::string_view(block).substr(at, protocol::kMaxRequestPlain));
  }
  // The next request goes out in the same write, before the first one's reply.
  frames += protocol::MakeFrame("EXEC;;;0;\nupdate t set name = 'small' where id = 8");
  c->SendRaw(frames);
  EXPECT_EQ(c->ReadFrame(), "1;");
  EXPECT_EQ(c->ReadFrame(), "1;");
  EXPECT_EQ(c->Open("select name from t where id = 8").rows.at(0).at(0), "small");
}

TEST_F(HardeningTest, FileInfoSessionsEndAfterTheirReplyAndFreeTheSlots) {
  Start("", 2);
  std::vector<std::unique_ptr<RawClient>> lookups;
  for (int i = 0; i < 4; ++i) {
    lookups.push_back(std::make_unique<RawClient>(server_->Port()));
    lookups.back()->Send("FILEINFO;;;0;\n/;demo.db");
    EXPECT_EQ(lookups.back()->ReadFrame().size(), protocol::kFileInfoLength);
    EXPECT_TRUE(lookups.back()->WaitClosed(kAwaitMs));
  }
  EXPECT_EQ(Login()->Open("select 3").rows.at(0).at(0), "3");
}

struct IdleCase {
  const char* name;
  std::string server_ini;
  bool in_transaction;
  const char* log_text;
};
void PrintTo(const IdleCase& c, std::ostream* os) { *os << c.name; }
class IdleSessionTest : public HardeningTest, public ::testing::WithParamInterface<IdleCase> {};

TEST_P(IdleSessionTest, IsClosedAndLogged) {
  Start(GetParam().server_ini);
  auto c = Login();
  if (GetParam().in_transaction) {
    c->Send("TRAN;;;0;\n");
    ASSERT_EQ(c->ReadFrame(), "0;");
    ASSERT_EQ(c->Exec("insert into t(id, name) values (42, 'uncommitted')"), "1;");
  }
  EXPECT_TRUE(c->WaitClosed(kAwaitMs));
  EXPECT_TRUE(AwaitLog(GetParam().log_text)) << LogText();
  EXPECT_EQ(Rows(), 5);  // an idle transaction is rolled back, never committed
}
const IdleCase kIdleCases[] = {
    {"OutsideTransaction", "IdleTimeout=1\n", false, "closed: idle for 1 s"},
    {"InsideTransaction", "IdleTimeout=0\nIdleInTransactionTimeout=1\n", true,
     "idle for 1 s in a transaction, which is rolled back"},
};
INSTANTIATE_TEST_SUITE_P(Idle, IdleSessionTest, ::testing::ValuesIn(kIdleCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HardeningTest, QueueTimeoutAndClientLimitAnswerWithFrames) {
  Start("QueueTimeout=1\nMaxClients=3\n", 1);
  auto busy = Login();
  busy->Open("select 1");
  RawClient queued(server_->Port());
  queued.Connect("u", "p", "DEMO");
  RawClient third(server_->Port());  // the third connection: still within the limit
  RawClient fourth(server_->Port());
  const std::string refused = fourth.ReadFrame();
  EXPECT_EQ(refused.rfind("-1;Too many connections", 0), 0u) << refused;
  EXPECT_EQ(queued.ReadFrame(),
            "-1;Server busy: no slot of database 'DEMO' for user 'u' became free within 1 s");
  EXPECT_EQ(queued.ReadFrame(), protocol::kCloseReply);
  EXPECT_TRUE(queued.WaitClosed(kAwaitMs));
  EXPECT_EQ(busy->Open("select 4").rows.at(0).at(0), "4");
}

TEST_F(HardeningTest, ConfiguredSlotsKeepTheirWorkersAfterManyClients) {
  Start("", 12);  // more slots than the thread cache's ten
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 12; ++i) clients.push_back(Login());
    for (auto& c : clients) c->Open("select 1");
    clients.clear();
  }
  // All twelve still serve at once: none was lost to the cache rule.
  for (int i = 0; i < 12; ++i) clients.push_back(Login());
  for (auto& c : clients) EXPECT_EQ(c->Open("select 5").rows.at(0).at(0), "5");
  EXPECT_EQ(LogText().find("removed"), std::string::npos) << LogText();
}

}  // namespace
}  // namespace telvo::test
