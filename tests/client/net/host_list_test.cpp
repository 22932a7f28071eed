// Host lists: the entries a list names (ports, IPv6 in brackets, blanks), and the entry a
// malformed list is refused for.
#include "client/net/host_list.h"

#include <gtest/gtest.h>

namespace telvo::client {
namespace {

// The test branches on error alone: a null error means the list must parse to exactly these
// entries in this order, and a non-null error means ParseHostList must throw EReduzSocketError
// whose text matches it exactly.
struct ListCase {
  const char* name;
  const char* list;
  std::vector<THostEntry> entries;  // empty: refused
  const char* error;                // the refusal's text
};
void PrintTo(const ListCase& c, std::ostream* os) { *os << c.name; }

// A port of 0 in an expected entry means no port was written, as "db2" gives {"db2", 0}, while an
// explicit ":0" is refused. Blanks around commas are dropped but a blank inside a name is not. An
// unbracketed "::1" is kept whole as the host instead of being split at a colon. Repeated
// addresses are kept.
const ListCase kListCases[] = {
    {"OneName", "db1", {{"db1", 0}}, nullptr},
    {"NamesAndPorts", "db1:8888, db2,10.0.0.3:9", {{"db1", 8888}, {"db2", 0}, {"10.0.0.3", 9}}, nullptr},
    {"SameAddressTwice", "127.0.0.1,127.0.0.1", {{"127.0.0.1", 0}, {"127.0.0.1", 0}}, nullptr},
    {"BracketedIPv6", "[::1]:8889,[fe80::1]", {{"::1", 8889}, {"fe80::1", 0}}, nullptr},
    {"BareIPv6", "::1", {{"::1", 0}}, nullptr},
    {"EmptyEntry", "db1,,db2", {}, "Invalid host list entry '': empty entry"},
    {"TrailingComma", "db1,", {}, "Invalid host list entry '': empty entry"},
    {"PortNotANumber", "db1:http", {},
     "Invalid host list entry 'db1:http': the port must be a number from 1 to 65535"},
    {"PortZero", "db1:0", {},
     "Invalid host list entry 'db1:0': the port must be a number from 1 to 65535"},
    {"PortTooLarge", "db1:70000", {},
     "Invalid host list entry 'db1:70000': the port must be a number from 1 to 65535"},
    {"NoHost", ":8888", {}, "Invalid host list entry ':8888': no host name"},
    {"UnclosedBracket", "[::1:8888", {},
     "Invalid host list entry '[::1:8888': missing ']' after the IPv6 address"},
    {"JunkAfterBracket", "[::1]8888", {},
     "Invalid host list entry '[::1]8888': expected ':' and a port after ']'"},
    {"BlankInside", "db 1", {}, "Invalid host list entry 'db 1': not a host name"},
};

class HostListTest : public ::testing::TestWithParam<ListCase> {};

TEST_P(HostListTest, ParsesOrNamesTheBadEntry) {
  const ListCase& c = GetParam();
  // Comparing whole vectors checks the count and the order of the entries as well as their values.
  if (c.error == nullptr) {
    EXPECT_EQ(ParseHostList(c.list), c.entries);
    return;
  }
  // FAIL after the call catches a list that parsed when it should not have. Only EReduzSocketError
  // is caught, so any other exception type fails the test.
  try {
    (void)ParseHostList(c.list);
    FAIL() << "accepted";
  } catch (const EReduzSocketError& e) {
    EXPECT_STREQ(e.what(), c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(Lists, HostListTest, ::testing::ValuesIn(kListCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ResolveHost appends to found rather than replacing it, so two calls leave two entries. An IPv6
// result is bracketed before its port. A name under .invalid cannot resolve, which gives false
// with a non-empty reason in why.
TEST(HostResolveTest, LiteralsOfBothFamilies) {
  std::vector<TResolvedAddress> found;
  std::string why;
  ASSERT_TRUE(ResolveHost("::1", 8888, found, why)) << why;
  ASSERT_TRUE(ResolveHost("127.0.0.1", 8888, found, why)) << why;
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].text, "[::1]:8888");
  EXPECT_EQ(found[1].text, "127.0.0.1:8888");
  EXPECT_FALSE(ResolveHost("no-such-host.invalid", 1, found, why));
  EXPECT_FALSE(why.empty());
}

}  // namespace
}  // namespace telvo::client
