// Telvo Explorer's main window: the connection settings (remembered between runs), the
// server's table and procedure lists from the name-list editor, the table, query, procedure
// and file panes, and a message bar where every failure ends up.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMainWindow>
#include <QSettings>
#include <QSpinBox>
#include <QTabWidget>

#include "client/connection/component.h"
#include "client/connection/telvo_nector.h"
#include "client/dataset/telvo_query.h"
#include "client/dataset/telvo_stored_proc.h"
#include "client/dataset/telvo_table.h"
#include "client/qt/name_list_model.h"
#include "client/net/ui_hook.h"
#include "client/transfer/ftp_form.h"
#include "client/transfer/telvo_ver.h"
#include "tools/explorer/explorer_settings.h"

namespace telvo::tools {

class ExplorerPane;
class TablePane;
class QueryPane;
class ProcPane;
class FilePane;

// GUI thread only. Owns its components (made through the package registry) and its panes.
class ExplorerWindow : public QMainWindow {
  Q_OBJECT

 public:
  // Reads the remembered settings from `settings`, which must outlive the window.
  explicit ExplorerWindow(QSettings& settings, QWidget* parent = nullptr);
  ~ExplorerWindow() override;

  // Applies the settings from the fields, remembers them and lists the server's tables and
  // procedures; false (with the message bar showing why) when the server cannot be asked.
  bool ConnectToServer();
  // Shows a message; errors stay until the next success or until dismissed.
  void ShowMessage(const QString& text, bool error);
  QString MessageText() const { return message_->text(); }
  bool MessageIsError() const { return message_error_; }
  TablePane* Tables() const { return table_pane_; }
  QueryPane* Queries() const { return query_pane_; }
  ProcPane* Procedures() const { return proc_pane_; }
  client::TTelvoNECTOR& Connection() { return *db_; }

  // The connection fields as settings, and the other way round.
  ExplorerSettings FieldsToSettings() const;
  void SettingsToFields(const ExplorerSettings& s);
  // Opens a table in the table pane and shows that pane.
  bool ShowTable(const QString& name);

 private:
  void ConnectPane(ExplorerPane* pane);

  QSettings& settings_;
  // The hooks this window replaced, put back when it goes.
  client::TMessageBoxProc previous_message_box_;
  client::TFtpFormViewFactory previous_ftp_form_;
  client::TComponent components_;  // owner of the components below
  client::TTelvoNECTOR* db_;
  client::TTelvoTable* table_;
  client::TTelvoQuery* query_;
  client::TTelvoStoredProc* proc_;
  client::TTelvoVer* ver_;
  client::TelvoNameListModel table_names_;
  client::TelvoNameListModel proc_names_;

  QLineEdit* host_;
  QSpinBox* port_;
  QLineEdit* alias_;
  QLineEdit* user_;
  QLineEdit* password_;
  QComboBox* server_type_;
  QComboBox* database_type_;
  QCheckBox* use_tls_;
  QLineEdit* tls_ca_file_;
  QLineEdit* tls_cert_file_;
  QLineEdit* tls_key_file_;
  QComboBox* tls_max_version_;
  QLabel* message_;
  QWidget* message_bar_;
  bool message_error_ = false;
  QListView* table_list_;
  QListView* proc_list_;
  QTabWidget* tabs_;
  TablePane* table_pane_;
  QueryPane* query_pane_;
  ProcPane* proc_pane_;
  FilePane* file_pane_;
};

}  // namespace telvo::tools
