// The cursor's parts of searching and filtering, fed with canned reply text: key searches on
// integer columns stay exact beyond 2^53, and removing filtered rows takes each row's line
// and blob values together.
#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "client/dataset/cursor.h"
#include "tests/client/common/fake_server.h"

namespace telvo::client {
namespace {

using test::FakeColumn;
using test::FakeRow;
using test::ReplyText;

// Hands the cursor one prepared stream.
class StreamLink : public TCursorLink {
 public:
  // Returns the queued frames in order, then an empty string once the queue is empty.
  std::string ReceiveFrame(int) override {
    if (frames.empty()) return {};
    std::string f = std::move(frames.front());
    frames.pop_front();
    return f;
  }
  // Fixed answers: no stop request, an NT server, and the reader socket is not kept.
  bool StopRequested() const override { return false; }
  int FetchState() const override { return state; }
  void SetFetchState(int s) override { state = s; }
  TServerType LinkServerType() const override { return svNTServer; }
  bool KeepReaderSocket() const override { return false; }
  void ReleaseReaderSocket(int) override {}
  void WaitTerminate() override {}

  std::deque<std::string> frames;
  int state = kFetchDone;
};

struct Loaded {
  StreamLink link;
  TTelvoNECTORStream cursor{&link};

  // Puts headers, rows and the end marker into one frame, reads it all with SetFieldInf, then
  // marks the fetch done.
  Loaded(const std::vector<FakeColumn>& cols, const std::vector<FakeRow>& rows) {
    ReplyText text;
    text.Columns(cols);
    for (const auto& r : rows) text.Row(r);
    text.Writer().End();
    link.frames.push_back(text.Take());
    cursor.SetCols(static_cast<int>(cols.size()));
    EXPECT_TRUE(cursor.SetFieldInf(true));
    link.state = kFetchDone;
  }
};

// 2^53 + 1 and its neighbours: a double holds 2^53 and 2^53 + 2 only.
const std::vector<FakeRow> kBigRows = {
    {"9007199254740992"}, {"9007199254740993"}, {"9007199254740995"}, {"9223372036854775807"}};

struct BigKeyCase {
  const char* name;
  TVariant key;
  bool nearest;
  bool found;
  int row;
};

// 9007199254740994 is absent: an exact search fails and leaves the position at -1, while a nearest
// search lands on row 2, the next value above; the largest int64 and a text key must also match
// exactly.
const BigKeyCase kBigKeyCases[] = {
    {"ExactOddValue", int64_t{9007199254740993LL}, false, true, 1},
    {"ExactTextKey", std::string("9007199254740995"), false, true, 2},
    {"ExactMissingValue", int64_t{9007199254740994LL}, false, false, -1},
    {"NearestAboveTheMissingValue", int64_t{9007199254740994LL}, true, true, 2},
    {"ExactLargestValue", int64_t{9223372036854775807LL}, false, true, 3},
};

class BigKeyTest : public ::testing::TestWithParam<BigKeyCase> {};

TEST_P(BigKeyTest, IntegerColumnsCompareExactly) {
  const BigKeyCase& c = GetParam();
  // Type code 8 is read as an integer column, as the header test in the cursor tests shows.
  Loaded l({{8, "V", 20}}, kBigRows);
  // A failed search is expected to leave the position here, at -1.
  l.cursor.SetCurRow(-1);
  EXPECT_EQ(l.cursor.GotoKey({0}, {c.key}, c.nearest), c.found);
  EXPECT_EQ(l.cursor.Tell(), c.row);
}

INSTANTIATE_TEST_SUITE_P(Keys, BigKeyTest, ::testing::ValuesIn(kBigKeyCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CursorSearchTest, LocateComparesLargeIntegersAsText) {
  Loaded l({{8, "V", 20}}, kBigRows);
  l.cursor.SetCurRow(-1);
  // Options 0 ask for an exact match; the int64 key must find row 1, not row 0, whose value 2^53
  // it would equal after rounding to double.
  EXPECT_TRUE(l.cursor.Locate({0}, {int64_t{9007199254740993LL}}, 0));
  EXPECT_EQ(l.cursor.Tell(), 1);
}

struct DeleteCase {
  const char* name;
  std::vector<bool> rejected;
  std::vector<int> kept;  // ids left, in order
};

// Entry i of a mask rejects the row with id i + 1.
const DeleteCase kDeleteCases[] = {
    {"None", {false, false, false, false}, {1, 2, 3, 4}},
    {"Every", {true, true, true, true}, {}},
    {"First", {true, false, false, false}, {2, 3, 4}},
    {"Last", {false, false, false, true}, {1, 2, 3}},
    {"EveryOther", {false, true, false, true}, {1, 3}},
};

class DeleteRowsTest : public ::testing::TestWithParam<DeleteCase> {};

TEST_P(DeleteRowsTest, RowLinesAndBlobValuesGoTogether) {
  const DeleteCase& c = GetParam();
  // An id, a memo and a blob: two blob lists beside the row lines.
  Loaded l({{8, "ID", 4}, {4, "NOTE", 10}, {0, "NAME", 6}, {5, "PIC", 10}},
           {{"1", "n1", "a", "p1"}, {"2", "n2", "b", "p2"}, {"3", "n3", "c", "p3"},
            {"4", "n4", "d", "p4"}});
  l.cursor.DeleteRows(c.rejected);
  ASSERT_EQ(l.cursor.RowCount(), static_cast<int>(c.kept.size()));
  for (int row = 0; row < l.cursor.RowCount(); ++row) {
    // The id picks the expected values: id 3 expects "n3", "c" ('a' + 3 - 1) and "p3", at whatever
    // row it now sits.
    const std::string id = std::to_string(c.kept[static_cast<std::size_t>(row)]);
    EXPECT_EQ(l.cursor.GetFieldValue(0, row), id);
    EXPECT_EQ(l.cursor.GetFieldValue(1, row), "n" + id);
    EXPECT_EQ(l.cursor.GetFieldValue(2, row),
              std::string(1, static_cast<char>('a' + std::stoi(id) - 1)));
    EXPECT_EQ(l.cursor.GetFieldValue(3, row), "p" + id);
  }
  // The row lines and each blob column's list must shrink to the same count, so no blob value
  // stays attached to a removed row.
  EXPECT_EQ(l.cursor.Rows()->Count(), l.cursor.RowCount());
  for (const TFieldDesc& d : l.cursor.Descriptors()) {
    if (d.IsBlob()) {
      EXPECT_EQ(l.cursor.BlobList(d)->Count(), l.cursor.RowCount()) << d.Name;
    }
  }
  // First moves to the first kept row; with every row rejected only the call itself is exercised.
  l.cursor.First();
  if (!c.kept.empty()) {
    EXPECT_EQ(l.cursor.Fields(0), std::to_string(c.kept.front()));
  }
}

INSTANTIATE_TEST_SUITE_P(Masks, DeleteRowsTest, ::testing::ValuesIn(kDeleteCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace telvo::client
