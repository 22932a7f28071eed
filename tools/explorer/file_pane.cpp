// The file pane: the transfer settings and the two transfers.
#include "tools/explorer/file_pane.h"

#include <QDir>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

#include "client/net/host_list.h"

namespace telvo::tools {

namespace {
QLineEdit* Field(QWidget* parent, const char* name, const QString& text = {}) {
  auto* edit = new QLineEdit(text, parent);
  edit->setObjectName(QString::fromLatin1(name));
  return edit;
}
}  // namespace

FilePane::FilePane(client::TTelvoVer& ver, QWidget* parent) : ExplorerPane(parent), ver_(ver) {
  host_ = Field(this, "ftpHost", QStringLiteral("127.0.0.1"));
  ftp_port_ = new QSpinBox(this);
  ftp_port_->setObjectName(QStringLiteral("ftpPort"));
  // The spin box rejects anything outside 1 to 65535, so it can never hold 0.
  ftp_port_->setRange(1, 65535);
  ftp_port_->setValue(21);
  user_ = Field(this, "ftpUser", QStringLiteral("anonymous"));
  password_ = Field(this, "ftpPassword");
  password_->setEchoMode(QLineEdit::Password);
  remote_path_ = Field(this, "remotePath");
  remote_path_->setPlaceholderText(tr("empty: the FTP root"));
  remote_file_ = Field(this, "remoteFile");
  local_path_ = Field(this, "localPath", QDir::homePath());
  local_file_ = Field(this, "localFile");
  binary_ = new QCheckBox(tr("Binary transfer"), this);
  binary_->setChecked(true);
  ver_check_ = new QCheckBox(tr("Skip the download when the local copy is current"), this);
  ver_check_->setObjectName(QStringLiteral("verCheck"));
  auto* browse = new QPushButton(tr("Browse..."), this);
  auto* down = new QPushButton(tr("Download"), this);
  down->setObjectName(QStringLiteral("download"));
  auto* up = new QPushButton(tr("Upload"), this);
  up->setObjectName(QStringLiteral("upload"));

  auto* form = new QFormLayout;
  form->addRow(tr("FTP host"), host_);
  form->addRow(tr("FTP port"), ftp_port_);
  form->addRow(tr("FTP user"), user_);
  form->addRow(tr("FTP password"), password_);
  form->addRow(tr("Remote folder"), remote_path_);
  form->addRow(tr("Remote file"), remote_file_);
  auto* local = new QHBoxLayout;
  local->addWidget(local_path_, 1);
  local->addWidget(browse);
  form->addRow(tr("Local folder"), local);
  form->addRow(tr("Local file"), local_file_);
  form->addRow(binary_);
  form->addRow(ver_check_);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(down);
  buttons->addWidget(up);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(form);
  layout->addLayout(buttons);
  layout->addStretch();

  // A cancelled dialog returns an empty string, which leaves the folder already typed in place.
  connect(browse, &QPushButton::clicked, this, [this] {
    const QString dir = QFileDialog::getExistingDirectory(this, tr("Local folder"), local_path_->text());
    if (!dir.isEmpty()) local_path_->setText(dir);
  });
  connect(down, &QPushButton::clicked, this, &FilePane::Download);
  connect(up, &QPushButton::clicked, this, &FilePane::Upload);
}

// Only the FTP host field and server_port_ change here; the FTP port and the login fields keep
// their values.
void FilePane::SetServer(const QString& hosts, int port) {
  // FTP and the version check reach one machine: the first server of the list. A malformed
  // list leaves the fields as they are; the connection reports it.
  std::vector<client::THostEntry> entries;
  try {
    entries = client::ParseHostList(hosts.toStdString());
  } catch (const Exception&) {
    return;
  }
  // The entry's own port is preferred. When it is 0 the caller's `port` is used, so an entry
  // without a port and `port` 9000 give server_port_ 9000.
  host_->setText(QString::fromStdString(entries.front().host));
  server_port_ = entries.front().port != 0 ? entries.front().port : port;
}

// Runs before every transfer, so edits made since the last one take effect. Paths, file names and
// the host are trimmed; the user and password are not, so spaces inside them are kept.
// server_port_ is the middleware port, separate from the FTP port, and stays 0 until SetServer has
// run.
void FilePane::ApplyFields() {
  ver_.SetHost(host_->text().trimmed().toStdString());
  ver_.SetFtpPort(ftp_port_->value());
  ver_.SetUserID(user_->text().toStdString());
  ver_.SetPassword(password_->text().toStdString());
  ver_.SetHostPath(remote_path_->text().trimmed().toStdString());
  ver_.SetHostFile(remote_file_->text().trimmed().toStdString());
  ver_.SetLocalPath(local_path_->text().trimmed().toStdString());
  ver_.SetLocalFile(local_file_->text().trimmed().toStdString());
  ver_.SetBinary(binary_->isChecked());
  ver_.SetVerCheck(ver_check_->isChecked());
  ver_.SetPort(server_port_);
}

bool FilePane::Download() { return Transfer(true); }
bool FilePane::Upload() { return Transfer(false); }

// `ok` is written only if the lambda finishes. When Attempt reports failure this returns false at
// once. A transfer that returns false without throwing is reported here as an error, using
// ver_.LastError().
bool FilePane::Transfer(bool download) {
  bool ok = false;
  if (!Attempt([&] {
        ApplyFields();
        ok = download ? ver_.ReceiveFile() : ver_.SendFile();
      })) {
    return false;
  }
  if (!ok) {
    Q_EMIT messageRaised(QString::fromStdString(ver_.LastError()), true);
    return false;
  }
  const QString local = QString::fromStdString(ver_.LocalName());
  // Uploads name both the local and the remote file. Skipped() is read only for downloads, to tell
  // a copy kept by the version check apart from a real download.
  if (!download) {
    Q_EMIT messageRaised(tr("Uploaded %1 to %2.").arg(local, QString::fromStdString(ver_.RemoteName())), false);
  } else if (ver_.Skipped()) {
    Q_EMIT messageRaised(tr("%1 is current; nothing downloaded.").arg(local), false);
  } else {
    Q_EMIT messageRaised(tr("Downloaded %1.").arg(local), false);
  }
  return true;
}

}  // namespace telvo::tools
