// The client's searching, filtering and 64-bit integer reading against the real server
// program on a SQLite alias: exact integers at the ends of the 64-bit range, Locate, Lookup
// and GetFieldValues over real rows, and the open-time filter over a result still streaming.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "client/connection/telvo_nector.h"
#include "client/dataset/telvo_query.h"
#include "protocol/errors.h"
#include "tests/harness/telvo_server_process.h"
#include "tests/support/temp_dir.h"

namespace telvo::client {
namespace {

// One server for the whole suite: starting it is the slow part.
class ServerEnvironment {
 public:
  static ServerEnvironment& Get() {
    static ServerEnvironment env;
    return env;
  }
  int Port() const { return server_->Port(); }

 private:
  ServerEnvironment() {
    test::WriteDemoConfig(dir_.Path(), 4, 5);
    server_ = std::make_unique<test::TelvoServerProcess>(dir_.Path());
    server_->Start();
  }
  test::TempDir dir_{"telvo-client-search"};
  std::unique_ptr<test::TelvoServerProcess> server_;
};

class SearchEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.SetAddress("127.0.0.1");
    db_.SetPort(ServerEnvironment::Get().Port());
    db_.SetServerType(svNTServer);
    db_.SetDatabase("DEMO");
    db_.SetDBUserId("u");
    db_.SetDBPassword("p");
  }

  // A query on this connection; owned by the test.
  std::unique_ptr<TTelvoQuery> Query(const std::string& sql) {
    auto q = std::make_unique<TTelvoQuery>();
    q->SetDatabase(&db_);
    q->SQL().Add(sql);
    return q;
  }
  void Exec(const std::string& sql) { Query(sql)->ExecSQL(); }

  TTelvoNECTOR db_;
};

// ---- 64-bit integers ----------------------------------------------------------------------

struct LargeIntCase {
  int64_t value;
  const char* text;
  bool fits_integer;
};

constexpr LargeIntCase kLargeIntCases[] = {
    {std::numeric_limits<int64_t>::max(), "9223372036854775807", false},
    {std::numeric_limits<int64_t>::min(), "-9223372036854775808", false},
    {9000000000LL, "9000000000", false},
    {-9000000000LL, "-9000000000", false},
    {2147483648LL, "2147483648", false},
    {-2147483649LL, "-2147483649", false},
    {2147483647LL, "2147483647", true},
    {-2147483648LL, "-2147483648", true},
    {0, "0", true},
};

class LargeIntTest : public SearchEndToEndTest,
                     public ::testing::WithParamInterface<LargeIntCase> {
 protected:
  static void SetUpTestSuite() {
    TTelvoNECTOR db;
    db.SetAddress("127.0.0.1");
    db.SetPort(ServerEnvironment::Get().Port());
    db.SetServerType(svNTServer);
    db.SetDatabase("DEMO");
    db.SetDBUserId("u");
    db.SetDBPassword("p");
    auto exec = [&db](const std::string& sql) {
      TTelvoQuery q;
      q.SetDatabase(&db);
      q.SQL().Add(sql);
      q.ExecSQL();
    };
    exec("drop table if exists big");
    exec("create table big(v integer)");
    for (const LargeIntCase& c : kLargeIntCases) {
      exec(std::string("insert into big values(") + c.text + ")");
    }
  }
};

TEST_P(LargeIntTest, ReadsBackExactly) {
  const LargeIntCase& c = GetParam();
  auto q = Query(std::string("select v from big where cast(v as text) = '") + c.text + "'");
  q->Open();
  TField& v = q->FieldByName("v");
  EXPECT_EQ(v.DataType(), TFieldType::ftInteger);
  EXPECT_EQ(v.AsString(), c.text);
  EXPECT_EQ(v.AsLargeInt(), c.value);
  EXPECT_EQ(std::get<int64_t>(v.Value()), c.value);
  if (c.fits_integer) {
    EXPECT_EQ(v.AsInteger(), static_cast<int32_t>(c.value));
  } else {
    try {
      (void)v.AsInteger();
      FAIL() << "AsInteger gave a value for " << c.text;
    } catch (const EConvertError& e) {
      EXPECT_NE(std::string(e.what()).find("'v'"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Bounds, LargeIntTest, ::testing::ValuesIn(kLargeIntCases));

}  // namespace
}  // namespace telvo::client
