// What every pane of Telvo Explorer shares: a way to run a step against the server and turn
// any failure into a message for the window's message bar instead of a crash.
#pragma once

#include <QHeaderView>
#include <QString>
#include <QTableView>
#include <QWidget>
#include <exception>

#include "client/qt/dataset_model.h"

namespace telvo::tools {

// The fetch part of a pane's status line: running, complete, or broken off (the rows shown
// are not the whole result; the reason went to the message bar).
inline QString FetchText(const client::TelvoDataSetModel& model) {
  if (model.Fetching()) return QWidget::tr("fetching...");
  if (model.FetchFailed()) return QWidget::tr("fetch broken off: %1").arg(model.LastError());
  return QWidget::tr("fetch complete");
}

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

  // Shows a dataset model in a grid: its failures become messages, and the column widths
  // follow the rows on screen once the fetch is over.
  void ShowModel(QTableView* grid, client::TelvoDataSetModel& model) {
    grid->setModel(&model);
    grid->horizontalHeader()->setDefaultSectionSize(110);
    grid->horizontalHeader()->setStretchLastSection(true);
    connect(&model, &client::TelvoDataSetModel::errorOccurred, this,
            [this](const QString& m) { Q_EMIT messageRaised(m, true); });
    connect(&model, &client::TelvoDataSetModel::fetchProgress, grid, [grid](int, bool done) {
      if (done) grid->resizeColumnsToContents();
    });
  }

 Q_SIGNALS:
  void messageRaised(const QString& text, bool error);
};

}  // namespace telvo::tools
