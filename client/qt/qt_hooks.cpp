// The Qt side of the library's hooks. Widgets live on the GUI thread only: a hook called on
// another thread hands its work to the GUI thread through queued calls on the application
// object, which keeps the calls of one transfer in order.
#include "client/qt/qt_hooks.h"

#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QThread>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "client/net/ui_hook.h"
#include "client/qt/ftp_progress_dialog.h"

namespace telvo::client {
namespace {

bool OnGuiThread() { return QThread::currentThread() == qApp->thread(); }

// Runs work on the GUI thread: now when already there, else queued behind earlier work.
template <class Work>
void OnGui(Work work) {
  if (OnGuiThread()) {
    work();
  } else {
    QMetaObject::invokeMethod(qApp, std::move(work), Qt::QueuedConnection);
  }
}

class QtFtpFormView final : public TFtpFormView {
 public:
  explicit QtFtpFormView(QWidget* parent) : dialog_(std::make_shared<QPointer<TelvoFtpProgressDialog>>()) {
    OnGui([dialog = dialog_, parent = QPointer<QWidget>(parent)] {
      *dialog = new TelvoFtpProgressDialog(parent.data());
    });
  }

  ~QtFtpFormView() override {
    OnGui([dialog = dialog_] { delete dialog->data(); });
  }

  void Update(const TFtpFormState& state, TFtpFormChange change) override {
    OnGui([dialog = dialog_, paint = MakeFtpFormPaint(state, change)] {
      if (*dialog) (*dialog)->Apply(paint);
    });
    // A transfer on the GUI thread blocks its event loop; let the window repaint and the
    // application answer between repaints (they are already spaced by the window).
    if (OnGuiThread()) QCoreApplication::processEvents();
  }

 private:
  std::shared_ptr<QPointer<TelvoFtpProgressDialog>> dialog_;
};

QMessageBox::Icon ToQt(TMsgIcon icon) {
  switch (icon) {
    case TMsgIcon::miInformation: return QMessageBox::Information;
    case TMsgIcon::miWarning: return QMessageBox::Warning;
    case TMsgIcon::miError: return QMessageBox::Critical;
    case TMsgIcon::miNone: break;
  }
  return QMessageBox::NoIcon;
}

}  // namespace

void InstallQtFtpProgressDialog(QWidget* parent) {
  SetFtpFormViewFactory([parent = QPointer<QWidget>(parent)]() -> std::unique_ptr<TFtpFormView> {
    // Without an application there is no GUI thread to own the window.
    if (QCoreApplication::instance() == nullptr) throw std::runtime_error("no QApplication");
    return std::make_unique<QtFtpFormView>(parent.data());
  });
}

void InstallQtMessageBoxes(QWidget* parent) {
  SetMessageBoxProc([parent = QPointer<QWidget>(parent)](std::string_view text,
                                                         std::string_view caption, TMsgIcon icon) {
    // What the GUI thread needs, owned by both sides: the asking thread may be gone by the
    // time Qt destroys the queued call.
    struct Box {
      QString text, caption;
      TMsgIcon icon;
      std::mutex lock;
      std::condition_variable shown;
      bool done = false;
    };
    auto box = std::make_shared<Box>();
    box->text = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    box->caption = QString::fromUtf8(caption.data(), static_cast<qsizetype>(caption.size()));
    box->icon = icon;
    auto show = [box, parent] {
      QMessageBox dialog(ToQt(box->icon), box->caption, box->text, QMessageBox::Ok, parent.data());
      dialog.exec();
      std::lock_guard guard(box->lock);
      box->done = true;
      box->shown.notify_all();
    };
    if (OnGuiThread()) {
      show();
      return;
    }
    // Waiting on our own condition rather than a blocking queued call keeps the hand-over
    // visible to the thread checkers.
    QMetaObject::invokeMethod(qApp, show, Qt::QueuedConnection);
    std::unique_lock wait(box->lock);
    box->shown.wait(wait, [&] { return box->done; });
  });
}

}  // namespace telvo::client
