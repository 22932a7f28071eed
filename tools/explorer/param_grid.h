// The parameter grid of the query and procedure panes: one row per parameter of a TParams
// (name, type, direction, value), values typed by a person and written back into the
// dataset's parameters before a run.
#pragma once

#include <QTableWidget>

#include "client/dataset/params.h"

namespace telvo::tools {

class ParamGrid : public QTableWidget {
  Q_OBJECT

 public:
  enum Column { kName = 0, kType, kDirection, kValue };
  explicit ParamGrid(QWidget* parent = nullptr);

  // Shows the parameters; a row of an equally named parameter shown before keeps the value
  // typed there. With values_from_params, the parameters' own values are shown instead.
  void Load(const client::TParams& params, bool values_from_params = false);
  // Writes each input (or unknown-direction) row's text into the equally named parameter:
  // an empty cell is NULL; numbers of numeric parameters are stored as numbers. Throws
  // EConvertError for a number it cannot read.
  void Store(client::TParams& params) const;
  // The value cell of a parameter; null when not shown.
  QTableWidgetItem* ValueItem(const QString& name) const;
};

}  // namespace telvo::tools
