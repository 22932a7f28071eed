// Tests of the first-request stage (slow, silent and malformed clients never hold up the
// listener) and of deactivation (no thread, descriptor or connection outlives it).
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <ostream>

#include "net_test_support.h"
#include "server/net/listener.h"

namespace telvo::server {
namespace {

using testing::ConnectRequest;
using testing::FdCountNow;
using testing::NetFixture;
using testing::ReplyOf;
using testing::TestClient;
using testing::ThreadCountNow;
using testing::WorkerPlan;

// Sums user and system CPU time for the whole process: seconds plus microseconds over 1e6; for
// example 1 s and 500000 µs user with 250000 µs system gives 1.75.
double ProcessCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

class FirstFrameTest : public NetFixture {};

// A 60 s first-frame timeout keeps the silent and partial clients pending for the whole test, so
// the third client's prompt reply shows their waits block nobody.
TEST_F(FirstFrameTest, SilentAndPartialClientsDoNotHoldUpOthers) {
  server_.SetFirstFrameTimeout(60000);
  Start({{"A", "u"}});
  TestClient silent(port_);
  TestClient partial(port_);
  // A length field followed by fewer bytes than it announces.
  partial.SendRaw("0040abc");
  ASSERT_TRUE(AwaitAccepted(2));

  const std::string request = ConnectRequest("u", "p", "A");
  TestClient client(port_);
  EXPECT_EQ(client.Ask(request), ReplyOf(0, request));
  // The count includes the two connections that never completed a first request.
  EXPECT_EQ(server_.ConnectionCount(), 3u);

  server_.Deactivate();  // unrouted connections are closed with the listener
  EXPECT_TRUE(silent.ServerClosed());
  EXPECT_TRUE(partial.ServerClosed());
  EXPECT_TRUE(client.ServerClosed());
}

struct BadFirstFrameCase {
  const char* name;
  std::string sent;
  bool half_close;
  std::string error;
};
void PrintTo(const BadFirstFrameCase& c, std::ostream* os) { *os << c.name; }
class BadFirstFrameTest : public NetFixture,
                          public ::testing::WithParamInterface<BadFirstFrameCase> {};

// With a 100 ms limit the bad client must be closed and its error reported, no connection may
// remain, and a new client must still be served.
TEST_P(BadFirstFrameTest, ConnectionClosedAndReportedServerStillServes) {
  server_.SetFirstFrameTimeout(100);
  Start({{"A", "u"}});
  TestClient bad(port_);
  // An empty sent means the client sends nothing at all.
  if (!GetParam().sent.empty()) bad.SendRaw(GetParam().sent);
  if (GetParam().half_close) bad.HalfClose();
  EXPECT_TRUE(bad.ServerClosed());
  EXPECT_TRUE(AwaitError(GetParam().error));
  EXPECT_EQ(server_.ConnectionCount(), 0u);

  const std::string request = ConnectRequest("u", "p", "A");
  TestClient good(port_);
  EXPECT_EQ(good.Ask(request), ReplyOf(0, request));
}

// The same cut-short bytes give a timeout while the client stays open but an early-end error after
// a half-close, so end of stream is told apart from silence.
const BadFirstFrameCase kBadFirstFrameCases[] = {
    {"SendsNothing", "", false, "no complete first request within 100 ms"},
    {"LengthFieldCutShort", "00", false, "no complete first request within 100 ms"},
    {"PayloadCutShort", "0040abcd", false, "no complete first request within 100 ms"},
    {"EndsInsidePayload", "0040abcd", true, "ended before its first request was complete"},
    {"LetterInLengthField", "12x4CONNECT", false, "is not a valid frame length"},
};
INSTANTIATE_TEST_SUITE_P(FirstFrames, BadFirstFrameTest, ::testing::ValuesIn(kBadFirstFrameCases),
                         [](const auto& info) { return std::string(info.param.name); });

// CPU used while waiting out the 400 ms limit must stay under a quarter of the elapsed wall time,
// roughly under 100 ms for a 400 ms wait.
TEST_F(FirstFrameTest, WaitingForTheRestOfAFrameCostsNoCpu) {
  server_.SetFirstFrameTimeout(400);
  Start({{"A", "u"}});
  TestClient partial(port_);
  partial.SendRaw("0040abcd");  // unread bytes must not keep waking the accept thread
  const double cpu_before = ProcessCpuSeconds();
  const auto wall_before = std::chrono::steady_clock::now();
  EXPECT_TRUE(partial.ServerClosed());
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
  EXPECT_LT(ProcessCpuSeconds() - cpu_before, wall / 4);
}

class DeactivationTest : public NetFixture {};

// Sets up one busy worker, one blocked in a receive, one queued client and one silent client, then
// requires Deactivate to end every thread and connection and the listener to start again.
TEST_F(DeactivationTest, LeavesNoThreadNoDescriptorAndCanStartAgain) {
  const int threads_before = ThreadCountNow();
  const int fds_before = FdCountNow();
  Start({{"A", "u"}, {"A", "u", true, true}, {"B", "u"}});
  {
    const std::string request = ConnectRequest("u", "p", "A");
    TestClient busy(port_), deaf(port_);
    ASSERT_EQ(busy.Ask(request), ReplyOf(0, request));
    ASSERT_EQ(deaf.Ask(request), ReplyOf(1, request));  // worker 1 now blocks in a receive
    TestClient queued(port_);
    queued.SendFrame(request);
    ASSERT_TRUE(AwaitQueued(1));
    TestClient silent(port_);
    ASSERT_TRUE(AwaitAccepted(4));
    EXPECT_GT(ThreadCountNow(), threads_before);

    server_.Deactivate();
    EXPECT_FALSE(server_.Active());
    EXPECT_EQ(ThreadCountNow(), threads_before);
    // Three ended events, one for each worker started by the three plans.
    EXPECT_EQ(log_.Read([](testing::EventLog& l) { return l.ended.size(); }), 3u);
    EXPECT_EQ(server_.ConnectionCount(), 0u);
    EXPECT_EQ(server_.WaitingCount(), 0u);
    EXPECT_TRUE(server_.ActiveThreads().empty());
    EXPECT_EQ(server_.OwnedThreadCount(), 0u);
    // Deactivation also returns the thread cache to its default size.
    EXPECT_EQ(server_.ThreadCacheSize(), kDefaultThreadCacheSize);
    for (TestClient* client : {&busy, &deaf, &queued, &silent}) EXPECT_TRUE(client->ServerClosed());
  }
  // Checked after the block so the test's own client sockets have closed too.
  EXPECT_EQ(FdCountNow(), fds_before);

  // Adding a plan and one thread makes a fourth worker start; the new client's reply then carries
  // index 3.
  AddPlan({"A", "u"});
  server_.SetThreadCount(1);
  server_.Activate();
  ASSERT_TRUE(log_.Await([](testing::EventLog& l) { return l.started.size() == 4; }));
  const std::string request = ConnectRequest("u", "p", "A");
  TestClient client(server_.BoundPort());
  EXPECT_EQ(client.Ask(request), ReplyOf(3, request));
}

// Deactivate called from the worker_ended hook, while worker 0 is being stopped, must raise rather
// than stop the listener; the error is logged and the listener stays active.
TEST_F(DeactivationTest, RefusedFromOneOfItsOwnThreads) {
  Start({{"A", "u"}});
  hooks_.worker_ended = [this](WorkerThread&) {
    try {
      server_.Deactivate();
    } catch (const EXSocketError& e) {
      log_.Update([&](testing::EventLog& l) { l.errors.push_back(e.what()); });
    }
  };
  // Stopping worker 0 runs the worker_ended hook set above.
  Worker(0)->StopThread();
  EXPECT_TRUE(AwaitError("Can't deactivate the listener from one of its own threads"));
  EXPECT_TRUE(server_.Active());
}

}  // namespace
}  // namespace telvo::server
