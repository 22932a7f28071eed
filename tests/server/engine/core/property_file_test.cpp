// Tests of the Property.ini readers and writer, and of the slot pool built from them.
#include "server/engine/core/property_file.h"

#include <gtest/gtest.h>

#include "protocol/errors.h"
#include "tests/server/engine/core/engine_fixture.h"

namespace telvo::test {
using namespace telvo::server;
using namespace telvo::tools;
using namespace telvo::protocol;
namespace {

// One Property.ini entry line and the fields ParseEntry is expected to cut from it.
struct EntryCase {
  const char* line;
  bool active;
  const char* alias;
  const char* user;
  const char* password;
  const char* count;
};
class ParseEntryTest : public ::testing::TestWithParam<EntryCase> {};

TEST_P(ParseEntryTest, CutsByPosition) {
  const auto& c = GetParam();
  const TPropertyEntry e = TPropertyFile::ParseEntry(c.line, 1);
  EXPECT_EQ(e.active, c.active);
  EXPECT_EQ(e.alias, c.alias);
  EXPECT_EQ(e.user_id, c.user);
  EXPECT_EQ(e.password, c.password);
  EXPECT_EQ(e.count_text, c.count);
}

// A lower-case "true" still counts as active, and empty UserID and Password stay empty.
const EntryCase kEntryCases[] = {
    {"Active=True, Database=SALES, UserID=scott, Password=tiger, #ofDatabase=3", true, "SALES",
     "scott", "tiger", "3"},
    {"Active=False, Database=A, UserID=u, Password=p, #ofDatabase=1", false, "A", "u", "p", "1"},
    {"Active=true, Database=A, UserID=, Password=, #ofDatabase=2", true, "A", "", "", "2"},
    // The keys are found by text search: a password holding "#ofDatabase=" is cut short.
    {"Active=True, Database=A, UserID=u, Password=x#ofDatabase=9, #ofDatabase=1", true, "A", "u",
     "", "9, #ofDatabase=1"},
    {"Database=A, UserID=u, Password=p, #ofDatabase=1", false, "A", "u", "p", "1"},
};
INSTANTIATE_TEST_SUITE_P(Lines, ParseEntryTest, ::testing::ValuesIn(kEntryCases));

TEST(PropertyFileTest, WriterRoundTripsThroughDialogReader) {
  const std::vector<TPropertyListItem> entries = {
      {true, TPropertyFile::EntryText("A", "u", "p", "2")},
      {false, TPropertyFile::EntryText("B", "v", "q", "1")}};
  // Write emits one line per item, with Active taken from the checked flag, then the Port and Auto
  // lines.
  const std::string text = TPropertyFile::Write(entries, "8888", true);
  EXPECT_EQ(text,
            "Active=True, Database=A, UserID=u, Password=p, #ofDatabase=2\n"
            "Active=False, Database=B, UserID=v, Password=q, #ofDatabase=1\n"
            "Port=8888\nAuto=1\n");
  const auto lines = TPropertyFile::SplitLines(text);
  // Reading the written text back lists both entries, with only the active one checked.
  const TPropertyDialogView view = TPropertyFile::ReadForDialog(lines);
  EXPECT_EQ(view.port, "8888");
  EXPECT_TRUE(view.auto_connect);
  ASSERT_EQ(view.entries.size(), 2u);
  EXPECT_TRUE(view.entries[0].checked);
  EXPECT_FALSE(view.entries[1].checked);  // listed, unchecked
  EXPECT_EQ(view.entries[1].text, entries[1].text);
  // Only the active entry's count of 2 is added; the inactive B contributes no slots.
  const TPropertyCount count = TPropertyFile::CountingPass(lines);
  EXPECT_EQ(count.port, 8888);
  EXPECT_EQ(count.slots, 2);  // the inactive entry opens nothing
  EXPECT_TRUE(TPropertyFile::AutoConnect(lines));
}

TEST(PropertyFileTest, CountingPassChecks) {
  using Lines = std::vector<std::string>;
  // With no entry lines, nothing is opened.
  EXPECT_EQ(TPropertyFile::CountingPass(Lines{"Port=0", "Auto=1"}).slots, 0);
  // A bad port gives a warning and port 0 rather than an exception; the warning names the line,
  // counting from 1.
  const auto bad_port = TPropertyFile::CountingPass(Lines{"Port=88x8"});
  EXPECT_EQ(bad_port.port, 0);
  ASSERT_EQ(bad_port.warnings.size(), 1u);
  EXPECT_EQ(bad_port.warnings[0], "Property.ini line 1: '88x8' is not a valid port");
  // A non-numeric count on an active entry throws, and the message names its line and the bad
  // text.
  try {
    TPropertyFile::CountingPass(
        Lines{"Port=1", "Active=True, Database=A, UserID=u, Password=p, #ofDatabase=two"});
    FAIL();
  } catch (const EConfigError& e) {
    EXPECT_STREQ(e.what(), "Property.ini line 2: 'two' is not a valid integer value for #ofDatabase");
  }
  // An active entry without a Password key is rejected too.
  EXPECT_THROW(TPropertyFile::CountingPass(Lines{"Active=True, Database=A, UserID=u, #ofDatabase=1"}),
               EConfigError);
  // Inactive entries are not checked: they open nothing.
  EXPECT_EQ(TPropertyFile::CountingPass(Lines{"Active=False, Database=A"}).slots, 0);
  EXPECT_FALSE(TPropertyFile::AutoConnect(Lines{"Auto=0", "Auto=1"}));  // the first auto line
}

// Two aliases with counts 2 and 1, and a third alias for Add Thread.
class SlotPoolTest : public EngineFixture {
 protected:
  // EngineFixture::SetUp calls this after writing its own Aliases.ini, so the file written here
  // replaces it before the pool starts.
  std::string PropertyText() override {
    SqliteExec(dir_ / "b.db", "CREATE TABLE x(i INTEGER);");
    SqliteExec(dir_ / "d.db", "CREATE TABLE x(i INTEGER);");
    WriteFile(dir_ / "Aliases.ini",
              "[DEMO]\nDriver=SQLITE\nPath=demo.db\n[B]\nDriver=SQLITE\nPath=b.db\n"
              "[D]\nDriver=SQLITE\nPath=d.db\n[BROKEN]\nDriver=SQLITE\nPath=missing.db\n");
    // The slots are 2 for DEMO, none for the inactive D, and 1 for B; BROKEN points at a database
    // file that does not exist.
    return "Active=True, Database=DEMO, UserID=u, Password=p, #ofDatabase=2\n"
           "Active=False, Database=D, UserID=u, Password=p, #ofDatabase=5\n"
           "Active=True, Database=BROKEN, UserID=u, Password=p, #ofDatabase=1\n"
           "Active=True, Database=B, UserID=u, Password=p, #ofDatabase=1\n"
           "Port=0\nAuto=1\n";
  }
  std::vector<std::string> Aliases() {
    std::vector<std::string> out;
    for (const auto& s : pool_->Status()) out.push_back(s.alias);
    return out;
  }
};

TEST_F(SlotPoolTest, FailedSlotIsSkippedAndOthersServe) {
  EXPECT_EQ(pool_->SlotCount(), 3);
  // BROKEN's slot failed and is dropped, so B moves up to the third row.
  EXPECT_EQ(Aliases(), (std::vector<std::string>{"DEMO", "DEMO", "B"}));
  EXPECT_EQ(pool_->DatabaseNames(), (std::vector<std::string>{"DEMO0", "DEMO1", "B2"}));
  // The failure is shown once, and the message names the missing file.
  ASSERT_EQ(host_.Messages().size(), 1u);
  EXPECT_NE(host_.Messages()[0].find("missing.db"), std::string::npos) << host_.Messages()[0];
  RawClient c(port_);
  c.Connect("u", "p", "B");
  EXPECT_EQ(c.Exec("insert into x values(1)"), "1;");
}

TEST_F(SlotPoolTest, AddAndRemoveThreadKeepRowsAndWorkersTogether) {
  // D is inactive in Property.ini but still exists in Aliases.ini, so Add Thread can open it; its
  // row reports configured as false.
  ASSERT_TRUE(pool_->AddSlot("D", "u", "p"));
  ASSERT_TRUE(pool_->AddSlot("DEMO", "u", "p"));
  EXPECT_EQ(Aliases(), (std::vector<std::string>{"DEMO", "DEMO", "B", "D", "DEMO"}));
  EXPECT_EQ(pool_->DatabaseNames(),
            (std::vector<std::string>{"DEMO0", "DEMO1", "B2", "D0", "DEMO2"}));
  EXPECT_EQ(pool_->Status()[3].state, TSlotState::kReady);
  EXPECT_FALSE(pool_->Status()[3].configured);
  {
    RawClient c(port_);
    c.Connect("u", "p", "D");
    EXPECT_EQ(c.Exec("insert into x values(1)"), "1;");
  }
  // An alias unknown to Aliases.ini is refused, and the slot count stays at 5.
  EXPECT_FALSE(pool_->AddSlot("NOPE", "u", "p"));
  EXPECT_EQ(pool_->SlotCount(), 5);
  EXPECT_NE(LogText().find("AddThread1Click - "), std::string::npos);

  // Removal happens on the worker's side, so the test waits for the status change rather than
  // checking at once.
  pool_->RemoveSlot(1);  // an idle worker ends at once and takes its row along
  EXPECT_TRUE(host_.WaitFor([&] { return pool_->SlotCount() == 4; }));
  EXPECT_EQ(Aliases(), (std::vector<std::string>{"DEMO", "B", "D", "DEMO"}));
  // Indices outside the rows are ignored.
  pool_->RemoveSlot(-1);  // no row selected
  pool_->RemoveSlot(99);
  EXPECT_EQ(pool_->SlotCount(), 4);
  RawClient c(port_);
  c.Connect("u", "p", "DEMO");
  EXPECT_EQ(c.Exec("update t set id = id where id = 1"), "1;");
}

TEST_F(SlotPoolTest, DisconnectEndsEveryWorkerAndRow) {
  // The client's open connection must not hold up the disconnect.
  auto busy = Client();  // a served client does not hold Disconnect up
  // Served for certain: a CONNECT still on its way when the slots go is refused instead.
  ASSERT_EQ(busy->Open("select 1").rows.size(), 1u);
  pool_->DisconnectAllSlots();
  EXPECT_FALSE(pool_->Connected());
  EXPECT_EQ(pool_->SlotCount(), 0);
  EXPECT_TRUE(pool_->Status().empty());
  EXPECT_TRUE(busy->WaitClosed(5000));
  // Connecting again rebuilds the same three slots from Property.ini.
  pool_->ConnectAllSlots();
  EXPECT_EQ(pool_->SlotCount(), 3);
}

}  // namespace
}  // namespace telvo::test
