// Tests of the result-set cursor fed with canned reply text: column descriptors, row lines
// and blob lists, values cut across frames, overlong values, malformed and short streams,
// navigation, searches, and rows read while the reader thread still appends.
#include "client/dataset/cursor.h"

#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include "protocol/errors.h"
#include "tests/client/common/fake_server.h"

namespace telvo::client {
namespace {

using test::FakeColumn;
using test::FakeRow;
using test::HeaderText;
using test::ReplyText;
using test::RowText;

// Hands the cursor prepared frame texts; the fetch state is shared with a waiting thread.
class FakeLink : public TCursorLink {
 public:
  // When source is set it supplies every frame and the queue is ignored; tests use it to build
  // frames lazily or to raise the stop flag mid-read.
  std::string ReceiveFrame(int) override {
    if (source) return source();
    if (frames.empty()) return {};
    std::string f = std::move(frames.front());
    frames.pop_front();
    return f;
  }
  bool StopRequested() const override { return stop.load(); }
  int FetchState() const override { return state.load(); }
  void SetFetchState(int s) override { state.store(s); }
  TServerType LinkServerType() const override { return kind; }
  bool KeepReaderSocket() const override { return false; }
  // Recorded so tests can tell whether the cursor handed the reader socket back.
  void ReleaseReaderSocket(int) override { released = true; }
  // Blocks on the event until the state reaches kFetchDone, so whoever sets that state must also
  // signal the event.
  void WaitTerminate() override {
    while (state.load() != kFetchDone) event.Wait();
  }

  std::deque<std::string> frames;
  std::function<std::string()> source;
  // state is written by the reader thread in RowsReadWhileTheReaderAppends while the test thread
  // polls it, and stop is set from inside source, hence the atomics.
  std::atomic<bool> stop{false};
  std::atomic<int> state{kFetchDone};
  TServerType kind = svNTServer;
  bool released = false;
  TEvent event;
};

// Cuts a plain text into frames of `size` characters (the cursor appends them).
std::deque<std::string> Cut(const std::string& text, std::size_t size) {
  // The last frame may be shorter: ten characters cut at 3 give frames of 3, 3, 3 and 1.
  std::deque<std::string> out;
  for (std::size_t i = 0; i < text.size(); i += size) out.push_back(text.substr(i, size));
  return out;
}

// With eof false the end marker is left off, giving a stream that just stops.
std::string Stream(const std::vector<FakeColumn>& cols, const std::vector<FakeRow>& rows,
                   bool eof = true) {
  ReplyText text;
  text.Columns(cols);
  for (const auto& r : rows) text.Row(r);
  if (eof) text.Writer().End();
  return text.Take();
}

struct Fixture {
  FakeLink link;
  TTelvoNECTORStream cursor{&link};
  // The cursor gets the link's event, the one WaitTerminate and the reader test wait on.
  Fixture() { cursor.SetDataEvent(&link.event); }
  // The default cut of 1 << 20 characters puts small streams into one frame; the state is set to
  // kFetchDone after reading so the fetch counts as finished.
  bool Read(const std::vector<FakeColumn>& cols, const std::string& text, std::size_t cut = 1 << 20) {
    link.frames = Cut(text, cut);
    cursor.SetCols(static_cast<int>(cols.size()));
    const bool ok = cursor.SetFieldInf(true);
    link.state = kFetchDone;
    return ok;
  }
};

TEST(CursorTest, HeadersGiveTypesWidthsOffsetsAndBlobLists) {
  Fixture f;
  // Each column is a type code, a name and a declared size.
  const std::vector<FakeColumn> cols = {
      {0, "S", 10}, {10, "F", 10}, {4, "M", 99}, {8, "I", 11}, {130, "C", 3}, {12, "D", 30}, {5, "B", 9}};
  ASSERT_TRUE(f.Read(cols, Stream(cols, {})));
  struct Want {
    TFieldType type;
    int width, offset, blob;
  };
  // Widths add one to the declared size for most types (10 to 11, 3 to 4, 30 to 31) and two for
  // the float (10 to 12); the memo takes 9 though 99 was declared. Offsets are running sums of
  // widths: 0, 11, 23, 32, 44, 48, 79. Only memo and blob columns get blob lists, numbered from 1.
  const Want want[] = {{TFieldType::ftString, 11, 0, 0},  {TFieldType::ftFloat, 12, 11, 0},
                       {TFieldType::ftMemo, 9, 23, 1},    {TFieldType::ftInteger, 12, 32, 0},
                       {TFieldType::ftString, 4, 44, 0},  {TFieldType::ftDateTime, 31, 48, 0},
                       {TFieldType::ftBlob, 9, 79, 2}};
  ASSERT_EQ(f.cursor.DescriptorCount(), 7);
  for (int i = 0; i < 7; ++i) {
    SCOPED_TRACE(i);
    const TFieldDesc& d = f.cursor.GetItems(i);
    EXPECT_EQ(d.FieldType, want[i].type);
    EXPECT_EQ(d.Width, want[i].width);
    EXPECT_EQ(d.Size, want[i].width);
    EXPECT_EQ(d.Offset, want[i].offset);
    EXPECT_EQ(d.BlobIndex, want[i].blob);
  }
  // The last offset plus the blob's width: 79 + 9 = 88.
  EXPECT_EQ(f.cursor.RowWidth(), 88);
  EXPECT_EQ(f.cursor.RowCount(), 0);
  f.cursor.First();  // no rows: the position stays
  EXPECT_EQ(f.cursor.Tell(), -1);
}

struct NameCase {
  const char* name;
  std::vector<std::string> in, out;
};

class CursorNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(CursorNameTest, ColumnNamesAreMadeUnique) {
  Fixture f;
  std::vector<FakeColumn> cols;
  for (const auto& n : GetParam().in) cols.push_back({0, n, 5});
  ASSERT_TRUE(f.Read(cols, Stream(cols, {})));
  std::vector<std::string> names;
  for (const auto& d : f.cursor.Descriptors()) names.push_back(d.Name);
  EXPECT_EQ(names, GetParam().out);
}

// Unnamed columns get COLUMN and their 1-based position; repeats get _1, _2 and on, skipping a
// suffix already taken: the third "A" would be "A_1", which the first column holds, so it becomes
// "A_2". Long names are cut to 60 characters.
const NameCase kNameCases[] = {
    {"unnamed", {"", ""}, {"COLUMN1", "COLUMN2"}},
    {"repeated", {"ID", "ID", "ID"}, {"ID", "ID_1", "ID_2"}},
    {"case_sensitive", {"a", "A"}, {"a", "A"}},
    {"clash_with_suffix", {"A_1", "A", "A"}, {"A_1", "A", "A_2"}},
    {"long_name", {std::string(70, 'n')}, {std::string(60, 'n')}},
};
INSTANTIATE_TEST_SUITE_P(Names, CursorNameTest, ::testing::ValuesIn(kNameCases),
                         [](const auto& info) { return std::string(info.param.name); });

class CursorFrameCutTest : public ::testing::TestWithParam<std::size_t> {};

// Tokens and values may cross frame boundaries anywhere in the plain text.
TEST_P(CursorFrameCutTest, RowsReadTheSameWhereverFramesEnd) {
  Fixture f;
  const std::vector<FakeColumn> cols = {{8, "ID", 11}, {0, "NAME", 8}, {4, "NOTE", 9}};
  const std::vector<FakeRow> rows = {
      {"1", "  ab  ", "semi;colon\nline"}, {"", "", ""}, {"-42", "x", std::string(3000, 'm')}};
  ASSERT_TRUE(f.Read(cols, Stream(cols, rows), GetParam()));
  ASSERT_EQ(f.cursor.RowCount(), 3);
  EXPECT_EQ(f.cursor.GetFieldValue(1, 0), "ab");  // values come back trimmed
  EXPECT_EQ(f.cursor.GetFieldValue(2, 0), "semi;colon\nline");
  EXPECT_EQ(f.cursor.GetFieldValue(0, 1), "");    // NULLs are empty
  EXPECT_EQ(f.cursor.GetFieldValue(2, 1), "");
  EXPECT_EQ(f.cursor.GetFieldValue(0, 2), "-42");
  EXPECT_EQ(f.cursor.GetFieldValue(2, 2), std::string(3000, 'm'));
  // The row line stays exactly RowWidth long; the 3000-character memo does not widen it.
  EXPECT_EQ(f.cursor.Rows()->Get(0).size(), static_cast<std::size_t>(f.cursor.RowWidth()));
}
// Cuts of 1, 2, 3 and 7 put frame ends inside every length, separator and value; 765 is the plain
// payload of a full frame as the cut-stream test counts it; 100000 holds the whole stream.
INSTANTIATE_TEST_SUITE_P(Cuts, CursorFrameCutTest, ::testing::Values(1, 2, 3, 7, 765, 100000));

TEST(CursorTest, OverlongValueIsKeptWholeAndNeighboursKeepTheirOffsets) {
  Fixture f;
  // A and B are strings 4 wide (size 3 plus one), so "abcdefghij" is longer than its column.
  const std::vector<FakeColumn> cols = {{0, "A", 3}, {0, "B", 3}, {8, "C", 11}};
  ASSERT_TRUE(f.Read(cols, Stream(cols, {{"abcdefghij", "xy", "7"}, {"a", "b", "8"}})));
  EXPECT_EQ(f.cursor.GetFieldValue(0, 0), "abcdefghij");
  EXPECT_EQ(f.cursor.GetFieldValue(1, 0), "xy");
  EXPECT_EQ(f.cursor.GetFieldValue(2, 0), "7");
  EXPECT_EQ(f.cursor.GetFieldValue(0, 1), "a");

  // Replacing one column keeps the others, overflow included.
  const TFieldDesc& b = f.cursor.GetItems(1);
  // ReplaceColumn returns a new line with column 1 swapped for a value also wider than its column;
  // columns 0 and 2 must read back unchanged from that line.
  const std::string line = TTelvoNECTORStream::ReplaceColumn(f.cursor.Rows()->Get(0), b, 1,
                                                             f.cursor.RowWidth(), "new-and-long");
  EXPECT_EQ(TTelvoNECTORStream::ColumnText(line, f.cursor.GetItems(0), 0, f.cursor.RowWidth()),
            "abcdefghij");
  EXPECT_EQ(TTelvoNECTORStream::ColumnText(line, b, 1, f.cursor.RowWidth()), "new-and-long");
  EXPECT_EQ(TTelvoNECTORStream::ColumnText(line, f.cursor.GetItems(2), 2, f.cursor.RowWidth()), "7");
}

struct WideCase {
  const char* name;
  int columns;
  int declared;       // every column's declared size
  std::size_t value;  // characters of every value
};

class CursorWideColumnTest : public ::testing::TestWithParam<WideCase> {};

// Memory follows the values received (within twice their bytes, plus the row's list item),
// not the declared widths; sizes stay as declared and
// every value reads back whole, whatever its length against its column's width.
TEST_P(CursorWideColumnTest, MemoryFollowsTheData) {
  const WideCase& c = GetParam();
  Fixture f;
  std::vector<FakeColumn> cols;
  cols.reserve(static_cast<std::size_t>(c.columns));
  for (int i = 0; i < c.columns; ++i) cols.push_back({0, "W" + std::to_string(i), c.declared});
  constexpr int kRows = 20000;
  std::string rows_text;
  for (int r = 0; r < kRows; ++r) {
    FakeRow row;
    for (int i = 0; i < c.columns; ++i) {
      // The letter rotates with row and column, so neighbouring values differ; the last value uses
      // (19999 + columns - 1) % 26.
      row.push_back(std::string(c.value, static_cast<char>('a' + (r + i) % 26)));
    }
    rows_text += RowText(row);
  }
  // rows_text is kept apart because its length is the received size that the memory bound uses;
  // "EOF;" ends the stream.
  ASSERT_TRUE(f.Read(cols, HeaderText(cols) + rows_text + "EOF;"));
  ASSERT_EQ(f.cursor.RowCount(), kRows);
  // Size stays one above the declared size even at 10,000,000 or 2^24, while memory is bounded by
  // the values.
  for (int i = 0; i < c.columns; ++i) EXPECT_EQ(f.cursor.GetItems(i).Size, c.declared + 1);
  EXPECT_EQ(f.cursor.GetFieldValue(c.columns - 1, kRows - 1),
            std::string(c.value, static_cast<char>('a' + (kRows - 1 + c.columns - 1) % 26)));
  const double per_row = static_cast<double>(f.cursor.MemoryUsed()) / kRows;
  const double received = static_cast<double>(rows_text.size()) / kRows;
  // Every row costs one list item besides its text, whatever the row holds.
  constexpr double kRowItem = 32;
  // The bound is twice the received bytes per row plus 32 for the row's list item; declared widths
  // do not enter it.
  EXPECT_LE(per_row, 2 * received + kRowItem)
      << per_row << " bytes a row for " << received << " received";
}

// 1 << 24 = 16,777,216 is accepted here, while the malformed cases reject 16,777,217 as a size.
const WideCase kWideCases[] = {
    {"ten_columns_of_10M_one_char", 10, 10000000, 1},
    {"varchar_65535_short_texts", 3, 65535, 12},
    {"one_column_at_the_limit", 1, 1 << 24, 10},
    {"values_beyond_the_threshold", 4, 1000, 300},
};
INSTANTIATE_TEST_SUITE_P(Widths, CursorWideColumnTest, ::testing::ValuesIn(kWideCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CursorTest, WideColumnValuesCanBeReplacedInPlace) {
  Fixture f;
  const std::vector<FakeColumn> cols = {{0, "A", 3}, {0, "W", 70000}, {8, "C", 11}};
  ASSERT_TRUE(f.Read(cols, Stream(cols, {{"abc", "wide", "7"}, {"", "", ""}})));
  const TFieldDesc& w = f.cursor.GetItems(1);
  // Values grow from empty to 5000 characters and shrink back to one; each replacement starts from
  // the stored row 0, and its neighbours must survive.
  for (const std::string& value : std::vector<std::string>{"", "x", std::string(5000, 'y'), "z"}) {
    const std::string line = TTelvoNECTORStream::ReplaceColumn(
        f.cursor.Rows()->Get(0), w, 1, f.cursor.RowWidth(), value);
    EXPECT_EQ(TTelvoNECTORStream::ColumnText(line, w, 1, f.cursor.RowWidth()), value);
    EXPECT_EQ(TTelvoNECTORStream::ColumnText(line, f.cursor.GetItems(0), 0, f.cursor.RowWidth()),
              "abc");
    EXPECT_EQ(TTelvoNECTORStream::ColumnText(line, f.cursor.GetItems(2), 2, f.cursor.RowWidth()),
              "7");
  }
  // Row 1 was all NULL, and its wide column still reads as empty.
  EXPECT_EQ(f.cursor.GetFieldValue(1, 1), "");
}

// ("-1" where a length is due is the server stopping the result, not a malformed length.)
TEST(CursorTest, NegativeLengthNamesTheColumn) {
  Fixture f;
  const std::vector<FakeColumn> cols = {{0, "A", 3}, {0, "B", 3}};
  // The header, one complete value "a" for A, then -2 where B's length is due; the message numbers
  // columns from 1.
  f.link.frames = {HeaderText(cols) + "1;a;-2;boom"};
  f.cursor.SetCols(2);
  try {
    f.cursor.SetFieldInf(true);
    FAIL() << "no error";
  } catch (const EXDataSetException& e) {
    EXPECT_STREQ(e.what(), "data of column(2) is not valid!");
  }
}

struct MalformedCase {
  const char* name;
  std::string text;   // a stream of two string columns, or less
  const char* error;  // the cursor's message
};

class CursorMalformedTest : public ::testing::TestWithParam<MalformedCase> {};

// Malformed headers and lengths end the reading with a message naming the column.
TEST_P(CursorMalformedTest, NamesTheColumn) {
  Fixture f;
  f.link.frames = {GetParam().text};
  f.cursor.SetCols(2);
  try {
    f.cursor.SetFieldInf(true);
    FAIL() << "no error";
  } catch (const EXDataSetException& e) {
    EXPECT_STREQ(e.what(), GetParam().error);
  }
}

// Each column header is four fields: type code, name, size and a 0.
const std::string kTwoStrings = "0;A;3;0;0;B;3;0;";
// The column named is the one whose length or size is bad: "x;a;" puts x where the first value's
// length is due, and "1;a;1;b;;" completes one row and leaves the next row's first length empty.
// Sizes are quoted as written; 16777217 is one past 2^24.
const MalformedCase kMalformedCases[] = {
    {"negative_length", kTwoStrings + "1;a;-2;boom", "data of column(2) is not valid!"},
    {"length_not_a_number", kTwoStrings + "x;a;", "data of column(1) is not valid!"},
    {"empty_length", kTwoStrings + "1;a;1;b;;", "data of column(1) is not valid!"},
    {"size_not_a_number", "0;A;ten;0;", "column(1) has an invalid size 'ten'"},
    {"negative_size", "0;A;3;0;0;B;-2;0;", "column(2) has an invalid size '-2'"},
    {"size_too_large", "0;A;16777217;0;", "column(1) has an invalid size '16777217'"},
};
INSTANTIATE_TEST_SUITE_P(Streams, CursorMalformedTest, ::testing::ValuesIn(kMalformedCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct ShortCase {
  const char* name;
  std::string tail;  // what follows one complete row
};

class CursorShortStreamTest : public ::testing::TestWithParam<ShortCase> {};

// After one complete row the tail breaks the second: an end marker where B's length is due, the
// stream ending there, or a value of declared length 5 with one character. Reading returns false
// and keeps only the complete row.
TEST_P(CursorShortStreamTest, KeepsCompleteRowsAndReportsFalse) {
  Fixture f;
  // Type code 4 makes M a memo, so it has a blob list.
  const std::vector<FakeColumn> cols = {{0, "A", 3}, {4, "M", 9}, {0, "B", 3}};
  f.link.frames = {HeaderText(cols) + RowText({"a", "m1", "b"}) + GetParam().tail};
  f.cursor.SetCols(3);
  EXPECT_FALSE(f.cursor.SetFieldInf(true));
  EXPECT_EQ(f.cursor.RowCount(), 1);
  EXPECT_EQ(f.cursor.GetFieldValue(1, 0), "m1");
  // The cut row's blob value is not left behind for a row that does not exist.
  EXPECT_EQ(f.cursor.BlobList(f.cursor.GetItems(1))->Count(), 1);
}

const ShortCase kShortCases[] = {
    {"eof_mid_row", "1;c;2;m2;EOF;"},
    {"stream_ends", "1;c;2;m2;"},
    {"value_cut", "1;c;5;m"},
};
INSTANTIATE_TEST_SUITE_P(Streams, CursorShortStreamTest, ::testing::ValuesIn(kShortCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CursorTest, StopFlagEndsTheReadingAndKeepsTheSocket) {
  Fixture f;
  const std::vector<FakeColumn> cols = {{0, "A", 3}};
  int served = 0;
  // The first frame brings the header and row "a"; the second raises stop and brings rows "b" and
  // "c", of which only "b" is read.
  f.link.source = [&]() -> std::string {
    if (++served == 1) return HeaderText(cols) + RowText({"a"});
    // The stop comes while this frame is on its way: the token being read completes,
    // no further token is read.
    f.link.stop = true;
    return RowText({"b"}) + RowText({"c"});
  };
  f.cursor.SetCols(1);
  EXPECT_FALSE(f.cursor.SetFieldInf(true));
  EXPECT_EQ(f.cursor.RowCount(), 2);
  // A stopped read keeps the reader socket; a finished stream releases it, as the next test
  // checks.
  EXPECT_FALSE(f.link.released);
}

TEST(CursorTest, FinishedStreamReleasesTheReaderSocket) {
  Fixture f;
  const std::vector<FakeColumn> cols = {{0, "A", 3}};
  ASSERT_TRUE(f.Read(cols, Stream(cols, {{"a"}})));
  EXPECT_TRUE(f.link.released);
}

Fixture* ThreeRows(Fixture& f) {
  // Rows hold N = 1, 5, 9 and S = "Abc", "abd", "abc"; the cursor is opened once the stream is
  // read.
  const std::vector<FakeColumn> cols = {{8, "N", 11}, {0, "S", 5}};
  EXPECT_TRUE(f.Read(cols, Stream(cols, {{"1", "Abc"}, {"5", "abd"}, {"9", "abc"}})));
  f.cursor.Open();
  return &f;
}

TEST(CursorTest, NavigationStopsAtBothEnds) {
  Fixture f;
  ThreeRows(f);
  f.cursor.First();
  EXPECT_TRUE(f.cursor.Bof());
  EXPECT_EQ(f.cursor.Fields(0), "1");
  f.cursor.Next();
  f.cursor.Next();
  EXPECT_EQ(f.cursor.Fields(0), "9");
  // Next on the last row sets Eof without moving; Last also sets Eof.
  f.cursor.Next();
  EXPECT_TRUE(f.cursor.Eof());
  EXPECT_EQ(f.cursor.Tell(), 2);
  f.cursor.Prior();
  EXPECT_EQ(f.cursor.Tell(), 1);
  f.cursor.Last();
  EXPECT_TRUE(f.cursor.Eof());
  EXPECT_EQ(f.cursor.FieldByName("S"), "abc");
}

TEST(CursorTest, FieldErrorsNameTheColumn) {
  Fixture f;
  ThreeRows(f);
  f.cursor.First();
  try {
    f.cursor.Fields(7);
    FAIL();
  } catch (const EXDataSetException& e) {
    EXPECT_STREQ(e.what(), "7 field not found...");
  }
  try {
    f.cursor.FieldByName("s");  // names compare case-sensitively
    FAIL();
  } catch (const EXDataSetException& e) {
    EXPECT_STREQ(e.what(), "\"s\" field not found!");
  }
}

TEST(CursorTest, LocateSearchesAfterTheCurrentRow) {
  Fixture f;
  ThreeRows(f);
  f.cursor.First();  // row 0 holds "Abc" itself
  // Locate starts after the current row: from row 0 the case-insensitive "ABC" skips row 0 and
  // finds row 2, and the partial "ab" finds row 1, "abd".
  EXPECT_TRUE(f.cursor.Locate({1}, {std::string("ABC")}, loCaseInsensitive));
  EXPECT_EQ(f.cursor.Tell(), 2);
  f.cursor.First();
  EXPECT_TRUE(f.cursor.Locate({1}, {std::string("ab")}, loPartialKey));
  EXPECT_EQ(f.cursor.Tell(), 1);
  // An exact "Abc" is only in row 0, behind row 1, so the search fails and the position stays at
  // 1.
  EXPECT_FALSE(f.cursor.Locate({1}, {std::string("Abc")}, 0));
  EXPECT_EQ(f.cursor.Tell(), 1);
}

struct KeyCase {
  const char* name;
  TVariant key;
  bool nearest;
  bool found;
  int row;
};

class CursorGotoKeyTest : public ::testing::TestWithParam<KeyCase> {};

TEST_P(CursorGotoKeyTest, FindsExactOrNearestRow) {
  Fixture f;
  ThreeRows(f);
  f.cursor.SetCurRow(0);
  EXPECT_EQ(f.cursor.GotoKey({0}, {GetParam().key}, GetParam().nearest), GetParam().found);
  EXPECT_EQ(f.cursor.Tell(), GetParam().row);
}

// N holds 1, 5, 9. A missing exact key fails and stays on row 0; nearest takes the next value
// above (6 gives row 2 with 9), or row 2 when the key is past every value; the text "4.5" lands on
// row 1 with 5.
const KeyCase kKeyCases[] = {
    {"exact", int64_t{5}, false, true, 1},
    {"exact_missing", int64_t{6}, false, false, 0},
    {"nearest_between", int64_t{6}, true, true, 2},
    {"nearest_beyond", int64_t{10}, true, true, 2},
    {"nearest_text_key", std::string("4.5"), true, true, 1},
};
INSTANTIATE_TEST_SUITE_P(Keys, CursorGotoKeyTest, ::testing::ValuesIn(kKeyCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CursorTest, TypeCodesMapThroughBothTables) {
  // GetColumnType takes the codes used in headers, 130 and 14 here, and throws EConvertError on
  // text that is not a number; GetJavaColumnType reads a second table, where 2005 is unknown.
  EXPECT_EQ(TTelvoNECTORStream::GetColumnType("130"), TFieldType::ftString);
  EXPECT_EQ(TTelvoNECTORStream::GetColumnType("14"), TFieldType::ftCurrency);
  EXPECT_THROW(TTelvoNECTORStream::GetColumnType("x"), EConvertError);
  EXPECT_EQ(TTelvoNECTORStream::GetJavaColumnType("-7"), TFieldType::ftBoolean);
  EXPECT_EQ(TTelvoNECTORStream::GetJavaColumnType("-5"), TFieldType::ftInteger);
  EXPECT_EQ(TTelvoNECTORStream::GetJavaColumnType("2004"), TFieldType::ftBlob);
  EXPECT_EQ(TTelvoNECTORStream::GetJavaColumnType("12"), TFieldType::ftString);
  EXPECT_EQ(TTelvoNECTORStream::GetJavaColumnType("3"), TFieldType::ftFloat);
  EXPECT_EQ(TTelvoNECTORStream::GetJavaColumnType("91"), TFieldType::ftDate);
  EXPECT_EQ(TTelvoNECTORStream::GetJavaColumnType("92"), TFieldType::ftTime);
  EXPECT_EQ(TTelvoNECTORStream::GetJavaColumnType("93"), TFieldType::ftDateTime);
  EXPECT_EQ(TTelvoNECTORStream::GetJavaColumnType("2005"), TFieldType::ftUnknown);
}

// The reader thread appends rows while this thread walks them; every row must read whole.
TEST(CursorTest, RowsReadWhileTheReaderAppends) {
  Fixture f;
  constexpr int kRows = 100000;
  const std::vector<FakeColumn> cols = {{8, "N", 11}, {0, "S", 12}, {4, "M", 9}};
  int next = 0;
  // The first call returns the header; later calls return chunks of up to 50 rows, values 0 to
  // 99999, then the end marker once (when next is kRows + 1) and empty strings after it.
  f.link.source = [&]() -> std::string {
    if (next == 0) {
      ++next;
      return HeaderText(cols);
    }
    if (next > kRows) return next++ == kRows + 1 ? std::string(protocol::kEndMarker) : "";
    ReplyText chunk;
    for (int i = 0; i < 50 && next <= kRows; ++i, ++next) {
      const std::string n = std::to_string(next - 1);
      chunk.Row({n, "s" + n, "memo " + n});
    }
    return chunk.Take();
  };
  f.cursor.SetCols(3);
  // The state starts at kFetchHeader and the test thread waits on the event until it changes; the
  // reader thread sets kFetchDone at the latest.
  f.link.state = kFetchHeader;
  std::thread reader([&] {
    try {
      // Exceptions are swallowed so the thread always marks the fetch done and signals; otherwise
      // the waits on the event could block for ever.
      f.cursor.SetFieldInf(true);
    } catch (...) {
    }
    f.link.state = kFetchDone;
    f.link.event.SetEvent();
  });
  while (f.link.state.load() == kFetchHeader) f.link.event.Wait();
  // Walking starts while the reader may still be appending; the test needs Eof to hold off until
  // all kRows rows are seen.
  f.cursor.Open();
  f.cursor.First();
  int seen = 0;
  while (!f.cursor.Eof()) {
    const std::string n = std::to_string(seen);
    ASSERT_EQ(f.cursor.Fields(0), n);
    ASSERT_EQ(f.cursor.Fields(1), "s" + n);
    ASSERT_EQ(f.cursor.Fields(2), "memo " + n);
    ++seen;
    f.cursor.Next();
  }
  reader.join();
  EXPECT_EQ(seen, kRows);
}

}  // namespace
}  // namespace telvo::client
