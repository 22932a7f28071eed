// The dialogs and small parts of the console on their own: the Properties dialog's round
// trip of Property.ini, the port check, the about box, the clock panel and the
// single-instance lock shared with the headless program.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <fstream>
#include <memory>
#include <sstream>

#include <gtest/gtest.h>

#include "server/ui/about_dialog.h"
#include "server/ui/clock_label.h"
#include "server/engine/core/instance_lock.h"
#include "server/ui/port_dialog.h"
#include "server/ui/properties_dialog.h"
#include "tests/server/engine/core/engine_fixture.h"
#include "tests/server/ui/ui_test_support.h"

namespace telvo::test {
using namespace telvo::server;
namespace {

std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

class PropertiesTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = dir_owner_.Path(); }
  void TearDown() override {
    dialog_.reset();
  }
  std::filesystem::path File() const { return dir_ / "Property.ini"; }
  // Opens the dialog as the Options menu does (FormShow runs on show).
  void Open(QStringList aliases = {"DEMO", "OTHER"}) {
    dialog_ = std::make_unique<PropertiesDialog>(dir_, std::move(aliases));
    dialog_->show();
  }
  template <class T>
  T* Get(const char* name) {
    T* child = dialog_->findChild<T*>(name);
    EXPECT_NE(child, nullptr) << name;
    return child;
  }
  QListWidget* List() { return Get<QListWidget>("lstAliasList"); }
  QString Text(const char* edit) { return Get<QLineEdit>(edit)->text(); }
  void SetText(const char* edit, const QString& text) { Get<QLineEdit>(edit)->setText(text); }
  void Click(const char* button) { Get<QPushButton>(button)->click(); }
  std::vector<std::pair<std::string, bool>> Entries() {
    std::vector<std::pair<std::string, bool>> out;
    for (int i = 0; i < List()->count(); ++i) {
      out.emplace_back(List()->item(i)->text().toStdString(),
                       List()->item(i)->checkState() == Qt::Checked);
    }
    return out;
  }

  TempDir dir_owner_{"props"};
  std::filesystem::path dir_;
  std::unique_ptr<PropertiesDialog> dialog_;
};

struct ReadCase {
  const char* name;
  const char* file;  // nullptr: no Property.ini
  std::vector<std::pair<std::string, bool>> entries;
  const char* port;
  bool auto_connect;
  // Fields after FormShow selected the first entry.
  const char* alias;
  const char* user;
  const char* count;
};
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }
class PropertiesReadTest : public PropertiesTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(PropertiesReadTest, ShowsTheFile) {
  const ReadCase& c = GetParam();
  if (c.file) WriteFile(File(), c.file);
  Open();
  EXPECT_EQ(Entries(), c.entries);
  EXPECT_EQ(Text("edtPort").toStdString(), c.port);
  EXPECT_EQ(Get<QCheckBox>("chkAutoConnect")->isChecked(), c.auto_connect);
  EXPECT_EQ(Get<QComboBox>("cboDatabase")->currentText().toStdString(), c.alias);
  EXPECT_EQ(Text("edtUserID").toStdString(), c.user);
  EXPECT_EQ(Text("edtCount").toStdString(), c.count);
  ASSERT_TRUE(std::filesystem::exists(File()));  // created empty when it was missing
  if (!c.file) {
    EXPECT_EQ(ReadText(File()), "");
  }
}

const ReadCase kReadCases[] = {
    {"Missing", nullptr, {}, "0", false, "DEMO", "", ""},
    {"TwoEntries",
     "Active=True, Database=DEMO, UserID=u, Password=p, #ofDatabase=2\n"
     "Active=False, Database=OTHER, UserID=v, Password=q, #ofDatabase=1\nPort=9000\nAuto=1\n",
     {{"Database=DEMO, UserID=u, Password=p, #ofDatabase=2", true},
      {"Database=OTHER, UserID=v, Password=q, #ofDatabase=1", false}},
     "9000", true, "DEMO", "u", "2"},
    // An alias the engine no longer knows selects the first alias.
    {"UnknownAlias", "Active=True, Database=GONE, UserID=w, Password=x, #ofDatabase=4\nPort=1\n",
     {{"Database=GONE, UserID=w, Password=x, #ofDatabase=4", true}}, "1", false, "DEMO", "w", "4"},
    // Lines with neither key are skipped; a non-numeric auto value leaves the box unchecked
    // and the entries after it are still listed (nothing is lost at the next Save).
    {"OddLines",
     "hello\nAuto=yes\nActive=true, Database=OTHER, UserID=a, Password=b, #ofDatabase=1\n"
     "Port=\n",
     {{"Database=OTHER, UserID=a, Password=b, #ofDatabase=1", true}}, "", false, "OTHER", "a",
     "1"},
};
INSTANTIATE_TEST_SUITE_P(Files, PropertiesReadTest, ::testing::ValuesIn(kReadCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PropertiesTest, EditsRoundTripThroughSave) {
  WriteFile(File(),
            "Active=True, Database=DEMO, UserID=u, Password=p, #ofDatabase=2\n"
            "Active=False, Database=OTHER, UserID=v, Password=q, #ofDatabase=1\nPort=9000\nAuto=1\n");
  Open();
  // The password is visible here (and in the file); only Add Thread masks it.
  EXPECT_EQ(Get<QLineEdit>("edtPassword")->echoMode(), QLineEdit::Normal);

  // Update keeps the entry's check mark.
  SetText("edtCount", "3");
  Click("cmdUpdate");
  // Add appends an unchecked entry built from the fields.
  Get<QComboBox>("cboDatabase")->setCurrentText("OTHER");
  SetText("edtUserID", "x");
  SetText("edtPassword", "y z");
  SetText("edtCount", "1");
  Click("cmdAdd");
  // Selecting an entry fills the fields from it.
  List()->setCurrentRow(1);
  EXPECT_EQ(Text("edtUserID"), "v");
  EXPECT_EQ(Text("edtPassword"), "q");
  Click("cmdDelete");
  SetText("edtPort", "7000");
  Get<QCheckBox>("chkAutoConnect")->setChecked(false);
  Click("cmdSave");
  EXPECT_TRUE(dialog_->isVisible());  // Save keeps the dialog open

  const std::string expected =
      "Active=True, Database=DEMO, UserID=u, Password=p, #ofDatabase=3\n"
      "Active=False, Database=OTHER, UserID=x, Password=y z, #ofDatabase=1\n"
      "Port=7000\nAuto=0\n";
  EXPECT_EQ(ReadText(File()), expected);

  // Read back by a fresh dialog, and saved again unchanged.
  Click("cmdExit");
  EXPECT_FALSE(dialog_->isVisible());
  Open();
  EXPECT_EQ(Entries().size(), 2u);
  EXPECT_EQ(Text("edtPort"), "7000");
  Click("cmdSave");
  EXPECT_EQ(ReadText(File()), expected);
}

TEST_F(PropertiesTest, SavingAnEmptyListWritesOnlyPortAndAuto) {
  Open();
  Click("cmdUpdate");  // nothing to update
  Click("cmdDelete");  // nothing to delete
  Click("cmdSave");
  EXPECT_EQ(ReadText(File()), "Port=0\nAuto=0\n");
}

TEST_F(PropertiesTest, FieldsNotAppliedNeverReachTheFile) {
  WriteFile(File(), "Active=True, Database=DEMO, UserID=u, Password=p, #ofDatabase=2\nPort=1\nAuto=0\n");
  Open();
  SetText("edtUserID", "changed");  // neither Add nor Update
  Click("cmdSave");
  EXPECT_EQ(ReadText(File()),
            "Active=True, Database=DEMO, UserID=u, Password=p, #ofDatabase=2\nPort=1\nAuto=0\n");
}

struct PortCase {
  const char* name;
  const char* text;
  int port;
};
void PrintTo(const PortCase& c, std::ostream* os) { *os << c.name; }
class PortParseTest : public ::testing::TestWithParam<PortCase> {};

TEST_P(PortParseTest, AcceptsOnlyPortNumbers) {
  EXPECT_EQ(PortDialog::ParsePort(GetParam().text), GetParam().port) << GetParam().text;
}

const PortCase kPortCases[] = {
    {"Default", "8888", 8888}, {"Blanks", " 80 ", 80},   {"Highest", "65535", 65535},
    {"Zero", "0", 0},          {"TooHigh", "65536", 0},  {"Negative", "-1", 0},
    {"Trailing", "12ab", 0},   {"Empty", "", 0},         {"Hex", "0x50", 0},
    {"Exponent", "1e3", 0}};
INSTANTIATE_TEST_SUITE_P(Texts, PortParseTest, ::testing::ValuesIn(kPortCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AboutTest, ShowsTheVersionLine) {
  AboutDialog about;
  EXPECT_EQ(about.windowTitle(), "About Telvo");
  EXPECT_TRUE(about.InfoText().startsWith("Telvo version 1.0\n\n")) << about.InfoText().toStdString();
  about.show();
  about.findChild<QPushButton*>("Button1")->click();
  EXPECT_EQ(about.result(), QDialog::Accepted);
}

TEST(ClockPanelTest, DefaultsAndTicks) {
  ClockLabel clock;
  EXPECT_EQ(clock.ClockInterval(), 1000);
  EXPECT_TRUE(clock.ClockEnabled());
  EXPECT_EQ(clock.palette().color(QPalette::WindowText), QColor(40, 217, 255));
  EXPECT_EQ(clock.property("ClockInterval").toInt(), 1000);

  clock.SetClockInterval(5);
  QSignalSpy ticks(&clock, &ClockLabel::Ticked);
  ASSERT_TRUE(WaitUntil([&] { return ticks.count() >= 2; }));
  const QRegularExpression caption(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d$)");
  EXPECT_TRUE(caption.match(clock.text()).hasMatch()) << clock.text().toStdString();
  EXPECT_EQ(ClockLabel::CaptionFor(QDateTime(QDate(2024, 3, 7), QTime(9, 5, 4))),
            "2024/03/07 09:05:04");

  clock.SetClockEnabled(false);
  EXPECT_FALSE(clock.ClockEnabled());
  EXPECT_FALSE(clock.property("ClockEnabled").toBool());
}

TEST(InstanceLockTest, OneServerPerFolderAcrossBothModes) {
  const TempDir owner("lock");
  const auto dir = owner.Path();
  {
    const TInstanceLock first(dir);
    ASSERT_TRUE(first.Held());
    EXPECT_FALSE(TInstanceLock(dir).Held());  // a second desktop start ends at once
  }
  EXPECT_TRUE(TInstanceLock(dir).Held());  // released with its owner

  // The headless program's lock: the same file, the same kind of lock.
  const int fd = ::open((dir / "telvo-server.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  EXPECT_FALSE(TInstanceLock(dir).Held());
  ::close(fd);
  EXPECT_TRUE(TInstanceLock(dir).Held());
}

}  // namespace
}  // namespace telvo::test
