// What a failure means, against the real server program: a database error, a refused login,
// a server killed while its result streams and a statement that outlasts the time-out are
// each caught as their component's class and as their meaning, with its facts and text.
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <memory>
#include <string>

#include "client/connection/telvo_nector.h"
#include "client/dataset/telvo_query.h"
#include "client/net/failures.h"
#include "tests/harness/telvo_server_process.h"
#include "tests/support/temp_dir.h"

namespace telvo::client {
namespace {

// A demo server whose refusals come at once and never lock the test's address out.
class QuickRefusalServer {
 public:
  QuickRefusalServer() {
    test::WriteDemoConfig(dir_.Path(), 4, 5);
    test::WriteFile(dir_ / "Server.ini",
                    "[Options]\nAuthFailureDelay=10\nAuthFailureLimit=0\n");
    process_ = std::make_unique<test::TelvoServerProcess>(dir_.Path());
    process_->Start();
  }
  int Port() const { return process_->Port(); }
  void Kill() { process_->Stop(SIGKILL); }

 private:
  test::TempDir dir_{"telvo-failures"};
  std::unique_ptr<test::TelvoServerProcess> process_;
};

// Rows without end, for as long as the server is there to send them.
constexpr const char* kEndless =
    "with recursive n(i) as (select 1 union all select i + 1 from n where i < 50000000) "
    "select i, 'row' || i as label from n";
// Seconds of work before the first reply byte.
constexpr const char* kSlow =
    "with recursive n(i) as (select 1 union all select i + 1 from n where i < 50000000) "
    "select count(*) from n";

enum class Meaning { kServerError, kLoginRefused, kConnectionLost, kTimedOut };
enum class Via {
  kOpen,              // TTelvoQuery::Open: EXDataSetException
  kExecSQL,           // TTelvoQuery::ExecSQL: EXDataSetException
  kStartTransaction,  // the connection's own call: ETelvoNECTORException
  kKilledWhileRead,   // Open, the server killed, then the rows walked: EXDataSetException
};

struct ErrorCase {
  const char* name;
  Via via;
  const char* sql;
  const char* alias;
  const char* password;
  int time_out;
  Meaning meaning;
  const char* text_start;  // the message starts so
  const char* server_message;  // EServerError, ELoginRefused
  bool request_sent, reply_started;  // EConnectionLost, ETimedOut (request_sent)
};
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

const ErrorCase kCases[] = {
    {"SqlErrorOfOpen", Via::kOpen, "select * from no_such_table", "DEMO", "p", 5000,
     Meaning::kServerError, "no such table: no_such_table", "no such table: no_such_table",
     false, false},
    {"SqlErrorOfExecSQL", Via::kExecSQL, "insert into t(nope) values(1)", "DEMO", "p", 5000,
     Meaning::kServerError, "table t has no column named nope",
     "table t has no column named nope", false, false},
    {"WrongPassword", Via::kOpen, "select 1", "DEMO", "wrong", 5000, Meaning::kLoginRefused,
     "Database is not valid", "Database is not valid", false, false},
    {"UnknownAlias", Via::kExecSQL, "delete from t where id = 0", "NOPE", "p", 5000,
     Meaning::kLoginRefused, "Database is not valid", "Database is not valid", false, false},
    {"WrongPasswordOfTheConnection", Via::kStartTransaction, "", "DEMO", "wrong", 5000,
     Meaning::kLoginRefused, "Database is not valid", "Database is not valid", false, false},
    {"ServerKilledMidResult", Via::kKilledWhileRead, kEndless, "DEMO", "p", 5000,
     Meaning::kConnectionLost, "Connection lost after ", "", true, true},
    {"TimeOut", Via::kOpen, kSlow, "DEMO", "p", 300, Meaning::kTimedOut, "Time Out", "", true,
     false},
};

class RealServerFailureTest : public ::testing::TestWithParam<ErrorCase> {
 protected:
  static QuickRefusalServer& Shared() {
    static QuickRefusalServer server;
    return server;
  }
};

// Runs the case's call; returns the exception it must have thrown.
std::exception_ptr Provoke(const ErrorCase& c, TTelvoNECTOR& db, QuickRefusalServer& server) {
  TTelvoQuery query;
  query.SetDatabase(&db);
  query.SQL().Add(c.sql);
  try {
    switch (c.via) {
      case Via::kOpen:
        query.Open();
        break;
      case Via::kExecSQL:
        query.ExecSQL();
        break;
      case Via::kStartTransaction:
        db.StartTransaction();
        break;
      case Via::kKilledWhileRead:
        query.Open();
        server.Kill();
        while (!query.Eof()) query.Next();
        break;
    }
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

TEST_P(RealServerFailureTest, CaughtAsComponentAndMeaning) {
  const ErrorCase& c = GetParam();
  // A server to kill, or one left busy with the slow statement, is the case's own.
  std::unique_ptr<QuickRefusalServer> own;
  if (c.via == Via::kKilledWhileRead || c.meaning == Meaning::kTimedOut) {
    own = std::make_unique<QuickRefusalServer>();
  }
  QuickRefusalServer& server = own ? *own : Shared();
  TTelvoNECTOR db;
  db.SetHost("127.0.0.1:" + std::to_string(server.Port()));
  db.SetDatabase(c.alias);
  db.SetDBUserId("u");
  db.SetDBPassword(c.password);
  db.SetTimeOut(c.time_out);

  const std::exception_ptr thrown = Provoke(c, db, server);
  ASSERT_TRUE(thrown) << "no failure reported";
  try {
    std::rethrow_exception(thrown);
  } catch (const Exception& e) {
    const std::string text = e.what();
    if (c.via == Via::kStartTransaction) {
      EXPECT_NE(dynamic_cast<const ETelvoNECTORException*>(&e), nullptr) << text;
      EXPECT_FALSE(db.InTransaction());
    } else {
      EXPECT_NE(dynamic_cast<const EXDataSetException*>(&e), nullptr) << text;
    }
    EXPECT_EQ(text.rfind(c.text_start, 0), 0u) << text;
    const EFailureMeaning* meaning = MeaningOf(e);
    ASSERT_NE(meaning, nullptr) << text;
    EXPECT_STREQ(meaning->Text(), e.what());
    switch (c.meaning) {
      case Meaning::kServerError: {
        auto* m = dynamic_cast<const EServerError*>(&e);
        ASSERT_NE(m, nullptr) << text;
        EXPECT_EQ(m->Status(), -1);
        EXPECT_EQ(m->ServerMessage(), c.server_message);
        EXPECT_FALSE(m->RetrySafe());
        break;
      }
      case Meaning::kLoginRefused: {
        auto* m = dynamic_cast<const ELoginRefused*>(&e);
        ASSERT_NE(m, nullptr) << text;
        EXPECT_EQ(m->ServerMessage(), c.server_message);
        break;
      }
      case Meaning::kConnectionLost: {
        auto* m = dynamic_cast<const EConnectionLost*>(&e);
        ASSERT_NE(m, nullptr) << text;
        EXPECT_EQ(m->RequestSent(), c.request_sent);
        EXPECT_EQ(m->ReplyStarted(), c.reply_started);
        EXPECT_FALSE(m->RetrySafe());
        break;
      }
      case Meaning::kTimedOut: {
        auto* m = dynamic_cast<const ETimedOut*>(&e);
        ASSERT_NE(m, nullptr) << text;
        EXPECT_EQ(m->RequestSent(), c.request_sent);
        EXPECT_FALSE(m->RetrySafe());
        break;
      }
    }
  } catch (const std::exception& e) {
    FAIL() << "not a telvo::Exception: " << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(RealServer, RealServerFailureTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace telvo::client
