// Failover between two real servers: with the first one stopped or killed, the application's
// queries and statements are served by the second; a transaction begun on the first stays
// there and fails with its meaning (a lost connection, a commit of unknown outcome) instead
// of moving.
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>

#include "client/connection/telvo_nector.h"
#include "client/dataset/telvo_query.h"
#include "client/net/failures.h"
#include "tests/harness/telvo_server_process.h"
#include "tests/support/temp_dir.h"

namespace telvo::client {
namespace {

// A demo server the test can stop: table t with `rows` rows, so that a count tells the
// servers apart; user u's password is `password`.
class StoppableServer {
 public:
  explicit StoppableServer(int rows, const std::string& password = "p") {
    test::WriteDemoConfig(dir_.Path(), 2, rows);
    test::WriteFile(dir_ / "Property.ini", "Active=True, Database=DEMO, UserID=u, Password=" +
                                               password + ", #ofDatabase=2\nPort=0\nAuto=1\n");
    test::WriteFile(dir_ / "Server.ini", "[Options]\nAuthFailureDelay=10\nAuthFailureLimit=0\n");
    process_ = std::make_unique<test::TelvoServerProcess>(dir_.Path());
    process_->Start();
  }
  int Port() const { return process_->Port(); }  // also after the stop
  void Stop(int signal_number) { process_->Stop(signal_number); }

 private:
  test::TempDir dir_{"telvo-failover"};
  std::unique_ptr<test::TelvoServerProcess> process_;
};

void Login(TTelvoNECTOR& db, const std::string& host) {
  db.SetHost(host);
  db.SetDatabase("DEMO");
  db.SetDBUserId("u");
  db.SetDBPassword("p");
  db.SetTimeOut(5000);
}

int Count(TTelvoNECTOR& db, const std::string& where = "") {
  TTelvoQuery q;
  q.SetDatabase(&db);
  q.SQL().Add("select count(*) as n from t " + where);
  q.Open();
  return q.FieldByName("n").AsInteger();
}

int Exec(TTelvoNECTOR& db, const std::string& sql) {
  TTelvoQuery q;
  q.SetDatabase(&db);
  q.SQL().Add(sql);
  q.ExecSQL();
  return q.RowsAffected();
}

enum class After { kStatement, kCommit };

struct StopCase {
  const char* name;
  int signal_number;
  After after;  // what the transaction does once its server is gone
};
void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

const StopCase kStopCases[] = {
    {"StoppedThenStatement", SIGTERM, After::kStatement},
    {"StoppedThenCommit", SIGTERM, After::kCommit},
    {"KilledThenStatement", SIGKILL, After::kStatement},
    {"KilledThenCommit", SIGKILL, After::kCommit},
};

// Two servers in one host list, the first of them to be stopped.
class TwoServers {
 protected:
  std::string List() const {
    return "127.0.0.1:" + std::to_string(first_.Port()) + ",127.0.0.1:" +
           std::to_string(second_.Port());
  }

  StoppableServer first_{5};
  StoppableServer second_{7};
};

struct SignalCase {
  const char* name;
  int signal_number;
};
void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

const SignalCase kSignalCases[] = {{"Stopped", SIGTERM}, {"Killed", SIGKILL}};

class ServerFailoverTest : public TwoServers, public ::testing::TestWithParam<SignalCase> {};

TEST_P(ServerFailoverTest, QueriesAndStatementsMoveToTheSecondServer) {
  TTelvoNECTOR db;
  Login(db, List());
  EXPECT_EQ(Count(db), 5);  // the first answers while it is there
  first_.Stop(GetParam().signal_number);
  EXPECT_EQ(Count(db), 7);
  EXPECT_EQ(Exec(db, "insert into t values(100, 'second', 1)"), 1);
  TTelvoNECTOR second;
  Login(second, "127.0.0.1:" + std::to_string(second_.Port()));
  EXPECT_EQ(Count(second, "where id = 100"), 1);
}

INSTANTIATE_TEST_SUITE_P(FirstServer, ServerFailoverTest, ::testing::ValuesIn(kSignalCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The login is answered only with the first request's reply: a refusal there means nothing
// ran, and the request goes to the next server.
TEST(LoginFailoverTest, RefusedLoginIsServedByTheSecond) {
  StoppableServer refusing(5, "other"), second(7);
  TTelvoNECTOR db;
  Login(db, "127.0.0.1:" + std::to_string(refusing.Port()) + ",127.0.0.1:" +
                std::to_string(second.Port()));
  EXPECT_EQ(Count(db), 7);
  EXPECT_EQ(Exec(db, "update t set name = name where id <= 2"), 2);
}

class TransactionFailoverTest : public TwoServers, public ::testing::TestWithParam<StopCase> {};

TEST_P(TransactionFailoverTest, TransactionStaysOnItsServer) {
  const StopCase& c = GetParam();
  TTelvoNECTOR db;
  Login(db, List());
  db.StartTransaction();
  EXPECT_EQ(Exec(db, "insert into t values(100, 'first', 1)"), 1);
  first_.Stop(c.signal_number);
  if (c.after == After::kStatement) {
    try {
      (void)Exec(db, "insert into t values(101, 'moved', 1)");
      FAIL() << "the statement ran after its server went away";
    } catch (const EXDataSetException& e) {
      const auto* lost = dynamic_cast<const EConnectionLost*>(&e);
      ASSERT_NE(lost, nullptr) << e.what();
      EXPECT_FALSE(lost->ReplyStarted()) << e.what();
    }
    try {
      db.Rollback();
    } catch (const ETelvoNECTORException&) {
      // The server that held the transaction is gone; it rolled back with it.
    }
  } else {
    try {
      db.Commit();
      FAIL() << "committed on a server that is gone";
    } catch (const ETelvoNECTORException& e) {
      // The COMMIT left (the kernel takes it after the peer has gone) and no reply came.
      EXPECT_NE(dynamic_cast<const ECommitUnknown*>(&e), nullptr) << e.what();
      EXPECT_NE(std::string(e.what()).find("unknown"), std::string::npos) << e.what();
    }
  }
  EXPECT_FALSE(db.InTransaction());
  TTelvoNECTOR second;
  Login(second, "127.0.0.1:" + std::to_string(second_.Port()));
  EXPECT_EQ(Count(second, "where id >= 100"), 0);
  // Outside the transaction the application goes on with the second server.
  EXPECT_EQ(Count(db), 7);
}

INSTANTIATE_TEST_SUITE_P(FirstServer, TransactionFailoverTest, ::testing::ValuesIn(kStopCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace telvo::client
