// The client's parameter list (ParseSQL) and the server's binding on PostgreSQL
// (TranslateMarkers) read the same statement: each case is text where the two once
// disagreed (found by fuzz/sql_markers), so a parameter the client sent went unbound or one
// it never sent was expected.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "client/dataset/telvo_dataset.h"
#include "server/engine/db/sql_markers.h"

namespace telvo {
namespace {

struct AgreementCase {
  const char* name;
  const char* sql;
  std::vector<std::string> names;  // what both sides must find, in order
};

const AgreementCase kCases[] = {
    {"DollarQuotedBody", "select $$ :no $$, $fn$ it's :no $fn$, :yes", {"yes"}},
    {"NestedComment", "select /* a /* b */ :no */ :yes", {"yes"}},
    {"EscapeString", "select E'it\\'s :no', :yes", {"yes"}},
    {"BacktickQuoted", "select `:no`, :yes", {"yes"}},
    {"PositionalBeside", "select $1, :yes, $2", {"yes"}},
    {"HugePositional", "select $99999999999999999999, :yes", {"yes"}},
    {"CastAfterMarker", "select :yes::int", {"yes"}},
};

void PrintTo(const AgreementCase& c, std::ostream* os) { *os << c.name; }

class MarkerAgreementTest : public ::testing::TestWithParam<AgreementCase> {};

TEST_P(MarkerAgreementTest, ClientAndServerFindTheSameNames) {
  client::TParams params;
  client::TTelvo::ParseSQL(GetParam().sql, &params);
  std::vector<std::string> client_names;
  for (int i = 0; i < params.Count(); ++i) client_names.push_back(params.Items(i).Name());
  std::vector<std::string> server_names;
  for (const std::string& name : server::db::TranslateMarkers(GetParam().sql).names) {
    if (!name.starts_with('$')) server_names.push_back(name);
  }
  EXPECT_EQ(client_names, GetParam().names);
  EXPECT_EQ(server_names, GetParam().names);
}

INSTANTIATE_TEST_SUITE_P(Fuzzed, MarkerAgreementTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace telvo
