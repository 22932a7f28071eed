// The main window: layout, the connection settings, the name lists and the message bar.
#include "tools/explorer/explorer_window.h"

#include <QApplication>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QPointer>
#include <QPushButton>
#include <QSplitter>
#include <QStatusBar>
#include <QToolButton>
#include <QVBoxLayout>

#include <iterator>

#include "client/net/ui_hook.h"
#include "client/package/registry.h"
#include "client/qt/qt_hooks.h"
#include "tools/explorer/file_pane.h"
#include "tools/explorer/query_pane.h"
#include "tools/explorer/table_pane.h"

namespace telvo::tools {

namespace {

// Creates a component through the package registry by class name, owned by owner, and names it.
// The dynamic_cast to a reference throws std::bad_cast when the registry returns another type. The
// window keeps only raw pointers while the owner holds the objects.
template <class T>
T* Make(client::TComponent& owner, const char* class_name, const char* name) {
  auto& component = client::TelvoPackage().CreateComponent(class_name, owner);
  component.SetName(name);
  return &dynamic_cast<T&>(component);
}

// The object name lets findChild find the field; the parent widget deletes it.
QLineEdit* Field(QWidget* parent, const char* name) {
  auto* edit = new QLineEdit(parent);
  edit->setObjectName(QString::fromLatin1(name));
  return edit;
}

}  // namespace

ExplorerWindow::ExplorerWindow(QSettings& settings, QWidget* parent)
    : QMainWindow(parent), settings_(settings) {
  setWindowTitle(tr("Telvo Explorer"));
  // Components come first, so the datasets are bound to db_ before the panes below take them.
  db_ = Make<client::TTelvoNECTOR>(components_, "TTelvoNECTOR", "TelvoNECTOR1");
  table_ = Make<client::TTelvoTable>(components_, "TTelvoTable", "TelvoTable1");
  query_ = Make<client::TTelvoQuery>(components_, "TTelvoQuery", "TelvoQuery1");
  proc_ = Make<client::TTelvoStoredProc>(components_, "TTelvoStoredProc", "TelvoStoredProc1");
  ver_ = Make<client::TTelvoVer>(components_, "TTelvoVer", "TelvoVer1");
  table_->SetDatabase(db_);
  query_->SetDatabase(db_);
  proc_->SetDatabase(db_);

  // Connection settings.
  host_ = Field(this, "host");
  port_ = new QSpinBox(this);
  port_->setObjectName(QStringLiteral("port"));
  // A stored port outside 1 to 65535 is clamped when SettingsToFields sets it.
  port_->setRange(1, 65535);
  alias_ = Field(this, "alias");
  user_ = Field(this, "user");
  password_ = Field(this, "password");
  password_->setEchoMode(QLineEdit::Password);
  server_type_ = new QComboBox(this);
  server_type_->setObjectName(QStringLiteral("serverType"));
  // Item order must match the TServerType values, since FieldsToSettings casts the index to the
  // enum and SettingsToFields sets the enum as the index.
  server_type_->addItems({QStringLiteral("svUNIX"), QStringLiteral("svNTServer"), QStringLiteral("svWAS")});
  database_type_ = new QComboBox(this);
  database_type_->setObjectName(QStringLiteral("databaseType"));
  // The same rule holds here for TDatabaseType.
  database_type_->addItems({QStringLiteral("Oracle"), QStringLiteral("Sybase"), QStringLiteral("SQLite"),
                            QStringLiteral("PostgreSQL")});
  use_tls_ = new QCheckBox(tr("encrypted"), this);
  use_tls_->setObjectName(QStringLiteral("useTLS"));
  tls_ca_file_ = Field(this, "tlsCAFile");
  tls_ca_file_->setPlaceholderText(tr("system CAs"));
  tls_cert_file_ = Field(this, "tlsCertFile");
  tls_cert_file_->setPlaceholderText(tr("no client certificate"));
  tls_key_file_ = Field(this, "tlsKeyFile");
  tls_key_file_->setPlaceholderText(tr("key in the certificate file"));
  tls_max_version_ = new QComboBox(this);
  tls_max_version_->setObjectName(QStringLiteral("tlsMaxVersion"));
  // An unknown stored version text falls back to the first item, 1.2.
  tls_max_version_->addItems({QStringLiteral("1.2"), QStringLiteral("1.3")});
  auto* connect_button = new QPushButton(tr("Connect"), this);
  connect_button->setObjectName(QStringLiteral("connect"));
  connect_button->setDefault(true);
  auto* connection = new QGroupBox(tr("Connection"), this);
  auto* grid = new QGridLayout(connection);
  // The twelve cells are laid out four per row: row i / 4, label column (i % 4) * 2, and the
  // widget one column to its right. For i = 9, TLS up to, that is row 2, with the label in column
  // 2 and the combo in column 3.
  const std::pair<const char*, QWidget*> cells[] = {
      {"Host", host_}, {"Port", port_}, {"Alias", alias_}, {"Server", server_type_},
      {"User", user_}, {"Password", password_}, {"Database", database_type_},
      {"TLS", use_tls_}, {"CA file", tls_ca_file_}, {"TLS up to", tls_max_version_},
      {"Certificate", tls_cert_file_}, {"Key", tls_key_file_}};
  for (int i = 0; i < static_cast<int>(std::size(cells)); ++i) {
    const int row = i / 4, column = (i % 4) * 2;
    grid->addWidget(new QLabel(tr(cells[i].first), connection), row, column);
    grid->addWidget(cells[i].second, row, column + 1);
  }
  // Row 3 is below the last cells, and column 7 puts the button under the Key field.
  grid->addWidget(connect_button, 3, 7);
  // The saved settings fill the fields before the constructor returns.
  SettingsToFields(ExplorerSettings::Load(settings_));

  // Message bar.
  message_bar_ = new QWidget(this);
  message_bar_->setObjectName(QStringLiteral("messageBar"));
  message_bar_->setAutoFillBackground(true);
  message_ = new QLabel(message_bar_);
  message_->setObjectName(QStringLiteral("messageText"));
  message_->setWordWrap(true);
  message_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  auto* dismiss = new QToolButton(message_bar_);
  dismiss->setText(QStringLiteral("\u2715"));
  dismiss->setAutoRaise(true);
  auto* bar = new QHBoxLayout(message_bar_);
  bar->setContentsMargins(8, 4, 4, 4);
  bar->addWidget(message_, 1);
  bar->addWidget(dismiss);
  // Hidden until the first ShowMessage; dismissing only hides it, and the next message shows it
  // again.
  message_bar_->hide();
  connect(dismiss, &QToolButton::clicked, message_bar_, &QWidget::hide);

  // Name lists.
  table_list_ = new QListView(this);
  table_list_->setObjectName(QStringLiteral("tableList"));
  table_list_->setModel(&table_names_);
  // The lists are read-only, and activating an entry opens it.
  table_list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  proc_list_ = new QListView(this);
  proc_list_->setObjectName(QStringLiteral("procList"));
  proc_list_->setModel(&proc_names_);
  proc_list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  auto* lists = new QWidget(this);
  auto* lists_layout = new QVBoxLayout(lists);
  lists_layout->setContentsMargins(0, 0, 0, 0);
  lists_layout->addWidget(new QLabel(tr("Tables and views"), lists));
  lists_layout->addWidget(table_list_, 2);
  lists_layout->addWidget(new QLabel(tr("Stored procedures"), lists));
  lists_layout->addWidget(proc_list_, 1);

  // Panes.
  tabs_ = new QTabWidget(this);
  tabs_->setObjectName(QStringLiteral("panes"));
  table_pane_ = new TablePane(*table_, &table_names_, tabs_);
  query_pane_ = new QueryPane(*query_, tabs_);
  proc_pane_ = new ProcPane(*proc_, &proc_names_, tabs_);
  file_pane_ = new FilePane(*ver_, tabs_);
  tabs_->addTab(table_pane_, tr("Table"));
  tabs_->addTab(query_pane_, tr("Query"));
  tabs_->addTab(proc_pane_, tr("Stored procedure"));
  tabs_->addTab(file_pane_, tr("Files"));
  // Each pane's messageRaised goes to the message bar through ConnectPane.
  for (ExplorerPane* pane : {static_cast<ExplorerPane*>(table_pane_),
                             static_cast<ExplorerPane*>(query_pane_),
                             static_cast<ExplorerPane*>(proc_pane_),
                             static_cast<ExplorerPane*>(file_pane_)}) {
    ConnectPane(pane);
  }

  auto* split = new QSplitter(Qt::Horizontal, this);
  split->addWidget(lists);
  split->addWidget(tabs_);
  // The tabs take any extra width; 180 and 720 are the starting widths.
  split->setStretchFactor(1, 1);
  split->setSizes({180, 720});
  auto* central = new QWidget(this);
  auto* layout = new QVBoxLayout(central);
  layout->addWidget(connection);
  layout->addWidget(message_bar_);
  layout->addWidget(split, 1);
  setCentralWidget(central);
  statusBar()->showMessage(tr("Not connected"));
  resize(1000, 680);

  connect(connect_button, &QPushButton::clicked, this, &ExplorerWindow::ConnectToServer);
  // Errors from refreshing the name lists appear in the bar as errors.
  connect(&table_names_, &client::TelvoNameListModel::errorOccurred, this,
          [this](const QString& m) { ShowMessage(m, true); });
  connect(&proc_names_, &client::TelvoNameListModel::errorOccurred, this,
          [this](const QString& m) { ShowMessage(m, true); });
  connect(table_list_, &QListView::activated, this,
          [this](const QModelIndex& index) { ShowTable(index.data().toString()); });
  connect(proc_list_, &QListView::activated, this, [this](const QModelIndex& index) {
    tabs_->setCurrentWidget(proc_pane_);
    proc_pane_->Describe(index.data().toString());
  });

  // The library's own messages (a refused edit, a transfer's failure) join the bar; the
  // transfer window is the Qt progress dialog.
  previous_ftp_form_ = client::SetFtpFormViewFactory({});
  client::InstallQtFtpProgressDialog(this);
  // Library messages become "caption: text", shown as an error for miError or miWarning.
  // invokeMethod on qApp hands a call from another thread to the GUI thread, and the QPointer
  // skips it once the window is gone.
  previous_message_box_ = client::SetMessageBoxProc([window = QPointer<ExplorerWindow>(this)](
                                std::string_view text, std::string_view caption, client::TMsgIcon icon) {
    const QString line = QString::fromUtf8(caption.data(), qsizetype(caption.size())) +
                         QStringLiteral(": ") + QString::fromUtf8(text.data(), qsizetype(text.size()));
    const bool error = icon == client::TMsgIcon::miError || icon == client::TMsgIcon::miWarning;
    QMetaObject::invokeMethod(qApp, [window, line, error] {
      if (window) window->ShowMessage(line, error);
    });
  });
}

// Members such as the components are destroyed after this body, so deleting the central widget
// here runs first; the two hooks saved in the constructor are then put back.
ExplorerWindow::~ExplorerWindow() {
  // The panes' models leave the datasets before the components go.
  delete takeCentralWidget();
  client::SetMessageBoxProc(previous_message_box_);
  client::SetFtpFormViewFactory(previous_ftp_form_);
}

void ExplorerWindow::ConnectPane(ExplorerPane* pane) {
  connect(pane, &ExplorerPane::messageRaised, this, &ExplorerWindow::ShowMessage);
}

// Host, alias and file names are trimmed, but user and password are not, so spaces in them reach
// the server as typed. The two types come from combo indexes.
ExplorerSettings ExplorerWindow::FieldsToSettings() const {
  ExplorerSettings s;
  s.host = host_->text().trimmed();
  s.port = port_->value();
  s.alias = alias_->text().trimmed();
  s.user = user_->text();
  s.password = password_->text();
  s.server_type = static_cast<client::TServerType>(server_type_->currentIndex());
  s.database_type = static_cast<client::TDatabaseType>(database_type_->currentIndex());
  s.use_tls = use_tls_->isChecked();
  s.tls_ca_file = tls_ca_file_->text().trimmed();
  s.tls_max_version = tls_max_version_->currentText();
  s.tls_cert_file = tls_cert_file_->text().trimmed();
  s.tls_key_file = tls_key_file_->text().trimmed();
  return s;
}

void ExplorerWindow::SettingsToFields(const ExplorerSettings& s) {
  host_->setText(s.host);
  port_->setValue(s.port);
  alias_->setText(s.alias);
  user_->setText(s.user);
  password_->setText(s.password);
  server_type_->setCurrentIndex(s.server_type);
  database_type_->setCurrentIndex(s.database_type);
  use_tls_->setChecked(s.use_tls);
  tls_ca_file_->setText(s.tls_ca_file);
  tls_cert_file_->setText(s.tls_cert_file);
  tls_key_file_->setText(s.tls_key_file);
  // findText gives -1 for a version not in the combo, and index 0 is used then.
  const int version = tls_max_version_->findText(s.tls_max_version);
  tls_max_version_->setCurrentIndex(version >= 0 ? version : 0);
}

// Closes the three datasets before applying the settings, then saves the settings before any
// server is asked, so settings that fail to connect are still remembered. A throw from Close or
// ApplyTo goes to the bar, and nothing is saved.
bool ExplorerWindow::ConnectToServer() {
  const ExplorerSettings s = FieldsToSettings();
  try {
    table_->Close();
    query_->Close();
    proc_->Close();
    s.ApplyTo(*db_);
  } catch (const std::exception& e) {
    ShowMessage(QString::fromStdString(e.what()), true);
    return false;
  }
  s.Save(settings_);
  file_pane_->SetServer(s.host, s.port);
  statusBar()->showMessage(tr("Asking %1:%2 ...").arg(s.host).arg(s.port));
  QApplication::setOverrideCursor(Qt::WaitCursor);
  // && skips the procedure list when the table list fails; no message is shown here, and only the
  // status line changes.
  const bool ok =
      table_names_.Refresh(table_, QStringLiteral("TTelvoTable"), QStringLiteral("TableName")) &&
      proc_names_.Refresh(proc_, QStringLiteral("TTelvoStoredProc"), QStringLiteral("StoredProcName"));
  QApplication::restoreOverrideCursor();
  if (!ok) {
    statusBar()->showMessage(tr("Not connected"));
    return false;
  }
  const QString where = tr("%1 on %2:%3").arg(s.alias, s.host).arg(s.port);
  statusBar()->showMessage(tr("Connected: %1").arg(where));
  ShowMessage(tr("Connected to %1: %2 tables and views, %3 procedures.")
                  .arg(where)
                  .arg(table_names_.rowCount())
                  .arg(proc_names_.rowCount()),
              false);
  return true;
}

// Switches to the table tab before opening, and returns the pane's answer.
bool ExplorerWindow::ShowTable(const QString& name) {
  tabs_->setCurrentWidget(table_pane_);
  return table_pane_->OpenTable(name);
}

void ExplorerWindow::ShowMessage(const QString& text, bool error) {
  // A new message replaces the one shown, and message_error_ keeps its kind.
  message_error_ = error;
  message_->setText(text);
  QPalette palette = message_bar_->palette();
  // Errors and other messages get different background and text colours; the label takes the
  // palette too, so its text colour follows.
  palette.setColor(QPalette::Window, error ? QColor(0xfd, 0xe2, 0xe1) : QColor(0xe3, 0xf1, 0xdf));
  palette.setColor(QPalette::WindowText, error ? QColor(0x8a, 0x1f, 0x11) : QColor(0x25, 0x5b, 0x1c));
  message_bar_->setPalette(palette);
  message_->setPalette(palette);
  message_bar_->show();
}

}  // namespace telvo::tools
