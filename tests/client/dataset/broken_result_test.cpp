// A result set that breaks off or does not parse must reach the application as an error,
// never as a shorter result: a scripted server cuts its stream at every stage (after the
// headers, between rows, inside a value, inside a frame) or sends malformed replies, and the
// query is walked as an application walks it.
#include <gtest/gtest.h>

#include <string>

#include "client/connection/telvo_nector.h"
#include "client/dataset/telvo_query.h"
#include "client/net/failures.h"
#include "tests/client/common/fake_server.h"

namespace telvo::client {
namespace {
using namespace telvo::protocol;

using test::FakeColumn;
using test::FakeConnection;
using test::FakeServer;

const std::vector<FakeColumn> kIdName = {{8, "ID", 11}, {0, "NAME", 10}};

std::string Rows(int n) {
  std::string text;
  for (int i = 1; i <= n; ++i) text += test::RowText({std::to_string(i), "name" + std::to_string(i)});
  return text;
}

enum class Meaning { kLost, kMalformed, kRefused };

struct BrokenCase {
  const char* name;
  long long columns;  // the status reply
  std::string plain;  // the stream after it, sent as the server frames it
  std::string raw;    // bytes sent as they stand afterwards (a frame cut short)
  int rows;           // complete rows the application may read
  Meaning meaning;
  const char* refusal = nullptr;  // an error reply sent after the stream
};

const std::string kHeader = test::HeaderText(kIdName);

const BrokenCase kCases[] = {
    {"after_header", 2, kHeader, "", 0, Meaning::kLost},
    {"after_rows", 2, kHeader + Rows(3), "", 3, Meaning::kLost},
    {"mid_value", 2, kHeader + Rows(1) + "1;2;5;na", "", 1, Meaning::kLost},
    {"mid_frame", 2, kHeader + Rows(2), "0100QUJD", 2, Meaning::kLost},
    {"length_beyond_data", 2, kHeader + Rows(1) + "99;ab;EOF;", "", 1, Meaning::kLost},
    {"close_before_eof", 2, kHeader + Rows(2) + "1;3;", "", 2, Meaning::kLost},
    {"negative_length", 2, kHeader + Rows(1) + "-5;x;EOF;", "", 1, Meaning::kMalformed},
    // The server stops a result whose next value is beyond its MaxValueBytes.
    {"server_stops_the_rest", 2, kHeader + Rows(2), "", 2, Meaning::kRefused,
     "Value of column NAME is 300000 bytes, beyond MaxValueBytes=100000"},
    {"empty_frame_mid_stream", 2, kHeader + Rows(2), "0000", 2, Meaning::kMalformed},
    {"end_marker_mid_row", 2, kHeader + Rows(2) + "1;3;EOF;", "", 2, Meaning::kMalformed},
    // The rows are taken for further headers until the stream runs out.
    {"column_count_huge", 100000000, kHeader + Rows(2) + "EOF;", "", 0, Meaning::kLost},
    {"declared_width_negative", 2, "8;ID;11;0;0;NAME;-5;0;" + Rows(2) + "EOF;", "", 0,
     Meaning::kMalformed},
    {"declared_width_beyond_limit", 2, "8;ID;11;0;0;NAME;300000000;0;" + Rows(2) + "EOF;", "", 0,
     Meaning::kMalformed},
};

class BrokenResultTest : public ::testing::TestWithParam<BrokenCase> {
 protected:
  void SetUp() override {
    const BrokenCase& c = GetParam();
    server_ = std::make_unique<FakeServer>([c](FakeConnection& conn) {
      if (!test::ReadConnectAndRequest(conn)) return;
      conn.Reply().Status(c.columns);
      if (!c.plain.empty()) conn.Reply().Text(c.plain);
      if (!c.raw.empty()) conn.SendRaw(c.raw);
      if (c.refusal) {
        conn.Reply().Error(c.refusal);
        conn.Reply().CloseReply();
      }
      if (c.raw == "0000") {
        conn.WaitClosed();  // an empty frame alone must end the read: the socket stays open
      }
    });
    db_.SetAddress("127.0.0.1");
    db_.SetPort(server_->Port());
    db_.SetServerType(svNTServer);
    db_.SetDatabase("DEMO");
    db_.SetTimeOut(20000);
    query_.SetDatabase(&db_);
    query_.SQL().Add("select * from t");
  }
  void TearDown() override { query_.Close(); }

  std::unique_ptr<FakeServer> server_;
  TTelvoNECTOR db_;
  TTelvoQuery query_;
};

void ExpectMeaning(const EXDataSetException& e, const BrokenCase& c) {
  const std::string text = e.what();
  const std::string rows = std::to_string(c.rows) + (c.rows == 1 ? " row: " : " rows: ");
  if (c.meaning == Meaning::kLost) {
    EXPECT_EQ(text.rfind("Connection lost after " + rows, 0), 0u) << text;
    const auto* lost = dynamic_cast<const EConnectionLost*>(&e);
    ASSERT_NE(lost, nullptr) << text;
    EXPECT_FALSE(lost->RetrySafe());
  } else if (c.meaning == Meaning::kRefused) {
    EXPECT_EQ(text, "The server stopped the result after " + rows + c.refusal);
    const auto* refused = dynamic_cast<const EServerError*>(&e);
    ASSERT_NE(refused, nullptr) << text;
    EXPECT_EQ(refused->ServerMessage(), c.refusal);
  } else {
    EXPECT_EQ(text.rfind("Malformed result after " + rows, 0), 0u) << text;
    EXPECT_EQ(dynamic_cast<const EConnectionLost*>(&e), nullptr) << text;
  }
}

// Walking forward reads every row that came whole, then raises instead of reaching the end.
TEST_P(BrokenResultTest, WalkingRaisesAfterTheRowsThatCame) {
  const BrokenCase& c = GetParam();
  int walked = 0;
  try {
    query_.Open();
    for (; !query_.Eof(); query_.Next()) {
      EXPECT_EQ(query_.FieldByName("ID").AsInteger(), walked + 1);
      ++walked;
    }
    FAIL() << "the walk ended normally after " << walked << " rows";
  } catch (const EXDataSetException& e) {
    ExpectMeaning(e, c);
  }
  EXPECT_EQ(walked, c.rows);
}

// Everything that needs the whole result raises the same failure; the rows stay readable.
TEST_P(BrokenResultTest, WholeResultOperationsRaise) {
  const BrokenCase& c = GetParam();
  if (c.rows == 0) {
    EXPECT_THROW(query_.Open(), EXDataSetException);
    EXPECT_FALSE(query_.Active());
    return;
  }
  query_.Open();
  try {
    (void)query_.RecordCount();
    FAIL() << "RecordCount answered";
  } catch (const EXDataSetException& e) {
    ExpectMeaning(e, c);
  }
  EXPECT_THROW(query_.Last(), EXDataSetException);
  EXPECT_THROW(query_.Locate("ID", {TVariant(int64_t{999})}, 0), EXDataSetException);
  // A row that came is found without touching the missing part (Locate searches after the
  // current row).
  query_.First();
  if (c.rows < 2) return;
  EXPECT_TRUE(query_.Locate("ID", {TVariant(int64_t{c.rows})}, 0));
  EXPECT_EQ(query_.FieldByName("NAME").AsString(), "name" + std::to_string(c.rows));
}

INSTANTIATE_TEST_SUITE_P(Streams, BrokenResultTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace telvo::client
