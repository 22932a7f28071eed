// Blobs and memos of the real server read through CreateBlobStream, on the SQLite demo
// alias (blob, text) and on PostgreSQL (bytea, text): binary bytes, empty values, NULLs and
// a value of some kilobytes, read whole, in chunks and from a seek position.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/connection/telvo_nector.h"
#include "client/dataset/telvo_query.h"
#include "tests/client/common/live_server.h"
#include "tests/support/pg_server.h"

namespace telvo::client {
namespace {

// Every byte value, 12 times over: 3072 bytes, NUL and 0xFF among them.
std::string AllBytes() {
  std::string s;
  for (int r = 0; r < 12; ++r) {
    for (int b = 0; b < 256; ++b) s.push_back(static_cast<char>(b));
  }
  return s;
}
std::string Hex(const std::string& bytes) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

const std::string kMemo = "memo; with\nline breaks\tand tabs";
const std::string kSmall("\0\xff\0\xff" "A", 5);

enum class Backend { kSqlite, kPostgres };

// One row per value, read in id order: (memo, blob) pairs; null means SQL NULL.
struct Expected {
  std::optional<std::string> memo, blob;
};
const std::vector<Expected> kExpected = {
    {kMemo, kSmall}, {"", ""}, {std::nullopt, std::nullopt}, {std::string(2000, 'm'), AllBytes()}};

struct BackendCase {
  const char* name;
  Backend backend;
};
const BackendCase kBackends[] = {{"Sqlite", Backend::kSqlite}, {"Postgres", Backend::kPostgres}};

// Reads a blob field through its stream in chunks of `chunk` bytes.
std::string ReadInChunks(TDataSet& ds, TField& field, int chunk) {
  auto s = ds.CreateBlobStream(field, TBlobStreamMode::bmRead);
  std::string out, buffer(static_cast<std::size_t>(chunk), '\0');
  for (int got; (got = s->Read(buffer.data(), chunk)) > 0;) {
    EXPECT_LE(got, chunk);
    out.append(buffer, 0, static_cast<std::size_t>(got));
  }
  return out;
}

class BlobEndToEndTest : public ::testing::TestWithParam<BackendCase> {
 protected:
  void SetUp() override {
    if (GetParam().backend == Backend::kSqlite) {
      test::PointAt(db_, test::SharedDemoPort());
      for (const std::string& sql :
           {std::string("drop table if exists blobs"),
            std::string("create table blobs(id integer, m text, bl blob)"),
            "insert into blobs values(1, '" + kMemo + "', x'" + Hex(kSmall) + "')",
            std::string("insert into blobs values(2, '', x'')"),
            std::string("insert into blobs values(3, null, null)")}) {
        TTelvoQuery q;
        q.SetDatabase(&db_);
        q.SQL().Add(sql);
        q.ExecSQL();
      }
      // Too long for a statement's text: the large value travels as parameters.
      TTelvoQuery big;
      big.SetDatabase(&db_);
      big.SQL().Add("insert into blobs values(4, :m, :bl)");
      big.ParamByName("m").SetAsString(std::string(2000, 'm'));
      big.ParamByName("bl").SetAsBlob(AllBytes());
      big.ExecSQL();
      return;
    }
    if (!test::PgServer::Available()) GTEST_SKIP() << "PostgreSQL is not installed";
    test::PgServer& pg = test::PgServer::Shared();
    pg.ExecAsSuperuser(
        "drop table if exists blobs; create table blobs(id int, m text, bl bytea); "
        "insert into blobs values(1, E'memo; with\\nline breaks\\tand tabs', '\\x" + Hex(kSmall) +
        "'), (2, '', ''), (3, null, null), (4, repeat('m', 2000), '\\x" + Hex(AllBytes()) +
        "'); grant all on blobs to " + pg.Credentials().role);
    pg_server_ = std::make_unique<test::PgTelvoServer>();
    test::PointAtPg(db_, pg_server_->Port());
  }

  std::unique_ptr<TTelvoQuery> OpenBlobs() {
    auto q = std::make_unique<TTelvoQuery>();
    q->SetDatabase(&db_);
    q->SQL().Add("select id, m, bl from blobs order by id");
    q->Open();
    return q;
  }

  std::unique_ptr<test::PgTelvoServer> pg_server_;
  TTelvoNECTOR db_;
};

TEST_P(BlobEndToEndTest, ReadsEveryValueWholeAndInChunks) {
  auto q = OpenBlobs();
  TField& memo = q->FieldByName("m");
  TField& blob = q->FieldByName("bl");
  EXPECT_TRUE(memo.IsBlob()) << static_cast<int>(memo.DataType());
  EXPECT_TRUE(blob.IsBlob()) << static_cast<int>(blob.DataType());
  for (const Expected& want : kExpected) {
    SCOPED_TRACE("id " + q->FieldByName("id").AsString());
    ASSERT_FALSE(q->Eof());
    for (auto [field, value] : {std::pair{&memo, want.memo}, std::pair{&blob, want.blob}}) {
      const std::string text = value.value_or("");
      {
        auto s = q->CreateBlobStream(*field, TBlobStreamMode::bmRead);
        EXPECT_EQ(s->Seek(0, TStream::soFromEnd), static_cast<int64_t>(text.size()));
        s->Seek(0, TStream::soFromBeginning);
        EXPECT_EQ(s->ReadAll(), text);
      }
      EXPECT_EQ(ReadInChunks(*q, *field, 1000), text);
      EXPECT_EQ(ReadInChunks(*q, *field, 1), text);
      // An empty value and a NULL both read as no bytes and show as null.
      EXPECT_EQ(field->IsNull(), text.empty());
    }
    q->Next();
  }
  EXPECT_TRUE(q->Eof());
}

TEST_P(BlobEndToEndTest, ReadsFromASeekPosition) {
  auto q = OpenBlobs();
  q->Last();
  const std::string all = AllBytes();
  auto s = q->CreateBlobStream(q->FieldByName("bl"), TBlobStreamMode::bmRead);
  // From the end backwards by 256: the last round of byte values.
  EXPECT_EQ(s->Seek(256, TStream::soFromEnd), static_cast<int64_t>(all.size()) - 256);
  EXPECT_EQ(s->ReadAll(), all.substr(all.size() - 256));
  s->Seek(255, TStream::soFromBeginning);
  char bytes[2] = {};
  EXPECT_EQ(s->Read(bytes, 2), 2);
  EXPECT_EQ(bytes[0], '\xff');
  EXPECT_EQ(bytes[1], '\0');
  s->Seek(static_cast<int64_t>(all.size()) + 10, TStream::soFromBeginning);
  EXPECT_EQ(s->Read(bytes, 2), 0);
}

INSTANTIATE_TEST_SUITE_P(Backends, BlobEndToEndTest, ::testing::ValuesIn(kBackends),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace telvo::client
