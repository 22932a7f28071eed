// Server.ini's listening addresses: the [Status] endpoint's and the database port's
// ([Options] Listen=), and the lines that are refused.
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

// [Options] Listen=: the database port's addresses.
struct ListenCase {
  const char* line;
  std::vector<std::string> addresses;  // as the listener gets them
  const char* error;                   // nullptr: accepted; else part of the message
};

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
    EXPECT_EQ(message.rfind("Server.ini line 2: ", 0), 0u) << message;
    EXPECT_NE(message.find(c.error), std::string::npos) << message;
  }
}

TEST(ListenSettingsTest, DefaultIsEveryInterfaceOfBothFamilies) {
  EXPECT_TRUE(TServerSettings::Parse("[Options]\nLogKeep=2\n", "Server.ini").listen_addresses.empty());
}

INSTANTIATE_TEST_SUITE_P(Options, ListenSettingsTest, ::testing::ValuesIn(kListenCases));

}  // namespace
}  // namespace telvo::server
