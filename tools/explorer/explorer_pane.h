// What every pane of Telvo Explorer shares: a way to run a step against the server and turn
// any failure into a message for the window's message bar instead of a crash.
#pragma once

#include <QString>
#include <QWidget>
#include <exception>

namespace telvo::tools {

class ExplorerPane : public QWidget {
  Q_OBJECT

 public:
  using QWidget::QWidget;

  // Runs fn; an exception becomes messageRaised(text, true) and the answer false.
  template <class Fn>
  bool Attempt(Fn&& fn) {
    try {
      fn();
      return true;
    } catch (const std::exception& e) {
      Q_EMIT messageRaised(QString::fromStdString(e.what()), true);
      return false;
    }
  }

 Q_SIGNALS:
  void messageRaised(const QString& text, bool error);
};

}  // namespace telvo::tools
