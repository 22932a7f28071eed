// End-to-end tests of the request engine over TCP against a SQLite alias: result windows,
// counts, value texts, parameters, transactions, failures and the file look-up.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <random>

#include "protocol/wire.h"
#include "tests/server/engine/core/engine_fixture.h"

namespace telvo::test {
using namespace telvo::server;
using namespace telvo::tools;
using namespace telvo::protocol;
namespace {

// A window of first_row and row_count asked of OPENPART over the five rows of t, and the ids
// expected back.
struct WindowCase {
  int first_row;
  int row_count;
  std::vector<std::string> ids;
};
class OpenPartTest : public EngineFixture, public ::testing::WithParamInterface<WindowCase> {};

TEST_P(OpenPartTest, SendsTheWindow) {
  auto c = Client();
  const RawResult r = c->OpenPart("select id from t order by id", GetParam().first_row,
                                  GetParam().row_count);
  ASSERT_EQ(r.columns.size(), 1u);
  EXPECT_EQ(Column(r, 0), GetParam().ids);
}

// A first row of 0 or 1 both start at id 1, and a row count of 0 or -1 means up to the end. A
// start past the last row gives no rows, and {5, 10} is cut at the end.
const WindowCase kWindowCases[] = {
    {0, 2, {"1", "2"}},           {1, 2, {"1", "2"}},       {3, 2, {"3", "4"}},
    {3, 0, {"3", "4", "5"}},      {3, -1, {"3", "4", "5"}}, {9, 2, {}},
    {5, 10, {"5"}},
};
INSTANTIATE_TEST_SUITE_P(Windows, OpenPartTest, ::testing::ValuesIn(kWindowCases));

using RequestEngineTest = EngineFixture;

TEST_F(RequestEngineTest, OpenSendsHeadersAndValueTexts) {
  auto c = Client();
  // The newline inside the statement must reach SQLite unharmed.
  const RawResult r = c->Open("select id, name, note, price from t\norder by id");
  ASSERT_EQ(r.columns.size(), 4u);
  EXPECT_EQ(r.columns[0].code, stInt);
  // An INTEGER column reports size 11, and VARCHAR(20) reports 20.
  EXPECT_EQ(r.columns[0].size, 11);
  EXPECT_EQ(r.columns[1].code, stChar);
  EXPECT_EQ(r.columns[1].size, 20);
  EXPECT_EQ(r.columns[1].name, "name");
  EXPECT_EQ(r.columns[2].code, stText);
  EXPECT_EQ(r.columns[3].code, stFloat);
  ASSERT_EQ(r.rows.size(), 5u);
  EXPECT_EQ(r.rows[0], (std::vector<std::string>{"1", "one", "a;b", "1.5"}));
  EXPECT_EQ(r.rows[1][2], "");  // NULL
  EXPECT_EQ(r.rows[2][2], "x\ny");
  // A REAL column holding 3 prints as "3", with no decimal part.
  EXPECT_EQ(r.rows[2][3], "3");
}

TEST_F(RequestEngineTest, NullTravelsAsEmptyCountedValue) {
  RawClient c(port_);
  c.Connect("u", "p", "DEMO");
  c.Send("OPEN;;;0;\nselect note from t where id = 2");
  EXPECT_EQ(c.ReadFrame(), "1;");
  const std::string stream = c.ReadFrame();
  // NULL goes out as a value of length zero, the same as an empty string, with no separate marker.
  EXPECT_EQ(stream, "4;note;9;0;0;;EOF;");
}

TEST_F(RequestEngineTest, EmptyResultSendsHeadersThenEof) {
  auto c = Client();
  const RawResult r = c->Open("select id from t where id > 100");
  EXPECT_EQ(r.columns.size(), 1u);
  EXPECT_TRUE(r.rows.empty());
}

TEST_F(RequestEngineTest, ExecAnswersRowsAffected) {
  auto c = Client();
  EXPECT_EQ(c->Exec("update t set price = price where id <= 3"), "3;");
  // An update matching no row still answers, with a count of 0.
  EXPECT_EQ(c->Exec("update t set price = 0 where id > 100"), "0;");
}

TEST_F(RequestEngineTest, ParametersOfEveryType) {
  auto c = Client();
  // DDL affects no rows, so it answers a count of 0.
  ASSERT_EQ(c->Exec("create table p(i INTEGER, s VARCHAR(30), f REAL, b BOOLEAN, d DATETIME, "
                    "m TEXT, bl BLOB)"),
            "0;");
  // The blob holds a NUL, 0xff and ';', so it only survives if values are sent with their lengths.
  const std::string blob("\0\x01\xff;x", 5);
  const std::string block =
      RawClient::Param('I', "I", stInt, "-42") + RawClient::Param('I', "S", stChar, "a;b\nc") +
      RawClient::Param('I', "F", stFloat, "2.5") + RawClient::Param('I', "B", stBit, "T") +
      RawClient::Param('I', "D", stDateTime, "20240229130509000") +
      RawClient::Param('I', "M", stText, "memo") + RawClient::Param('I', "BL", stImage, blob);
  // 7 is the number of parameter blocks.
  EXPECT_EQ(c->Exec("insert into p values(:I, :S, :F, :B, :D, :M, :BL)", block, 7), "1;");
  const RawResult r = c->Open("select i, s, f, b, d, m, bl from p");
  ASSERT_EQ(r.rows.size(), 1u);
  EXPECT_EQ(r.rows[0], (std::vector<std::string>{"-42", "a;b\nc", "2.5", "T", "20240229130509000",
                                                 "memo", blob}));
  // A parameter selects rows too, and a NULL parameter is an empty value.
  const RawResult by_param =
      c->Open("select id from t where id = :ID", RawClient::Param('I', "ID", stInt, "3"), 1);
  EXPECT_EQ(Column(by_param, 0), std::vector<std::string>{"3"});
}

TEST_F(RequestEngineTest, BadParameterValueIsAnErrorWithoutCloseReply) {
  auto c = Client();
  c->Send("EXEC;;;1;\nupdate t set id = :X where 1=0");
  c->Send(RawClient::Param('I', "X", stInt, "12ab"));
  // A value that cannot be converted fails before the database is reached.
  EXPECT_EQ(c->ReadFrame(), "-1;'12ab' is not a valid integer value");
  EXPECT_TRUE(c->Silent(200));  // no close reply follows
  EXPECT_NE(LogText().find("AcceptRequest - '12ab' is not a valid integer value"), std::string::npos);
}

TEST_F(RequestEngineTest, DatabaseErrorAnswersErrorThenCloseReply) {
  auto c = Client();
  c->Send("OPEN;;;0;\nselect * from no_such_table");
  const std::string error = c->ReadFrame();
  // A database error answers "-1;" and the driver's text, followed by the close reply.
  EXPECT_EQ(error.rfind("-1;", 0), 0u) << error;
  EXPECT_NE(error.find("no_such_table"), std::string::npos);
  EXPECT_EQ(c->ReadFrame(), "0000000;");
  EXPECT_NE(LogText().find("vornExecQuery - "), std::string::npos);
  // The connection keeps serving.
  EXPECT_EQ(c->Exec("update t set id = id where id = 1"), "1;");
}

TEST_F(RequestEngineTest, LowerCaseCommandIsDroppedWithoutReply) {
  auto c = Client();
  // Command words are matched case-sensitively; an unknown one gets no reply, and the connection
  // keeps serving.
  c->Send("open;;;0;\nselect 1");
  EXPECT_TRUE(c->Silent(300));
  EXPECT_EQ(c->Exec("update t set id = id where id = 1"), "1;");
}

TEST_F(RequestEngineTest, BadLengthFieldIsLoggedAndDropped) {
  auto c = Client();
  // Raw bytes that do not parse as a frame length are logged and skipped.
  c->SendRaw("12ab");
  EXPECT_TRUE(c->Silent(300));
  EXPECT_NE(LogText().find("Recvn - '12ab' is not a valid frame length"), std::string::npos);
  EXPECT_EQ(c->Exec("update t set id = id where id = 1"), "1;");
}

TEST_F(RequestEngineTest, CloseAndDisconnectAnswerCloseReply) {
  auto c = Client();
  c->Send("CLOSE;;;0;\n");
  EXPECT_EQ(c->ReadFrame(), "0000000;");
  c->Send("DISCONNECT;;;0;\n");
  EXPECT_EQ(c->ReadFrame(), "0000000;");
}

TEST_F(RequestEngineTest, LargeResultStreamsInFullFrames) {
  auto c = Client();
  ASSERT_EQ(c->Exec("create table big(v TEXT)"), "0;");
  // 3000 rows of 100-character text, as written by printf('%0100d').
  ASSERT_EQ(c->Exec("insert into big with recursive n(i) as (select 1 union all select i+1 from n "
                    "where i < 3000) select printf('%0100d', i) from n"),
            "3000;");
  long long bytes = 0;
  EXPECT_EQ(c->OpenCount("select v from big", &bytes), 3000);
  // 3000 rows times 100 characters gives 300000 bytes of values.
  EXPECT_EQ(bytes, 300000);
}

// The first rollback brings id 1 back, the commit keeps id 2 deleted, and the transaction left
// open at disconnect is rolled back, so id 3 returns.
TEST_F(RequestEngineTest, TransactionsCommitRollbackAndRollbackAtDisconnect) {
  {
    auto c = Client();
    c->Send("COMMIT;;;0;\n");
    // COMMIT with no open transaction is a database error, so the close reply follows it.
    EXPECT_EQ(c->ReadFrame().rfind("-1;", 0), 0u);  // no transaction open
    EXPECT_EQ(c->ReadFrame(), "0000000;");
    c->Send("TRAN;;;0;\n");
    EXPECT_EQ(c->ReadFrame(), "0;");
    EXPECT_EQ(c->Exec("delete from t where id = 1"), "1;");
    c->Send("ROLLBACK;;;0;\n");
    EXPECT_EQ(c->ReadFrame(), "0;");
    c->Send("TRAN;;;0;\n");
    EXPECT_EQ(c->ReadFrame(), "0;");
    EXPECT_EQ(c->Exec("delete from t where id = 2"), "1;");
    c->Send("COMMIT;;;0;\n");
    EXPECT_EQ(c->ReadFrame(), "0;");
    c->Send("TRAN;;;0;\n");
    EXPECT_EQ(c->ReadFrame(), "0;");
    EXPECT_EQ(c->Exec("delete from t where id = 3"), "1;");
  }  // the client goes away with the transaction open
  auto check = Client();
  EXPECT_EQ(Column(check->Open("select id from t order by id"), 0),
            (std::vector<std::string>{"1", "3", "4", "5"}));
}

TEST_F(RequestEngineTest, StoredProceduresOnSqliteFailClearly) {
  auto c = Client();
  // SQLite has no stored procedures, so PARAM fails with an error frame and the close reply.
  c->Send("PARAM;;;0;\nmyproc");
  const std::string reply = c->ReadFrame();
  EXPECT_EQ(reply.rfind("-1;", 0), 0u) << reply;
  EXPECT_EQ(c->ReadFrame(), "0000000;");
}

TEST_F(RequestEngineTest, RowShowsRunningThenReady) {
  const auto before = std::chrono::system_clock::now();
  {
    auto c = Client();
    c->Exec("update t set id = id where id = 1");
    // Read while the client is still connected: the row shows running, with the client's address
    // and a start time but no end.
    const auto slots = pool_->Status();
    ASSERT_EQ(slots.size(), 2u);
    EXPECT_EQ(slots[0].state, TSlotState::kRunning);
    EXPECT_EQ(slots[0].client_address, "127.0.0.1");
    ASSERT_TRUE(slots[0].session_start.has_value());
    EXPECT_GE(*slots[0].session_start, before);
    EXPECT_FALSE(slots[0].session_end.has_value());
    // The saved statement keeps the newline that separates it from the request line.
    EXPECT_EQ(pool_->SQLText(0), "\nupdate t set id = id where id = 1");
    EXPECT_EQ(slots[0].last_statement, pool_->SQLText(0));
  }
  // The worker marks the slot ready once it has seen the client close.
  EXPECT_TRUE(host_.WaitFor([&] { return pool_->Status()[0].state == TSlotState::kReady; }));
  const auto slots = pool_->Status();
  EXPECT_EQ(slots[0].state, TSlotState::kReady);
  EXPECT_EQ(slots[0].client_address, "127.0.0.1");
  ASSERT_TRUE(slots[0].session_start.has_value());
  ASSERT_TRUE(slots[0].session_end.has_value());
  EXPECT_GE(*slots[0].session_end, *slots[0].session_start);
  EXPECT_GE(slots[0].processing_time.count(), 0);
}

TEST_F(RequestEngineTest, WrongPasswordIsRefusedAndClosed) {
  RawClient c(port_);
  c.Connect("u", "wrong", "DEMO");
  // A bad password answers this error and the close reply, then the connection is closed.
  EXPECT_EQ(c.ReadFrame(), "-1;Database is not valid");
  EXPECT_EQ(c.ReadFrame(), "0000000;");
  EXPECT_TRUE(c.WaitClosed(5000));
}

TEST_F(RequestEngineTest, UnknownFirstCommandIsRefused) {
  RawClient c(port_);
  c.Send("OPEN;;;0;\nselect 1");
  // A session must begin with CONNECT; any other first command is refused, and the connection is
  // closed.
  EXPECT_EQ(c.ReadFrame(), "-1;Check your Server Type!!");
  EXPECT_TRUE(c.WaitClosed(5000));
}

TEST_F(RequestEngineTest, GarbageRequestsLeaveTheServerServing) {
  // A fixed seed makes the garbage the same on every run.
  std::mt19937 rng(1234);
  auto random_text = [&](std::size_t n) {
    std::string t(n, '\0');
    // About one character in four is a separator or a digit, so that some length fields and field
    // splits parse.
    for (auto& ch : t) ch = static_cast<char>(rng() % 4 == 0 ? ";\n0123456789"[rng() % 12] : rng());
    return t;
  };
  for (int round = 0; round < 40; ++round) {
    auto c = Client();
    // Well-framed nonsense, nonsense after real command words, and raw bytes.
    c->Send(random_text(rng() % 300));
    // A real command word followed by random fields reaches the command handlers, not only the
    // framing.
    c->Send(std::string(CommandWord(static_cast<TCommand>(rng() % 15))) + ";" + random_text(rng() % 60));
    c->SendRaw(random_text(rng() % 40));
  }  // each client goes away in the middle of whatever it sent
  auto check = Client();
  EXPECT_EQ(check->Exec("update t set id = id where id = 1"), "1;");
  EXPECT_EQ(check->Open("select id from t").rows.size(), 5u);
}

class FileInfoTest : public EngineFixture {
 protected:
  // The root holds pub/a.bin (1234 bytes), pub/b.txt (1 byte) and a symlink to a file outside; "/"
  // maps to the root.
  std::string ServerIniText() override {
    root_ = root_owner_.Path();
    std::filesystem::create_directories(root_ / "pub");
    WriteFile(root_ / "pub" / "a.bin", std::string(1234, 'x'));
    WriteFile(root_ / "pub" / "b.txt", "b");
    outside_ = outside_owner_.Path();
    WriteFile(outside_ / "secret", "s");
    std::filesystem::create_symlink(outside_ / "secret", root_ / "pub" / "link");
    return "[Virtual Roots]\n/=" + root_.string() + ",\n";
  }
  std::string Ask(const std::string& lookup) {
    // FILEINFO is sent without CONNECT, and the test expects an answer.
    RawClient c(port_);
    c.Send("FILEINFO;;;0;\n" + lookup);
    return c.ReadFrame();
  }
  TempDir root_owner_{"ftproot"}, outside_owner_{"outside"};
  std::filesystem::path root_, outside_;
};

TEST_F(FileInfoTest, AnswersFileDirectoryAndMissing) {
  const std::string f = Ask("/;/pub/a.bin");
  ASSERT_EQ(f.size(), 30u);
  // A file answers 'F' followed by 'N's; its size starts at offset 18.
  EXPECT_EQ(f.substr(0, 4), "FNNN");
  EXPECT_EQ(f.substr(18), "000000001234");
  EXPECT_EQ(Ask(";pub/a.bin").substr(18), "000000001234");  // empty host path is "/"
  // A folder answers 'D' followed by 29 'N's.
  EXPECT_EQ(Ask("/;/pub"), std::string(1, 'D').append(29, 'N'));
  EXPECT_EQ(Ask("/;/pub/none"), std::string(30, 'N'));
  // The wildcard "*.txt" matches b.txt, which is 1 byte.
  EXPECT_EQ(Ask("/;/pub/*.txt").substr(18), "000000000001");
}

TEST_F(FileInfoTest, NeverAnswersOutsideTheRoots) {
  const std::string none(30, 'N');
  // Climbing out with "..", following a symlink, naming a host path under no root, and a deep ".."
  // chain must all answer all 'N'.
  EXPECT_EQ(Ask("/;/../" + outside_.filename().string() + "/secret"), none);
  EXPECT_EQ(Ask("/;/pub/link"), none);
  EXPECT_EQ(Ask("/other;/etc/passwd"), none);
  EXPECT_EQ(Ask("/;/pub/../../../etc/passwd"), none);
}

}  // namespace
}  // namespace telvo::test
