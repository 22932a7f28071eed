// The console's menu handlers and the slot pool's callbacks. Pool callbacks may come from
// worker threads: they only post to the GUI thread, where the widgets are touched. While
// a handler runs a nested dialog, other pool operations and "E&xit" wait for it.
#include <QAction>
#include <QFontDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QThread>
#include <QTimer>
#include <QTreeWidget>
#include <exception>
#include <memory>

#include "server/ui/about_dialog.h"
#include "server/ui/add_thread_dialog.h"
#include "server/ui/main_window.h"
#include "server/ui/port_dialog.h"
#include "server/ui/properties_dialog.h"

namespace telvo::server {
namespace {

constexpr const char* kAliasesFileName = "Aliases.ini";
constexpr int kSubItemsShown = 7;

QString FromLocal(const std::string& s) {
  return QString::fromLocal8Bit(s.data(), static_cast<qsizetype>(s.size()));
}
std::string ToLocal(const QString& s) { return s.toLocal8Bit().toStdString(); }

}  // namespace

// Marks a handler as running; an "E&xit" chosen meanwhile runs once it is done.
class TFormNTSrv::TBusy {
 public:
  explicit TBusy(TFormNTSrv& form) : form_(form) { form_.busy_ = true; }
  ~TBusy() {
    form_.busy_ = false;
    if (form_.exit_pending_) {
      form_.exit_pending_ = false;
      QTimer::singleShot(0, &form_, &TFormNTSrv::Exit1Click);
    }
  }
  TBusy(const TBusy&) = delete;
  TBusy& operator=(const TBusy&) = delete;

 private:
  TFormNTSrv& form_;
};

// ---- pool callbacks ----

void TFormNTSrv::ShowMessage(const std::string& text) {
  if (closing_.load()) return;
  const QString message = FromLocal(text);
  if (QThread::currentThread() != thread()) {
    QMetaObject::invokeMethod(this, [this, message] { ShowMessageBox(message); },
                              Qt::QueuedConnection);
    return;
  }
  ShowMessageBox(message);
}

bool TFormNTSrv::AskPort(int& port) {
  // The dialog needs the GUI thread; elsewhere there is nobody to ask.
  if (QThread::currentThread() != thread() || closing_.load()) return false;
  TFormPort dialog(this);
  if (dialog.exec() != QDialog::Accepted) return false;
  port = dialog.Port();
  return true;
}

void TFormNTSrv::PortChanged(int port) {
  if (closing_.load()) return;
  if (QThread::currentThread() != thread()) {
    QMetaObject::invokeMethod(this, [this, port] { SetStatusPort(port); }, Qt::QueuedConnection);
    return;
  }
  SetStatusPort(port);
}

void TFormNTSrv::RowsChanged() {
  if (closing_.load()) return;
  // One pending repaint covers any number of updates made before it runs.
  if (!refresh_pending_.exchange(true)) Q_EMIT RowsChangedQueued();
}

void TFormNTSrv::StateChanged(bool connected) {
  if (closing_.load()) return;
  if (QThread::currentThread() != thread()) {
    QMetaObject::invokeMethod(this, [this, connected] { ApplyState(connected); },
                              Qt::QueuedConnection);
    return;
  }
  ApplyState(connected);
}

void TFormNTSrv::ShowMessageBox(const QString& text) {
  if (closing_.load()) return;
  // Not blocking: a nested event loop here would run inside the pool operation that
  // reported the message.
  auto* box = new QMessageBox(QMessageBox::Information, kApplicationTitle, text, QMessageBox::Ok,
                              this);
  box->setObjectName("MessageBox");
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::NonModal);
  box->show();
}

void TFormNTSrv::ApplyState(bool connected) {
  connect1_->setEnabled(!connected);
  disconnect1_->setEnabled(connected);
  add_thread1_->setEnabled(connected);
  remove_thread1_->setEnabled(connected);
  // With a port override of 0 the listener picks the port: show the one clients must use.
  if (connected && pool_) {
    const int bound = pool_->BoundPort();
    if (bound > 0) SetStatusPort(bound);
  }
}

void TFormNTSrv::SetStatusPort(int port) {
  pnl_status_->setText("  PORT: " + QString::number(port));
}

void TFormNTSrv::RefreshRows() {
  refresh_pending_.store(false);
  if (closing_.load() || !pool_) return;
  const std::vector<TSlotRow> rows = pool_->Rows();
  const int count = static_cast<int>(rows.size());
  while (list_view1_->topLevelItemCount() > count) {
    std::unique_ptr<QTreeWidgetItem> gone(
        list_view1_->takeTopLevelItem(list_view1_->topLevelItemCount() - 1));
  }
  while (list_view1_->topLevelItemCount() < count) {
    auto* item = new QTreeWidgetItem(list_view1_);
    for (int c = 1; c <= kSubItemsShown; ++c) item->setTextAlignment(c, Qt::AlignCenter);
  }
  for (int r = 0; r < count; ++r) {
    const TSlotRow& row = rows[static_cast<std::size_t>(r)];
    QTreeWidgetItem* item = list_view1_->topLevelItem(r);
    item->setText(0, FromLocal(row.caption));
    for (int c = 0; c < kSubItemsShown; ++c) {
      item->setText(c + 1, FromLocal(row.sub_items[static_cast<std::size_t>(c)]));
    }
    item->setIcon(0, row_images_[row.image_index == 1 ? 1 : 0]);
  }
}

// ---- handlers ----

int TFormNTSrv::SelectedRow() const {
  const QList<QTreeWidgetItem*> selected = list_view1_->selectedItems();
  if (selected.isEmpty()) return -1;
  return list_view1_->indexOfTopLevelItem(selected.first());
}

QStringList TFormNTSrv::AliasList() const {
  QStringList names;
  for (const auto& name : pool_->AliasNames()) names << FromLocal(name);
  return names;
}

void TFormNTSrv::Connect1Click() {
  if (busy_) return;
  TBusy busy(*this);
  pool_->Connect1Click();
}

void TFormNTSrv::Disconnect1Click() {
  if (busy_) return;
  TBusy busy(*this);
  pool_->Disconnect1Click();
}

void TFormNTSrv::AddThread1Click() {
  if (busy_) return;
  TBusy busy(*this);
  std::string alias, user_id, password;
  {
    TformAddThread dialog(AliasList(), this);
    if (dialog.exec() != QDialog::Accepted) return;
    alias = ToLocal(dialog.Database());
    user_id = ToLocal(dialog.UserID());
    password = ToLocal(dialog.Password());
  }
  pool_->AddThread1Click(alias, user_id, password);
}

void TFormNTSrv::RemoveThread1Click() {
  if (busy_) return;
  pool_->RemoveThread1Click(SelectedRow());
}

void TFormNTSrv::ListView1DblClick() {
  const int row = SelectedRow();
  if (row < 0 || row >= list_view1_->topLevelItemCount()) return;
  std::string text = pool_->SQLText(row);
  for (char& c : text) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  memo_sql_->clear();
  memo_sql_->appendPlainText(FromLocal(text));
}

void TFormNTSrv::Font1Click() {
  if (busy_) return;
  TBusy busy(*this);
  bool ok = false;
  const QFont chosen = QFontDialog::getFont(&ok, list_view1_->font(), this, "Font");
  if (!ok) return;
  list_view1_->setFont(chosen);
  memo_sql_->setFont(chosen);
  FitColumns();
}

void TFormNTSrv::Toolbar1Click() {
  const bool show = cool_bar1_->isHidden();
  cool_bar1_->setVisible(show);
  toolbar1_->setChecked(show);
}

void TFormNTSrv::Properties1Click() {
  if (busy_) return;
  TBusy busy(*this);
  TFormProperties dialog(pool_->Dir(), AliasList(), this);
  dialog.exec();
}

void TFormNTSrv::About1Click() {
  if (busy_) return;
  TBusy busy(*this);
  TFormTelvoAbout dialog(this);
  dialog.exec();
}

void TFormNTSrv::BDEConfiguration1Click() {
  if (busy_) return;
  TBusy busy(*this);
  std::error_code ec;
  const auto alias_file = std::filesystem::absolute(pool_->Dir() / kAliasesFileName, ec);
  if (!ec && std::filesystem::exists(alias_file, ec) &&
      url_opener_(QUrl::fromLocalFile(FromLocal(alias_file.string())))) {
    return;
  }
  const QString chosen = file_chooser_(this);
  if (chosen.isEmpty()) return;
  if (!url_opener_(QUrl::fromLocalFile(chosen))) ShowMessage("Can't open BDE administrator!!");
}

}  // namespace telvo::server
