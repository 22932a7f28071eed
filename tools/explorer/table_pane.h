// The table pane of Telvo Explorer: a table chosen from the name list, opened in a grid with
// a filter, index field names and cached updates (Commit, Cancel), and a status line with
// the row count and the fetch state.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>

#include "client/dataset/telvo_table.h"
#include "client/qt/dataset_model.h"
#include "tools/explorer/explorer_pane.h"

namespace telvo::tools {

class TablePane : public ExplorerPane {
  Q_OBJECT

 public:
  // The table is not owned; it lives as long as the window's components.
  TablePane(client::TTelvoTable& table, QAbstractItemModel* table_names, QWidget* parent = nullptr);

  // Opens the named table with the pane's filter, index fields and cached-updates choice.
  bool OpenTable(const QString& name);
  QTableView* Grid() const { return grid_; }
  client::TelvoDataSetModel& Model() { return model_; }
  QString StatusText() const { return status_->text(); }

 private:
  void Commit();
  void Cancel();
  void InsertRow();
  void DeleteRow();
  void UpdateStatus();

  client::TTelvoTable& table_;
  client::TelvoDataSetModel model_;
  QComboBox* name_;
  QLineEdit* filter_;
  QLineEdit* index_fields_;
  QCheckBox* cached_;
  QPushButton* commit_;
  QPushButton* cancel_;
  QTableView* grid_;
  QLabel* status_;
};

}  // namespace telvo::tools
