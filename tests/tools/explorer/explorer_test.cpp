// Telvo Explorer as a person uses it, through its widgets: connect to the server, open a
// table from the list, edit a cell in the grid, commit, see the database changed; a failing
// query ends in the message bar; the settings are there at the next start; a procedure's
// outputs; a file down and up over FTP.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QEventLoop>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSettings>
#include <QSpinBox>
#include <QTabWidget>
#include <QTableView>
#include <QTest>
#include <QTableWidget>
#include <QTimer>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "client/dataset/telvo_query.h"
#include "tests/client/common/live_server.h"
#include "tests/server/ui/ui_test_support.h"
#include "tests/client/transfer/pyftpd_server.h"
#include "tests/support/pg_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tls_pki.h"
#include "tools/explorer/explorer_window.h"
#include "tools/explorer/param_grid.h"
#include "tools/explorer/query_pane.h"
#include "tools/explorer/table_pane.h"

namespace telvo::tools {
namespace {

// A missing widget is recorded as a test failure naming the object, and the null result is still
// returned to the caller.
template <class W>
W* Child(QWidget& root, const char* name) {
  W* w = root.findChild<W*>(QString::fromLatin1(name));
  EXPECT_NE(w, nullptr) << name;
  return w;
}

// Runs the event loop until the model has taken in the end of its fetch (bounded).
bool WaitForFetchEnd(client::TelvoDataSetModel& model) {
  // Returns false if the model is still fetching after 30000 ms.
  return test::WaitUntil([&model] { return !model.Fetching(); }, 30000);
}

// Opens its own connection, so it reports what the database holds and not what the window has
// cached.
std::string NameInDatabase(int port, int id) {
  client::TTelvoNECTOR db;
  test::PointAt(db, port);
  db.SetDatabaseType(client::dtSQLite);
  client::TTelvoQuery q;
  q.SetDatabase(&db);
  q.SQL().Add("select name from t where id = " + std::to_string(id));
  q.Open();
  // The value is the first field of the first row returned.
  return q.Fields().Fields(0).AsString();
}

TEST(Explorer, FromConnectToACommittedEditThroughTheWidgets) {
  test::DemoTelvoServer server(40);
  test::TempDir dir("telvo-explorer");
  // The settings file lives in the test's temporary folder, so the user's own Explorer settings
  // are neither read nor changed.
  QSettings settings(QString::fromStdString((dir.Path() / "explorer.ini").string()),
                     QSettings::IniFormat);
  {
    // The window lives in this inner block, so it is destroyed before the second window reads the
    // same settings at the end.
    ExplorerWindow window(settings);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    Child<QLineEdit>(window, "host")->setText(QStringLiteral("127.0.0.1"));
    Child<QSpinBox>(window, "port")->setValue(server.Port());
    Child<QLineEdit>(window, "alias")->setText(QStringLiteral("DEMO"));
    Child<QLineEdit>(window, "user")->setText(QStringLiteral("u"));
    Child<QLineEdit>(window, "password")->setText(QStringLiteral("p"));
    Child<QComboBox>(window, "serverType")->setCurrentText(QStringLiteral("svNTServer"));
    Child<QComboBox>(window, "databaseType")->setCurrentText(QStringLiteral("SQLite"));
    QTest::mouseClick(Child<QPushButton>(window, "connect"), Qt::LeftButton);
    // The message text is streamed into the failure output, so a failed connect shows the server's
    // reason.
    ASSERT_FALSE(window.MessageIsError()) << window.MessageText().toStdString();

    // The table list comes from the name-list editor; Enter on "t" opens it in the grid.
    auto* list = Child<QListView>(window, "tableList");
    // Searches from row 0 for at most one exact match on the displayed name.
    const QModelIndexList found =
        list->model()->match(list->model()->index(0, 0), Qt::DisplayRole, QStringLiteral("t"), 1,
                             Qt::MatchExactly);
    ASSERT_EQ(found.size(), 1);
    // Cached updates are switched on before the table is opened, so the edit below stays in the
    // client until Commit.
    Child<QCheckBox>(window, "cachedUpdates")->setChecked(true);
    Child<QLineEdit>(window, "indexFieldNames")->setText(QStringLiteral("id"));
    list->setFocus();
    list->setCurrentIndex(found.front());
    QTest::keyClick(list, Qt::Key_Return);
    client::TelvoDataSetModel& model = window.Tables()->Model();
    // Rows arrive while the event loop runs, so the count is taken only after the fetch has ended.
    ASSERT_TRUE(WaitForFetchEnd(model));
    ASSERT_EQ(model.rowCount(), 40) << window.MessageText().toStdString();
    EXPECT_TRUE(Child<QLabel>(window, "tableStatus")->text().contains(QStringLiteral("40 rows")));

    // Type into the grid's editor for the name of id 2 and press Return.
    QTableView* grid = window.Tables()->Grid();
    // With the index field set to id, row 1 holds id 2, and column 1 is its name.
    const QModelIndex cell = model.index(1, 1);
    grid->setFocus();
    grid->setCurrentIndex(cell);
    grid->edit(cell);
    // grid->edit() creates the delegate's line editor as a child of the viewport, and it is found
    // there.
    auto* editor = grid->viewport()->findChild<QLineEdit*>();
    ASSERT_NE(editor, nullptr);
    // Selecting all first makes the typed text replace the old name instead of being inserted into
    // it.
    editor->selectAll();
    QTest::keyClicks(editor, QStringLiteral("explored"));
    QTest::keyClick(editor, Qt::Key_Return);
    QApplication::processEvents();  // the delegate commits the editor's text queued
    EXPECT_EQ(model.data(cell).toString(), QStringLiteral("explored"));
    EXPECT_EQ(NameInDatabase(server.Port(), 2), "name2") << "cached until Commit";
    EXPECT_TRUE(Child<QLabel>(window, "tableStatus")->text().contains(QStringLiteral("1 cached")));

    // Commit sends the one cached change to the server; the second NameInDatabase call checks it
    // through another connection.
    QTest::mouseClick(Child<QPushButton>(window, "commitUpdates"), Qt::LeftButton);
    EXPECT_FALSE(window.MessageIsError()) << window.MessageText().toStdString();
    EXPECT_EQ(NameInDatabase(server.Port(), 2), "explored");
    // The grid is scrolled to the top and events are processed so the screenshot shows the first
    // rows after the repaint.
    grid->scrollToTop();
    QApplication::processEvents();
    EXPECT_TRUE(window.grab().save(QStringLiteral(TELVO_EXPLORER_SCREENSHOT)));

    // A query the server refuses: its text in the message bar, the window still serving.
    Child<QTabWidget>(window, "panes")->setCurrentWidget(window.Queries());
    Child<QPlainTextEdit>(window, "sqlEdit")->setPlainText(QStringLiteral("select * from no_such_table"));
    QTest::mouseClick(Child<QPushButton>(window, "runQuery"), Qt::LeftButton);
    EXPECT_TRUE(window.MessageIsError());
    EXPECT_TRUE(window.MessageText().contains(QStringLiteral("no_such_table"))) << window.MessageText().toStdString();

    // Parameters come from the statement's markers and travel with the run.
    Child<QPlainTextEdit>(window, "sqlEdit")->setPlainText(QStringLiteral("select name from t where id = :id"));
    // ParseParams builds the parameter grid from the :id marker, so a value row named id exists
    // before it is filled.
    window.Queries()->ParseParams();
    QTableWidgetItem* value = window.Queries()->Params()->ValueItem(QStringLiteral("id"));
    ASSERT_NE(value, nullptr);
    value->setText(QStringLiteral("2"));
    QTest::mouseClick(Child<QPushButton>(window, "runQuery"), Qt::LeftButton);
    EXPECT_FALSE(window.MessageIsError()) << window.MessageText().toStdString();
    auto* query_grid = Child<QTableView>(window, "queryGrid");
    // qobject_cast yields null if the query grid's model is not a TelvoDataSetModel.
    ASSERT_TRUE(WaitForFetchEnd(*qobject_cast<client::TelvoDataSetModel*>(query_grid->model())));
    ASSERT_EQ(query_grid->model()->rowCount(), 1);
    // The value is the one committed earlier, which shows the query reads the saved row.
    EXPECT_EQ(query_grid->model()->index(0, 0).data().toString(), QStringLiteral("explored"));
  }
  // The next start shows the settings of the last connect.
  ExplorerWindow again(settings);
  EXPECT_EQ(Child<QSpinBox>(again, "port")->value(), server.Port());
  EXPECT_EQ(Child<QLineEdit>(again, "user")->text(), QStringLiteral("u"));
  EXPECT_EQ(Child<QComboBox>(again, "databaseType")->currentText(), QStringLiteral("SQLite"));
}

TEST(Explorer, AServerThatIsNotThereIsAMessageNotACrash) {
  test::TempDir dir("telvo-explorer");
  QSettings settings(QString::fromStdString((dir.Path() / "explorer.ini").string()),
                     QSettings::IniFormat);
  ExplorerWindow window(settings);
  window.show();
  // Port 1 is used as a port where no server is listening, so the connect must end in an error
  // message.
  Child<QSpinBox>(window, "port")->setValue(1);
  QTest::mouseClick(Child<QPushButton>(window, "connect"), Qt::LeftButton);
  EXPECT_TRUE(window.MessageIsError());
  EXPECT_FALSE(window.MessageText().isEmpty());
  // Opening a table without a connection is a message too.
  EXPECT_FALSE(window.Tables()->OpenTable(QStringLiteral("t")));
  EXPECT_TRUE(window.MessageIsError());
}

// FTP and the version check go to one machine: the first server of the connection's list.
TEST(Explorer, FilePaneTakesTheFirstServerOfTheHostList) {
  test::TempDir dir("telvo-explorer");
  QSettings settings(QString::fromStdString((dir.Path() / "explorer.ini").string()),
                     QSettings::IniFormat);
  ExplorerWindow window(settings);
  window.show();
  // The first entry is a bracketed IPv6 address with a port, and the second is an IPv4 address
  // with a port.
  Child<QLineEdit>(window, "host")->setText(QStringLiteral("[::1]:1, 127.0.0.1:2"));
  QTest::mouseClick(Child<QPushButton>(window, "connect"), Qt::LeftButton);
  EXPECT_TRUE(window.MessageIsError());  // nothing listens there
  // The FTP host gets the first entry's bare address, without brackets or port.
  EXPECT_EQ(Child<QLineEdit>(window, "ftpHost")->text().toStdString(), "::1");
}

TEST(Explorer, EncryptedConnectionFromTheSettings) {
  test::TempDir config("telvo-explorer-tls");
  test::WriteDemoConfig(config.Path(), 1, 3);
  // The Server.ini is replaced with a TLS section that requires TLS and has no CAFile, so the
  // server asks for no client certificate.
  test::WriteFile(config / "Server.ini", test::TlsSection("require"));
  test::TelvoServerProcess server(config.Path());
  server.Start();

  test::TempDir dir("telvo-explorer");
  const QString ini = QString::fromStdString((dir.Path() / "explorer.ini").string());
  {
    // The settings object and the window end with this block, so the values are stored before they
    // are read back below.
    QSettings settings(ini, QSettings::IniFormat);
    ExplorerWindow window(settings);
    Child<QSpinBox>(window, "port")->setValue(server.Port());
    Child<QLineEdit>(window, "user")->setText(QStringLiteral("u"));
    Child<QLineEdit>(window, "password")->setText(QStringLiteral("p"));
    // Plain to a server that requires TLS: refused, in the message bar.
    QTest::mouseClick(Child<QPushButton>(window, "connect"), Qt::LeftButton);
    EXPECT_TRUE(window.MessageIsError());
    Child<QCheckBox>(window, "useTLS")->setChecked(true);
    // The shared test CA signed the server certificate, so the client can verify it.
    Child<QLineEdit>(window, "tlsCAFile")
        ->setText(QString::fromStdString(test::TestPki::Shared().CaCert().string()));
    QTest::mouseClick(Child<QPushButton>(window, "connect"), Qt::LeftButton);
    EXPECT_FALSE(window.MessageIsError()) << window.MessageText().toStdString();
  }
  // Remembered for the next start.
  QSettings settings(ini, QSettings::IniFormat);
  // Load reads the stored values directly, without building a window.
  const ExplorerSettings kept = ExplorerSettings::Load(settings);
  EXPECT_TRUE(kept.use_tls);
  EXPECT_EQ(kept.tls_ca_file.toStdString(), test::TestPki::Shared().CaCert().string());
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(Explorer, ProcedurePaneCallsWithInputsAndShowsOutputs) {
  // The test is skipped, not failed, when no PostgreSQL server can be run.
  if (!test::PgServer::Available()) GTEST_SKIP() << "PostgreSQL is not installed";
  test::PgServer& pg = test::PgServer::Shared();
  // CREATE OR REPLACE lets the statement run again against a server that already has the
  // procedure.
  pg.ExecAsSuperuser(
      "CREATE OR REPLACE PROCEDURE explorer_greet(who text, OUT greeting text) "
      "LANGUAGE plpgsql AS $$ BEGIN greeting := 'hello ' || who; END $$;");
  test::PgTelvoServer server;
  test::TempDir dir("telvo-explorer");
  QSettings settings(QString::fromStdString((dir.Path() / "explorer.ini").string()),
                     QSettings::IniFormat);
  ExplorerWindow window(settings);
  // The fields are set through a settings round trip instead of typing, and values not assigned
  // here keep what the window showed.
  ExplorerSettings fields = window.FieldsToSettings();
  fields.port = server.Port();
  fields.alias = QStringLiteral("PG");
  fields.user = QString::fromStdString(pg.Credentials().role);
  fields.password = QString::fromStdString(pg.Credentials().password);
  fields.database_type = client::dtPostgreSQL;
  window.SettingsToFields(fields);
  window.show();
  ASSERT_TRUE(window.ConnectToServer()) << window.MessageText().toStdString();

  auto* list = Child<QListView>(window, "procList");
  const QModelIndexList found = list->model()->match(
      list->model()->index(0, 0), Qt::DisplayRole, QStringLiteral("explorer_greet"), 1, Qt::MatchExactly);
  ASSERT_EQ(found.size(), 1);
  list->setFocus();
  list->setCurrentIndex(found.front());
  // Return on the procedure fills the input grid with its parameters; the who row is needed below.
  QTest::keyClick(list, Qt::Key_Return);
  auto* inputs = Child<ParamGrid>(window, "procParams");
  QTableWidgetItem* who = inputs->ValueItem(QStringLiteral("who"));
  ASSERT_NE(who, nullptr) << window.MessageText().toStdString();
  who->setText(QStringLiteral("explorer"));
  QTest::mouseClick(Child<QPushButton>(window, "execProc"), Qt::LeftButton);
  EXPECT_FALSE(window.MessageIsError()) << window.MessageText().toStdString();
  auto* outputs = Child<ParamGrid>(window, "procOutputs");
  QTableWidgetItem* greeting = outputs->ValueItem(QStringLiteral("greeting"));
  ASSERT_NE(greeting, nullptr) << outputs->rowCount() << " outputs";
  // The procedure builds 'hello ' || who, so the input "explorer" gives "hello explorer".
  EXPECT_EQ(greeting->text(), QStringLiteral("hello explorer"));
}

TEST(Explorer, FilesGoDownAndUpOverFtp) {
  test::TempDir dir("telvo-explorer");
  const std::filesystem::path root = dir.Path() / "ftp", local = dir.Path() / "local";
  std::filesystem::create_directories(root);
  std::filesystem::create_directories(local);
  // Each temporary stream is closed at the end of its statement, so both files are complete before
  // the FTP server starts.
  std::ofstream(root / "hello.txt") << "from the server\n";
  std::ofstream(local / "up.txt") << "from the client\n";
  test::PyFtpServer ftp(root);
  QSettings settings(QString::fromStdString((dir.Path() / "explorer.ini").string()),
                     QSettings::IniFormat);
  ExplorerWindow window(settings);
  window.show();
  Child<QLineEdit>(window, "ftpHost")->setText(QStringLiteral("127.0.0.1"));
  Child<QSpinBox>(window, "ftpPort")->setValue(ftp.Port());
  Child<QLineEdit>(window, "ftpUser")->setText(QString::fromLatin1(test::PyFtpServer::kUser));
  Child<QLineEdit>(window, "ftpPassword")->setText(QString::fromLatin1(test::PyFtpServer::kPassword));
  Child<QLineEdit>(window, "remoteFile")->setText(QStringLiteral("hello.txt"));
  Child<QLineEdit>(window, "localPath")->setText(QString::fromStdString(local.string()));
  Child<QLineEdit>(window, "localFile")->setText(QStringLiteral("got.txt"));
  // Downloads hello.txt from the FTP root into localPath under the name got.txt.
  QTest::mouseClick(Child<QPushButton>(window, "download"), Qt::LeftButton);
  EXPECT_FALSE(window.MessageIsError()) << window.MessageText().toStdString();
  EXPECT_EQ(ReadFile(local / "got.txt"), "from the server\n");

  Child<QLineEdit>(window, "remoteFile")->setText(QStringLiteral("up.txt"));
  Child<QLineEdit>(window, "localFile")->setText(QStringLiteral("up.txt"));
  // Uploads local/up.txt to up.txt in the FTP root, which is then read directly from the disk.
  QTest::mouseClick(Child<QPushButton>(window, "upload"), Qt::LeftButton);
  EXPECT_FALSE(window.MessageIsError()) << window.MessageText().toStdString();
  EXPECT_EQ(ReadFile(root / "up.txt"), "from the client\n");

  // A file the server does not have: the FTP server's answer in the message bar.
  Child<QLineEdit>(window, "remoteFile")->setText(QStringLiteral("missing.txt"));
  Child<QLineEdit>(window, "localFile")->setText(QStringLiteral("missing.txt"));
  QTest::mouseClick(Child<QPushButton>(window, "download"), Qt::LeftButton);
  EXPECT_TRUE(window.MessageIsError());
  EXPECT_FALSE(window.MessageText().isEmpty());
}

}  // namespace
}  // namespace telvo::tools
