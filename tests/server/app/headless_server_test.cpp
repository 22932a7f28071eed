// Process-level tests of the headless server: start from a folder, serve over TCP, stop
// cleanly on SIGTERM, refuse a second instance on the same folder.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "protocol/errors.h"

#include "tools/raw_client.h"
#include "tests/harness/telvo_server_process.h"
#include "tests/support/temp_dir.h"

namespace telvo::test {
using namespace telvo::tools;
namespace {

TEST(HeadlessServerTest, ServesThenStopsCleanlyOnSigterm) {
  TempDir dir("headless");
  WriteDemoConfig(dir.Path(), 2, 5);
  TelvoServerProcess server(dir.Path());
  server.Start();
  ASSERT_GT(server.Port(), 0);
  EXPECT_TRUE(std::filesystem::exists(dir / "telvo-server.lock"));
  {
    RawClient c(server.Port());
    c.Connect("u", "p", "DEMO");
    const RawResult r = c.Open("select id, name from t where id <= 2 order by id");
    ASSERT_EQ(r.rows.size(), 2u);
    EXPECT_EQ(r.rows[1][1], "name2");
  }
  {
    // A client still connected when the stop comes is closed, not waited for.
    RawClient idle(server.Port());
    idle.Connect("u", "p", "DEMO");
    EXPECT_EQ(server.Stop(SIGTERM), 0) << server.Output();
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "telvo-server.lock"));
  EXPECT_NE(server.Output().find("Telvo Server stopped"), std::string::npos);
  std::ifstream log(dir / "TelvoSvr.log");
  const std::string text((std::istreambuf_iterator<char>(log)), {});
  EXPECT_NE(text.find("[Start]"), std::string::npos);
}

TEST(HeadlessServerTest, SecondInstanceOnSameFolderExitsWithStatusOne) {
  TempDir dir("headless2");
  WriteDemoConfig(dir.Path(), 1, 1);
  TelvoServerProcess first(dir.Path());
  first.Start();
  TelvoServerProcess second(dir.Path());
  EXPECT_THROW(second.Start(), telvo::Exception);
  EXPECT_NE(second.Output().find("already running"), std::string::npos) << second.Output();
  EXPECT_EQ(first.Stop(SIGINT), 0);
}

}  // namespace
}  // namespace telvo::test
