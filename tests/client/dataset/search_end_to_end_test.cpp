// The client's searching, filtering and 64-bit integer reading against the real server
// program on a SQLite alias: exact integers at the ends of the 64-bit range, Locate, Lookup
// and GetFieldValues over real rows, and the open-time filter over a result still streaming.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "client/connection/telvo_nector.h"
#include "client/dataset/telvo_query.h"
#include "client/net/ui_hook.h"
#include "protocol/errors.h"
#include "tests/client/common/live_server.h"
#include "tests/harness/telvo_server_process.h"
#include "tests/support/pg_server.h"
#include "tests/support/temp_dir.h"

namespace telvo::client {
namespace {

class SearchEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every test gets its own connection aimed at the one shared demo server, so tables that a
    // suite's SetUpTestSuite creates there are visible to each test of that suite.
    test::PointAt(db_, test::SharedDemoPort());
  }

  // A query on this connection; owned by the test.
  std::unique_ptr<TTelvoQuery> Query(const std::string& sql) {
    // The query is given db_'s address, so it has to be destroyed before the fixture that owns the
    // connection.
    auto q = std::make_unique<TTelvoQuery>();
    q->SetDatabase(&db_);
    q->SQL().Add(sql);
    return q;
  }
  // Runs a statement that returns no rows; the temporary query is destroyed at the end of the full
  // expression.
  void Exec(const std::string& sql) { Query(sql)->ExecSQL(); }

  TTelvoNECTOR db_;
};

// ---- 64-bit integers ----------------------------------------------------------------------

struct LargeIntCase {
  // The exact value the row must read back as, compared with AsLargeInt and with the int64_t held
  // by Value().
  int64_t value;
  // The decimal spelling inserted into the table, and also the text the row is selected by and
  // must read back as.
  const char* text;
  // True only for values inside the signed 32-bit range [-2147483648, 2147483647], where AsInteger
  // must succeed instead of throwing.
  bool fits_integer;
};

// The int64 extremes, values past 32 bits, and each 32-bit bound beside the value one past it
// (2147483647 fits, 2147483648 does not). All nine values differ, so each case selects exactly one
// row.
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
  // Runs once before the parameterized tests. Being static, it cannot use db_, so it opens its own
  // connection. The drop and create give every run a clean table, and the inserts put the literal
  // text in the SQL, so the server parses each integer itself.
  static void SetUpTestSuite() {
    TTelvoNECTOR db;
    test::PointAt(db, test::SharedDemoPort());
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
  // The row is picked by comparing its text form, so the client never has to send a 64-bit
  // parameter to find it.
  auto q = Query(std::string("select v from big where cast(v as text) = '") + c.text + "'");
  q->Open();
  TField& v = q->FieldByName("v");
  // Even the 64-bit extremes report ftInteger, so the field type does not tell the width; only the
  // value's range decides whether AsInteger works.
  EXPECT_EQ(v.DataType(), TFieldType::ftInteger);
  EXPECT_EQ(v.AsString(), c.text);
  EXPECT_EQ(v.AsLargeInt(), c.value);
  // std::get throws if Value() holds any other alternative, which fails the test.
  EXPECT_EQ(std::get<int64_t>(v.Value()), c.value);
  if (c.fits_integer) {
    EXPECT_EQ(v.AsInteger(), static_cast<int32_t>(c.value));
  } else {
    // FAIL() runs only when AsInteger returned. Otherwise the EConvertError message must quote the
    // field name as 'v' and contain the value's text.
    try {
      (void)v.AsInteger();
      FAIL() << "AsInteger gave a value for " << c.text;
    } catch (const EConvertError& e) {
      EXPECT_NE(std::string(e.what()).find("'v'"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
    }
  }
}

// Without a name generator, gtest names these cases by index.
INSTANTIATE_TEST_SUITE_P(Bounds, LargeIntTest, ::testing::ValuesIn(kLargeIntCases));

// A 64-bit key finds its row through Locate's text comparison, with no rounding.
TEST_F(SearchEndToEndTest, LocateFindsALargeIntegerExactly) {
  // Order by 1 puts 9007199254740992 first, so Open stands on it. That value and the key lie at
  // and above 2^53, where a double can no longer tell neighbouring integers apart, which is why
  // Locate must match the key exactly.
  auto q = Query("select v from (select 9007199254740993 as v union all "
                 "select 9007199254740992 union all select 9007199254740993) order by 1");
  q->Open();
  ASSERT_EQ(q->FieldByName("v").AsLargeInt(), 9007199254740992LL);
  // The field is v and the key name is V, so Locate matches field names regardless of case.
  // Options of 0 mean an exact, case-sensitive match.
  EXPECT_TRUE(q->Locate("V", {TVariant{int64_t{9007199254740993LL}}}, 0));
  EXPECT_EQ(q->FieldByName("v").AsLargeInt(), 9007199254740993LL);
}

// PostgreSQL's bigint travels under the integer type code as well.
TEST(SearchEndToEndPgTest, BigintReadsBackExactly) {
  // GTEST_SKIP returns from the test, so nothing below runs without PostgreSQL.
  if (!test::PgServer::Available()) GTEST_SKIP() << "PostgreSQL is not installed";
  test::PgServer& pg = test::PgServer::Shared();
  // The superuser builds the table and grants it to the role the client logs in as. The column k
  // gives a fixed row order for the loop.
  pg.ExecAsSuperuser("drop table if exists bigs; create table bigs(k int, v bigint); "
                     "insert into bigs values(1, 9223372036854775807), "
                     "(2, -9223372036854775808), (3, 9000000000), (4, 7); "
                     "grant all on bigs to " + pg.Credentials().role);
  test::PgTelvoServer server;
  TTelvoNECTOR db;
  test::PointAtPg(db, server.Port());
  TTelvoQuery q;
  q.SetDatabase(&db);
  q.SQL().Add("select v from bigs order by k");
  q.Open();
  const std::vector<std::string> texts = {"9223372036854775807", "-9223372036854775808",
                                          "9000000000"};
  // The loop advances once per text and checks three values that are each outside 32 bits. After
  // it, the current row is the one with k = 4.
  for (const std::string& text : texts) {
    EXPECT_EQ(q.FieldByName("v").AsString(), text);
    EXPECT_EQ(std::to_string(q.FieldByName("v").AsLargeInt()), text);
    EXPECT_THROW((void)q.FieldByName("v").AsInteger(), EConvertError) << text;
    q.Next();
  }
  // The same bigint column yields 7, which fits in 32 bits, so AsInteger succeeds here.
  EXPECT_EQ(q.FieldByName("v").AsInteger(), 7);
}

// ---- Locate, Lookup, GetFieldValues ----------------------------------------------------------

// Shows the message boxes to the test instead of the user.
class MessageBoxCapture {
 public:
  // Installs a hook that records each box and keeps the previous hook returned by
  // SetMessageBoxProc. The hook captures this, so the object must stay at its address for as long
  // as the hook is installed.
  MessageBoxCapture()
      : saved_(SetMessageBoxProc([this](std::string_view text, std::string_view caption,
                                        TMsgIcon icon) {
          texts_.emplace_back(text);
          captions_.emplace_back(caption);
          icons_.push_back(icon);
        })) {}
  // Puts the earlier hook back, so boxes go to it again once the scope ends.
  ~MessageBoxCapture() { SetMessageBoxProc(saved_); }
  const std::vector<std::string>& Texts() const { return texts_; }
  const std::vector<std::string>& Captions() const { return captions_; }
  const std::vector<TMsgIcon>& Icons() const { return icons_; }

 private:
  // The hook that was installed before this one, restored by the destructor.
  TMessageBoxProc saved_;
  std::vector<std::string> texts_, captions_;
  std::vector<TMsgIcon> icons_;
};

class PeopleTest : public SearchEndToEndTest {
 protected:
  // Rows built so that the searches have something to tell apart: Alice and alice differ only in
  // case, Bob appears twice in different cities, Seoul appears three times, and each photo is one
  // byte equal to the row's id.
  static void SetUpTestSuite() {
    TTelvoNECTOR db;
    test::PointAt(db, test::SharedDemoPort());
    for (const char* sql :
         {"drop table if exists people",
          "create table people(id integer, name varchar(10), city varchar(10), photo blob)",
          "insert into people values(1, 'Alice', 'Seoul', x'01'), (2, 'Bob', 'Busan', x'02'), "
          "(3, 'alice', 'Seoul', x'03'), (4, 'Alan', 'Incheon', x'04'), "
          "(5, 'Bob', 'Seoul', x'05')"}) {
      TTelvoQuery q;
      q.SetDatabase(&db);
      q.SQL().Add(sql);
      q.ExecSQL();
    }
  }

  // The people in id order, standing on the record with id `start`.
  std::unique_ptr<TTelvoQuery> PeopleAt(int start) {
    // start must be an id that exists in the table (1 to 5), because the loop advances until it
    // finds that id.
    auto q = Query("select id, name, city, photo from people order by id");
    q->Open();
    while (q->FieldByName("id").AsInteger() != start) q->Next();
    return q;
  }
};

struct LocateCase {
  const char* name;
  int start;                 // id of the current record before the search
  const char* key_fields;
  std::vector<TVariant> key_values;
  // 0 means no options: whole values compared case-sensitively.
  TLocateOptions options;
  bool found;
  int id_after;              // id of the current record afterwards
  const char* message;       // expected message box text, or null for none
};

// Traced from the people rows: from id 2, the next Bob is id 5. From id 1, ALICE ignoring case
// reaches alice at 3. The partial key Al reaches Alan at 4, skipping alice because case still
// matters. Whitespace before a name is trimmed, but a trailing blank stays part of the name and
// shows up in the message text.
const LocateCase kLocateCases[] = {
    {"CurrentRowIsNeverMatched", 1, "NAME", {std::string("Alice")}, 0, false, 1, nullptr},
    {"LaterEqualRowIsFound", 2, "NAME", {std::string("Bob")}, 0, true, 5, nullptr},
    {"LastRowFindsNothingAfterIt", 5, "NAME", {std::string("Bob")}, 0, false, 5, nullptr},
    {"CaseMattersByDefault", 1, "name", {std::string("ALICE")}, 0, false, 1, nullptr},
    {"CaseInsensitive", 1, "name", {std::string("ALICE")}, loCaseInsensitive, true, 3, nullptr},
    {"PartialKeyCutsTheColumnText", 1, "NAME", {std::string("Al")}, loPartialKey, true, 4,
     nullptr},
    {"PartialAndCaseInsensitive", 1, "NAME", {std::string("AL")},
     loPartialKey | loCaseInsensitive, true, 3, nullptr},
    {"PartialKeyLongerThanTheText", 1, "NAME", {std::string("Bobby")}, loPartialKey, false, 1,
     nullptr},
    {"TwoKeyFields", 1, "NAME;CITY", {std::string("Bob"), std::string("Seoul")}, 0, true, 5,
     nullptr},
    {"LeadingBlanksOfNamesAreSkipped", 1, "  name;\t\r\ncity",
     {std::string("Bob"), std::string("Seoul")}, 0, true, 5, nullptr},
    {"IntegerKeyComparesAsText", 1, "ID", {int64_t{3}}, 0, true, 3, nullptr},
    {"UnknownNameIsShownAndNothingMoves", 1, "NAME;nope", {std::string("Bob"), std::string("x")},
     0, false, 1, "NOPE is not exist"},
    {"TrailingBlankIsPartOfTheName", 1, "NAME ", {std::string("Bob")}, 0, false, 1,
     "NAME  is not exist"},
};

class LocateTest : public PeopleTest, public ::testing::WithParamInterface<LocateCase> {};

// BeforeScroll fires once for every search, even one that finds nothing. AfterScroll fires once
// unless a field name was unknown, in which case the message box replaces it. The final Next
// checks that the cursor really sits on id_after.
TEST_P(LocateTest, FindsTheNextMatchingRow) {
  const LocateCase& c = GetParam();
  auto q = PeopleAt(c.start);
  int before = 0, after = 0;
  q->BeforeScroll = [&](TDataSet&) { ++before; };
  q->AfterScroll = [&](TDataSet&) { ++after; };
  MessageBoxCapture boxes;
  EXPECT_EQ(q->Locate(c.key_fields, c.key_values, c.options), c.found);
  EXPECT_EQ(q->FieldByName("id").AsInteger(), c.id_after);
  EXPECT_EQ(before, 1);
  if (c.message) {
    ASSERT_EQ(boxes.Texts(), std::vector<std::string>{c.message});
    EXPECT_EQ(boxes.Captions()[0], ApplicationTitle());
    EXPECT_EQ(boxes.Icons()[0], TMsgIcon::miError);
    EXPECT_EQ(after, 0);
  } else {
    EXPECT_TRUE(boxes.Texts().empty());
    EXPECT_EQ(after, 1);
  }
  // Browsing goes on from where the search left the dataset.
  if (c.id_after < 5) {
    q->Next();
    EXPECT_EQ(q->FieldByName("id").AsInteger(), c.id_after + 1);
  }
}

// Each test is named after its case, so case names must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, LocateTest, ::testing::ValuesIn(kLocateCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Each Locate searches only the rows after the current one. Starting on id 1, a Seoul row itself,
// it finds 3 and then 5, and from 5 nothing follows, which ends the loop. The photo is built with
// an explicit length of one byte.
TEST_F(PeopleTest, LocateRepeatedWalksThroughEveryMatch) {
  auto q = PeopleAt(1);
  std::vector<int> ids;
  while (q->Locate("CITY", {std::string("Seoul")}, 0)) ids.push_back(q->FieldByName("id").AsInteger());
  EXPECT_EQ(ids, (std::vector<int>{3, 5}));
  q->First();
  EXPECT_TRUE(q->Locate("CITY", {std::string("Incheon")}, 0));
  EXPECT_EQ(q->FieldByName("photo").AsString(), std::string("\x04", 1));
}

// Never opened: Locate answers false without throwing.
TEST_F(PeopleTest, LocateOnAClosedDatasetIsFalse) {
  auto q = Query("select id from people");
  EXPECT_FALSE(q->Locate("ID", {int64_t{1}}, 0));
}

// A variant value or an array of them, as expected by a case.
struct Expected {
  // Tells ExpectValues whether to compare Elements() or Value().
  bool is_array = false;
  std::vector<TVariant> values;  // one for a plain value
};

Expected Plain(TVariant v) { return {false, {std::move(v)}}; }
Expected Array(std::vector<TVariant> v) { return {true, std::move(v)}; }

// ASSERT_EQ returns only from this helper, so when the array flag differs the value comparison is
// skipped.
void ExpectValues(const TFieldValues& got, const Expected& want) {
  ASSERT_EQ(got.IsArray(), want.is_array);
  if (want.is_array) {
    EXPECT_EQ(got.Elements(), want.values);
  } else {
    EXPECT_EQ(got.Value(), want.values.at(0));
  }
}

struct LookupCase {
  const char* name;
  const char* key_fields;
  std::vector<TVariant> key_values;
  const char* result_fields;
  Expected result;
  const char* message;
};

// From id 1: Bob's first later row is id 2 in Busan. Seoul and Bob together give id 5. ALICE
// matches nothing because Lookup takes no options. The only Alice is the current row, which is not
// searched.
const LookupCase kLookupCases[] = {
    {"OneResultField", "NAME", {std::string("Bob")}, "CITY", Plain(std::string("Busan")), nullptr},
    {"TwoResultFieldsGiveAnArray", "NAME", {std::string("Bob")}, "ID;CITY",
     Array({int64_t{2}, std::string("Busan")}), nullptr},
    {"TwoKeyFields", "CITY;NAME", {std::string("Seoul"), std::string("Bob")}, "ID",
     Plain(int64_t{5}), nullptr},
    {"NoMatchIsNull", "NAME", {std::string("Nobody")}, "CITY", Plain(TVariant{}), nullptr},
    {"SearchHasNoOptions", "NAME", {std::string("ALICE")}, "ID", Plain(TVariant{}), nullptr},
    // The search covers the rows after the current one, as Locate's does.
    {"CurrentRowIsNotSearched", "NAME", {std::string("Alice")}, "ID", Plain(TVariant{}), nullptr},
    {"UnknownKeyNameIsNull", "NOPE", {std::string("Bob")}, "CITY", Plain(TVariant{}),
     "NOPE is not exist"},
};

class LookupTest : public PeopleTest, public ::testing::WithParamInterface<LookupCase> {};

// Lookup leaves the cursor where it was: id and name are still those of row 1, and Next still
// moves to id 2.
TEST_P(LookupTest, AnswersWithoutMoving) {
  const LookupCase& c = GetParam();
  auto q = PeopleAt(1);
  MessageBoxCapture boxes;
  ExpectValues(q->Lookup(c.key_fields, c.key_values, c.result_fields), c.result);
  EXPECT_EQ(q->FieldByName("id").AsInteger(), 1);
  EXPECT_EQ(q->FieldByName("name").AsString(), "Alice");
  if (c.message) {
    EXPECT_EQ(boxes.Texts(), std::vector<std::string>{c.message});
  } else {
    EXPECT_TRUE(boxes.Texts().empty());
  }
  q->Next();
  EXPECT_EQ(q->FieldByName("id").AsInteger(), 2);
}

INSTANTIATE_TEST_SUITE_P(Cases, LookupTest, ::testing::ValuesIn(kLookupCases),
                         [](const auto& info) { return std::string(info.param.name); });

// An unknown result name throws, while an unknown key name shows a box and yields null.
TEST_F(PeopleTest, LookupWithAnUnknownResultFieldRaisesAndStaysPut) {
  auto q = PeopleAt(1);
  EXPECT_THROW(q->Lookup("NAME", {std::string("Bob")}, "NOPE"), EDatabaseError);
  EXPECT_EQ(q->FieldByName("id").AsInteger(), 1);
}

// On a closed dataset the answer is the plain value false rather than null.
TEST_F(PeopleTest, LookupOnAClosedDatasetIsFalse) {
  auto q = PeopleAt(1);
  q->Close();
  const TFieldValues v = q->Lookup("NAME", {std::string("Bob")}, "CITY");
  EXPECT_FALSE(v.IsArray());
  EXPECT_EQ(v.Value(), TVariant(false));
}

struct GetFieldValuesCase {
  const char* name;
  const char* field_names;
  Expected result;  // ignored when `raises`
  bool raises;
};

// Trailing blanks are trimmed here, unlike Locate's key names. A trailing semicolon alone is
// enough to make a one-element array. The error names the field as it was written.
const GetFieldValuesCase kGetFieldValuesCases[] = {
    {"OneNameGivesThePlainValue", "NAME", Plain(std::string("Alice")), false},
    {"TwoNamesGiveAnArrayInListOrder", "CITY;ID", Array({std::string("Seoul"), int64_t{1}}),
     false},
    {"BlanksAroundNamesAreIgnored", " id ; name ", Array({int64_t{1}, std::string("Alice")}),
     false},
    {"ASemicolonAloneMakesAnArray", "NAME;", Array({std::string("Alice")}), false},
    {"UnknownNameRaises", "NOPE", {}, true},
    {"UnknownNameInAListRaises", "ID;NOPE", {}, true},
};

class GetFieldValuesTest : public PeopleTest,
                           public ::testing::WithParamInterface<GetFieldValuesCase> {};

TEST_P(GetFieldValuesTest, ReadsTheCurrentRecord) {
  const GetFieldValuesCase& c = GetParam();
  auto q = PeopleAt(1);
  if (c.raises) {
    try {
      (void)q->GetFieldValues(c.field_names);
      FAIL() << "no error";
    } catch (const EDatabaseError& e) {
      EXPECT_STREQ(e.what(), "Field 'NOPE' not found");
    }
    return;
  }
  ExpectValues(q->GetFieldValues(c.field_names), c.result);
}

INSTANTIATE_TEST_SUITE_P(Cases, GetFieldValuesTest, ::testing::ValuesIn(kGetFieldValuesCases),
                         [](const auto& info) { return std::string(info.param.name); });

// FindRecord always throws, whatever its arguments.
TEST_F(PeopleTest, FindRecordIsNotImplemented) {
  auto q = PeopleAt(1);
  try {
    q->FindRecord(true, true);
    FAIL() << "no error";
  } catch (const EXDataSetException& e) {
    EXPECT_STREQ(e.what(), "TTelvo.FindRecord not implemented");
  }
}

// ---- Filtering at open -------------------------------------------------------------------

constexpr int kStreamRows = 100000;

// A recursive CTE produces i from 1 to rows, with label "row" followed by i. The tests expect the
// rows in ascending i.
std::string Counting(int rows) {
  return "with recursive n(i) as (select 1 union all select i + 1 from n where i < " +
         std::to_string(rows) + ") select i, 'row' || i as label from n";
}

// A result large enough to be still on its way when the open reaches the filter: the
// filter waits for all of it, sees every row from the last to the first and reads the
// offered row through the fields.
TEST_F(SearchEndToEndTest, FilterRemovesRowsOfAStreamingResult) {
  // 100000 rows, of which i % 3 == 0 keeps 33333: 3, 6, …, 99999.
  auto q = Query(Counting(kStreamRows));
  std::vector<int> seen;
  seen.reserve(kStreamRows);
  bool labels_match = true;
  bool in_filter_state = true;
  q->SetOnFilterRecord([&](TDataSet& ds, bool& accept) {
    // The handler is offered each row with accept already set to true.
    EXPECT_TRUE(accept);
    // Results are folded with && instead of an EXPECT per row, so one bad row stays recorded
    // without flooding the output over 100000 calls.
    in_filter_state = in_filter_state && ds.State() == TDataSetState::dsFilter;
    const int i = ds.FieldByName("i").AsInteger();
    labels_match = labels_match && ds.FieldByName("label").AsString() == "row" + std::to_string(i);
    seen.push_back(i);
    accept = i % 3 == 0;
  });
  q->SetFiltered(true);
  q->Open();
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kStreamRows));
  EXPECT_EQ(seen.front(), kStreamRows);
  EXPECT_EQ(seen.back(), 1);
  // The rows are checked through reverse iterators, so this proves seen is descending: the filter
  // is offered the last row first.
  EXPECT_TRUE(std::is_sorted(seen.rbegin(), seen.rend()));
  EXPECT_TRUE(labels_match);
  EXPECT_TRUE(in_filter_state);
  EXPECT_EQ(q->State(), TDataSetState::dsBrowse);

  // 100000 / 3 = 33333 rows remain.
  EXPECT_EQ(q->RecordCount(), kStreamRows / 3);
  int expected = 3;
  for (; !q->Eof(); q->Next(), expected += 3) {
    ASSERT_EQ(q->FieldByName("i").AsInteger(), expected);
    // The label is only spot-checked, on multiples of 9999, to keep the loop cheap.
    if (expected % 9999 == 0) {
      ASSERT_EQ(q->FieldByName("label").AsString(), "row" + std::to_string(expected));
    }
  }
  // After the last kept row, 99999, the step adds 3 once more: 33333 * 3 + 3 = 100002.
  EXPECT_EQ(expected, kStreamRows / 3 * 3 + 3);
  // The removed rows are gone for searches too.
  q->First();
  EXPECT_FALSE(q->Locate("I", {int64_t{4}}, 0));
  EXPECT_TRUE(q->Locate("I", {int64_t{99999}}, 0));
}

// A search right after the open covers rows that were still on their way.
TEST_F(SearchEndToEndTest, LocateAndLookupSeeTheWholeStreamingResult) {
  auto q = Query(Counting(kStreamRows));
  // Open returns with row 1 current while later rows may still be arriving. Both Lookup and Locate
  // must see them.
  q->Open();
  EXPECT_EQ(q->Lookup("I", {int64_t{kStreamRows}}, "LABEL").Value(),
            TVariant(std::string("row") + std::to_string(kStreamRows)));
  EXPECT_EQ(q->FieldByName("i").AsInteger(), 1);
  EXPECT_TRUE(q->Locate("LABEL", {std::string("row99999")}, 0));
  EXPECT_EQ(q->FieldByName("i").AsInteger(), 99999);
  // The first Next reaches 100000, the last row. The second sets Eof and leaves the cursor on that
  // row.
  q->Next();
  q->Next();
  EXPECT_TRUE(q->Eof());
  // From the end of the data nothing follows.
  EXPECT_FALSE(q->Locate("LABEL", {std::string("row1")}, 0));
  EXPECT_EQ(q->FieldByName("i").AsInteger(), kStreamRows);
  q->First();
  EXPECT_TRUE(q->Locate("LABEL", {std::string("row2")}, 0));
  EXPECT_EQ(q->FieldByName("i").AsInteger(), 2);
}

// Clearing Filtered reopens the dataset, which brings the removed rows back; setting it
// again filters anew; an unchanged value does nothing.
TEST_F(SearchEndToEndTest, ChangingFilteredReopens) {
  // i > 990 keeps 991 to 1000, which is 10 rows out of 1000, with one handler call per row.
  auto q = Query(Counting(1000));
  int opens = 0, calls = 0;
  q->AfterOpen = [&](TDataSet&) { ++opens; };
  q->SetOnFilterRecord([&](TDataSet& ds, bool& accept) {
    ++calls;
    accept = ds.FieldByName("i").AsInteger() > 990;
  });
  q->SetFiltered(true);
  q->Open();
  EXPECT_EQ(q->RecordCount(), 10);
  EXPECT_EQ(q->FieldByName("i").AsInteger(), 991);
  EXPECT_EQ(opens, 1);
  EXPECT_EQ(calls, 1000);

  // The value is unchanged, so there is no reopen.
  q->SetFiltered(true);
  EXPECT_EQ(opens, 1);

  // Clearing the flag reopens without calling the handler: opens rises to 2 while calls stays at
  // 1000.
  q->SetFiltered(false);
  EXPECT_FALSE(q->Filtered());
  EXPECT_TRUE(q->Active());
  EXPECT_EQ(opens, 2);
  EXPECT_EQ(calls, 1000);
  EXPECT_EQ(q->RecordCount(), 1000);
  EXPECT_EQ(q->FieldByName("i").AsInteger(), 1);

  // Setting the flag again reopens and offers all 1000 rows once more, bringing calls to 2000.
  q->SetFiltered(true);
  EXPECT_EQ(opens, 3);
  EXPECT_EQ(calls, 2000);
  EXPECT_EQ(q->RecordCount(), 10);

  // On a closed dataset the flag is only stored.
  q->Close();
  q->SetFiltered(false);
  EXPECT_EQ(opens, 3);
  q->Open();
  EXPECT_EQ(q->RecordCount(), 1000);
  EXPECT_EQ(calls, 2000);
}

// Without the flag, or without a handler, every row stays.
TEST_F(SearchEndToEndTest, FilterNeedsBothFlagAndHandler) {
  auto q = Query(Counting(50));
  int calls = 0;
  // The handler rejects everything, so any row that remains proves the filter was not applied.
  q->SetOnFilterRecord([&](TDataSet&, bool& accept) {
    ++calls;
    accept = false;
  });
  q->Open();
  EXPECT_EQ(q->RecordCount(), 50);
  EXPECT_EQ(calls, 0);
  q->Close();
  // An empty function clears the handler. With only the flag set, nothing is filtered.
  q->SetOnFilterRecord({});
  q->SetFiltered(true);
  q->Open();
  EXPECT_EQ(q->RecordCount(), 50);
}

TEST_F(SearchEndToEndTest, FilterRejectingEveryRowLeavesAnEmptyDataset) {
  auto q = Query(Counting(20));
  q->SetOnFilterRecord([](TDataSet&, bool& accept) { accept = false; });
  q->SetFiltered(true);
  q->Open();
  EXPECT_TRUE(q->Active());
  EXPECT_TRUE(q->IsEmpty());
  EXPECT_TRUE(q->Eof());
  EXPECT_EQ(q->RecordCount(), 0);
  // With no current record, the field reads as null.
  EXPECT_TRUE(q->FieldByName("i").IsNull());
}

// A rejected row leaves every column, the blob lists included: each remaining row keeps its
// own blob and memo values.
TEST_F(PeopleTest, FilterRemovesBlobValuesWithTheirRows) {
  auto q = Query("select id, name, photo, name || '-memo' as note from people order by id");
  // Keeps the odd ids 1, 3 and 5. The photo read inside the handler must be the byte equal to the
  // offered row's id.
  q->SetOnFilterRecord([](TDataSet& ds, bool& accept) {
    accept = ds.FieldByName("id").AsInteger() % 2 == 1;
    // The blob of the offered row, not of the current record.
    EXPECT_EQ(ds.FieldByName("photo").AsString(),
              std::string(1, static_cast<char>(ds.FieldByName("id").AsInteger())));
  });
  q->SetFiltered(true);
  q->Open();
  std::vector<int> ids;
  for (; !q->Eof(); q->Next()) {
    const int id = q->FieldByName("id").AsInteger();
    ids.push_back(id);
    EXPECT_EQ(q->FieldByName("photo").AsString(), std::string(1, static_cast<char>(id)));
  }
  EXPECT_EQ(ids, (std::vector<int>{1, 3, 5}));
  // The last kept row is id 5, which is Bob in Seoul.
  q->Last();
  EXPECT_EQ(q->FieldByName("name").AsString(), "Bob");
  EXPECT_EQ(q->RecordCount(), 3);
}

TEST_F(SearchEndToEndTest, FilterHandlerErrorFailsTheOpen) {
  auto q = Query(Counting(100));
  q->SetOnFilterRecord([](TDataSet& ds, bool&) {
    // The exception from the 50th row leaves Open, and the dataset stays closed.
    if (ds.FieldByName("i").AsInteger() == 50) throw EXDataSetException("refused");
  });
  q->SetFiltered(true);
  EXPECT_THROW(q->Open(), EXDataSetException);
  EXPECT_FALSE(q->Active());
  // Filtered is still true, but with no handler all 100 rows stay.
  q->SetOnFilterRecord({});
  q->Open();
  EXPECT_EQ(q->RecordCount(), 100);
}

}  // namespace
}  // namespace telvo::client
