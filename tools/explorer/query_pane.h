// The query and stored-procedure panes of Telvo Explorer: SQL with a parameter grid filled
// from the statement's markers, and a procedure chosen from the name list with its
// parameters, its outputs and its result set.
#pragma once

#include <QComboBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTableView>
#include <QTimer>

#include "client/dataset/telvo_query.h"
#include "client/dataset/telvo_stored_proc.h"
#include "client/qt/dataset_model.h"
#include "tools/explorer/explorer_pane.h"
#include "tools/explorer/param_grid.h"

namespace telvo::tools {

class QueryPane : public ExplorerPane {
  Q_OBJECT

 public:
  QueryPane(client::TTelvoQuery& query, QWidget* parent = nullptr);
  // Runs the SQL for rows (Open) or as a statement (ExecSQL).
  bool Run(bool for_rows);
  // Fills the parameter grid from the text's markers (runs shortly after each edit).
  void ParseParams();
  ParamGrid* Params() const { return params_; }

 private:
  void UpdateStatus();

  client::TTelvoQuery& query_;
  client::TelvoDataSetModel model_;
  QPlainTextEdit* sql_;
  ParamGrid* params_;
  QTableView* grid_;
  QLabel* status_;
  QTimer parse_timer_;
};

class ProcPane : public ExplorerPane {
  Q_OBJECT

 public:
  ProcPane(client::TTelvoStoredProc& proc, QAbstractItemModel* proc_names, QWidget* parent = nullptr);
  // Names the procedure (the server describes its parameters) and shows them.
  bool Describe(const QString& name);
  // Calls it for its result set (Open) or plainly (ExecProc), then shows the outputs.
  bool Call(bool for_rows);

 private:
  client::TTelvoStoredProc& proc_;
  client::TelvoDataSetModel model_;
  QComboBox* name_;
  ParamGrid* params_;
  ParamGrid* outputs_;
  QTableView* grid_;
  QLabel* status_;
};

}  // namespace telvo::tools
