// telvo-query against a real server whose reply a relay cuts part-way: the program must fail
// with an error line, never print what came as the whole result.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>

#include "protocol/wire.h"
#include "tests/harness/telvo_server_process.h"
#include "tests/support/cutting_relay.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace telvo::test {
namespace {

constexpr int kRows = 20000;

struct CutCase {
  const char* name;
  std::size_t after_status;  // bytes of the stream passed after the status frame
  bool status_whole;         // false: the status frame itself is cut one byte short
};

const CutCase kCases[] = {
    {"inside_status", 0, false},
    {"after_status", 0, true},
    {"inside_first_frame", 512, true},
    {"after_40KB", 40000, true},
    {"after_400KB", 400000, true},
};

void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class TelvoQueryCutTest : public ::testing::TestWithParam<CutCase> {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<TempDir>("telvo-query-cut");
    WriteDemoConfig(dir_->Path(), 2, kRows);
    server_ = std::make_unique<TelvoServerProcess>(dir_->Path());
    server_->Start();
  }
  static void TearDownTestSuite() {
    server_.reset();
    dir_.reset();
  }

  static std::unique_ptr<TempDir> dir_;
  static std::unique_ptr<TelvoServerProcess> server_;
};

std::unique_ptr<TempDir> TelvoQueryCutTest::dir_;
std::unique_ptr<TelvoServerProcess> TelvoQueryCutTest::server_;

TEST_P(TelvoQueryCutTest, FailsWithAnErrorLine) {
  const CutCase& c = GetParam();
  const std::size_t status = protocol::MakeFrame(protocol::StatusText(2)).size();
  CuttingRelay relay(server_->Port(), c.status_whole ? status + c.after_status : status - 1);
  const std::filesystem::path out = *dir_ / "stdout.txt", err = *dir_ / "stderr.txt";
  const std::string command = "TELVO_PASSWORD=p " + ShellQuote(TELVO_QUERY_BIN) +
                              " --host 127.0.0.1 --port " + std::to_string(relay.Port()) +
                              " -u u -d DEMO --format csv 'select id, name from t order by id'"
                              " >" + ShellQuote(out) + " 2>" + ShellQuote(err);
  const int exit_status = RunProcess({"sh", "-c", command}, *dir_ / "run.log");
  const std::string printed = ReadText(out), error = ReadText(err);
  EXPECT_EQ(exit_status, 1) << printed.size() << " bytes printed";
  EXPECT_EQ(error.rfind("telvo-query: Connection closed", 0), 0u) << error;
  // Never more than what came: the header line and fewer rows than the table has.
  EXPECT_LT(std::count(printed.begin(), printed.end(), '\n'), kRows) << error;
  EXPECT_TRUE(relay.WaitCuts(1));
}

INSTANTIATE_TEST_SUITE_P(Cuts, TelvoQueryCutTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace telvo::test
