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
