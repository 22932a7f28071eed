// The telvo-query program against a real server: host names, readable values, scripts
// with a transaction across statements, parameters, formats and the exit status with the
// server's message on stderr.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "tests/harness/telvo_server_process.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace telvo::test {
namespace {

// A file that could not be opened gives an empty string, so a missing output file fails the
// expectations below with an empty text.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// All tests share one server and one database, so rows a test commits stay for the tests after it;
// each test uses its own ids (50, 51, 60) or leaves the data as it found it.
class TelvoQueryProgramTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<TempDir>("telvo-query");
    WriteDemoConfig(dir_->Path(), 2, 3);
    sqlite3* db = nullptr;
    // The ev table goes straight into demo.db in the suite directory before the server starts,
    // with one row holding a NULL qty and ok = 1 for the table-format test.
    ASSERT_EQ(sqlite3_open((*dir_ / "demo.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE ev(id INTEGER, day DATE, at TIMESTAMP, qty INTEGER, ok BOOLEAN);"
                           "INSERT INTO ev VALUES(1, '2024-03-01', '2024-03-01 13:05:00', NULL, 1);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    // Closed before Start, so the server opens a finished file.
    sqlite3_close(db);
    server_ = std::make_unique<TelvoServerProcess>(dir_->Path());
    server_->Start();
  }
  static void TearDownTestSuite() {
    // The server is stopped before its directory is removed.
    server_.reset();
    dir_.reset();
  }

  struct Outcome {
    int status;
    std::string out, err;
  };

  // Runs telvo-query through the shell (stdin from `input`), with the connection options
  // first; stdout and stderr are kept apart.
  Outcome Query(const std::string& args, const std::string& input = "",
                const std::string& env = "") {
    // These are fixed names in the suite directory, overwritten on each call, so calls must not
    // overlap.
    const std::filesystem::path in = *dir_ / "stdin.txt", out = *dir_ / "stdout.txt",
                                err = *dir_ / "stderr.txt", log = *dir_ / "run.log";
    // The temporary stream is flushed and closed at the end of this statement, before the shell
    // reads the file.
    std::ofstream(in) << input;
    // args goes into the shell line as it is, so callers single-quote SQL themselves. env lands
    // after the TELVO_PASSWORD=p added below, and the later of two shell assignments wins, so an
    // env of TELVO_PASSWORD=wrong replaces the right password.
    const std::string command = env + " " + ShellQuote(TELVO_QUERY_BIN) + " --host localhost --port " +
                                std::to_string(server_->Port()) + " -u u -d DEMO " + args + " <" +
                                ShellQuote(in) + " >" + ShellQuote(out) + " 2>" + ShellQuote(err);
    // The log gets only what the shell itself writes, since the program's own streams go to out
    // and err.
    const int status = RunProcess({"sh", "-c", "TELVO_PASSWORD=p " + command}, log);
    return Outcome{status, ReadFile(out), ReadFile(err)};
  }

  static std::unique_ptr<TempDir> dir_;
  static std::unique_ptr<TelvoServerProcess> server_;
};

std::unique_ptr<TempDir> TelvoQueryProgramTest::dir_;
std::unique_ptr<TelvoServerProcess> TelvoQueryProgramTest::server_;

TEST_F(TelvoQueryProgramTest, PrintsDatesTimesAndNullReadably) {
  const Outcome r = Query("--format table 'select id, day, at, qty, ok from ev'");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            " id | day        | at                  | qty  | ok\n"
            "----+------------+---------------------+------+-----\n"
            "  1 | 2024-03-01 | 2024-03-01 13:05:00 | NULL | true\n"
            "(1 row)\n");
}

TEST_F(TelvoQueryProgramTest, ScriptKeepsOneSessionForItsTransaction) {
  // Rolled back across lines: the insert is gone; then committed: it stays.
  const Outcome r = Query("--format csv -q",
                          "begin;\ninsert into t(id, name, price)\n  values(50, 'x', 1);\n"
                          "rollback;\nselect count(*) as n from t where id = 50;\n"
                          "begin;\ninsert into t values(51, 'y', 2);\ncommit;\n"
                          "select count(*) as n from t where id = 51\n");
  // Each select prints its own csv header, so two selects give two n lines; the committed row 51
  // stays in the shared database.
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "n\n0\nn\n1\n");
}

TEST_F(TelvoQueryProgramTest, ScriptFromFileStopsAtTheFirstErrorWithTheServersMessage) {
  std::ofstream(*dir_ / "script.sql") << "select 1 as a;\nselect * from no_such_table;\nselect 2 as b;\n";
  const Outcome r = Query("--format tsv -f " + ShellQuote((*dir_ / "script.sql").string()));
  // The first statement's rows are already printed when the second fails, and the third never
  // runs, so no b appears; the SQLite message passed on by the server reaches stderr.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "a\n1\n");
  EXPECT_NE(r.err.find("no such table: no_such_table"), std::string::npos) << r.err;
}

TEST_F(TelvoQueryProgramTest, ParametersTravelByName) {
  const Outcome r = Query("--format tsv --param id=2 --param suffix=! "
                          "'select name || :suffix as s from t where id = :id'");
  ASSERT_EQ(r.status, 0) << r.err;
  // Both parameters are bound by name: id = 2 selects name2 and :suffix appends the !.
  EXPECT_EQ(r.out, "s\nname2!\n");
}

TEST_F(TelvoQueryProgramTest, ExecPrintsTheRowCount) {
  // Without --format the program prints the affected count; price = price touches rows 1 and 2
  // without changing them, so the other tests see the same data.
  const Outcome r = Query("'update t set price = price where id <= 2'");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "2 rows affected\n");
}

TEST_F(TelvoQueryProgramTest, WrongPasswordFromTheEnvironmentFails) {
  const Outcome r = Query("'select 1'", "", "TELVO_PASSWORD=wrong");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Database is not valid"), std::string::npos) << r.err;
}

TEST_F(TelvoQueryProgramTest, InteractiveOnATerminalKeepsTheSessionAndHistory) {
  // script(1) gives the program a terminal; HOME holds its history file.
  const std::filesystem::path home = *dir_ / "home";
  std::filesystem::create_directories(home);
  const std::string program = std::string(TELVO_QUERY_BIN) + " --port " + std::to_string(server_->Port()) +
                              " -u u -d DEMO";
  const std::filesystem::path in = *dir_ / "tty-in.txt", out = *dir_ / "tty-out.txt";
  std::ofstream(in) << "begin;\ninsert into t values(60, 'tty', 1);\nselect count(*) as n\n"
                       "  from t where id = 60;\nrollback;\nselect count(*) as m from t where id = 60;\n"
                       "\\q\n";
  const int status = RunProcess(
      {"sh", "-c", "HOME=" + ShellQuote(home.string()) + " TELVO_PASSWORD=p script -qec " +
                       ShellQuote(program) + " /dev/null <" + ShellQuote(in.string()) + " >" +
                       ShellQuote(out.string())},
      *dir_ / "tty.log");
  const std::string text = ReadFile(out);
  EXPECT_EQ(status, 0) << text;
  // script(1) passes the output through a terminal, so lines end in \r\n; n is 1 inside the
  // transaction and m is 0 after the rollback.
  EXPECT_NE(text.find(" n\r\n--\r\n 1\r\n(1 row)"), std::string::npos) << text;
  EXPECT_NE(text.find(" m\r\n--\r\n 0\r\n(1 row)"), std::string::npos) << text;
  EXPECT_NE(ReadFile(home / ".telvo_query_history").find("rollback;"), std::string::npos);
}

TEST_F(TelvoQueryProgramTest, UnreachableServerAndBadOptionsFail) {
  EXPECT_EQ(RunProcess({TELVO_QUERY_BIN, "--host", "127.0.0.1", "--port", "1", "select 1"},
                       *dir_ / "unreachable.log"), 1);
  EXPECT_NE(FileTail(*dir_ / "unreachable.log").find("connect to 127.0.0.1:1"), std::string::npos);
  EXPECT_NE(RunProcess({TELVO_QUERY_BIN, "--format", "xml", "select 1"}, *dir_ / "bad.log"), 0);
}

}  // namespace
}  // namespace telvo::test
