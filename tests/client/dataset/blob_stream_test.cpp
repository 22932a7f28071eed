// Blob streams over a scripted server's rows: the stream's operations by mode as a table
// (reads, writes, seeks, sizes, positions past either end, empty and binary values), its
// failures, the field-change notification, and written values in edited and inserted
// records: what editing gets to post, and what a post, cancel or scroll leaves behind.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <optional>
#include <string>
#include <vector>

#include "client/connection/telvo_nector.h"
#include "client/dataset/blob_stream.h"
#include "client/dataset/telvo_query.h"
#include "client/net/ui_hook.h"
#include "protocol/errors.h"
#include "tests/client/common/fake_server.h"

namespace telvo::client {
namespace {
using namespace telvo::protocol;

using test::FakeColumn;
using test::FakeConnection;
using test::FakeRow;
using test::FakeServer;

// The memo of the first row: ten bytes, so a read stream on it starts with size 10.
const std::string kDigits = "0123456789";
// Built with an explicit length of 7 so that the NUL bytes stay part of the value instead of
// ending the string.
const std::string kBinary("\0\xff\0\xff" "AB\0", 7);
// ID, a memo and a blob; the second row's memo and blob are empty.
const std::vector<FakeColumn> kColumns = {{8, "ID", 11}, {4, "M", 9}, {5, "BL", 9}};
// Each row gives ID, M and BL as text, in the order of kColumns.
const std::vector<FakeRow> kRows = {{"1", kDigits, kBinary}, {"2", "", ""}};

// Answers an open with the two rows and a close with the close reply; every other request gets no
// reply.
FakeServer::Handler Serve() {
  return [](FakeConnection& conn) {
    ParsedRequest r;
    while (conn.ReadRequest(r)) {
      if (r.head.command == TCommand::cmOpen) test::SendResultSet(conn, kColumns, kRows);
      else if (r.head.command == TCommand::cmClose) conn.Reply().CloseReply();
    }
  };
}

// A query that may enter dsEdit and dsInsert, with a post that only records what editing
// would send for the blob columns: the written values the record buffer holds.
class EditableQuery : public TTelvoQuery {
 public:
  // Lets the query enter dsEdit and dsInsert; the stream cases need this for every mode other than
  // bmRead.
  bool CanModify() const override { return true; }
  // One entry per column from the last post; an empty optional means the record held no written
  // value for that column.
  std::vector<std::optional<std::string>> posted;
  // Copies the written value of the given column in the active record into a string, or returns
  // nullopt when there is none.
  std::optional<std::string> Written(int column) {
    auto value = WrittenBlob(*ActiveBuffer(), column);
    return value ? std::optional<std::string>(std::string(*value)) : std::nullopt;
  }

 protected:
  // Records the written values of every column and sends nothing to the server, so after a post
  // the cursor still holds the original row.
  void InternalPost() override {
    posted.clear();
    for (int column = 0; column < DescriptorCount(); ++column) posted.push_back(Written(column));
  }
};

// Gives each test a fake server, a connection to it and an editable query over "select * from t".
class BlobFixture {
 public:
  BlobFixture() : server_(Serve()) {
    db_.SetAddress("127.0.0.1");
    db_.SetPort(server_.Port());
    db_.SetServerType(svNTServer);
    db_.SetDatabase("DEMO");
    db_.SetDBUserId("u");
    db_.SetDBPassword("p");
    query_ = std::make_unique<EditableQuery>();
    query_->SetDatabase(&db_);
    query_->SQL().Add("select * from t");
  }
  // The query is released first; db_ and then server_ follow in reverse declaration order.
  ~BlobFixture() { query_.reset(); }
  EditableQuery& Query() { return *query_; }

 private:
  FakeServer server_;
  TTelvoNECTOR db_;
  std::unique_ptr<EditableQuery> query_;
};

// ---- Operations by mode -----------------------------------------------------------------

enum class Op { kRead, kWrite, kSeek, kSetSize };
// One operation on a stream and the result it must give.
struct Step {
  Op op;
  int64_t arg = 0;           // Read: count; Seek: offset; SetSize: size
  std::string data;          // Write: the bytes
  int origin = 0;            // Seek
  int64_t want = 0;          // Read/Write: the count returned; Seek: the position
  std::string want_bytes{};  // Read: the bytes read
};
// want is the count Read must return, and bytes what it must deliver; a short read gives fewer
// bytes than the count.
Step Read(int count, int64_t want, std::string bytes = {}) {
  return {Op::kRead, count, {}, 0, want, std::move(bytes)};
}
// A write must report the whole length of its data as written.
Step Write(std::string data) {
  const auto n = static_cast<int64_t>(data.size());
  return {Op::kWrite, 0, std::move(data), 0, n};
}
// want is the position Seek must return; for soFromEnd the offset counts backwards, so Seek(3,
// soFromEnd) on 10 bytes gives 7.
Step Seek(int64_t offset, int origin, int64_t want) { return {Op::kSeek, offset, {}, origin, want}; }
Step SetSize(int64_t size) { return {Op::kSetSize, size}; }

// One stream, opened in a given mode on a column of a row, the steps run through it, and the value
// the field must hold once the stream is gone.
struct StreamCase {
  const char* name;
  const char* column;
  int row;  // 0 or 1
  TBlobStreamMode mode;
  // The size reported by Seek(0, soFromEnd) just after creation: the field's length in bmRead and
  // bmReadWrite, but 0 in bmWrite.
  int64_t size;  // the stream's size at creation
  std::vector<Step> steps;
  std::string value;  // the field's value afterwards
};

// In ReadWriteStartsFromTheValue, reading 3 leaves the position at 3, "ab" overwrites bytes 3 and
// 4 to give "012ab56789", the next read returns "56", and "!" written at position 10 appends. In
// WritePastTheEndFillsWithNul, writing "z" at 3 on an empty value fills bytes 0 to 2 with NUL. In
// ReadSetSizeOnlyMovesTheEnd, SetSize(4) changes only the reported end, and a read from 0 still
// returns all 10 bytes.
const StreamCase kCases[] = {
    {"ReadsInChunksThenNothing", "M", 0, TBlobStreamMode::bmRead, 10,
     {Read(4, 4, "0123"), Read(4, 4, "4567"), Read(4, 2, "89"), Read(4, 0)}, kDigits},
    {"SeeksFromTheEndBackwards", "M", 0, TBlobStreamMode::bmRead, 10,
     {Seek(3, TStream::soFromEnd, 7), Read(10, 3, "789")}, kDigits},
    {"SeeksFromBeginningAndCurrent", "M", 0, TBlobStreamMode::bmRead, 10,
     {Seek(2, TStream::soFromBeginning, 2), Seek(3, TStream::soFromCurrent, 5),
      Read(2, 2, "56"), Seek(-4, TStream::soFromCurrent, 3), Read(1, 1, "3")},
     kDigits},
    {"ZeroCountReadsNothing", "M", 0, TBlobStreamMode::bmRead, 10,
     {Read(0, 0), Read(1, 1, "0")}, kDigits},
    {"PositionPastTheEndReadsNothing", "M", 0, TBlobStreamMode::bmRead, 10,
     {Seek(20, TStream::soFromBeginning, 20), Read(5, 0)}, kDigits},
    {"PositionBeforeTheStartReadsNothing", "M", 0, TBlobStreamMode::bmRead, 10,
     {Seek(-5, TStream::soFromBeginning, -5), Read(5, 0)}, kDigits},
    {"ReadSetSizeOnlyMovesTheEnd", "M", 0, TBlobStreamMode::bmRead, 10,
     {SetSize(4), Seek(0, TStream::soFromEnd, 4), Seek(0, TStream::soFromBeginning, 0),
      Read(20, 10, kDigits)},
     kDigits},
    {"BinaryBytesReadWhole", "BL", 0, TBlobStreamMode::bmRead, 7,
     {Read(100, 7, kBinary), Read(1, 0)}, kBinary},
    {"EmptyBlobReadsNothing", "BL", 1, TBlobStreamMode::bmRead, 0,
     {Read(10, 0), Seek(0, TStream::soFromEnd, 0)}, ""},
    {"WriteStartsEmptyAndInsideKeepsLength", "M", 0, TBlobStreamMode::bmWrite, 0,
     {Read(10, 0), Write("abcde"), Seek(1, TStream::soFromBeginning, 1), Write("XY"),
      Seek(0, TStream::soFromEnd, 5)},
     "aXYde"},
    {"WriteThenReadBack", "BL", 1, TBlobStreamMode::bmWrite, 0,
     {Write("hello"), Seek(0, TStream::soFromBeginning, 0), Read(10, 5, "hello")}, "hello"},
    {"WriteBinaryBytes", "BL", 0, TBlobStreamMode::bmWrite, 0,
     {Write(std::string("\0\xff\0", 3)), Write(std::string("\xff", 1))},
     std::string("\0\xff\0\xff", 4)},
    {"WritePastTheEndFillsWithNul", "M", 0, TBlobStreamMode::bmWrite, 0,
     {Seek(3, TStream::soFromBeginning, 3), Write("z")}, std::string("\0\0\0z", 4)},
    {"WriteSeekFromTheEndAppends", "M", 1, TBlobStreamMode::bmWrite, 0,
     {Write("abc"), Seek(0, TStream::soFromEnd, 3), Write("d"), Seek(1, TStream::soFromEnd, 3)},
     "abcd"},
    {"WriteZeroCountChangesNothing", "M", 0, TBlobStreamMode::bmWrite, 0,
     {Write(""), Seek(0, TStream::soFromEnd, 0)}, ""},
    {"WriteSetSizeCutsAndExtends", "M", 0, TBlobStreamMode::bmWrite, 0,
     {Write("abcdef"), SetSize(3), Seek(0, TStream::soFromEnd, 3), SetSize(5)},
     std::string("abc\0\0", 5)},
    {"ReadWriteStartsFromTheValue", "M", 0, TBlobStreamMode::bmReadWrite, 10,
     {Read(3, 3, "012"), Write("ab"), Read(2, 2, "56"), Seek(0, TStream::soFromEnd, 10),
      Write("!")},
     "012ab56789!"},
    {"ReadWriteOnAnEmptyValue", "BL", 1, TBlobStreamMode::bmReadWrite, 0,
     {Read(4, 0), Write(std::string("\0", 1))}, std::string("\0", 1)},
};

// gtest prints a parameter through this overload, so a failure names the case and does not dump
// its bytes.
void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

class BlobStreamCaseTest : public ::testing::TestWithParam<StreamCase> {};

// Any mode other than bmRead needs the dataset in dsEdit, as the failure cases show, so the test
// calls Edit first.
TEST_P(BlobStreamCaseTest, Runs) {
  const StreamCase& c = GetParam();
  BlobFixture f;
  EditableQuery& q = f.Query();
  q.Open();
  if (c.row == 1) q.Next();
  if (c.mode != TBlobStreamMode::bmRead) q.Edit();
  TField& field = q.FieldByName(c.column);
  {
    std::unique_ptr<TStream> s = q.CreateBlobStream(field, c.mode);
    EXPECT_EQ(s->Seek(0, TStream::soFromEnd), c.size);
    s->Seek(0, TStream::soFromBeginning);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      switch (step.op) {
        case Op::kRead: {
          // The buffer is filled with '?' so that a byte Read reports but never writes shows up in
          // the comparison.
          std::string got(static_cast<std::size_t>(step.arg), '?');
          const int n = s->Read(got.data(), static_cast<int>(step.arg));
          EXPECT_EQ(n, step.want);
          // The buffer is cut to the count returned, which std::max keeps from going below zero
          // before the cast.
          got.resize(static_cast<std::size_t>(std::max(n, 0)));
          EXPECT_EQ(got, step.want_bytes);
          break;
        }
        case Op::kWrite:
          EXPECT_EQ(s->Write(step.data.data(), static_cast<int>(step.data.size())), step.want);
          break;
        case Op::kSeek: EXPECT_EQ(s->Seek(step.arg, step.origin), step.want); break;
        case Op::kSetSize: s->SetSize(step.arg); break;
      }
    }
  }
  // The field's value after the stream is gone: for write modes, what the steps wrote.
  EXPECT_EQ(field.AsString(), c.value);
}

INSTANTIATE_TEST_SUITE_P(Modes, BlobStreamCaseTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Failures ---------------------------------------------------------------------------

struct FailureCase {
  // One wrong use of a blob stream on M, and the exception text it must raise.
  const char* name;
  bool edit;  // the dataset in dsEdit
  TBlobStreamMode mode;
  std::function<void(TStream&)> action;  // null: creating the stream fails
  const char* message;
};

// The position check fails only at the write: Seek(-1) and Seek(INT64_MAX) both succeed, and the
// following Write raises its error.
const FailureCase kFailures[] = {
    {"NegativeReadCount", false, TBlobStreamMode::bmRead,
     [](TStream& s) { char c; s.Read(&c, -1); },
     "TReduzBlobStream.Read can't read negative byte count"},
    {"NegativeWriteCount", true, TBlobStreamMode::bmWrite,
     [](TStream& s) { s.Write("x", -1); },
     "TReduzBlobStream.Write can't write negative byte count"},
    {"InvalidSeekOrigin", false, TBlobStreamMode::bmRead,
     [](TStream& s) { s.Seek(0, 3); }, "TReduzBlobStream.Seek invalid origin"},
    {"WriteThroughAReadStream", true, TBlobStreamMode::bmRead,
     [](TStream& s) { s.Write("x", 1); },
     "TReduzBlobStream.Write can't write to a stream opened for reading"},
    {"WriteBeforeTheStart", true, TBlobStreamMode::bmWrite,
     [](TStream& s) { s.Seek(-1, TStream::soFromBeginning); s.Write("x", 1); },
     "TReduzBlobStream.Write can't write before the start"},
    {"WriteBeyondTheLengthLimit", true, TBlobStreamMode::bmWrite,
     [](TStream& s) { s.Seek(INT64_MAX, TStream::soFromBeginning); s.Write("x", 1); },
     "TReduzBlobStream.Write can't grow a blob beyond 2147483647 bytes"},
    {"NegativeSetSize", true, TBlobStreamMode::bmReadWrite,
     [](TStream& s) { s.SetSize(-1); }, "TReduzBlobStream.SetSize invalid size -1"},
    {"WriteStreamWhileBrowsing", false, TBlobStreamMode::bmWrite, nullptr,
     "Dataset not in edit or insert mode"},
    {"ReadWriteStreamWhileBrowsing", false, TBlobStreamMode::bmReadWrite, nullptr,
     "Dataset not in edit or insert mode"},
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class BlobStreamFailureTest : public ::testing::TestWithParam<FailureCase> {};

// Every failure here raises an Exception; the value is checked only where no writing stream
// existed, but in every case M must not be marked modified.
TEST_P(BlobStreamFailureTest, RaisesItsMessageAndKeepsTheValue) {
  const FailureCase& c = GetParam();
  BlobFixture f;
  EditableQuery& q = f.Query();
  q.Open();
  if (c.edit) q.Edit();
  TField& field = q.FieldByName("M");
  try {
    auto s = q.CreateBlobStream(field, c.mode);
    // A case with no action must already have thrown when the stream was created.
    ASSERT_TRUE(c.action) << "the stream was created";
    c.action(*s);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(std::string(e.what()), c.message);
  }
  if (c.mode == TBlobStreamMode::bmRead || !c.edit) {
    EXPECT_EQ(field.AsString(), kDigits);
  }
  EXPECT_FALSE(field.Modified());
}

INSTANTIATE_TEST_SUITE_P(Messages, BlobStreamFailureTest, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

// The dataset is in dsEdit, so only the field's read-only flag refuses the writing stream, with
// EDatabaseError, and the binary value stays.
TEST(BlobStreamTest, ReadOnlyFieldRefusesAWritingStream) {
  BlobFixture f;
  EditableQuery& q = f.Query();
  q.Open();
  q.Edit();
  TField& field = q.FieldByName("BL");
  field.SetReadOnly(true);
  EXPECT_THROW(q.CreateBlobStream(field, TBlobStreamMode::bmWrite), EDatabaseError);
  EXPECT_EQ(field.AsString(), kBinary);
}

// ---- Without a record -------------------------------------------------------------------

TEST(BlobStreamTest, StreamWithoutARecordReadsNothing) {
  // Declared outside the block so the stream lives on after the fixture, with its query and
  // connection, is destroyed.
  std::unique_ptr<TStream> s;
  {
    BlobFixture f;
    EditableQuery& q = f.Query();
    // A persistent field of a closed dataset: no active buffer, no column.
    TField& memo = q.AddField("M", TFieldType::ftMemo, 0, TFieldKind::fkData);
    s = q.CreateBlobStream(memo, TBlobStreamMode::bmRead);
    char c = 0;
    EXPECT_EQ(s->Read(&c, 1), 0);
    EXPECT_EQ(s->Seek(0, TStream::soFromEnd), 0);
  }
  s.reset();  // after its dataset: nothing of the dataset is touched
}

// ---- Field-change notification ----------------------------------------------------------

struct NotifyCase {
  // events is the number of deFieldChange notifications expected once the stream is destroyed.
  const char* name;
  TBlobStreamMode mode;
  std::string written;  // empty: nothing written
  bool set_size;        // SetSize(0) after writing
  int events;
};

// Only a writing stream that wrote, or was cut by SetSize, notifies; SetSize on a read stream
// changes nothing, and a writing stream that did nothing also notifies nothing.
const NotifyCase kNotify[] = {
    {"ReadStream", TBlobStreamMode::bmRead, "", false, 0},
    {"ReadStreamSetSize", TBlobStreamMode::bmRead, "", true, 0},
    {"WriteStreamNeverWritten", TBlobStreamMode::bmWrite, "", false, 0},
    {"ReadWriteStreamNeverWritten", TBlobStreamMode::bmReadWrite, "", false, 0},
    {"WriteStreamThatWrote", TBlobStreamMode::bmWrite, "new", false, 1},
    {"ReadWriteStreamThatWrote", TBlobStreamMode::bmReadWrite, "new", false, 1},
    {"WriteStreamEmptiedBySetSize", TBlobStreamMode::bmWrite, "", true, 1},
};

void PrintTo(const NotifyCase& c, std::ostream* os) { *os << c.name; }

class BlobStreamNotifyTest : public ::testing::TestWithParam<NotifyCase> {};

// The observer counts deFieldChange notifications for M only; the notification comes when the
// stream is destroyed, and Modified is set exactly when it came.
TEST_P(BlobStreamNotifyTest, FieldChangeOnlyAfterAWrite) {
  const NotifyCase& c = GetParam();
  BlobFixture f;
  EditableQuery& q = f.Query();
  q.Open();
  if (c.mode != TBlobStreamMode::bmRead) q.Edit();
  TField& field = q.FieldByName("M");
  int events = 0;
  q.AddDataObserver([&](TDataEvent e, TField* changed) {
    if (e != TDataEvent::deFieldChange) return;
    ++events;
    EXPECT_EQ(changed, &field);
  });
  {
    auto s = q.CreateBlobStream(field, c.mode);
    if (!c.written.empty()) s->Write(c.written.data(), static_cast<int>(c.written.size()));
    if (c.set_size) s->SetSize(0);
    EXPECT_EQ(events, 0);  // not before the stream goes
  }
  EXPECT_EQ(events, c.events);
  EXPECT_EQ(field.Modified(), c.events > 0);
}

INSTANTIATE_TEST_SUITE_P(Streams, BlobStreamNotifyTest, ::testing::ValuesIn(kNotify),
                         [](const auto& info) { return std::string(info.param.name); });

// The observer throws when the field changes; the exception must reach the handler set with
// SetExceptionProc instead of leaving SetAsString.
TEST(BlobStreamTest, FailingNotificationGoesToTheExceptionHandler) {
  BlobFixture f;
  EditableQuery& q = f.Query();
  q.Open();
  q.Edit();
  q.AddDataObserver([](TDataEvent e, TField*) {
    if (e == TDataEvent::deFieldChange) throw Exception("refused");
  });
  std::vector<std::string> handled;
  TExceptionProc saved =
      SetExceptionProc([&](std::string_view message) { handled.emplace_back(message); });
  q.FieldByName("M").SetAsString("x");  // the stream goes inside SetAsString
  // Puts the earlier handler back, so no later test reports into this test's local vector.
  SetExceptionProc(std::move(saved));
  EXPECT_EQ(handled, (std::vector<std::string>{"refused"}));
  // The refusing observer does not undo the value: M keeps "x".
  EXPECT_EQ(q.FieldByName("M").AsString(), "x");
}

// ---- Written values in edited and inserted records --------------------------------------

TEST(BlobRecordTest, EditedValueIsWhatPostSeesAndThePostReleasesIt) {
  // After Post, the record is filled again from the cursor, which still holds the original row, so
  // the written values are gone.
  BlobFixture f;
  EditableQuery& q = f.Query();
  q.Open();
  q.Edit();
  EXPECT_EQ(q.Written(1), std::nullopt);  // still the cursor's text
  q.FieldByName("M").SetAsString("memo");
  q.FieldByName("BL").SetAsString(std::string("\0\xff", 2));
  EXPECT_TRUE(q.FieldByName("M").Modified());
  EXPECT_EQ(q.Written(1), "memo");
  q.Post();
  ASSERT_EQ(q.posted.size(), 3u);
  EXPECT_EQ(q.posted[0], std::nullopt);  // not a blob
  EXPECT_EQ(q.posted[1], "memo");
  EXPECT_EQ(q.posted[2], std::string("\0\xff", 2));
  // The refill after the post dropped the written blocks: the record shows the cursor,
  // which this test's post left unchanged.
  EXPECT_EQ(q.Written(1), std::nullopt);
  EXPECT_EQ(q.Written(2), std::nullopt);
  EXPECT_EQ(q.FieldByName("M").AsString(), kDigits);
}

// Emptying a blob is a value to post, not the absence of a change.
TEST(BlobRecordTest, EmptiedAndClearedBlobsArePosted) {
  // Both columns count as modified and null, yet they are posted as "" rather than nullopt, unlike
  // a column that was never written.
  BlobFixture f;
  EditableQuery& q = f.Query();
  q.Open();
  q.Edit();
  q.FieldByName("M").SetAsString("");
  q.FieldByName("BL").Clear();
  for (const char* name : {"M", "BL"}) {
    EXPECT_TRUE(q.FieldByName(name).Modified()) << name;
    EXPECT_TRUE(q.FieldByName(name).IsNull()) << name;
  }
  q.Post();
  ASSERT_EQ(q.posted.size(), 3u);
  EXPECT_EQ(q.posted[1], "");
  EXPECT_EQ(q.posted[2], "");
}

TEST(BlobRecordTest, CancelDropsTheWrittenValue) {
  BlobFixture f;
  EditableQuery& q = f.Query();
  q.Open();
  q.Edit();
  q.FieldByName("BL").SetAsString("changed");
  EXPECT_EQ(q.FieldByName("BL").AsString(), "changed");
  q.Cancel();
  EXPECT_EQ(q.Written(2), std::nullopt);
  EXPECT_EQ(q.FieldByName("BL").AsString(), kBinary);
}

// A new record starts with a null, empty memo; two writes through one read-write stream add up to
// one value, which Post then receives.
TEST(BlobRecordTest, InsertedRecordStartsEmptyAndTakesWrites) {
  BlobFixture f;
  EditableQuery& q = f.Query();
  q.Open();
  q.Insert();
  EXPECT_TRUE(q.FieldByName("M").IsNull());
  EXPECT_EQ(q.FieldByName("M").AsString(), "");
  {
    auto s = q.CreateBlobStream(q.FieldByName("M"), TBlobStreamMode::bmReadWrite);
    EXPECT_EQ(s->Seek(0, TStream::soFromEnd), 0);
    s->Write("line 1\n", 7);
    s->Write("line 2", 6);
  }
  EXPECT_FALSE(q.FieldByName("M").IsNull());
  EXPECT_EQ(q.FieldByName("M").AsString(), "line 1\nline 2");
  q.Post();
  ASSERT_EQ(q.posted.size(), 3u);
  EXPECT_EQ(q.posted[1], "line 1\nline 2");
  EXPECT_EQ(q.posted[2], std::nullopt);  // never written
}

// GetCurrentRecord copies the active record together with its written value, so Cancel on the
// dataset leaves the copy's value in place.
TEST(BlobRecordTest, CopyOfTheRecordOwnsItsWrittenValue) {
  BlobFixture f;
  EditableQuery& q = f.Query();
  q.Open();
  q.Edit();
  q.FieldByName("M").SetAsString("mine");
  auto copy = std::make_unique<TRecordBuffer>(0);
  ASSERT_TRUE(q.GetCurrentRecord(*copy));
  q.Cancel();
  // The active record let go of its block; the copy still holds its own.
  EXPECT_EQ(q.WrittenBlob(*copy, 1), "mine");
}

// ---- A stream outliving its record ------------------------------------------------------

TEST(BlobStreamTest, StreamIsDetachedWhenItsRecordIsRefilled) {
  // The reader was made on the first record; Next and Prior fill that record again, which detaches
  // the stream, so it reads nothing while the field still shows the cursor's value.
  BlobFixture f;
  EditableQuery& q = f.Query();
  q.Open();
  auto reader = q.CreateBlobStream(q.FieldByName("M"), TBlobStreamMode::bmRead);
  q.Next();  // the record the stream was made on is refilled by later moves
  q.Prior();
  char c = 0;
  EXPECT_EQ(reader->Read(&c, 1), 0);
  EXPECT_FALSE(static_cast<TReduzBlobStream&>(*reader).Attached());
  EXPECT_EQ(q.FieldByName("M").AsString(), kDigits);

  // After Cancel a writing stream has no record left, so a further Write throws and the written
  // "a" never reaches the field.
  q.Edit();
  auto writer = q.CreateBlobStream(q.FieldByName("M"), TBlobStreamMode::bmWrite);
  writer->Write("a", 1);
  q.Cancel();
  EXPECT_THROW(writer->Write("b", 1), Exception);  // nowhere left to write to
  EXPECT_EQ(q.FieldByName("M").AsString(), kDigits);
}

// Closing the dataset removes the fields the stream was made on; the stream then reads nothing and
// can still be destroyed afterwards.
TEST(BlobStreamTest, StreamOutlivesItsDataset) {
  std::unique_ptr<TStream> writer;
  {
    BlobFixture f;
    EditableQuery& q = f.Query();
    q.Open();
    q.Edit();
    writer = q.CreateBlobStream(q.FieldByName("M"), TBlobStreamMode::bmWrite);
    writer->Write("a", 1);
    q.Close();  // the default fields go with the close
    char c = 0;
    EXPECT_EQ(writer->Read(&c, 1), 0);
  }
  // Destroying it touches neither the dataset nor its fields.
  writer.reset();
}

}  // namespace
}  // namespace telvo::client
