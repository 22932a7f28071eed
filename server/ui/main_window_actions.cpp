// The console's menu actions, the slot pool's callbacks and the slot table's texts. Pool
// callbacks may come from worker threads: they only post to the GUI thread, where the
// widgets are touched. While an action runs a nested dialog, other pool operations and
// Exit wait for it.
#include <QAction>
#include <QDateTime>
#include <QFontDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QThread>
#include <QTime>
#include <QTimer>
#include <QTreeWidget>
#include <array>
#include <chrono>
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
constexpr int kColumnsShown = 7;
constexpr qint64 kMsPerDay = 24LL * 60 * 60 * 1000;

QString FromLocal(const std::string& s) {
  return QString::fromLocal8Bit(s.data(), static_cast<qsizetype>(s.size()));
}
std::string ToLocal(const QString& s) { return s.toLocal8Bit().toStdString(); }

QDateTime LocalTime(TSlotStatus::WallClock::time_point at) {
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(at.time_since_epoch());
  return QDateTime::fromMSecsSinceEpoch(ms.count(), Qt::LocalTime);
}

// Hours, minutes, seconds and milliseconds; a duration of a day or more shows what is left
// of its last day, as the column is only wide enough for a time of day.
QString DurationText(std::chrono::steady_clock::duration length) {
  const qint64 ms = std::chrono::floor<std::chrono::milliseconds>(length).count();
  return QTime::fromMSecsSinceStartOfDay(
             static_cast<int>(((ms % kMsPerDay) + kMsPerDay) % kMsPerDay))
      .toString("hh:mm:ss:zzz");
}

// One slot's row as the console shows it: the state caption (empty for a slot opened at
// Connect until its first client), then alias, user, client address, start and end of the
// current or last session, its processing time and the state again.
struct TRowTexts {
  QString caption;
  std::array<QString, kColumnsShown> columns;
  bool running = false;
};

TRowTexts RowTexts(const TSlotStatus& slot) {
  TRowTexts row;
  row.running = slot.state == TSlotState::kRunning;
  if (row.running) {
    row.caption = "   running";
  } else if (!slot.configured || slot.session_start) {
    row.caption = "   ready";
  }
  row.columns[0] = FromLocal(slot.alias);
  row.columns[1] = FromLocal(slot.user_id);
  row.columns[2] = FromLocal(slot.client_address);
  if (!slot.session_start) {
    row.columns[3] = "0000/00/00 00:00:00:000";
    row.columns[5] = "00:00:00:000";
  } else {
    row.columns[3] = LocalTime(*slot.session_start).toString("yyyy/MM/dd hh:mm:ss:zzz");
    if (slot.session_end) {
      row.columns[4] = LocalTime(*slot.session_end).toString("hh:mm:ss:zzz");
      row.columns[5] = DurationText(slot.processing_time);
    }
  }
  row.columns[6] = row.running ? "running" : "ready";
  return row;
}

}  // namespace

// Marks an action as running; an Exit chosen meanwhile runs once it is done.
class MainWindow::TBusy {
 public:
  explicit TBusy(MainWindow& form) : form_(form) { form_.busy_ = true; }
  ~TBusy() {
    form_.busy_ = false;
    if (form_.exit_pending_) {
      form_.exit_pending_ = false;
      QTimer::singleShot(0, &form_, &MainWindow::Exit);
    }
  }
  TBusy(const TBusy&) = delete;
  TBusy& operator=(const TBusy&) = delete;

 private:
  MainWindow& form_;
};

// ---- pool callbacks ----

void MainWindow::ShowMessage(const std::string& text) {
  if (closing_.load()) return;
  const QString message = FromLocal(text);
  if (QThread::currentThread() != thread()) {
    QMetaObject::invokeMethod(this, [this, message] { ShowMessageBox(message); },
                              Qt::QueuedConnection);
    return;
  }
  ShowMessageBox(message);
}

bool MainWindow::AskPort(int& port) {
  // The dialog needs the GUI thread; elsewhere there is nobody to ask.
  if (QThread::currentThread() != thread() || closing_.load()) return false;
  PortDialog dialog(this);
  if (dialog.exec() != QDialog::Accepted) return false;
  port = dialog.Port();
  return true;
}

void MainWindow::PortChanged(int port) {
  if (closing_.load()) return;
  if (QThread::currentThread() != thread()) {
    QMetaObject::invokeMethod(this, [this, port] { SetStatusPort(port); }, Qt::QueuedConnection);
    return;
  }
  SetStatusPort(port);
}

void MainWindow::StatusChanged() {
  if (closing_.load()) return;
  // One pending repaint covers any number of updates made before it runs.
  if (!refresh_pending_.exchange(true)) Q_EMIT StatusChangedQueued();
}

void MainWindow::StateChanged(bool connected) {
  if (closing_.load()) return;
  if (QThread::currentThread() != thread()) {
    QMetaObject::invokeMethod(this, [this, connected] { ApplyState(connected); },
                              Qt::QueuedConnection);
    return;
  }
  ApplyState(connected);
}

void MainWindow::ShowMessageBox(const QString& text) {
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

void MainWindow::ApplyState(bool connected) {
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

void MainWindow::SetStatusPort(int port) {
  pnl_status_->setText("  PORT: " + QString::number(port));
}

void MainWindow::RefreshRows() {
  refresh_pending_.store(false);
  if (closing_.load() || !pool_) return;
  const std::vector<TSlotStatus> slots = pool_->Status();
  const int count = static_cast<int>(slots.size());
  while (list_view1_->topLevelItemCount() > count) {
    std::unique_ptr<QTreeWidgetItem> gone(
        list_view1_->takeTopLevelItem(list_view1_->topLevelItemCount() - 1));
  }
  while (list_view1_->topLevelItemCount() < count) {
    auto* item = new QTreeWidgetItem(list_view1_);
    for (int c = 1; c <= kColumnsShown; ++c) item->setTextAlignment(c, Qt::AlignCenter);
  }
  for (int r = 0; r < count; ++r) {
    const TRowTexts row = RowTexts(slots[static_cast<std::size_t>(r)]);
    QTreeWidgetItem* item = list_view1_->topLevelItem(r);
    item->setText(0, row.caption);
    for (int c = 0; c < kColumnsShown; ++c) {
      item->setText(c + 1, row.columns[static_cast<std::size_t>(c)]);
    }
    item->setIcon(0, row_images_[row.running ? 1 : 0]);
  }
}

// ---- actions ----

int MainWindow::SelectedRow() const {
  const QList<QTreeWidgetItem*> selected = list_view1_->selectedItems();
  if (selected.isEmpty()) return -1;
  return list_view1_->indexOfTopLevelItem(selected.first());
}

QStringList MainWindow::AliasList() const {
  QStringList names;
  for (const auto& name : pool_->AliasNames()) names << FromLocal(name);
  return names;
}

void MainWindow::ConnectSlots() {
  if (busy_) return;
  TBusy busy(*this);
  pool_->ConnectAllSlots();
}

void MainWindow::DisconnectSlots() {
  if (busy_) return;
  TBusy busy(*this);
  pool_->DisconnectAllSlots();
}

void MainWindow::AddSlot() {
  if (busy_) return;
  TBusy busy(*this);
  std::string alias, user_id, password;
  {
    AddThreadDialog dialog(AliasList(), this);
    if (dialog.exec() != QDialog::Accepted) return;
    alias = ToLocal(dialog.Database());
    user_id = ToLocal(dialog.UserID());
    password = ToLocal(dialog.Password());
  }
  pool_->AddSlot(alias, user_id, password);
}

void MainWindow::RemoveSelectedSlot() {
  if (busy_) return;
  pool_->RemoveSlot(SelectedRow());
}

void MainWindow::ShowSelectedStatement() {
  const int row = SelectedRow();
  if (row < 0 || row >= list_view1_->topLevelItemCount()) return;
  std::string text = pool_->SQLText(row);
  for (char& c : text) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  memo_sql_->clear();
  memo_sql_->appendPlainText(FromLocal(text));
}

void MainWindow::ChooseFont() {
  if (busy_) return;
  TBusy busy(*this);
  bool ok = false;
  const QFont chosen = QFontDialog::getFont(&ok, list_view1_->font(), this, "Font");
  if (!ok) return;
  list_view1_->setFont(chosen);
  memo_sql_->setFont(chosen);
  FitColumns();
}

void MainWindow::ToggleToolBar() {
  const bool show = cool_bar1_->isHidden();
  cool_bar1_->setVisible(show);
  toolbar1_->setChecked(show);
}

void MainWindow::EditProperties() {
  if (busy_) return;
  TBusy busy(*this);
  PropertiesDialog dialog(pool_->Dir(), AliasList(), this);
  dialog.exec();
}

void MainWindow::ShowAbout() {
  if (busy_) return;
  TBusy busy(*this);
  AboutDialog dialog(this);
  dialog.exec();
}

void MainWindow::OpenAliasConfiguration() {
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
