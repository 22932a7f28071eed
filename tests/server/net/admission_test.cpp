// Tests of what the listener admits before any worker is involved: the login check with
// its delayed, uniform refusal and the lock-out of an address, the limit on open clients,
// and queued clients that give up or wait too long. Also the failure book-keeping alone.
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <thread>

#include "server/net/login_guard.h"
#include "tests/server/net/net_test_support.h"

namespace telvo::testing {
using namespace telvo::server;
using namespace telvo::protocol;
namespace {

using Clock = std::chrono::steady_clock;

// Adds a login check and a shared refusal text on top of NetFixture.
class AdmissionTest : public NetFixture {
 protected:
  // Logins: alias A, user u, password "right"; anything else is refused.
  void StartWithLogins(std::vector<WorkerPlan> plans, int delay_ms) {
    // The delay is set before Start, so it already applies to the first client.
    server_.SetAuthFailureDelay(delay_ms);
    hooks_.check_login = [](const std::string& alias, const std::string& user,
                                        const std::string& password) {
      // The alias is compared with case, so "a" is refused. An unknown alias or user gives a
      // different verdict from a wrong password, yet the tests expect the same reply on the wire
      // for both.
      if (alias != "A" || user != "u") return TLoginVerdict::kUnknownDatabase;
      return password == "right" ? TLoginVerdict::kAccepted : TLoginVerdict::kWrongPassword;
    };
    Start(std::move(plans));
  }
  // A refusal is the kDatabaseNotValid frame followed by the close frame.
  static std::string Refusal() { return MakeFrame(kDatabaseNotValid) + MakeFrame(kCloseReply); }
};

struct LoginCase {
  const char* name;
  std::string request;
};
// Lets gtest print the case by its name instead of the raw bytes of the request.
void PrintTo(const LoginCase& c, std::ostream* os) { *os << c.name; }
class RefusedLoginTest : public AdmissionTest, public ::testing::WithParamInterface<LoginCase> {};

// Whatever is wrong, the answer is the same and comes late, and no worker waits for it.
TEST_P(RefusedLoginTest, AnswersAlikeAfterTheDelayWithoutHoldingAWorker) {
  constexpr int kDelayMs = 300;
  // A single worker. If the refused login held it for the delay, the good client below could not
  // be served at once.
  StartWithLogins({{"A", "u"}}, kDelayMs);
  TestClient refused(port_);
  const auto sent = Clock::now();
  refused.SendFrame(GetParam().request);
  // Waiting for the logged refusal ensures the bad login is being handled before the good one
  // arrives.
  ASSERT_TRUE(AwaitError("Login refused"));
  // Meanwhile the only worker serves a good client at once.
  TestClient good(port_);
  const std::string request = ConnectRequest("u", "right", "A");
  EXPECT_EQ(good.Ask(request), ReplyOf(0, request));

  const std::string expected = Refusal();
  // Asking for one byte more than the refusal and getting exactly the refusal shows nothing else
  // was sent before the close.
  EXPECT_EQ(refused.ReadRaw(expected.size() + 1), expected);
  EXPECT_GE(Clock::now() - sent, std::chrono::milliseconds(kDelayMs));
  EXPECT_TRUE(refused.ServerClosed());
  EXPECT_EQ(server_.WaitingCount(), 0u);
  // Every case uses the password "wrong-one", so finding it in the error log would mean a password
  // was written there.
  EXPECT_FALSE(log_.Read([](EventLog& l) { return l.ErrorContains("wrong-one"); }))
      << "a password was logged";
}
const LoginCase kLoginCases[] = {
    {"WrongPassword", ConnectRequest("u", "wrong-one", "A")},
    {"UnknownUser", ConnectRequest("nobody", "wrong-one", "A")},
    {"UnknownAlias", ConnectRequest("u", "wrong-one", "NOPE")},
    {"AliasCaseDiffers", ConnectRequest("u", "wrong-one", "a")},
};
INSTANTIATE_TEST_SUITE_P(Logins, RefusedLoginTest, ::testing::ValuesIn(kLoginCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AdmissionTest, RepeatedFailuresLockTheAddressOut) {
  // At most 2 failures within 60 s, then a 600 s lock-out, the same order the guard tests below
  // use. The delay of 0 makes the refusals come at once.
  server_.SetLoginGuard({2, std::chrono::seconds(60), std::chrono::seconds(600)});
  StartWithLogins({{"A", "u"}}, 0);
  for (int i = 0; i < 2; ++i) {
    TestClient client(port_);
    client.SendFrame(ConnectRequest("u", "guess" + std::to_string(i), "A"));
    EXPECT_EQ(client.ReadRaw(Refusal().size()), Refusal());
  }
  EXPECT_TRUE(AwaitError("locked out for 600 s"));
  // Now even the right password is refused from this address.
  TestClient client(port_);
  client.SendFrame(ConnectRequest("u", "right", "A"));
  EXPECT_EQ(client.ReadRaw(Refusal().size()), Refusal());
  EXPECT_TRUE(AwaitError("the address is locked out"));
  // Nothing was served: neither the guesses nor the right password after the lock-out reached a
  // worker.
  EXPECT_TRUE(log_.Read([](EventLog& l) { return l.served.empty(); }));
}

TEST_F(AdmissionTest, ClientsBeyondTheLimitGetAnErrorFrame) {
  server_.SetMaxClients(2);
  Start({{"A", "u"}, {"A", "u"}});
  TestClient a(port_), b(port_);
  const std::string request = ConnectRequest("u", "p", "A");
  EXPECT_EQ(a.Ask(request).substr(0, 1), "W");
  EXPECT_EQ(b.Ask(request).substr(0, 1), "W");
  // The third client reads without sending anything, so the error frame comes on connect and the
  // connection is closed.
  TestClient c(port_);
  const std::string reply = c.ReadFrame();
  EXPECT_EQ(reply.rfind("-1;Too many connections", 0), 0u) << reply;
  EXPECT_TRUE(c.ServerClosed());
  // The others are served on.
  EXPECT_EQ(a.Ask("OPEN;;;0;\nselect 1").substr(0, 1), "W");
}

TEST_F(AdmissionTest, QueuedClientGivesUpAfterTheQueueTimeout) {
  server_.SetQueueTimeout(200);
  Start({{"A", "u"}});
  TestClient busy(port_);
  const std::string request = ConnectRequest("u", "p", "A");
  ASSERT_EQ(busy.Ask(request), ReplyOf(0, request));
  TestClient waiting(port_);
  waiting.SendFrame(request);
  // The only worker is held by busy. Waiting until the client is counted as queued means the
  // timeout runs from the queue, not from connect.
  ASSERT_TRUE(AwaitQueued(1));
  const std::string reply = waiting.ReadFrame();
  EXPECT_EQ(reply, "-1;Server busy: no slot of database 'A' for user 'u' became free within 0 s")
      << reply;
  EXPECT_EQ(waiting.ReadFrame(), kCloseReply);
  EXPECT_TRUE(waiting.ServerClosed());
  // After the timeout the client is gone from the queue, and it received the error frame followed
  // by the close frame.
  EXPECT_EQ(server_.WaitingCount(), 0u);
}

TEST_F(AdmissionTest, QueuedClientThatHangsUpLeavesTheQueueAtOnce) {
  Start({{"A", "u"}});
  TestClient busy(port_);
  const std::string request = ConnectRequest("u", "p", "A");
  ASSERT_EQ(busy.Ask(request), ReplyOf(0, request));
  // Taken after busy connected, so the count includes only what must stay open.
  const int fds_before = FdCountNow();
  {
    TestClient waiting(port_);
    waiting.SendFrame(request);
    ASSERT_TRUE(AwaitQueued(1));
  }
  ASSERT_TRUE(AwaitError("closed the connection while waiting"));
  EXPECT_EQ(server_.WaitingCount(), 0u);
  EXPECT_EQ(server_.ConnectionCount(), 1u);
  // The queued client's connection is fully released: only busy's connection is left, and the
  // descriptor count is back to its earlier value.
  EXPECT_EQ(FdCountNow(), fds_before);
}

TEST_F(AdmissionTest, PinnedWorkerOutlivesTheThreadCache) {
  server_.SetThreadCacheSize(0);  // every unpinned worker ends after one client
  Configure({{"A", "u"}, {"A", "u"}});
  // This hook builds at most two workers and pins only the first. The server is then started by
  // hand here instead of through Start.
  hooks_.create_worker = [this]() -> std::unique_ptr<WorkerThread> {
    std::lock_guard lock(workers_lock_);
    const int id = static_cast<int>(workers_.size());
    if (id >= 2) return nullptr;
    auto worker = std::make_unique<TestWorker>(id, plans_[static_cast<std::size_t>(id)], log_);
    worker->SetPinned(id == 0);
    workers_.push_back(worker.get());
    return worker;
  };
  server_.SetAddress("127.0.0.1");
  server_.Activate();
  port_ = server_.BoundPort();
  // Both workers are up before any client connects, so the first and second clients get workers 0
  // and 1.
  ASSERT_TRUE(log_.Await([](EventLog& l) { return l.started.size() == 2; }));
  const std::string request = ConnectRequest("u", "p", "A");
  {
    TestClient first(port_), second(port_);
    EXPECT_EQ(first.Ask(request), ReplyOf(0, request));
    EXPECT_EQ(second.Ask(request), ReplyOf(1, request));
  }
  // With a thread cache of 0, unpinned worker 1 ends once its client leaves.
  ASSERT_TRUE(AwaitEnded(1));
  ASSERT_TRUE(log_.Await([](EventLog& l) { return l.served.size() == 2; }));
  for (int i = 0; i < 3; ++i) {
    TestClient client(port_);
    // Every later client is served by pinned worker 0, and only that thread remains active.
    EXPECT_EQ(client.Ask(request), ReplyOf(0, request));
  }
  EXPECT_EQ(server_.ActiveThreads().size(), 1u);
}

// The failure book-keeping alone, on a clock of its own.
struct GuardStep {
  int at_s;            // seconds after the start
  bool failure;        // record a failure (else only ask)
  bool locks;          // RecordFailure's answer
  bool locked_after;   // LockedOut after the step
};
struct GuardCase {
  const char* name;
  TLoginGuardSettings settings;
  std::vector<GuardStep> steps;
};
void PrintTo(const GuardCase& c, std::ostream* os) { *os << c.name; }
class LoginGuardTest : public ::testing::TestWithParam<GuardCase> {};

TEST_P(LoginGuardTest, CountsFailuresInTheWindow) {
  // Each step runs at start plus at_s on a clock given by the test. A second address never becomes
  // locked, so lock-outs are per address.
  TLoginGuard guard(GetParam().settings);
  const auto start = Clock::now();
  for (std::size_t i = 0; i < GetParam().steps.size(); ++i) {
    const GuardStep& step = GetParam().steps[i];
    const auto now = start + std::chrono::seconds(step.at_s);
    if (step.failure) {
      EXPECT_EQ(guard.RecordFailure("10.0.0.1", now), step.locks) << "step " << i;
    }
    EXPECT_EQ(guard.LockedOut("10.0.0.1", now), step.locked_after) << "step " << i;
    EXPECT_FALSE(guard.LockedOut("10.0.0.2", now));
  }
}
// ThirdFailureLocks: limit 3, so the failure at 2 s locks until 102 s, still locked at 101 and
// free at 102. FailuresOutsideTheWindow: with a 10 s window, 0 s and 5 s have aged out by 17 s, so
// 11, 16 and 17 make the third failure. A limit of 0 never locks.
const GuardCase kGuardCases[] = {
    {"ThirdFailureLocks",
     {3, std::chrono::seconds(60), std::chrono::seconds(100)},
     {{0, true, false, false}, {1, true, false, false}, {2, true, true, true}, {101, false, false, true},
      {102, false, false, false}}},
    {"FailuresOutsideTheWindowDoNotCount",
     {3, std::chrono::seconds(10), std::chrono::seconds(100)},
     {{0, true, false, false}, {5, true, false, false}, {11, true, false, false},
      {16, true, false, false}, {17, true, true, true}}},
    {"LimitZeroNeverLocks",
     {0, std::chrono::seconds(60), std::chrono::seconds(100)},
     {{0, true, false, false}, {0, true, false, false}, {0, true, false, false}}},
};
INSTANTIATE_TEST_SUITE_P(Guard, LoginGuardTest, ::testing::ValuesIn(kGuardCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LoginGuardTableTest, StaysBoundedUnderAFloodOfAddresses) {
  TLoginGuard guard({5, std::chrono::seconds(60), std::chrono::seconds(60)});
  const auto now = Clock::now();
  // 3 × kMaxAddresses distinct addresses, one failure each. The i/256 and i%256 parts keep every
  // address different.
  for (int i = 0; i < 3 * static_cast<int>(TLoginGuard::kMaxAddresses); ++i) {
    guard.RecordFailure("10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256), now);
  }
  EXPECT_LE(guard.AddressCount(), TLoginGuard::kMaxAddresses);
}

// The per-user book-keeping alone: refusals of one name from all addresses together.
struct UserStep {
  enum Op { kFail, kSucceed, kAsk };
  int at_s;
  Op op;
  const char* address;
  // Judging by the cases, this is the number of distinct addresses among the counted failures when
  // the name locks, and 0 otherwise. Three failures from two addresses give 2.
  int sources;        // kFail: RecordUserFailure's answer
  bool locked_after;  // UserLockedOut("u", address) after the step
};
struct UserCase {
  const char* name;
  TLoginGuardSettings settings;
  std::vector<UserStep> steps;
};
void PrintTo(const UserCase& c, std::ostream* os) { *os << c.name; }
class UserGuardTest : public ::testing::TestWithParam<UserCase> {};

TEST_P(UserGuardTest, LocksTheNameForUnknownAddressesOnly) {
  // Address limit 10 is above any case's failures from one address, so only name lock-outs can
  // show. The name "v" is never touched.
  TLoginGuard guard(GetParam().settings);
  const auto start = Clock::now();
  for (std::size_t i = 0; i < GetParam().steps.size(); ++i) {
    const UserStep& step = GetParam().steps[i];
    const auto now = start + std::chrono::seconds(step.at_s);
    if (step.op == UserStep::kFail) {
      EXPECT_EQ(guard.RecordUserFailure("u", step.address, now), step.sources) << "step " << i;
    } else if (step.op == UserStep::kSucceed) {
      guard.RecordSuccess("u", step.address, now);
    }
    EXPECT_EQ(guard.UserLockedOut("u", step.address, now), step.locked_after) << "step " << i;
    EXPECT_FALSE(guard.UserLockedOut("v", step.address, now)) << "step " << i;
    EXPECT_FALSE(guard.LockedOut(step.address, now)) << "an address lock-out at step " << i;
  }
}
constexpr TLoginGuardSettings UserLimit(int limit, int window_s = 60) {
  // Field order is address limit, window, lock duration, then the per-name limit.
  return {10, std::chrono::seconds(window_s), std::chrono::seconds(100), limit};
}
// Thirty days in seconds, placing failures long after the good login.
constexpr int kMonth = 30 * 24 * 3600;
// A name locks for 100 s, and a lock from 2 s is still on at 101 and off at 102. An address that
// logged in shortly before stays open, but not after a month. Failures during a lock-out return 0
// and are not counted: after the lock ends at 101, the failure at 102 is the only one in the
// window.
const UserCase kUserCases[] = {
    {"FailuresFromManyAddressesAddUp",
     UserLimit(3),
     {{0, UserStep::kFail, "10.0.0.1", 0, false},
      {1, UserStep::kFail, "10.0.0.2", 0, false},
      {2, UserStep::kFail, "10.0.0.3", 3, true},
      {3, UserStep::kAsk, "10.0.0.4", 0, true},
      {101, UserStep::kAsk, "10.0.0.4", 0, true},
      {102, UserStep::kAsk, "10.0.0.4", 0, false}}},
    {"AddressThatLoggedInBeforeStaysOpen",
     UserLimit(2),
     {{0, UserStep::kSucceed, "10.0.0.9", 0, false},
      {1, UserStep::kFail, "10.0.0.1", 0, false},
      {2, UserStep::kFail, "10.0.0.1", 1, true},
      {3, UserStep::kAsk, "10.0.0.9", 0, false},
      {4, UserStep::kAsk, "10.0.0.2", 0, true}}},
    {"LoginLongAgoIsForgotten",
     UserLimit(2),
     {{0, UserStep::kSucceed, "10.0.0.9", 0, false},
      {kMonth, UserStep::kFail, "10.0.0.1", 0, false},
      {kMonth, UserStep::kFail, "10.0.0.2", 2, true},
      {kMonth, UserStep::kAsk, "10.0.0.9", 0, true}}},
    {"FailuresOutsideTheWindowDoNotCount",
     UserLimit(3, 10),
     {{0, UserStep::kFail, "10.0.0.1", 0, false},
      {5, UserStep::kFail, "10.0.0.2", 0, false},
      {11, UserStep::kFail, "10.0.0.3", 0, false},
      {12, UserStep::kFail, "10.0.0.3", 2, true}}},
    {"FailuresWhileLockedNeitherExtendNorCount",
     UserLimit(2),
     {{0, UserStep::kFail, "10.0.0.1", 0, false},
      {1, UserStep::kFail, "10.0.0.2", 2, true},
      {50, UserStep::kFail, "10.0.0.3", 0, true},
      {100, UserStep::kFail, "10.0.0.3", 0, true},
      {101, UserStep::kAsk, "10.0.0.3", 0, false},
      {102, UserStep::kFail, "10.0.0.3", 0, false}}},
    {"LimitZeroNeverLocks",
     UserLimit(0),
     {{0, UserStep::kFail, "10.0.0.1", 0, false},
      {0, UserStep::kFail, "10.0.0.2", 0, false},
      {0, UserStep::kFail, "10.0.0.3", 0, false}}},
};
INSTANTIATE_TEST_SUITE_P(Guard, UserGuardTest, ::testing::ValuesIn(kUserCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LoginGuardTableTest, AFloodOfUserNamesStaysBoundedAndKeepsALockOut) {
  TLoginGuard guard(UserLimit(2));
  const auto now = Clock::now();
  guard.RecordUserFailure("u", "10.0.0.1", now);
  // u is locked after failures from two addresses before the flood begins.
  ASSERT_EQ(guard.RecordUserFailure("u", "10.0.0.2", now), 2);
  for (int i = 0; i < 3 * static_cast<int>(TLoginGuard::kMaxUsers); ++i) {
    guard.RecordUserFailure("name" + std::to_string(i), "10.0.0.3", now);
    guard.RecordSuccess("name" + std::to_string(i), "10.0.0.3", now);
  }
  // 3 × kMaxUsers names, each with a failure and a good login, must leave both tables within their
  // bounds.
  EXPECT_LE(guard.UserCount(), TLoginGuard::kMaxUsers);
  EXPECT_LE(guard.GoodLoginCount(), TLoginGuard::kMaxGoodLogins);
  // The flood must not push out u's active lock-out, which still applies at a fresh address.
  EXPECT_TRUE(guard.UserLockedOut("u", "10.0.0.4", now));
}

}  // namespace
}  // namespace telvo::testing
