// Helpers for the console tests: the QApplication every test runs in (made once, before
// the first test), waiting on the event loop for a condition, and acting on a modal dialog
// as soon as it is shown.
#pragma once

#include <QApplication>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEvent>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <memory>

namespace telvo::test {

// Runs the event loop until pred() holds or timeout_ms passes; true when it holds. Sleeps
// in the event loop only: a queued repaint, a timer or a posted event wakes it.
inline bool WaitUntil(const std::function<bool()>& pred, int timeout_ms = 10000) {
  QDeadlineTimer deadline(timeout_ms);
  QTimer watchdog;
  watchdog.setSingleShot(true);
  watchdog.start(timeout_ms);  // wakes the loop when nothing else does
  while (!pred()) {
    if (deadline.hasExpired()) return pred();
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
  }
  return true;
}

// Calls act(dialog) once, from the event loop, right after the first widget of type T is
// shown (typically inside the exec() of a modal dialog). Uninstalls itself when destroyed.
template <class T>
class OnShown : public QObject {
 public:
  explicit OnShown(std::function<void(T*)> act) : act_(std::move(act)) {
    qApp->installEventFilter(this);
  }
  ~OnShown() override { qApp->removeEventFilter(this); }
  bool Fired() const { return fired_; }

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (!fired_ && event->type() == QEvent::Show) {
      if (T* widget = dynamic_cast<T*>(watched)) {
        fired_ = true;
        QTimer::singleShot(0, widget, [this, widget] { act_(widget); });
      }
    }
    return false;
  }

 private:
  std::function<void(T*)> act_;
  bool fired_ = false;
};

// A port that was free a moment ago (bound to 0, read back, released).
int FreePort();

}  // namespace telvo::test
