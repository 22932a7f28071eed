// The Qt transfer dialog and message boxes: what a person sees during a download on the GUI
// thread and an upload on another thread, and boxes asked for from either thread.
#include <gtest/gtest.h>

#include <QApplication>
#include <QEventLoop>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QTimer>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/net/ui_hook.h"
#include "client/qt/ftp_progress_dialog.h"
#include "client/qt/qt_hooks.h"
#include "client/transfer/telvo_ver.h"
#include "tests/client/transfer/ver_fixture.h"

namespace telvo::client {
namespace {
namespace fs = std::filesystem;

// What the dialog showed each time its caption changed, seen from the GUI thread.
struct Frame {
  // One snapshot of the progress dialog: its caption, the texts of its four labels, the bar
  // position and range, and whether it was on screen.
  QString title, local, remote, size, elapse;
  int bar_value = 0, bar_max = 0;
  bool visible = false;
};

// Sees every event in the application, because the filter is installed on qApp for the watcher's
// lifetime. It records a Frame each time a progress dialog's caption changes, and keeps the info
// pane's text split into lines at that moment.
class DialogWatcher : public QObject {
 public:
  DialogWatcher() { qApp->installEventFilter(this); }
  ~DialogWatcher() override { qApp->removeEventFilter(this); }
  std::vector<Frame> frames;
  QStringList info;

 protected:
  // Acts only on a TelvoFtpProgressDialog that has a "ProgressBar1" child, and only for
  // WindowTitleChange. `info` is overwritten each time, so after the transfer it holds the pane as
  // of the last caption change. Returning false lets the dialog still receive the event.
  bool eventFilter(QObject* watched, QEvent* event) override {
    auto* dialog = qobject_cast<TelvoFtpProgressDialog*>(watched);
    auto* bar = dialog != nullptr ? dialog->findChild<QProgressBar*>("ProgressBar1") : nullptr;
    if (bar != nullptr && event->type() == QEvent::WindowTitleChange) {
      frames.push_back({dialog->windowTitle(), Label(dialog, "labLocal"), Label(dialog, "labRemote"),
                        Label(dialog, "labFileSize"), Label(dialog, "labElapse"), bar->value(),
                        bar->maximum(), dialog->isVisible()});
      info = dialog->findChild<QPlainTextEdit*>("RichEdit1")->toPlainText().split(QChar(10));
    }
    return false;
  }

 private:
  // Returns the text of the dialog's child QLabel with the given object name.
  static QString Label(QWidget* dialog, const char* name) {
    return dialog->findChild<QLabel*>(name)->text();
  }
};

// Counts the progress dialogs among the top-level widgets. It is used to check that exactly one
// exists during a transfer and none remain after it.
int OpenDialogs() {
  int n = 0;
  for (QWidget* w : QApplication::topLevelWidgets()) n += qobject_cast<TelvoFtpProgressDialog*>(w) != nullptr;
  return n;
}

// Transfers with the Qt dialog installed; the previous view factory comes back afterwards.
class QtTransfer : public test::VerFixture {
 protected:
  // Takes the current view factory out (keeping it in previous_) before installing the Qt dialog.
  // TearDown puts it back so later tests see the factory they expect.
  void SetUp() override {
    VerFixture::SetUp();
    previous_ = SetFtpFormViewFactory(nullptr);
    InstallQtFtpProgressDialog();
  }
  void TearDown() override { SetFtpFormViewFactory(std::move(previous_)); }

  TFtpFormViewFactory previous_;
};

// The 3 MiB file is large enough that the progress callback runs while the transfer is still
// going, so the dialog can be counted mid-download.
TEST_F(QtTransfer, DownloadOnTheGuiThreadShowsTheDialogAndRemovesIt) {
  const std::string data(3 * 1024 * 1024, 'z');
  test::WriteFile(root_ / "big.bin", data);
  DialogWatcher watcher;
  TTelvoVer ver;
  Configure(ver, "big.bin");
  int seen_during = 0;
  // Records the largest number of progress dialogs seen at any progress callback during the
  // download.
  ver.SetOnProgress([&](std::int64_t, std::int64_t) { seen_during = std::max(seen_during, OpenDialogs()); });
  ASSERT_TRUE(ver.ReceiveFile()) << ver.LastError();
  // Lets pending events be handled before the dialogs are counted again after the transfer.
  QCoreApplication::processEvents();
  EXPECT_EQ(seen_during, 1);
  EXPECT_EQ(OpenDialogs(), 0);

  ASSERT_FALSE(watcher.frames.empty());
  bool complete = false;
  for (const Frame& f : watcher.frames) {
    // Checks only the frames whose caption is the local path followed by the 100% completion
    // suffix.
    if (f.title != QString::fromStdString((local_ / "big.bin").string() + " - 100% 완료됨")) continue;
    complete = true;
    EXPECT_TRUE(f.visible);
    EXPECT_EQ(f.local, QString::fromStdString((local_ / "big.bin").string()));
    EXPECT_EQ(f.remote, "big.bin");
    // Both sides of the size label are the full byte count, e.g. "3145728 / 3145728 Bytes".
    EXPECT_EQ(f.size, QString("%1 / %1 Bytes").arg(data.size()));
    EXPECT_EQ(f.bar_value, f.bar_max);
    EXPECT_EQ(f.bar_max, static_cast<int>(data.size()));
    EXPECT_TRUE(f.elapse.endsWith("ms")) << f.elapse.toStdString();
  }
  EXPECT_TRUE(complete);
  EXPECT_EQ(watcher.frames.back().title, "Done: 221");  // the goodbye is the last request
  EXPECT_TRUE(watcher.info.contains("> RETR /big.bin"));
}

// The upload runs on a worker thread while this thread runs a QEventLoop, so the dialog's updates
// are handled here on the GUI thread. The loop ends when the worker queues quit.
TEST_F(QtTransfer, UploadOnAnotherThreadPaintsOnTheGuiThread) {
  test::WriteFile(local_ / "up.bin", std::string(512 * 1024, 'u'));
  DialogWatcher watcher;
  QEventLoop loop;
  bool ok = false;
  std::string error;
  std::thread worker([&] {
    TTelvoVer ver;
    Configure(ver, "up.bin");
    ok = ver.SendFile();
    error = ver.LastError();
    // The queued connection makes quit run on the loop's own thread. It can only take effect once
    // loop.exec() is running, so the request cannot be lost.
    QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
  });
  loop.exec();
  // `ok` and `error` are read only after join, when the worker's writes to them are complete.
  worker.join();
  ASSERT_TRUE(ok) << error;
  EXPECT_EQ(fs::file_size(root_ / "up.bin"), 512u * 1024u);
  EXPECT_EQ(OpenDialogs(), 0);
  bool complete = false;
  for (const Frame& f : watcher.frames) {
    // 524288 is the 512 * 1024 bytes written above. At least one frame must show the full size
    // with a full bar.
    complete |= f.size == "524288 / 524288 Bytes" && f.bar_value == f.bar_max && f.remote == "up.bin";
  }
  EXPECT_TRUE(complete);
}

// `name` becomes the test-name suffix, and `from_worker` chooses the thread that asks for the box.
struct BoxCase {
  const char* name;
  bool from_worker;
};

class QtBoxes : public ::testing::TestWithParam<BoxCase> {};

TEST_P(QtBoxes, ShowsAModalBoxUntilDismissed) {
  // The previous message-box procedure is kept and restored after the box, whichever thread asked
  // for it.
  auto previous = SetMessageBoxProc(nullptr);
  InstallQtMessageBoxes();
  QString title, text;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  // Whoever asks, the box appears on the GUI thread; the "user" closes it from there.
  QTimer closer;
  // Every 5 ms the timer looks for an active modal QMessageBox. When it finds one, it records the
  // box's caption, text and icon and accepts the box, which lets ShowMessageBox return.
  QObject::connect(&closer, &QTimer::timeout, [&] {
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      title = box->windowTitle();
      text = box->text();
      icon = box->icon();
      box->accept();
    }
  });
  closer.start(5);
  // In the worker case, this thread runs an event loop so the box can be shown and closed here
  // while the worker waits inside ShowMessageBox.
  if (GetParam().from_worker) {
    QEventLoop loop;
    std::thread worker([&] {
      ShowMessageBox("530 Login incorrect.", "에러", TMsgIcon::miError);
      QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    loop.exec();
    worker.join();
  } else {
    ShowMessageBox("530 Login incorrect.", "에러", TMsgIcon::miError);
  }
  SetMessageBoxProc(std::move(previous));
  EXPECT_EQ(title, QString::fromUtf8("에러"));
  EXPECT_EQ(text, "530 Login incorrect.");
  // TMsgIcon::miError is expected to appear as the Critical icon.
  EXPECT_EQ(icon, QMessageBox::Critical);
}

// The instances are named Threads/QtBoxes.ShowsAModalBoxUntilDismissed/GuiThread and .../Worker.
const BoxCase kCases[] = {{"GuiThread", false}, {"Worker", true}};
INSTANTIATE_TEST_SUITE_P(Threads, QtBoxes, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace telvo::client
