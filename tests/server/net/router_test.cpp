// Tests of the router without sockets: which idle worker a first request goes to (or the
// queue, or a refusal), which queued client a finishing worker takes, and the limits.
#include "server/net/router.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <vector>

#include "protocol/wire.h"
#include "server/net/client_connection.h"

namespace telvo::server {
namespace {

using namespace std::chrono_literals;

// Builds a parsed CONNECT first request with a fixed password; only alias and user matter to
// routing.
TFirstRequest Connect(std::string alias, std::string user) {
  return TFirstRequest{TFirstRequestKind::kConnect, "CONNECT", std::move(alias), std::move(user),
                       "secret"};
}
TFirstRequest FileInfo() { return TFirstRequest{TFirstRequestKind::kFileInfo, "FILEINFO"}; }
// OPEN is not a valid first request, so it is classified as refused.
TFirstRequest OtherCommand() { return TFirstRequest{TFirstRequestKind::kRefused, "OPEN"}; }

struct DecideCase {
  const char* name;
  TFirstRequest request;
  std::vector<TIdleWorker> idle;  // {position, alias, user, accepts}
  TRouteDecision expected;        // {action, chosen worker's position, error reply}
};
void PrintTo(const DecideCase& c, std::ostream* os) { *os << c.name; }

class DecideTest : public ::testing::TestWithParam<DecideCase> {};

// Decide is a static function of the request and the idle list, so routing choices are tested
// without a listener or sockets.
TEST_P(DecideTest, ChoosesWorkerQueueOrRefusal) {
  const DecideCase& c = GetParam();
  const TRouteDecision decision = TClientRouter::Decide(c.request, c.idle);
  EXPECT_EQ(decision.action, c.expected.action);
  EXPECT_EQ(decision.position, c.expected.position);
  EXPECT_EQ(decision.reply, c.expected.reply);
}

// position is compared for every case; for queue and refuse it stays 0, and reply is empty except
// on refusal.
constexpr TRouteDecision Serve(std::size_t position) { return {TRouteAction::kServe, position}; }
constexpr TRouteDecision kQueue{TRouteAction::kQueue};
constexpr TRouteDecision Refuse(std::string_view reply) {
  return {TRouteAction::kRefuse, 0, reply};
}

// Position is the worker's own position field, not its index in the list: in
// PositionOfTheChosenWorker index 1 yields 5. The scan stops at the first match. A worker that
// refuses the database before any match turns the request into a kDatabaseNotValid refusal, while
// one after a match is never reached. FILEINFO takes the first idle worker whatever its database.
const DecideCase kDecideCases[] = {
    {"EarliestIdleOfAliasAndUser",
     Connect("A", "u"),
     {{0, "A", "u", true}, {1, "B", "u", true}, {2, "A", "u", true}},
     Serve(0)},
    {"PositionOfTheChosenWorker",
     Connect("A", "u"),
     {{2, "B", "u", true}, {5, "A", "u", true}},
     Serve(5)},
    {"OtherUserNotChosen", Connect("A", "u"), {{0, "A", "x", true}, {1, "A", "u", true}}, Serve(1)},
    {"AliasComparedWithCase",
     Connect("A", "u"),
     {{0, "a", "u", true}, {1, "A", "u", true}},
     Serve(1)},
    {"UserComparedWithCase",
     Connect("A", "u"),
     {{0, "A", "U", true}, {1, "A", "u", true}},
     Serve(1)},
    {"NoIdleWorkerOfTheDatabaseQueues",
     Connect("A", "u"),
     {{0, "B", "u", true}, {1, "A", "x", true}},
     kQueue},
    {"NoIdleWorkerQueues", Connect("A", "u"), {}, kQueue},
    {"WorkerRefusingTheDatabaseBeforeAMatch",
     Connect("A", "u"),
     {{0, "B", "u", false}, {1, "A", "u", true}},
     Refuse(protocol::kDatabaseNotValid)},
    {"WorkerRefusingTheDatabaseAfterAMatch",
     Connect("A", "u"),
     {{0, "A", "u", true}, {1, "B", "u", false}},
     Serve(0)},
    {"FileInfoToFirstIdleWorker", FileInfo(), {{3, "B", "v", true}, {4, "A", "u", true}}, Serve(3)},
    {"FileInfoNeedsNoDatabase", FileInfo(), {{0, "B", "v", false}}, Serve(0)},
    {"FileInfoWithoutIdleWorkerQueues", FileInfo(), {}, kQueue},
    {"OtherCommandRefused",
     OtherCommand(),
     {{0, "A", "u", true}},
     Refuse(protocol::kCheckServerType)},
};
INSTANTIATE_TEST_SUITE_P(Requests, DecideTest, ::testing::ValuesIn(kDecideCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The queue every case starts from, oldest first: A;u, B;u, a FILEINFO client, A;u again.
// Each record's deadline tells the records apart: base + its index in seconds.
struct TakeCase {
  const char* name;
  std::string alias, user;             // the finishing worker's database
  // Empty when nothing is taken; otherwise the queue index 0 to 3 of the taken record.
  std::optional<int> taken;            // index of the record it takes
  // Keys read "alias;user", and a FILEINFO client uses kFileInfoWaitingKey.
  std::vector<std::string> remaining;  // keys left, oldest first
};
void PrintTo(const TakeCase& c, std::ostream* os) { *os << c.name; }

class TakeForTest : public ::testing::TestWithParam<TakeCase> {};

TEST_P(TakeForTest, TakesTheOldestClientItServes) {
  const TakeCase& c = GetParam();
  TClientRouter router;
  // A 1000 ms time-out puts each deadline one second after its enqueue time, as the check below
  // relies on.
  router.SetQueueTimeout(1000);
  // A fixed base instead of now keeps every deadline exact and distinct: record i gets base + i s
  // + 1 s.
  const auto base = TClientRouter::Clock::time_point{} + 100s;
  const TFirstRequest requests[] = {Connect("A", "u"), Connect("B", "u"), FileInfo(),
                                    Connect("A", "u")};
  // No connection is attached; TakeFor, Keys and Count only look at the request and the deadline.
  for (int i = 0; i < 4; ++i) router.Enqueue(nullptr, requests[i], base + std::chrono::seconds(i));

  const std::optional<TWaitingClient> taken = router.TakeFor(c.alias, c.user);
  ASSERT_EQ(taken.has_value(), c.taken.has_value());
  if (taken) {
    // The deadline identifies the record: index 2 gives base + 3 s.
    EXPECT_EQ(taken->deadline, base + std::chrono::seconds(*c.taken) + 1s);
  }
  EXPECT_EQ(router.Keys(), c.remaining);
  EXPECT_EQ(router.Count(), c.remaining.size());
}

const std::string kFileInfoKey(kFileInfoWaitingKey);
// Taking is not strictly FIFO across databases: B;u takes index 1 past the older A;u. Alias and
// user are compared with case, so "A","U" finds only the FILEINFO client.
const TakeCase kTakeCases[] = {
    {"OldestOfItsDatabase", "A", "u", 0, {"B;u", kFileInfoKey, "A;u"}},
    {"EarlierClientsOfOtherDatabasesStay", "B", "u", 1, {"A;u", kFileInfoKey, "A;u"}},
    {"FileInfoClientForAnyWorker", "C", "x", 2, {"A;u", "B;u", "A;u"}},
    {"OtherUserTakesOnlyTheFileInfoClient", "A", "U", 2, {"A;u", "B;u", "A;u"}},
};
INSTANTIATE_TEST_SUITE_P(Queue, TakeForTest, ::testing::ValuesIn(kTakeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ClientRouterTest, NothingToTakeFromAQueueWithoutTheDatabase) {
  TClientRouter router;
  router.Enqueue(nullptr, Connect("A", "u"), TClientRouter::Clock::now());
  EXPECT_FALSE(router.TakeFor("B", "u").has_value());
  EXPECT_EQ(router.Count(), 1u);
}

TEST(ClientRouterTest, QueuedClientsExpireAtTheirDeadline) {
  TClientRouter router;
  const auto now = TClientRouter::Clock::now();
  // Enqueued before any time-out is set, so this record gets no deadline; the time-out in force at
  // enqueue time applies.
  router.Enqueue(nullptr, Connect("A", "u"), now);  // no time-out: waits for ever
  router.SetQueueTimeout(2500);
  router.Enqueue(nullptr, Connect("B", "v"), now);
  // One millisecond before the deadline nothing expires.
  EXPECT_TRUE(router.TakeExpired(now + 2499ms).empty());
  // At exactly the deadline the record expires.
  const std::vector<TWaitingClient> expired = router.TakeExpired(now + 2500ms);
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_EQ(expired[0].Key(), "B;v");
  // The 2500 ms time-out appears as "2 s" in the text.
  EXPECT_EQ(router.BusyText(expired[0]),
            "Server busy: no slot of database 'B' for user 'v' became free within 2 s");
  EXPECT_EQ(router.Keys(), std::vector<std::string>{"A;u"});
  // TakeAll removes the client that never expires.
  EXPECT_EQ(router.TakeAll().size(), 1u);
  EXPECT_EQ(router.Count(), 0u);
}

TEST(ClientRouterTest, ConnectionsAdmittedBelowMaxClients) {
  TClientRouter router;
  EXPECT_EQ(router.MaxClients(), kDefaultMaxClients);
  router.SetMaxClients(3);
  // The argument is the current connection count: 2 < 3 admits a new one, and 3 does not.
  EXPECT_TRUE(router.AdmitsConnection(2));
  EXPECT_FALSE(router.AdmitsConnection(3));
  EXPECT_EQ(router.TooManyClientsText(),
            "Too many connections: the server serves at most 3 clients at once");
  // Values below 1 are raised to 1.
  router.SetMaxClients(0);  // at least one client is always served
  EXPECT_EQ(router.MaxClients(), 1);
}

}  // namespace
}  // namespace telvo::server
