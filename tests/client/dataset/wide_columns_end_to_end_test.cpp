// Columns declared far wider than their values, from a real server's SQLite table: the rows
// come with their values, the fields keep the declared size (or the largest one a header
// may carry), and the client holds what the values take, not what the declarations promise.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "client/connection/telvo_nector.h"
#include "client/dataset/telvo_query.h"
#include "protocol/value_text.h"
#include "tests/client/common/live_server.h"

namespace telvo::client {
namespace {

constexpr int kRows = 2000;
// What a row may cost beyond twice the bytes of its wide values: a row line that no longer
// fits the string's inline storage.
constexpr double kRowOverhead = 16;

struct WideCase {
  const char* name;
  const char* declared;  // the column's type in CREATE TABLE
  int declared_size;     // the width the server declares for it
  int repeats;           // how often the query selects the column
};

const WideCase kCases[] = {
    {"beyond_any_header", "varchar(300000000)", protocol::kMaxDeclaredSize, 1},
    {"ten_million", "varchar(10000000)", 10000000, 1},
    {"ten_million_five_times", "varchar(10000000)", 10000000, 5},
    {"common_65535", "varchar(65535)", 65535, 1},
};

void PrintTo(const WideCase& c, std::ostream* os) { *os << c.name; }

class WideColumnsTest : public ::testing::TestWithParam<WideCase> {
 protected:
  void SetUp() override { test::PointAt(db_, test::SharedDemoPort()); }

  void Exec(const std::string& sql) {
    TTelvoQuery q;
    q.SetDatabase(&db_);
    q.SQL().Add(sql);
    q.ExecSQL();
  }

  TTelvoNECTOR db_;
};

// The value of row `id`: short, of varying length.
std::string Value(int id) { return "v" + std::to_string(id * 7); }

TEST_P(WideColumnsTest, RowsComeWithTheirValuesAndCostWhatTheyHold) {
  const WideCase& c = GetParam();
  const std::string table = std::string("wide_") + c.name;
  Exec("drop table if exists " + table);
  Exec("create table " + table + "(id integer, v " + c.declared + ")");
  Exec("insert into " + table + " with recursive n(i) as (select 1 union all select i + 1 "
       "from n where i < " + std::to_string(kRows) + ") select i, 'v' || (i * 7) from n");
  std::string columns = "id";
  for (int i = 0; i < c.repeats; ++i) columns += ", v";

  TTelvoQuery q;
  q.SetDatabase(&db_);
  q.SQL().Add("select " + columns + " from " + table + " order by id");
  q.Open();
  ASSERT_EQ(q.FieldCount(), 1 + c.repeats);
  for (int f = 1; f <= c.repeats; ++f) {
    EXPECT_EQ(q.Fields().Fields(f).DataType(), TFieldType::ftString);
    // A text column's size is its declared width and one more, wide or not.
    EXPECT_EQ(q.Fields().Fields(f).Size(), c.declared_size + 1);
  }
  std::size_t wide_bytes = 0;
  int id = 0;
  for (; !q.Eof(); q.Next()) {
    ++id;
    ASSERT_EQ(q.Fields().Fields(0).AsInteger(), id);
    for (int f = 1; f <= c.repeats; ++f) ASSERT_EQ(q.Fields().Fields(f).AsString(), Value(id));
    wide_bytes += c.repeats * Value(id).size();
  }
  EXPECT_EQ(id, kRows);
  EXPECT_EQ(q.RecordCount(), kRows);
  const std::size_t memory = q.Cursor().MemoryUsed();

  // The same rows without the wide columns: what a row costs the cursor anyway.
  q.Close();
  q.SQL().Clear();
  q.SQL().Add("select id from " + table + " order by id");
  q.Open();
  ASSERT_EQ(q.RecordCount(), kRows);
  const double narrow = static_cast<double>(q.Cursor().MemoryUsed());
  const double wide_cost = (static_cast<double>(memory) - narrow) / kRows;
  const double wide_held = static_cast<double>(wide_bytes) / kRows;
  EXPECT_LE(wide_cost, 2 * wide_held + kRowOverhead)
      << "the wide columns cost " << wide_cost << " bytes per row for " << wide_held
      << " bytes of values (" << narrow / kRows << " bytes per row without them)";
}

INSTANTIATE_TEST_SUITE_P(Declarations, WideColumnsTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace telvo::client
