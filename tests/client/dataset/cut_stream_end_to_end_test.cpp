// A real server's 20,000-row reply cut part-way by a relay between client and server: the
// query and the table must raise a lost connection that names the rows that came, keep those
// rows readable, and never present what came as the whole result.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "client/connection/telvo_nector.h"
#include "client/dataset/telvo_query.h"
#include "client/dataset/telvo_table.h"
#include "client/net/failures.h"
#include "protocol/wire.h"
#include "tests/client/common/live_server.h"
#include "tests/support/cutting_relay.h"

namespace telvo::client {
namespace {

constexpr int kRows = 20000;
// Plain bytes a full 1024-byte frame of a streamed reply carries.
constexpr std::size_t kFrameBytes = 1024;
constexpr std::size_t kFramePlain = 765;
// The column headers come before the rows; their exact length is the server's business.
constexpr std::size_t kHeaderAtMost = 120;

// Where the server's reply is cut, counted in bytes from its first byte.
enum class CutAt {
  kInsideStatus,     // the status frame's length field and part of its payload
  kAfterStatus,      // the status frame whole, nothing of the stream
  kInsideFirstFrame, // half of the stream's first frame
  kBytes,            // the status and `bytes` more
};

struct CutCase {
  const char* name;
  CutAt at;
  std::size_t bytes;
};

const CutCase kCases[] = {
    {"inside_status", CutAt::kInsideStatus, 0},
    {"after_status", CutAt::kAfterStatus, 0},
    {"inside_first_frame", CutAt::kInsideFirstFrame, 0},
    {"after_40KB", CutAt::kBytes, 40000},
    {"after_400KB", CutAt::kBytes, 400000},
};

enum class Component { kQuery, kTable };

void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }
void PrintTo(Component c, std::ostream* os) { *os << (c == Component::kQuery ? "query" : "table"); }

// The bytes of the status frame announcing `columns` columns.
std::size_t StatusFrameBytes(int columns) {
  return protocol::MakeFrame(protocol::StatusText(columns)).size();
}

std::size_t CutBytes(const CutCase& c, std::size_t status) {
  switch (c.at) {
    case CutAt::kInsideStatus: return status - 1;
    case CutAt::kAfterStatus: return status;
    case CutAt::kInsideFirstFrame: return status + kFrameBytes / 2;
    case CutAt::kBytes: break;
  }
  return status + c.bytes;
}

std::string Counted(const std::string& value) {
  return std::to_string(value.size()) + ";" + value + ";";
}

// Plain bytes of row `id` of table cut as `columns` values (id, name and, for the table,
// the row identity, which equals id).
std::size_t RowBytes(int id, int columns) {
  const std::string key = std::to_string(id);
  return Counted(key).size() * (columns == 3 ? 2 : 1) + Counted("name" + key).size();
}

class CutStreamTest : public ::testing::TestWithParam<std::tuple<CutCase, Component>> {
 protected:
  static void SetUpTestSuite() {
    TTelvoNECTOR db;
    test::PointAt(db, test::SharedDemoPort());
    for (const std::string& sql : std::vector<std::string>{
             "drop table if exists cut", "create table cut(id integer, name varchar(20))",
          "insert into cut with recursive n(i) as (select 1 union all select i + 1 from n "
          "where i < " + std::to_string(kRows) + ") select i, 'name' || i from n"}) {
      TTelvoQuery q;
      q.SetDatabase(&db);
      q.SQL().Add(sql);
      q.ExecSQL();
    }
  }

  void SetUp() override {
    const auto& [c, component] = GetParam();
    columns_ = component == Component::kQuery ? 2 : 3;  // the table adds the row identity
    status_ = StatusFrameBytes(columns_);
    cut_ = CutBytes(c, status_);
    relay_ = std::make_unique<test::CuttingRelay>(test::SharedDemoPort(), cut_);
    test::PointAt(db_, relay_->Port());
    db_.SetTimeOut(30000);
    if (component == Component::kQuery) {
      auto q = std::make_unique<TTelvoQuery>();
      q->SQL().Add("select id, name from cut order by id");
      dataset_ = std::move(q);
    } else {
      auto t = std::make_unique<TTelvoTable>();
      t->SetTableName("cut");
      dataset_ = std::move(t);
    }
    dataset_->SetDatabase(&db_);
  }

  void TearDown() override {
    dataset_.reset();
    relay_.reset();
  }

  // The complete rows inside the frames that came whole before the cut, as a range: the
  // headers' length is only bounded.
  std::pair<int, int> RowsThatCame() const {
    if (cut_ <= status_) return {0, 0};
    const std::size_t plain = (cut_ - status_) / kFrameBytes * kFramePlain;
    // Rows surely inside with the longest headers, and possibly inside with none.
    int low = 0, high = 0;
    std::size_t bytes = 0;
    for (int id = 1; id <= kRows; ++id) {
      bytes += RowBytes(id, columns_);
      if (bytes + kHeaderAtMost <= plain) low = id;
      if (bytes > plain) break;
      high = id;
    }
    return {low, high};
  }

  // A lost connection, named as such, with the rows that came.
  void ExpectLost(const EXDataSetException& e, int rows) const {
    const std::string text = e.what();
    const auto* lost = dynamic_cast<const EConnectionLost*>(&e);
    ASSERT_NE(lost, nullptr) << text;
    EXPECT_FALSE(lost->RetrySafe()) << text;
    if (cut_ <= status_) return;  // the statement's status never came: no rows to name
    EXPECT_EQ(text.rfind("Connection lost after " + std::to_string(rows) +
                             (rows == 1 ? " row: " : " rows: "),
                         0),
              0u)
        << text;
  }

  int Id() { return dataset_->FieldByName("id").AsInteger(); }

  int columns_ = 0;
  std::size_t status_ = 0;
  std::size_t cut_ = 0;
  std::unique_ptr<test::CuttingRelay> relay_;
  TTelvoNECTOR db_;
  std::unique_ptr<TTelvo> dataset_;
};

// Walking forward reads the rows that came, in order, then raises where they stop.
TEST_P(CutStreamTest, WalkingRaisesWhereTheRowsStop) {
  int walked = 0;
  try {
    dataset_->Open();
    for (; !dataset_->Eof(); dataset_->Next()) {
      ASSERT_EQ(Id(), walked + 1);
      ++walked;
    }
    FAIL() << "the walk ended normally after " << walked << " of " << kRows << " rows";
  } catch (const EXDataSetException& e) {
    ExpectLost(e, walked);
  }
  const auto [low, high] = RowsThatCame();
  EXPECT_GE(walked, low);
  EXPECT_LE(walked, high);
  EXPECT_TRUE(relay_->WaitCuts(1));
}

// The count raises the same failure instead of counting what came; the rows that came stay
// readable afterwards, the last one included.
TEST_P(CutStreamTest, RecordCountRaisesAndTheRowsStayReadable) {
  const auto [low, high] = RowsThatCame();
  if (high == 0) {
    try {
      dataset_->Open();
      FAIL() << "opened with " << dataset_->RecordCount() << " rows";
    } catch (const EXDataSetException& e) {
      ExpectLost(e, 0);
    }
    EXPECT_FALSE(dataset_->Active());
    return;
  }
  dataset_->Open();
  int counted = -1;
  try {
    counted = dataset_->RecordCount();
    FAIL() << "RecordCount answered " << counted;
  } catch (const EXDataSetException& e) {
    const std::string text = e.what();
    ASSERT_NE(dynamic_cast<const EConnectionLost*>(&e), nullptr) << text;
    const std::string prefix = "Connection lost after ";
    ASSERT_EQ(text.rfind(prefix, 0), 0u) << text;
    counted = std::stoi(text.substr(prefix.size()));
  }
  EXPECT_GE(counted, low);
  EXPECT_LE(counted, high);
  EXPECT_THROW(dataset_->Last(), EXDataSetException);
  dataset_->First();
  EXPECT_EQ(Id(), 1);
  EXPECT_EQ(dataset_->MoveBy(counted - 1), counted - 1);
  EXPECT_EQ(Id(), counted);
  EXPECT_EQ(dataset_->FieldByName("name").AsString(), "name" + std::to_string(counted));
  EXPECT_TRUE(dataset_->Active());
}

INSTANTIATE_TEST_SUITE_P(
    Cuts, CutStreamTest,
    ::testing::Combine(::testing::ValuesIn(kCases),
                       ::testing::Values(Component::kQuery, Component::kTable)),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) == Component::kQuery ? "_query" : "_table");
    });

}  // namespace
}  // namespace telvo::client
