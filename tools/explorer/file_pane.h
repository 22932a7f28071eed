// The file pane of Telvo Explorer: one file down from or up to the server machine through
// TTelvoVer, with the transfer's progress dialog and, for downloads, the version check that
// skips a local copy that is already current.
#pragma once

#include <QCheckBox>
#include <QLineEdit>
#include <QSpinBox>

#include "client/transfer/telvo_ver.h"
#include "tools/explorer/explorer_pane.h"

namespace telvo::tools {

class FilePane : public ExplorerPane {
  Q_OBJECT

 public:
  FilePane(client::TTelvoVer& ver, QWidget* parent = nullptr);
  // The middleware server the version check asks and the FTP host: the first entry of the
  // connection's host list (its port, else `port`). A malformed list changes nothing.
  void SetServer(const QString& hosts, int port);
  bool Download();
  bool Upload();

 private:
  void ApplyFields();
  bool Transfer(bool download);

  client::TTelvoVer& ver_;
  QLineEdit* host_;
  QSpinBox* ftp_port_;
  QLineEdit* user_;
  QLineEdit* password_;
  QLineEdit* remote_path_;
  QLineEdit* remote_file_;
  QLineEdit* local_path_;
  QLineEdit* local_file_;
  QCheckBox* binary_;
  QCheckBox* ver_check_;
  int server_port_ = 0;
};

}  // namespace telvo::tools
