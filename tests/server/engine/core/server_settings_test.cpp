// Server.ini's listening addresses and limits: the [Status] endpoint's and the database
// port's ([Options] Listen=), and the lines that are refused.
#include <gtest/gtest.h>

#include "server/engine/core/server_settings.h"

namespace telvo::server {
namespace {

struct StatusCase {
  const char* text;
  std::string host;  // empty with a port other than -1: the file is refused
  int port;
  // Values expected when the text sets no limit; cases that set limits give their own expected
  // values.
  int max_clients = 16;
  int header_timeout = 5;
};

// Each refused case puts its bad line second, right after the section, and the test looks for that
// line in the message. Sections and keys match in any case, and spaces around '=' are allowed.
// Port 0 is accepted but 65536 is not, and IPv6 hosts are written in brackets but stored without
// them. MaxClients accepts 4 to 100000 but refuses 0, 100001 and -1. HeaderTimeout refuses 0, a
// unit suffix and an empty value.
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
    {"[Status]\nMaxClients=4\nheadertimeout=30\n", "", -1, 4, 30},
    {"[Status]\nMaxClients=100000\nHeaderTimeout=3600\n", "", -1, 100000, 3600},
    {"[Status]\nMaxClients=0\n", "", 0},
    {"[Status]\nMaxClients=100001\n", "", 0},
    {"[Status]\nMaxClients=-1\n", "", 0},
    {"[Status]\nHeaderTimeout=0\n", "", 0},
    {"[Status]\nHeaderTimeout=5s\n", "", 0},
    {"[Status]\nHeaderTimeout=\n", "", 0},
};

class StatusSettingsTest : public ::testing::TestWithParam<StatusCase> {};

TEST_P(StatusSettingsTest, ReadsListenAndLimitsOrNamesTheLine) {
  const StatusCase& c = GetParam();
  // An empty host with a port other than -1 marks a refused file. Port -1 with an empty host means
  // [Status] is off, and its limits are still read.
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
  EXPECT_EQ(s.status_max_clients, c.max_clients);
  EXPECT_EQ(s.status_header_timeout_s, c.header_timeout);
}

INSTANTIATE_TEST_SUITE_P(Listen, StatusSettingsTest, ::testing::ValuesIn(kStatusCases));

// [Options] AuthFailureUserLimit: refusals of one user name, from all addresses together.
struct UserLimitCase {
  const char* text;
  int limit;  // -1: the file is refused
};
// The limit is 30 when the key is absent. 0 and 1000 are accepted; 1001, -1 and a trailing letter
// are refused, with a message naming both the line and the key.
const UserLimitCase kUserLimitCases[] = {
    {"[Options]\nLogKeep=2\n", 30},
    {"[Options]\nAuthFailureUserLimit=0\n", 0},
    {"[options]\nauthfailureuserlimit = 1000\n", 1000},
    {"[Options]\nAuthFailureUserLimit=1001\n", -1},
    {"[Options]\nAuthFailureUserLimit=-1\n", -1},
    {"[Options]\nAuthFailureUserLimit=5x\n", -1},
};
class UserLimitSettingsTest : public ::testing::TestWithParam<UserLimitCase> {};

TEST_P(UserLimitSettingsTest, ReadsTheLimitOrNamesTheLine) {
  const UserLimitCase& c = GetParam();
  if (c.limit < 0) {
    try {
      TServerSettings::Parse(c.text, "Server.ini");
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const EConfigError& e) {
      EXPECT_NE(std::string(e.what()).find("Server.ini line 2: "), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("AuthFailureUserLimit"), std::string::npos) << e.what();
    }
    return;
  }
  EXPECT_EQ(TServerSettings::Parse(c.text, "Server.ini").auth_failure_user_limit, c.limit);
}

INSTANTIATE_TEST_SUITE_P(AuthFailureUserLimit, UserLimitSettingsTest,
                         ::testing::ValuesIn(kUserLimitCases));

// [Options] Listen=: the database port's addresses.
struct ListenCase {
  const char* line;
  std::vector<std::string> addresses;  // as the listener gets them
  const char* error;                   // nullptr: accepted; else part of the message
};

// Addresses are comma-separated with spaces trimmed. IPv6 may come with or without brackets and is
// stored in its short lowercase form, so "2001:DB8:0:0::7" becomes "2001:db8::7". Host names,
// ports, bracketed IPv4 and empty entries are refused. Duplicates are found after this
// normalising, as "::1,[::1]" shows.
const ListenCase kListenCases[] = {
    {"Listen=127.0.0.1", {"127.0.0.1"}, nullptr},
    {"Listen=127.0.0.1,::1", {"127.0.0.1", "::1"}, nullptr},
    {"listen = [::1] , 10.0.0.7", {"::1", "10.0.0.7"}, nullptr},
    {"Listen=[::]", {"::"}, nullptr},
    {"Listen=2001:DB8:0:0::7", {"2001:db8::7"}, nullptr},
    {"Listen=", {}, "Listen= has an empty address"},
    {"Listen=127.0.0.1,", {}, "has an empty address"},
    {"Listen=localhost", {}, "'localhost' is not an IPv4 or IPv6 address"},
    {"Listen=127.0.0.256", {}, "'127.0.0.256' is not an IPv4 or IPv6 address"},
    {"Listen=[127.0.0.1]", {}, "'[127.0.0.1]' is not an IPv4 or IPv6 address"},
    {"Listen=[::1", {}, "'[::1' is not an IPv4 or IPv6 address"},
    {"Listen=127.0.0.1:8888", {}, "'127.0.0.1:8888' is not an IPv4 or IPv6 address"},
    {"Listen=::1,[::1]", {}, "names [::1] twice"},
};

class ListenSettingsTest : public ::testing::TestWithParam<ListenCase> {};

TEST_P(ListenSettingsTest, ReadsAddressesOrNamesTheLine) {
  const ListenCase& c = GetParam();
  const std::string text = std::string("[Options]\n") + c.line + "\n";
  if (c.error == nullptr) {
    EXPECT_EQ(TServerSettings::Parse(text, "Server.ini").listen_addresses, c.addresses);
    return;
  }
  try {
    TServerSettings::Parse(text, "Server.ini");
    ADD_FAILURE() << "accepted: " << c.line;
  } catch (const EConfigError& e) {
    const std::string message = e.what();
    // rfind from position 0 checks that the message starts with the file and line.
    EXPECT_EQ(message.rfind("Server.ini line 2: ", 0), 0u) << message;
    EXPECT_NE(message.find(c.error), std::string::npos) << message;
  }
}

TEST(ListenSettingsTest, DefaultIsEveryInterfaceOfBothFamilies) {
  // Without a Listen= line the address list stays empty.
  EXPECT_TRUE(TServerSettings::Parse("[Options]\nLogKeep=2\n", "Server.ini").listen_addresses.empty());
}

INSTANTIATE_TEST_SUITE_P(Options, ListenSettingsTest, ::testing::ValuesIn(kListenCases));

struct ReplyLimitCase {
  const char* text;
  int send_timeout_s;         // -1: the file is refused
  long long max_value_bytes;
};
// Defaults are a 60 s send time-out and 268435456 bytes (256 MiB) per value; 5000000000 needs the
// 64-bit field. SendTimeout accepts 0 but refuses a negative, 2000001 and a suffix. MaxValueBytes
// refuses anything under 1024 and non-numbers.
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
  // A negative expected time-out marks a refused file; max_value_bytes is then unused.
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
