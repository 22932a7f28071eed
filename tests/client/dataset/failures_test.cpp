// What a failure means, through the connection and a query against a scripted server: each
// failure is caught both as its component's class and as its meaning, with the meaning's
// facts (status, request sent, reply started) and text; a COMMIT without reply is
// "unknown"; a host list fails over to the next server only when nothing of the request ran.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "client/connection/telvo_nector.h"
#include "client/dataset/telvo_query.h"
#include "client/net/failures.h"
#include "tests/client/common/fake_server.h"

namespace telvo::client {
namespace {
using namespace telvo::protocol;

using test::FakeColumn;
using test::FakeConnection;
using test::FakeServer;

const std::vector<FakeColumn> kId = {{8, "ID", 11}};

// A port nothing listens on (a closed fake server's).
int DeadPort() {
  FakeServer gone([](FakeConnection&) {});
  return gone.Port();
}

enum class Meaning { kServerError, kLoginRefused, kConnectionLost, kTimedOut };

struct MeaningCase {
  const char* name;
  std::function<void(FakeConnection&)> serve;  // null: no server at all
  Meaning meaning;
  const char* text_start;     // the message starts so
  int status;                 // EServerError
  bool request_sent, reply_started;  // EConnectionLost, ETimedOut (request_sent)
};
void PrintTo(const MeaningCase& c, std::ostream* os) { *os << c.name; }

const MeaningCase kMeaningCases[] = {
    {"DatabaseError",
     [](FakeConnection& c) {
       if (test::ReadConnectAndRequest(c)) c.Reply().Error("no such table: t");
       c.Reply().CloseReply();
     },
     Meaning::kServerError, "no such table: t", -1, false, false},
    {"BusyServer",
     [](FakeConnection& c) {
       if (test::ReadConnectAndRequest(c)) c.Reply().Error("Server busy: no slot free");
     },
     Meaning::kServerError, "Server busy: no slot free", -1, false, false},
    {"WrongPassword",
     [](FakeConnection& c) {
       if (test::ReadConnectAndRequest(c)) c.Reply().Error("Database is not valid");
     },
     Meaning::kLoginRefused, "Database is not valid", 0, false, false},
    {"NotThisServerKind",
     [](FakeConnection& c) {
       if (test::ReadConnectAndRequest(c)) c.Reply().Error("Check your Server Type!!");
     },
     Meaning::kLoginRefused, "Check your Server Type!!", 0, false, false},
    {"ClosedAfterTheRequest", [](FakeConnection& c) { test::ReadConnectAndRequest(c); },
     Meaning::kConnectionLost, "Server closed the connection", 0, true, false},
    {"ClosedInTheReply",
     [](FakeConnection& c) {
       if (test::ReadConnectAndRequest(c)) c.SendRaw("0012AB");
     },
     Meaning::kConnectionLost, "Server closed the connection", 0, true, true},
    {"SilentServer",
     [](FakeConnection& c) {
       test::ReadConnectAndRequest(c);
       c.WaitClosed();
     },
     Meaning::kTimedOut, "Time Out", 0, true, false},
    {"NoServer", nullptr, Meaning::kConnectionLost, "Server is not ready: 127.0.0.1:", 0, false,
     false},
};

class FailureMeaningTest : public ::testing::TestWithParam<MeaningCase> {};

TEST_P(FailureMeaningTest, QueryFailureCarriesItsMeaning) {
  const MeaningCase& c = GetParam();
  std::unique_ptr<FakeServer> server;
  if (c.serve) server = std::make_unique<FakeServer>(c.serve);
  TTelvoNECTOR db;
  db.SetAddress("127.0.0.1");
  db.SetPort(server ? server->Port() : DeadPort());
  db.SetDatabase("DEMO");
  db.SetDBUserId("u");
  db.SetDBPassword("p");
  db.SetTimeOut(300);
  TTelvoQuery query;
  query.SetDatabase(&db);
  query.SQL().Add("select id from t");
  try {
    query.Open();
    FAIL() << "opened";
  } catch (const EXDataSetException& e) {
    const std::string text = e.what();
    EXPECT_EQ(text.rfind(c.text_start, 0), 0u) << text;
    const EFailureMeaning* meaning = MeaningOf(e);
    ASSERT_NE(meaning, nullptr) << text;
    EXPECT_STREQ(meaning->Text(), e.what());
    switch (c.meaning) {
      case Meaning::kServerError: {
        auto* m = dynamic_cast<const EServerError*>(&e);
        ASSERT_NE(m, nullptr) << text;
        EXPECT_EQ(m->Status(), c.status);
        EXPECT_EQ(m->ServerMessage(), c.text_start);
        EXPECT_FALSE(m->RetrySafe());
        break;
      }
      case Meaning::kLoginRefused: {
        auto* m = dynamic_cast<const ELoginRefused*>(&e);
        ASSERT_NE(m, nullptr) << text;
        EXPECT_EQ(m->ServerMessage(), c.text_start);
        break;
      }
      case Meaning::kConnectionLost: {
        auto* m = dynamic_cast<const EConnectionLost*>(&e);
        ASSERT_NE(m, nullptr) << text;
        EXPECT_EQ(m->RequestSent(), c.request_sent);
        EXPECT_EQ(m->ReplyStarted(), c.reply_started);
        EXPECT_EQ(m->RetrySafe(), !c.request_sent && !c.reply_started);
        break;
      }
      case Meaning::kTimedOut: {
        auto* m = dynamic_cast<const ETimedOut*>(&e);
        ASSERT_NE(m, nullptr) << text;
        EXPECT_EQ(m->RequestSent(), c.request_sent);
        break;
      }
    }
  }
  EXPECT_FALSE(query.Active());
}

INSTANTIATE_TEST_SUITE_P(Failures, FailureMeaningTest, ::testing::ValuesIn(kMeaningCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The connection's own calls carry the meaning too, under ETelvoNECTORException.
TEST(ConnectionMeaningTest, StatusReplyOfTheConnection) {
  try {
    (void)TTelvoNECTOR::GetResult("-1;Database is not valid");
    FAIL();
  } catch (const ELoginRefused& e) {
    EXPECT_NE(dynamic_cast<const ETelvoNECTORException*>(&e), nullptr);
  }
  try {
    (void)TTelvoNECTOR::GetResult("-3;deadlock");
    FAIL();
  } catch (const ETelvoNECTORException& e) {
    auto* m = dynamic_cast<const EServerError*>(&e);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->Status(), -3);
    EXPECT_EQ(m->ServerMessage(), "deadlock");
  }
}

// A COMMIT that went out and got no reply may have committed: the caller must be told so.
TEST(ConnectionMeaningTest, CommitWithoutReplyIsUnknown) {
  FakeServer server([](FakeConnection& c) {
    ParsedRequest r;
    while (c.ReadRequest(r)) {
      if (r.head.command == TCommand::cmTran) c.Reply().Status(0);
      if (r.head.command == TCommand::cmCommit) return;  // gone before the answer
    }
  });
  TTelvoNECTOR db;
  db.SetAddress("127.0.0.1");
  db.SetPort(server.Port());
  db.SetTimeOut(2000);
  db.StartTransaction();
  try {
    db.Commit();
    FAIL() << "committed";
  } catch (const ETelvoNECTORException& e) {
    EXPECT_NE(dynamic_cast<const ECommitUnknown*>(&e), nullptr) << e.what();
    EXPECT_NE(std::string(e.what()).find("unknown"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(db.InTransaction());
}

// A ROLLBACK without reply is no unknown outcome: the server rolls back a lost transaction.
TEST(ConnectionMeaningTest, RollbackWithoutReplyIsALostConnection) {
  FakeServer server([](FakeConnection& c) {
    ParsedRequest r;
    while (c.ReadRequest(r)) {
      if (r.head.command == TCommand::cmTran) c.Reply().Status(0);
      if (r.head.command == TCommand::cmRollback) return;
    }
  });
  TTelvoNECTOR db;
  db.SetAddress("127.0.0.1");
  db.SetPort(server.Port());
  db.StartTransaction();
  try {
    db.Rollback();
    FAIL() << "rolled back";
  } catch (const EConnectionLost& e) {
    EXPECT_TRUE(e.RequestSent());
    EXPECT_EQ(dynamic_cast<const ECommitUnknown*>(&e), nullptr);
  }
}

// ---- failover over a host list --------------------------------------------------------

// Serves one result set of one row per OPEN, with `id` as the value.
FakeServer::Handler ServeId(const std::string& id) {
  return [id](FakeConnection& c) {
    ParsedRequest r;
    while (c.ReadRequest(r)) {
      if (r.head.command == TCommand::cmOpen) test::SendResultSet(c, kId, {{id}});
      if (r.head.command == TCommand::cmTran || r.head.command == TCommand::cmRollback) {
        c.Reply().Status(0);
      }
    }
  };
}

// The first server of the list, as each case breaks it; `moves` says whether the request
// must reach the second one.
struct FailoverCase {
  const char* name;
  std::function<void(FakeConnection&)> first;  // null: nothing listens
  bool moves;
};
void PrintTo(const FailoverCase& c, std::ostream* os) { *os << c.name; }

const FailoverCase kFailoverCases[] = {
    {"NothingListens", nullptr, true},
    {"LoginRefused",
     [](FakeConnection& c) {
       if (test::ReadConnectAndRequest(c)) c.Reply().Error("Database is not valid");
     },
     true},
    {"Busy",
     [](FakeConnection& c) {
       if (test::ReadConnectAndRequest(c)) c.Reply().Error("Server busy: no slot free");
     },
     true},
    {"ClosedAfterTheRequest", [](FakeConnection& c) { test::ReadConnectAndRequest(c); }, false},
    {"DatabaseError",
     [](FakeConnection& c) {
       if (test::ReadConnectAndRequest(c)) c.Reply().Error("no such table: t");
     },
     false},
};

class FailoverTest : public ::testing::TestWithParam<FailoverCase> {};

TEST_P(FailoverTest, MovesOnOnlyWhenNothingRan) {
  const FailoverCase& c = GetParam();
  std::unique_ptr<FakeServer> first;
  if (c.first) first = std::make_unique<FakeServer>(c.first);
  FakeServer second(ServeId("2"));
  const int first_port = first ? first->Port() : DeadPort();
  TTelvoNECTOR db;
  db.SetHost("127.0.0.1:" + std::to_string(first_port) + ", 127.0.0.1:" +
             std::to_string(second.Port()));
  db.SetTimeOut(2000);
  TTelvoQuery query;
  query.SetDatabase(&db);
  query.SQL().Add("select id from t");
  if (c.moves) {
    query.Open();
    EXPECT_EQ(query.FieldByName("ID").AsString(), "2");
    return;
  }
  EXPECT_THROW(query.Open(), EXDataSetException);
  EXPECT_EQ(second.Accepted(), 0);
}

INSTANTIATE_TEST_SUITE_P(FirstServer, FailoverTest, ::testing::ValuesIn(kFailoverCases),
                         [](const auto& info) { return std::string(info.param.name); });

// An IPv6 address that refuses is followed by the IPv4 one; the report names both when
// neither answers.
TEST(FailoverOrderTest, TriesEveryAddressInOrder) {
  FakeServer v4(ServeId("4"));  // IPv4 only
  const std::string port = std::to_string(v4.Port());
  TTelvoNECTOR db;
  db.SetHost("[::1]:" + port + ",127.0.0.1:" + port);
  TTelvoQuery query;
  query.SetDatabase(&db);
  query.SQL().Add("select id from t");
  query.Open();
  EXPECT_EQ(query.FieldByName("ID").AsString(), "4");
  query.Close();

  const std::string dead = std::to_string(DeadPort());
  db.SetHost("[::1]:" + dead + ",localhost:" + dead);
  try {
    query.Open();
    FAIL() << "opened";
  } catch (const EConnectionLost& e) {
    EXPECT_TRUE(e.RetrySafe());
    const std::string text = dynamic_cast<const std::exception&>(e).what();
    EXPECT_EQ(text.rfind("Server is not ready: [::1]:" + dead + " (", 0), 0u) << text;
    EXPECT_NE(text.find("127.0.0.1:" + dead + " (Connection refused)"), std::string::npos)
        << text;
  }
}

// Inside a transaction nothing moves: the transaction lives on its one server.
TEST(FailoverOrderTest, TransactionStartsOnTheNextServerButNeverMoves) {
  FakeServer refusing([](FakeConnection& c) {
    if (test::ReadConnectAndRequest(c)) c.Reply().Error("Database is not valid");
  });
  FakeServer second(ServeId("2"));
  TTelvoNECTOR db;
  db.SetHost("127.0.0.1:" + std::to_string(refusing.Port()) + ",127.0.0.1:" +
             std::to_string(second.Port()));
  db.StartTransaction();  // refused by the first, begun on the second
  EXPECT_TRUE(db.InTransaction());
  TTelvoQuery query;
  query.SetDatabase(&db);
  query.SQL().Add("select id from t");
  query.Open();
  EXPECT_EQ(query.FieldByName("ID").AsString(), "2");
  query.Close();
  db.Rollback();
}

}  // namespace
}  // namespace telvo::client
