// Server.ini's [Status] section: the endpoint's address, and the lines that are refused.
#include <gtest/gtest.h>

#include "server/engine/core/server_settings.h"

namespace telvo::server {
namespace {

struct StatusCase {
  const char* text;
  std::string host;  // empty: the file is refused
  int port;
};

const StatusCase kStatusCases[] = {
    {"[Options]\nLogKeep=2\n", "", -1},  // no [Status]: off
    {"[Status]\nListen=127.0.0.1:9187\n", "127.0.0.1", 9187},
    {"[status]\nlisten = 0.0.0.0:0\n", "0.0.0.0", 0},
    {"[Status]\nListen=[::1]:9187\n", "::1", 9187},
    {"[Status]\nListen=127.0.0.1\n", "", 0},
    {"[Status]\nListen=127.0.0.1:65536\n", "", 0},
    {"[Status]\nListen=:9187\n", "", 0},
    {"[Status]\nListen=127.0.0.1:91a7\n", "", 0},
    {"[Status]\nPort=9187\n", "", 0},
};

class StatusSettingsTest : public ::testing::TestWithParam<StatusCase> {};

TEST_P(StatusSettingsTest, ReadsListenOrNamesTheLine) {
  const StatusCase& c = GetParam();
  if (c.host.empty() && c.port != -1) {
    try {
      TServerSettings::Parse(c.text, "Server.ini");
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const EConfigError& e) {
      EXPECT_NE(std::string(e.what()).find("Server.ini line 2"), std::string::npos) << e.what();
    }
    return;
  }
  const TServerSettings s = TServerSettings::Parse(c.text, "Server.ini");
  EXPECT_EQ(s.status_host, c.host);
  EXPECT_EQ(s.status_port, c.port);
}

INSTANTIATE_TEST_SUITE_P(Listen, StatusSettingsTest, ::testing::ValuesIn(kStatusCases));

struct ReplyLimitCase {
  const char* text;
  int send_timeout_s;         // -1: the file is refused
  long long max_value_bytes;
};
const ReplyLimitCase kReplyLimitCases[] = {
    {"[Options]\nLogKeep=2\n", 60, 256LL * 1024 * 1024},
    {"[Options]\nSendTimeout=0\nMaxValueBytes=1024\n", 0, 1024},
    {"[options]\nsendtimeout = 7\nmaxvaluebytes=5000000000\n", 7, 5000000000LL},
    {"[Options]\nSendTimeout=-1\n", -1, 0},
    {"[Options]\nSendTimeout=2000001\n", -1, 0},  // beyond what a send time-out can hold
    {"[Options]\nSendTimeout=5s\n", -1, 0},
    {"[Options]\nMaxValueBytes=1023\n", -1, 0},
    {"[Options]\nMaxValueBytes=lots\n", -1, 0},
};
class ReplyLimitSettingsTest : public ::testing::TestWithParam<ReplyLimitCase> {};

TEST_P(ReplyLimitSettingsTest, ReadsTheLimitsOrNamesTheLine) {
  const ReplyLimitCase& c = GetParam();
  if (c.send_timeout_s < 0) {
    try {
      TServerSettings::Parse(c.text, "Server.ini");
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const EConfigError& e) {
      EXPECT_NE(std::string(e.what()).find("Server.ini line 2"), std::string::npos) << e.what();
    }
    return;
  }
  const TServerSettings s = TServerSettings::Parse(c.text, "Server.ini");
  EXPECT_EQ(s.send_timeout_s, c.send_timeout_s);
  EXPECT_EQ(s.max_value_bytes, c.max_value_bytes);
}
INSTANTIATE_TEST_SUITE_P(ReplyLimits, ReplyLimitSettingsTest, ::testing::ValuesIn(kReplyLimitCases));

}  // namespace
}  // namespace telvo::server
