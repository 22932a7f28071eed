// The console window over a real slot pool serving a SQLite alias on a free port: menu and
// tool-button states, Add/Remove Thread, rows following a TCP client, the statement pane,
// the port dialog, close-minimises, the tool-bar toggle, start-up, the BDE fallback, and a
// screenshot of the window serving two clients.
#include "server/ui/main_window.h"

#include <QAction>
#include <QComboBox>
#include <QFontDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>
#include <QTreeWidget>
#include <fstream>
#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "server/ui/add_thread_dialog.h"
#include "server/ui/clock_label.h"
#include "server/ui/port_dialog.h"
#include "tests/server/engine/core/engine_fixture.h"
#include "tests/server/ui/ui_test_support.h"

namespace telvo::test {
using namespace telvo::server;
using namespace telvo::tools;
namespace {

// One active DEMO entry whose #ofDatabase=2 makes Connect build two rows, which is what
// ConnectTwoSlots waits for. The tests never assume a port: they read it back from
// Pool().BoundPort().
constexpr const char* kTwoSlots =
    "Active=True, Database=DEMO, UserID=u, Password=p, #ofDatabase=2\nPort=0\nAuto=0\n";

// A start time as the list shows it, with milliseconds after a colon. The never-served placeholder
// "0000/00/00 00:00:00:000" also matches, so the running-row test separately checks that the cell
// is not that placeholder.
const QRegularExpression kStartTime(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d:\d{3}$)");
const QRegularExpression kClockTime(R"(^\d\d:\d\d:\d\d:\d{3}$)");

// Each test gets its own temporary folder holding a SQLite demo.db and an Aliases.ini that maps
// alias DEMO to it. The window reads Property.ini from this folder and writes its log there.
class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = dir_owner_.Path();
    // Three rows, so the "select id from t" checks below expect exactly three rows back.
    SqliteExec(dir_ / "demo.db",
               "CREATE TABLE t(id INTEGER, name VARCHAR(20));"
               "INSERT INTO t VALUES(1,'one'),(2,'two'),(3,'three');");
    // DEMO is the only alias here, which is why Add Thread offers just {"DEMO"}.
    WriteFile(dir_ / "Aliases.ini", "[DEMO]\nDriver=SQLITE\nPath=demo.db\n");
  }
  void TearDown() override {
    // Destroying the window here shuts its pool down while the temporary folder still exists.
    window_.reset();
  }

  // A null property_text leaves Property.ini absent, as in the MissingFile start case. A
  // port_override of -1 makes Connect ask for the port through PortDialog, whose field opens at
  // 8888; the default of 0 connects without that dialog.
  void MakeWindow(const char* property_text, int port_override = 0) {
    if (property_text) WriteFile(dir_ / "Property.ini", property_text);
    window_ = std::make_unique<MainWindow>(dir_, port_override);
  }
  void ConnectTwoSlots() {
    MakeWindow(kTwoSlots);
    Action("Connect1")->trigger();
    ASSERT_TRUE(window_->Pool().Connected());
    // Rows appear after Connect returns, so the count is polled rather than read at once.
    ASSERT_TRUE(WaitUntil([&] { return List()->topLevelItemCount() == 2; }));
  }

  template <class T>
  T* Find(const char* name) {
    T* child = window_->findChild<T*>(name);
    EXPECT_NE(child, nullptr) << name;
    return child;
  }
  QAction* Action(const char* name) { return Find<QAction>(name); }
  QTreeWidget* List() { return Find<QTreeWidget>("ListView1"); }
  // Columns as the tests use them: 0 caption, 1 alias, 2 user, 3 client address, 4 start time, 5
  // and 6 times filled when a visit ends, 7 status.
  QString Cell(int row, int column) { return List()->topLevelItem(row)->text(column); }
  // Returns the first row whose status column matches, or -1 when none does. It is needed because
  // which slot takes a client is not fixed.
  int RowWithStatus(const char* status) {
    for (int r = 0; r < List()->topLevelItemCount(); ++r) {
      if (Cell(r, 7) == status) return r;
    }
    return -1;
  }
  QStringList MessageTexts() {
    // Only message boxes parented to the window are counted, so an empty list means the window
    // raised none.
    QStringList texts;
    for (auto* box : window_->findChildren<QMessageBox*>()) texts << box->text();
    return texts;
  }
  void DoubleClickRow(int row) {
    QTreeWidget* list = List();
    // Through the window, as the windowing system delivers it: press, release, press,
    // double click, release.
    const QRect rect = list->visualItemRect(list->topLevelItem(row));
    const QPoint at = list->viewport()->mapTo(window_.get(), rect.center());
    QTest::mouseDClick(window_->windowHandle(), Qt::LeftButton, {}, at);
  }
  // Connect and Disconnect are mutually exclusive, Add/Remove Thread follow Disconnect, and the
  // listed items stay enabled in both states.
  void ExpectConnectedState(bool connected) {
    EXPECT_EQ(Action("Connect1")->isEnabled(), !connected);
    EXPECT_EQ(Action("Disconnect1")->isEnabled(), connected);
    EXPECT_EQ(Action("AddThread1")->isEnabled(), connected);
    EXPECT_EQ(Action("RemoveThread1")->isEnabled(), connected);
    EXPECT_EQ(Find<QToolButton>("btnConnect")->isEnabled(), !connected);
    EXPECT_EQ(Find<QToolButton>("btnDisconnect")->isEnabled(), connected);
    for (const char* always : {"Exit1", "AutoConnect1", "Font1", "Properties1",
                               "BDEConfiguration1", "About1"}) {
      EXPECT_TRUE(Action(always)->isEnabled()) << always;
    }
    for (const char* button : {"btnFont", "btnProperty", "btnBDE"}) {
      EXPECT_TRUE(Find<QToolButton>(button)->isEnabled()) << button;
    }
  }

  TempDir dir_owner_{"ui"};
  std::filesystem::path dir_;
  std::unique_ptr<MainWindow> window_;
};

TEST_F(ConsoleTest, MenuAndToolButtonsFollowConnectAndDisconnect) {
  MakeWindow(kTwoSlots);
  EXPECT_EQ(window_->windowTitle(), "- Server");
  ExpectConnectedState(false);
  EXPECT_TRUE(Action("Toolbar1")->isChecked());

  Action("Connect1")->trigger();
  ASSERT_TRUE(window_->Pool().Connected());
  ExpectConnectedState(true);
  EXPECT_EQ(Find<QLabel>("pnlStatus")->text(),
            "  PORT: " + QString::number(window_->Pool().BoundPort()));
  ASSERT_TRUE(WaitUntil([&] { return List()->topLevelItemCount() == 2; }));
  EXPECT_EQ(Cell(0, 0), "");  // rows built at Connect carry no caption until a client comes
  EXPECT_EQ(Cell(0, 1), "DEMO");
  EXPECT_EQ(Cell(0, 2), "u");
  EXPECT_EQ(Cell(0, 4), "0000/00/00 00:00:00:000");
  EXPECT_EQ(Cell(0, 6), "00:00:00:000");
  EXPECT_EQ(Cell(0, 7), "ready");

  Action("Disconnect1")->trigger();
  EXPECT_FALSE(window_->Pool().Connected());
  ExpectConnectedState(false);
  EXPECT_TRUE(WaitUntil([&] { return List()->topLevelItemCount() == 0; }));
}

TEST_F(ConsoleTest, AddThreadAndRemoveThreadChangeRows) {
  ConnectTwoSlots();
  // Left empty unless the callback ran, so a dialog that never appeared cannot pass as unmasked.
  std::optional<bool> masked;
  QStringList offered;
  // The callback answers the dialog while the action's trigger is still running. Fired() tells
  // afterwards whether it ran at all.
  OnShown<AddThreadDialog> fill([&](AddThreadDialog* dialog) {
    auto* alias = dialog->findChild<QComboBox*>("cboDatabase");
    for (int i = 0; i < alias->count(); ++i) offered << alias->itemText(i);
    auto* password = dialog->findChild<QLineEdit*>("edtPassword");
    masked = password->echoMode() == QLineEdit::Password;
    dialog->findChild<QLineEdit*>("edtUserID")->setText("u");
    password->setText("p");
    dialog->findChild<QPushButton*>("Button1")->click();
  });
  Action("AddThread1")->trigger();
  ASSERT_TRUE(fill.Fired());
  EXPECT_EQ(offered, QStringList{"DEMO"});  // the engine's aliases
  EXPECT_EQ(masked, true);
  ASSERT_TRUE(WaitUntil([&] { return List()->topLevelItemCount() == 3; }));
  // A row added by Add Thread gets the "   ready" caption at once, unlike the empty captions of
  // rows built at Connect.
  EXPECT_EQ(Cell(2, 0), "   ready");
  EXPECT_EQ(Cell(2, 1), "DEMO");
  EXPECT_EQ(window_->Pool().DatabaseNames().back(), "DEMO2");

  // Remove Thread acts on the selected row, here the first.
  List()->topLevelItem(0)->setSelected(true);
  Action("RemoveThread1")->trigger();
  ASSERT_TRUE(WaitUntil([&] { return List()->topLevelItemCount() == 2; }));
  EXPECT_EQ(window_->Pool().SlotCount(), 2);
  EXPECT_EQ(window_->Pool().DatabaseNames(), (std::vector<std::string>{"DEMO1", "DEMO2"}));
}

TEST_F(ConsoleTest, CancelledAddThreadChangesNothing) {
  ConnectTwoSlots();
  OnShown<AddThreadDialog> cancel(
      [](AddThreadDialog* dialog) { dialog->findChild<QPushButton*>("Button2")->click(); });
  Action("AddThread1")->trigger();
  ASSERT_TRUE(cancel.Fired());
  EXPECT_EQ(window_->Pool().SlotCount(), 2);
  EXPECT_TRUE(MessageTexts().isEmpty());
}

TEST_F(ConsoleTest, ClientTurnsRowRunningThenReady) {
  ConnectTwoSlots();
  // Icon cache keys compare icon identity. A running row must show a different icon and return to
  // this one once the client leaves.
  const qint64 ready_icon = List()->topLevelItem(0)->icon(0).cacheKey();
  int row = -1;
  {
    // The client lives only inside this block; leaving the block ends its visit.
    RawClient client(window_->Pool().BoundPort());
    client.Connect("u", "p", "DEMO");
    client.Exec("select 1");
    // The assignment inside the lambda keeps the matched row index for the checks after the block.
    ASSERT_TRUE(WaitUntil([&] { return (row = RowWithStatus("running")) >= 0; }));
    EXPECT_EQ(Cell(row, 0), "   running");
    EXPECT_EQ(Cell(row, 3), "127.0.0.1");
    EXPECT_TRUE(kStartTime.match(Cell(row, 4)).hasMatch()) << Cell(row, 4).toStdString();
    EXPECT_NE(Cell(row, 4), "0000/00/00 00:00:00:000");
    // The end-of-visit columns stay empty while the client is connected.
    EXPECT_EQ(Cell(row, 5), "");
    EXPECT_EQ(Cell(row, 6), "");
    EXPECT_NE(List()->topLevelItem(row)->icon(0).cacheKey(), ready_icon);
  }
  // The client has gone: the worker marks its row ready with the times of the visit.
  ASSERT_TRUE(WaitUntil([&] { return Cell(row, 7) == "ready"; }));
  EXPECT_EQ(Cell(row, 0), "   ready");
  EXPECT_EQ(Cell(row, 3), "127.0.0.1");
  EXPECT_TRUE(kClockTime.match(Cell(row, 5)).hasMatch()) << Cell(row, 5).toStdString();
  EXPECT_TRUE(kClockTime.match(Cell(row, 6)).hasMatch()) << Cell(row, 6).toStdString();
  // Column 6 is checked to begin with "00:00:0", a value under ten seconds, which fits a visit
  // this short.
  EXPECT_TRUE(Cell(row, 6).startsWith("00:00:0")) << Cell(row, 6).toStdString();
  EXPECT_EQ(List()->topLevelItem(row)->icon(0).cacheKey(), ready_icon);
}

TEST_F(ConsoleTest, StatementPaneShowsTheRowsStatementOnOneLine) {
  ConnectTwoSlots();
  // Shown so that the list has laid out item rectangles and a window handle for the mouse events.
  window_->show();
  int row = -1;
  {
    RawClient client(window_->Pool().BoundPort());
    client.Connect("u", "p", "DEMO");
    client.Open("select id,\r\nname from t\nwhere id = 2");
    ASSERT_TRUE(WaitUntil([&] { return (row = RowWithStatus("running")) >= 0; }));
    // Waiting for the pool to record the statement before the client leaves makes the pane's
    // content deterministic.
    ASSERT_TRUE(WaitUntil([&] { return !window_->Pool().SQLText(row).empty(); }));
  }
  auto* memo = Find<QPlainTextEdit>("memoSQL");
  EXPECT_TRUE(memo->isReadOnly());
  // Each line break becomes a space, so "\r\n" gives two spaces between "id," and "name" and "\n"
  // gives one before "where".
  DoubleClickRow(row);
  // The statement text starts at the request's line feed, which shows as a space too.
  EXPECT_EQ(memo->toPlainText(), " select id,  name from t where id = 2");

  // A row that never served a client shows an empty pane.
  DoubleClickRow(1 - row);
  EXPECT_EQ(memo->toPlainText(), "");
}

TEST_F(ConsoleTest, PortDialogRefusesNonIntegerThenConnectsOnTheEnteredPort) {
  const int port = FreePort();
  ASSERT_GT(port, 0);
  // No Port line is written, and the -1 override makes Connect open the port dialog.
  MakeWindow("Active=True, Database=DEMO, UserID=u, Password=p, #ofDatabase=1\nAuto=0\n", -1);
  QString initial, refusal;
  bool stayed_open = false;
  OnShown<PortDialog> answer([&](PortDialog* dialog) {
    auto* edit = dialog->findChild<QLineEdit*>("edtPort");
    auto* ok = dialog->findChild<QPushButton*>("cmdOK");
    initial = edit->text();
    // "12ab" is rejected because ParsePort accepts only whole decimal text from 0 to 65535. The
    // dialog must stay visible and name the rejected text in lblError.
    edit->setText("12ab");
    ok->click();
    stayed_open = dialog->isVisible();
    refusal = dialog->findChild<QLabel*>("lblError")->text();
    edit->setText(QString::number(port));
    ok->click();
  });
  Action("Connect1")->trigger();
  ASSERT_TRUE(answer.Fired());
  EXPECT_EQ(initial, "8888");
  EXPECT_TRUE(stayed_open);
  EXPECT_TRUE(refusal.contains("12ab")) << refusal.toStdString();
  ASSERT_TRUE(window_->Pool().Connected());
  EXPECT_EQ(window_->Pool().BoundPort(), port);
  EXPECT_EQ(Find<QLabel>("pnlStatus")->text(), "  PORT: " + QString::number(port));
  RawClient client(port);  // the server listens where the operator said
  client.Connect("u", "p", "DEMO");
  EXPECT_EQ(client.Open("select id from t").rows.size(), 3u);
}

TEST_F(ConsoleTest, CancelledPortDialogLeavesTheServerDisconnected) {
  MakeWindow("Active=True, Database=DEMO, UserID=u, Password=p, #ofDatabase=1\n", -1);
  OnShown<PortDialog> cancel(
      [](PortDialog* dialog) { dialog->findChild<QPushButton*>("Button1")->click(); });
  Action("Connect1")->trigger();
  ASSERT_TRUE(cancel.Fired());
  EXPECT_FALSE(window_->Pool().Connected());
  ExpectConnectedState(false);
}

TEST_F(ConsoleTest, CloseButtonMinimisesAndKeepsServingUntilExit) {
  ConnectTwoSlots();
  window_->show();
  QSignalSpy closed(window_.get(), &MainWindow::Closed);
  // close() returning false means the close was refused. The window is only minimised or hidden,
  // Closed is not emitted, and the pool keeps accepting clients.
  EXPECT_FALSE(window_->close());
  // Either outcome is accepted here; both leave the server running.
  EXPECT_TRUE(window_->isMinimized() || window_->isHidden());
  EXPECT_EQ(closed.count(), 0);
  ASSERT_TRUE(window_->Pool().Connected());
  {
    RawClient client(window_->Pool().BoundPort());
    client.Connect("u", "p", "DEMO");
    EXPECT_EQ(client.Open("select id from t").rows.size(), 3u);
  }
  // Minimised, the tray menu offers "&Show" instead of "&Hide".
  EXPECT_TRUE(Action("show1")->isVisible());
  EXPECT_FALSE(Action("Close1")->isVisible());
  Action("show1")->trigger();
  EXPECT_FALSE(window_->isMinimized());
  EXPECT_FALSE(Action("show1")->isVisible());
  EXPECT_TRUE(Action("Close1")->isVisible());

  // Exit is the one path that emits Closed, disconnects the pool and hides the window.
  Action("Exit1")->trigger();
  EXPECT_EQ(closed.count(), 1);
  EXPECT_FALSE(window_->Pool().Connected());
  EXPECT_TRUE(window_->isHidden());
}

TEST_F(ConsoleTest, ToolbarItemTogglesTheToolBar) {
  MakeWindow(kTwoSlots);
  window_->show();
  // Toolbar1 is a checkable action: each trigger flips both the bar's visibility and the check
  // mark.
  auto* bar = Find<QWidget>("CoolBar1");
  Action("Toolbar1")->trigger();
  EXPECT_TRUE(bar->isHidden());
  EXPECT_FALSE(Action("Toolbar1")->isChecked());
  Action("Toolbar1")->trigger();
  EXPECT_FALSE(bar->isHidden());
  EXPECT_TRUE(Action("Toolbar1")->isChecked());
}

TEST_F(ConsoleTest, FontDialogSetsListAndStatementFonts) {
  MakeWindow(kTwoSlots);
  OnShown<QFontDialog> choose([](QFontDialog* dialog) {
    // Only the family is checked afterwards; the pixel size just has to survive the dialog.
    QFont f("DejaVu Sans Mono");
    f.setPixelSize(17);
    dialog->setCurrentFont(f);
    dialog->accept();
  });
  Action("Font1")->trigger();
  ASSERT_TRUE(choose.Fired());
  EXPECT_EQ(List()->font().family(), "DejaVu Sans Mono");
  EXPECT_EQ(Find<QPlainTextEdit>("memoSQL")->font().family(), "DejaVu Sans Mono");
}

struct StartCase {
  const char* name;
  const char* property_text;  // nullptr: no Property.ini
  bool connected;
  // An empty string means no message is expected; the test checks its first character.
  const char* message_end;    // the end of the one message shown, or "" for none
};
void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }
class StartTest : public ConsoleTest, public ::testing::WithParamInterface<StartCase> {};

TEST_P(StartTest, StartsShownWithoutTrayAndConnectsWhenAsked) {
  const StartCase& c = GetParam();
  MakeWindow(c.property_text);
  // Start shows the window, and connects only when Property.ini says Auto=1 and holds an active
  // entry.
  window_->Start();
  EXPECT_EQ(window_->Pool().Connected(), c.connected);
  ExpectConnectedState(c.connected);
  // The offscreen platform has no tray: the window must be reachable.
  ASSERT_FALSE(window_->TrayAvailable());
  EXPECT_TRUE(window_->isVisible());
  const QStringList messages = MessageTexts();
  // The message carries the folder path in front, so only its end is compared.
  if (*c.message_end) {
    ASSERT_EQ(messages.size(), 1);
    EXPECT_TRUE(messages[0].endsWith(c.message_end)) << messages[0].toStdString();
  } else {
    EXPECT_TRUE(messages.isEmpty()) << messages.join("|").toStdString();
  }
  // Start writes a "[Start]" line to TelvoSvr.log in the same folder, whatever the case.
  std::ifstream log(dir_ / "TelvoSvr.log");
  const std::string text((std::istreambuf_iterator<char>(log)), {});
  EXPECT_NE(text.find("[Start]"), std::string::npos);
}

const StartCase kStartCases[] = {
    {"AutoConnect", "Active=True, Database=DEMO, UserID=u, Password=p, #ofDatabase=1\nAuto=1\n",
     true, ""},
    {"NoAuto", "Active=True, Database=DEMO, UserID=u, Password=p, #ofDatabase=1\nAuto=0\n", false,
     ""},
    // Auto connect with no active entry: tries, finds nothing, stays quiet.
    {"AutoWithoutEntries", "Port=0\nAuto=1\n", false, ""},
    {"MissingFile", nullptr, false, "/Property.ini is not exist"},
};
INSTANTIATE_TEST_SUITE_P(Files, StartTest, ::testing::ValuesIn(kStartCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Models the BDE action: first open Aliases.ini; if that fails, ask a chooser for a file and open
// that instead. For example, ChosenFileFails opens Aliases.ini (false), asks once for
// "/opt/editor", opens it (false) and shows the message, two opens in all.
struct BdeCase {
  const char* name;
  bool alias_file_opens;
  const char* chosen;          // what the file dialog returns ("" = cancelled)
  bool chosen_opens;
  int expected_opens;          // calls of the opener
  bool expect_message;
};
void PrintTo(const BdeCase& c, std::ostream* os) { *os << c.name; }
class BdeTest : public ConsoleTest, public ::testing::WithParamInterface<BdeCase> {};

TEST_P(BdeTest, OpensAliasFileOrFallsBackToAChosenFile) {
  const BdeCase& c = GetParam();
  MakeWindow(kTwoSlots);
  std::vector<QUrl> opened;
  int chooser_calls = 0;
  // Injected opener and chooser replace the desktop calls, so nothing is launched. The opener
  // answers alias_file_opens for the first Aliases.ini call and chosen_opens for any other.
  window_->SetDesktopServices(
      [&](const QUrl& url) {
        opened.push_back(url);
        return opened.size() == 1 && url.fileName() == "Aliases.ini" ? c.alias_file_opens
                                                                       : c.chosen_opens;
      },
      [&](QWidget*) {
        ++chooser_calls;
        return QString(c.chosen);
      });
  Action("BDEConfiguration1")->trigger();
  // Every case opens at least once, so opened[0] is valid after this assertion.
  ASSERT_EQ(static_cast<int>(opened.size()), c.expected_opens);
  EXPECT_EQ(opened[0].toLocalFile().toStdString(), (dir_ / "Aliases.ini").string());
  // The chooser is asked only when the alias file fails to open; a cancelled chooser ends the
  // action with one open and no message.
  EXPECT_EQ(chooser_calls, c.alias_file_opens ? 0 : 1);
  if (opened.size() > 1) {
    EXPECT_EQ(opened[1].toLocalFile(), QString(c.chosen));
  }
  EXPECT_EQ(MessageTexts(),
            c.expect_message ? QStringList{"Can't open BDE administrator!!"} : QStringList{});
}

const BdeCase kBdeCases[] = {
    {"AliasFileOpens", true, "", false, 1, false},
    {"ChosenFileOpens", false, "/opt/editor", true, 2, false},
    {"ChosenFileFails", false, "/opt/editor", false, 2, true},
    {"ChooserCancelled", false, "", false, 1, false},
};
INSTANTIATE_TEST_SUITE_P(Fallback, BdeTest, ::testing::ValuesIn(kBdeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConsoleTest, ScreenshotWithTwoServedClients) {
  ConnectTwoSlots();
  window_->resize(1000, 360);
  window_->show();
  const int port = window_->Pool().BoundPort();
  // One client stays connected on one slot; the other comes and goes on the other slot.
  RawClient staying(port);
  staying.Connect("u", "p", "DEMO");
  staying.Exec("update t set name = 'TWO' where id = 2");
  int running = -1;
  ASSERT_TRUE(WaitUntil([&] { return (running = RowWithStatus("running")) >= 0; }));
  // The second client must land on the other slot, since the first is still busy.
  const int served = 1 - running;
  {
    RawClient done(port);
    done.Connect("u", "p", "DEMO");
    done.Open("select id, name\r\nfrom t where id < 3");
  }
  // The caption turns to "   ready" only after the departing client's visit is recorded.
  ASSERT_TRUE(WaitUntil([&] { return Cell(served, 0) == "   ready"; }));
  DoubleClickRow(served);
  ASSERT_FALSE(Find<QPlainTextEdit>("memoSQL")->toPlainText().isEmpty());
  // Pending paint events are processed first so the grab shows the current rows and pane.
  QCoreApplication::processEvents();
  const QPixmap shot = window_->grab();
  ASSERT_FALSE(shot.isNull());
  // Written to the path named by TELVO_UI_SCREENSHOT as a PNG.
  EXPECT_TRUE(shot.save(TELVO_UI_SCREENSHOT, "PNG")) << TELVO_UI_SCREENSHOT;
}

}  // namespace
}  // namespace telvo::test
