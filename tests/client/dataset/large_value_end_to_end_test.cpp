// Values of tens of megabytes through the client library and a real server whose
// MaxValueBytes is set: a value under the limit arrives whole, one beyond it is the server's
// error, never a shorter result: before any row when it is in the first rows, and after the
// rows that had left when it comes late.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <string>

#include "client/connection/telvo_nector.h"
#include "client/dataset/telvo_query.h"
#include "client/net/failures.h"
#include "tests/client/common/live_server.h"

namespace telvo::client {
namespace {

constexpr long long kLimit = 60000000;

// A demo server with MaxValueBytes = kLimit.
class LimitedServer {
 public:
  LimitedServer() {
    test::WriteDemoConfig(dir_.Path(), 2, 1);
    std::string ini = "[Options]\nMaxValueBytes=" + std::to_string(kLimit) + "\n";
    if (test::TestsOverTls()) ini += test::TlsSection("require");
    test::WriteFile(dir_ / "Server.ini", ini);
    server_ = std::make_unique<test::TelvoServerProcess>(dir_.Path());
    server_->Start();
  }
  int Port() const { return server_->Port(); }

 private:
  test::TempDir dir_{"telvo-large-values"};
  std::unique_ptr<test::TelvoServerProcess> server_;
};

int SharedPort() {
  static LimitedServer server;
  return server.Port();
}

struct WholeCase {
  const char* name;
  const char* sql;
  std::size_t size;
  char byte;  // every byte of the value
};

const WholeCase kWholeCases[] = {
    {"blob_50MB_of_zero_bytes", "select zeroblob(50000000) as big", 50000000, '\0'},
    {"text_50MB", "select replace(hex(zeroblob(25000000)), '0', 'x') as big", 50000000, 'x'},
};

void PrintTo(const WholeCase& c, std::ostream* os) { *os << c.name; }

class LargeValueTest : public ::testing::TestWithParam<WholeCase> {
 protected:
  void SetUp() override {
    test::PointAt(db_, SharedPort());
    db_.SetTimeOut(60000);
    query_.SetDatabase(&db_);
  }

  TTelvoNECTOR db_;
  TTelvoQuery query_;
};

TEST_P(LargeValueTest, ArrivesWhole) {
  const WholeCase& c = GetParam();
  query_.SQL().Add(c.sql);
  query_.Open();
  const std::string value = query_.FieldByName("BIG").AsString();
  ASSERT_EQ(value.size(), c.size);
  EXPECT_EQ(std::count(value.begin(), value.end(), c.byte), static_cast<long>(c.size));
  query_.Next();
  EXPECT_TRUE(query_.Eof());
}

INSTANTIATE_TEST_SUITE_P(Values, LargeValueTest, ::testing::ValuesIn(kWholeCases),
                         [](const auto& info) { return std::string(info.param.name); });

constexpr const char* kRefusal = "Value of column big is 70000000 bytes, beyond MaxValueBytes=60000000";

TEST(LargeValueRefusal, InTheFirstRowIsTheStatementsError) {
  TTelvoNECTOR db;
  test::PointAt(db, SharedPort());
  TTelvoQuery query;
  query.SetDatabase(&db);
  query.SQL().Add("select zeroblob(70000000) as big");
  try {
    query.Open();
    FAIL() << "opened";
  } catch (const EServerError& e) {
    EXPECT_EQ(e.ServerMessage(), kRefusal);
  }
  EXPECT_FALSE(query.Active());
}

// 20,000 rows leave before the late value: the walk reads them, then gets the server's
// reason with the number of rows that came, as a server error.
TEST(LargeValueRefusal, AfterRowsHadLeftEndsTheWalkWithTheServersReason) {
  TTelvoNECTOR db;
  test::PointAt(db, SharedPort());
  db.SetTimeOut(60000);
  TTelvoQuery query;
  query.SetDatabase(&db);
  query.SQL().Add(
      "with recursive c(i) as (select 1 union all select i + 1 from c where i < 20000) "
      "select i, case when i = 20000 then zeroblob(70000000) else 'v' end as big from c");
  int walked = 0;
  try {
    query.Open();
    for (; !query.Eof(); query.Next()) {
      ASSERT_EQ(query.FieldByName("I").AsInteger(), walked + 1);
      ++walked;
    }
    FAIL() << "the walk ended normally after " << walked << " rows";
  } catch (const EServerError& e) {
    const auto* dataset_error = dynamic_cast<const EXDataSetException*>(&e);
    ASSERT_NE(dataset_error, nullptr);
    EXPECT_EQ(std::string(dataset_error->what()),
              "The server stopped the result after " + std::to_string(walked) + " rows: " +
                  kRefusal);
    EXPECT_EQ(e.ServerMessage(), kRefusal);
  }
  EXPECT_EQ(walked, 19999);
  // The connection component serves the next statement.
  TTelvoQuery next;
  next.SetDatabase(&db);
  next.SQL().Add("select 8 as n");
  next.Open();
  EXPECT_EQ(next.FieldByName("N").AsInteger(), 8);
}

}  // namespace
}  // namespace telvo::client
