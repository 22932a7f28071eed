// Tests of routing new connections to workers over real sockets: the choice of worker by
// alias and user, refusals, the waiting queue and its hand-over, the thread cache and
// stopping workers.
#include <gtest/gtest.h>

#include <ostream>

#include "net_test_support.h"
#include "server/net/listener.h"

namespace telvo::server {
using namespace telvo::protocol;
namespace {

using testing::ConnectRequest;
using testing::FileInfoRequest;
using testing::NetFixture;
using testing::ReplyOf;
using testing::TestClient;
using testing::WorkerPlan;

// A routing scenario: the workers in creation order, the clients that occupy workers first, and
// the worker id expected to answer request.
struct RouteCase {
  const char* name;
  std::vector<WorkerPlan> workers;
  // Each held client stays connected, so the worker it reached stays busy for the rest of the
  // case.
  std::vector<std::string> held;  // first requests of clients kept connected, in this order
  std::string request;
  int expected_worker;
};
void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.name; }

class RouteTest : public NetFixture, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(RouteTest, ChoosesWorker) {
  // Start returns only after every worker has started, so all of them are idle when the first
  // client connects.
  Start(GetParam().workers);
  std::vector<std::unique_ptr<TestClient>> held;
  for (const std::string& request : GetParam().held) {
    held.push_back(std::make_unique<TestClient>(port_));
    // Waiting for each held client's reply, which starts with 'W', before the next one connects
    // fixes the order in which workers become busy.
    ASSERT_EQ(held.back()->Ask(request).substr(0, 1), "W") << request;
  }
  TestClient client(port_);
  // ReplyOf encodes both the worker id and the request length, so a match proves which worker got
  // the whole first frame.
  EXPECT_EQ(client.Ask(GetParam().request),
            ReplyOf(GetParam().expected_worker, GetParam().request));
}

// With worker 0 held, the next A;u request skips worker 1, which serves B, and lands on worker 2.
// One case uses a 600-byte password and another a 7470-byte password, so the router must route
// first frames longer than its peek buffer.
const RouteCase kRouteCases[] = {
    {"EarliestIdleOfAliasAndUser",
     {{"A", "u"}, {"B", "u"}, {"A", "u"}, {"A", "u"}},
     {},
     ConnectRequest("u", "p", "A"),
     0},
    {"BusyWorkerSkipped",
     {{"A", "u"}, {"B", "u"}, {"A", "u"}},
     {ConnectRequest("u", "p", "A")},
     ConnectRequest("u", "p", "A"),
     2},
    {"OtherUserNotChosen", {{"A", "x"}, {"A", "u"}}, {}, ConnectRequest("u", "p", "A"), 1},
    {"AliasComparedWithCase", {{"a", "u"}, {"A", "u"}}, {}, ConnectRequest("u", "p", "A"), 1},
    {"UserComparedWithCase", {{"A", "U"}, {"A", "u"}}, {}, ConnectRequest("u", "p", "A"), 1},
    {"FileInfoToFirstIdleWorker", {{"B", "v"}, {"A", "u"}}, {}, FileInfoRequest(), 0},
    {"FileInfoSkipsBusyWorker",
     {{"B", "v"}, {"A", "u"}},
     {ConnectRequest("v", "p", "B")},
     FileInfoRequest(),
     1},
    {"FirstFrameLongerThanPeekBuffer",
     {{"B", "u"}, {"A", "u"}},
     {},
     ConnectRequest("u", std::string(600, 'p'), "A"),
     1},
    {"LargestFirstFrame", {{"A", "u"}}, {}, ConnectRequest("u", std::string(7470, 'p'), "A"), 0},
};
INSTANTIATE_TEST_SUITE_P(Routing, RouteTest, ::testing::ValuesIn(kRouteCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct RefusalCase {
  const char* name;
  WorkerPlan worker;
  std::string request;
  // Compared against the frame the server sends before closing.
  std::string_view reply;
};
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }
class RefusalTest : public NetFixture, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusalTest, AnswersOneFrameAndCloses) {
  Start({GetParam().worker});
  TestClient client(port_);
  client.SendFrame(GetParam().request);
  const std::string expected = MakeFrame(GetParam().reply);
  // Asking for one byte more than the frame means any extra byte after the refusal would show up
  // in the result; ReadRaw returns early when the server closes.
  EXPECT_EQ(client.ReadRaw(expected.size() + 1), expected);  // nothing after the frame
  EXPECT_TRUE(client.ServerClosed());
  // The refused connection must be neither counted nor left waiting.
  EXPECT_EQ(server_.ConnectionCount(), 0u);
  EXPECT_EQ(server_.WaitingCount(), 0u);
  // The refusal neither used nor harmed the worker.
  TestClient next(port_);
  const std::string request = ConnectRequest("u", "p", "A");
  // A worker planned as invalid refuses every CONNECT, so a follow-up request is only checked
  // against a valid worker.
  if (GetParam().worker.valid) {
    EXPECT_EQ(next.Ask(request), ReplyOf(0, request));
  }
}

// Empty, unknown, truncated and lower-case first requests all get kCheckServerType and never reach
// a worker.
const RefusalCase kRefusalCases[] = {
    {"OtherCommand", {"A", "u"}, "OPEN;;;0;\nselect 1", kCheckServerType},
    {"ConnectRunsOutOfFields", {"A", "u"}, "CONNECT;u;p", kCheckServerType},
    {"EmptyRequest", {"A", "u"}, "", kCheckServerType},
    // The worker drops a word it does not know exactly, so the router must not hand over a
    // connection whose first request would go unanswered and leave it unauthenticated.
    {"LowerCaseConnect", {"A", "u"}, "connect;u;p;A;\n", kCheckServerType},
    {"LowerCaseFileInfo", {"A", "u"}, "fileinfo;;;0;\nroot;file", kCheckServerType},
    {"DatabaseNotValid", {"A", "u", false}, ConnectRequest("u", "p", "A"), kDatabaseNotValid},
};
INSTANTIATE_TEST_SUITE_P(Refusals, RefusalTest, ::testing::ValuesIn(kRefusalCases),
                         [](const auto& info) { return std::string(info.param.name); });

class QueueTest : public NetFixture {};

TEST_F(QueueTest, FinishingWorkerTakesOldestClientOfItsDatabase) {
  // Worker 0 serves A;u and worker 1 serves B;u; both become busy with a1 and b1.
  Start({{"A", "u"}, {"B", "u"}});
  const std::string for_a = ConnectRequest("u", "p", "A");
  const std::string for_b = ConnectRequest("u", "p", "B");
  TestClient a1(port_), b1(port_);
  ASSERT_EQ(a1.Ask(for_a), ReplyOf(0, for_a));
  ASSERT_EQ(b1.Ask(for_b), ReplyOf(1, for_b));
  // Each later client is awaited in the queue before the next one connects, which fixes the queue
  // order.
  TestClient a2(port_);
  a2.SendFrame(for_a);
  ASSERT_TRUE(AwaitQueued(1));
  TestClient b2(port_);
  b2.SendFrame(for_b);
  ASSERT_TRUE(AwaitQueued(2));
  TestClient a3(port_);
  a3.SendFrame(for_a);
  ASSERT_TRUE(AwaitQueued(3));
  EXPECT_EQ(server_.WaitingKeys(), (std::vector<std::string>{"A;u", "B;u", "A;u"}));

  // Freeing worker 0 makes it take a2, the oldest A;u client, and not the older B;u one.
  a1.Close();
  EXPECT_EQ(a2.ReadFrame(), ReplyOf(0, for_a));
  EXPECT_EQ(server_.WaitingKeys(), (std::vector<std::string>{"B;u", "A;u"}));
  a2.Close();
  EXPECT_EQ(a3.ReadFrame(), ReplyOf(0, for_a));
  EXPECT_EQ(server_.WaitingKeys(), (std::vector<std::string>{"B;u"}));
  // Only freeing worker 1 releases b2, so B;u waited through both A hand-overs.
  b1.Close();
  EXPECT_EQ(b2.ReadFrame(), ReplyOf(1, for_b));
  EXPECT_EQ(server_.WaitingCount(), 0u);
}

TEST_F(QueueTest, QueuedFileInfoGoesToNextIdleWorkerOfAnyDatabase) {
  Start({{"A", "u"}, {"B", "v"}});
  const std::string for_a = ConnectRequest("u", "p", "A");
  const std::string for_b = ConnectRequest("v", "p", "B");
  TestClient a1(port_), b1(port_);
  ASSERT_EQ(a1.Ask(for_a), ReplyOf(0, for_a));
  ASSERT_EQ(b1.Ask(for_b), ReplyOf(1, for_b));
  TestClient file(port_);
  file.SendFrame(FileInfoRequest());
  ASSERT_TRUE(AwaitQueued(1));
  TestClient a2(port_);
  a2.SendFrame(for_a);
  ASSERT_TRUE(AwaitQueued(2));
  EXPECT_EQ(server_.WaitingKeys(),
            (std::vector<std::string>{std::string(kFileInfoWaitingKey), "A;u"}));

  b1.Close();  // worker 1 serves B, yet takes the file request; the A client stays queued
  EXPECT_EQ(file.ReadFrame(), ReplyOf(1, FileInfoRequest()));
  EXPECT_EQ(server_.WaitingKeys(), (std::vector<std::string>{"A;u"}));
}

TEST_F(QueueTest, ClientQueuedWhileWorkersAreMissingIsServedByALaterWorker) {
  // Configure without Start: no worker can start, so there is nothing to wait for.
  Configure({{"A", "u"}});
  SetSupplyWorkers(false);
  server_.SetAddress("127.0.0.1");
  server_.Activate();
  port_ = server_.BoundPort();
  // A failed worker supply is reported through the failure hook, yet the listener stays active.
  ASSERT_TRUE(AwaitError("OnGetThread supplied no worker thread"));
  EXPECT_TRUE(server_.Active());

  TestClient client(port_);
  const std::string request = ConnectRequest("u", "p", "A");
  client.SendFrame(request);
  ASSERT_TRUE(AwaitQueued(1));
  SetSupplyWorkers(true);
  // The newly supplied worker 0 takes the client that was queued before it existed.
  server_.CreateWorker();
  EXPECT_EQ(client.ReadFrame(), ReplyOf(0, request));
  // When a worker is created explicitly and none is supplied, CreateWorker throws instead of
  // reporting through the hook.
  EXPECT_THROW(
      {
        SetSupplyWorkers(false);
        server_.CreateWorker();
      },
      EXSocketError);
}

class WorkerLifeTest : public NetFixture {};

TEST_F(WorkerLifeTest, WorkerBeyondThreadCacheEndsAfterItsFirstClient) {
  // Eleven workers of one database, so the eleventh is the first beyond the thread cache, which
  // holds ten.
  Start(std::vector<WorkerPlan>(11, WorkerPlan{"A", "u"}));
  const std::string request = ConnectRequest("u", "p", "A");
  std::vector<std::unique_ptr<TestClient>> clients;
  for (int i = 0; i < 11; ++i) {
    clients.push_back(std::make_unique<TestClient>(port_));
    // Every earlier worker is busy, so client i is served by worker i.
    ASSERT_EQ(clients.back()->Ask(request), ReplyOf(i, request));
  }
  EXPECT_TRUE(Worker(9)->KeepInCache());
  EXPECT_FALSE(Worker(10)->KeepInCache());
  // Kept only as a pointer value; the worker is gone after it ends and is never dereferenced after
  // that.
  WorkerThread* eleventh = Worker(10);
  EXPECT_EQ(server_.ActiveThreads().size(), 11u);

  // Closing worker 10's client ends that worker instead of returning it to the cache.
  clients[10]->Close();
  ASSERT_TRUE(AwaitEnded(10));
  const auto active = server_.ActiveThreads();
  EXPECT_EQ(active.size(), 10u);
  EXPECT_EQ(std::count(active.begin(), active.end(), eleventh), 0);

  // Worker 0 is cached, so after its client leaves it goes idle and is the first choice again.
  clients[0]->Close();  // a cached worker stays and serves again
  TestClient again(port_);
  EXPECT_EQ(again.Ask(request), ReplyOf(0, request));
  // Worker 10 is the only worker that ended during the whole test.
  EXPECT_EQ(log_.Read([](testing::EventLog& l) { return l.ended; }), std::vector<int>{10});
}

TEST_F(WorkerLifeTest, StoppedBusyWorkerFinishesItsClientThenEnds) {
  Start({{"A", "u"}, {"A", "u"}});
  const std::string request = ConnectRequest("u", "p", "A");
  TestClient first(port_);
  ASSERT_EQ(first.Ask(request), ReplyOf(0, request));
  WorkerThread* stopped = Worker(0);
  // Stopping a busy worker only marks it to stop after its current client.
  stopped->StopThread();
  EXPECT_TRUE(stopped->StopAfterClient());

  // The marked worker keeps answering its client until that client leaves.
  EXPECT_EQ(first.Ask("OPEN;;;0;\nselect 1"), ReplyOf(0, "OPEN;;;0;\nselect 1"));
  EXPECT_FALSE(log_.Read([](testing::EventLog& l) { return l.Contains(l.ended, 0); }));
  first.Close();
  ASSERT_TRUE(AwaitEnded(0));
  // Worker 0 has left the active list, so only worker 1 can take the next client.
  EXPECT_EQ(server_.ActiveThreads(), std::vector<WorkerThread*>{Worker(1)});
  TestClient next(port_);
  EXPECT_EQ(next.Ask(request), ReplyOf(1, request));
}

TEST_F(WorkerLifeTest, StoppedIdleWorkerEndsAtOnceAndIsNeverChosen) {
  Start({{"A", "u"}, {"A", "u"}});
  WorkerThread* second = Worker(1);
  // An idle worker has no client to finish, so stopping it ends it without any client activity.
  Worker(0)->StopThread();
  ASSERT_TRUE(AwaitEnded(0));
  EXPECT_EQ(server_.ActiveThreads(), std::vector<WorkerThread*>{second});
  const std::string request = ConnectRequest("u", "p", "A");
  TestClient client(port_);
  EXPECT_EQ(client.Ask(request), ReplyOf(1, request));
}

}  // namespace
}  // namespace telvo::server
