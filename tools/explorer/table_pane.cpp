// The table pane: the widgets, opening a table, editing through the model and the status line.
#include "tools/explorer/table_pane.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QVBoxLayout>

namespace telvo::tools {

// Builds the form, grid and button row, binds model_ to the referenced table and wires each button
// and model signal to the pane's handlers; the table is referenced, never owned, by the pane.
TablePane::TablePane(client::TTelvoTable& table, QAbstractItemModel* table_names, QWidget* parent)
    : ExplorerPane(parent), table_(table), model_(this) {
  name_ = new QComboBox(this);
  name_->setObjectName(QStringLiteral("tableName"));
  name_->setEditable(true);
  name_->setModel(table_names);
  // Index -1 leaves the editable combo empty even when the name list already has entries, so no
  // name is chosen until the user types or picks one.
  name_->setCurrentIndex(-1);
  filter_ = new QLineEdit(this);
  filter_->setObjectName(QStringLiteral("tableFilter"));
  filter_->setPlaceholderText(tr("where clause, e.g. price > 10"));
  index_fields_ = new QLineEdit(this);
  index_fields_->setObjectName(QStringLiteral("indexFieldNames"));
  index_fields_->setPlaceholderText(tr("field names separated by ;"));
  cached_ = new QCheckBox(tr("Cached updates"), this);
  cached_->setObjectName(QStringLiteral("cachedUpdates"));
  // Cached updates start on, so once a table is open UpdateStatus enables Commit and Cancel.
  cached_->setChecked(true);
  auto* open = new QPushButton(tr("Open"), this);
  open->setObjectName(QStringLiteral("openTable"));

  auto* form = new QFormLayout;
  form->addRow(tr("Table"), name_);
  form->addRow(tr("Filter"), filter_);
  form->addRow(tr("Index fields"), index_fields_);
  auto* options = new QHBoxLayout;
  options->addWidget(cached_);
  options->addStretch();
  options->addWidget(open);
  form->addRow(options);

  grid_ = new QTableView(this);
  grid_->setObjectName(QStringLiteral("tableGrid"));
  ShowModel(grid_, model_);
  grid_->setAlternatingRowColors(true);
  // Row height follows the font: the font's line height plus 6 pixels, e.g. a 14-pixel line height
  // gives 20-pixel rows.
  grid_->verticalHeader()->setDefaultSectionSize(grid_->fontMetrics().height() + 6);
  // From here the model reads through table_; the table itself is configured and opened later by
  // OpenTable.
  model_.SetDataSet(&table_);

  auto* insert = new QPushButton(tr("Insert row"), this);
  insert->setObjectName(QStringLiteral("insertRow"));
  auto* remove = new QPushButton(tr("Delete row"), this);
  remove->setObjectName(QStringLiteral("deleteRow"));
  commit_ = new QPushButton(tr("Commit"), this);
  commit_->setObjectName(QStringLiteral("commitUpdates"));
  cancel_ = new QPushButton(tr("Cancel"), this);
  cancel_->setObjectName(QStringLiteral("cancelUpdates"));
  status_ = new QLabel(this);
  status_->setObjectName(QStringLiteral("tableStatus"));
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(status_, 1);
  buttons->addWidget(insert);
  buttons->addWidget(remove);
  buttons->addWidget(commit_);
  buttons->addWidget(cancel_);

  auto* layout = new QVBoxLayout(this);
  layout->addLayout(form);
  layout->addWidget(grid_, 1);
  layout->addLayout(buttons);

  // The lambda reads the combo's text at click time, so a typed name that is not in the list is
  // opened too.
  connect(open, &QPushButton::clicked, this, [this] { OpenTable(name_->currentText()); });
  connect(commit_, &QPushButton::clicked, this, &TablePane::Commit);
  connect(cancel_, &QPushButton::clicked, this, &TablePane::Cancel);
  connect(insert, &QPushButton::clicked, this, &TablePane::InsertRow);
  connect(remove, &QPushButton::clicked, this, &TablePane::DeleteRow);
  // Fetch progress, resets, cell edits and inserted rows all refresh the status line; Commit,
  // Cancel and DeleteRow also refresh it themselves after acting.
  connect(&model_, &client::TelvoDataSetModel::fetchProgress, this, &TablePane::UpdateStatus);
  connect(&model_, &QAbstractItemModel::modelReset, this, &TablePane::UpdateStatus);
  connect(&model_, &QAbstractItemModel::dataChanged, this, &TablePane::UpdateStatus);
  connect(&model_, &QAbstractItemModel::rowsInserted, this, &TablePane::UpdateStatus);
  // Sets the initial status text and disables Commit and Cancel before any table is open.
  UpdateStatus();
}

// Returns false for a blank name without touching the table; otherwise returns whether Attempt ran
// the whole reconfigure-and-open block.
bool TablePane::OpenTable(const QString& name) {
  if (name.trimmed().isEmpty()) {
    Q_EMIT messageRaised(tr("Choose a table first."), true);
    return false;
  }
  // Puts the name in the combo so a call from code, not only the Open button, leaves the form
  // showing what was opened.
  name_->setCurrentText(name);
  const bool ok = Attempt([&] {
    // The table is closed first so name, filter, index fields and cached-updates mode are all set
    // on a closed dataset before Open applies them.
    table_.Close();
    table_.SetTableName(name.trimmed().toStdString());
    table_.SetFilter(filter_->text().trimmed().toStdString());
    // Filtering is switched on only when the trimmed filter is non-empty, so clearing the box
    // reopens the whole table.
    table_.SetFiltered(!filter_->text().trimmed().isEmpty());
    table_.SetIndexFieldNames(index_fields_->text().trimmed().toStdString());
    table_.SetCachedUpdates(cached_->isChecked());
    table_.Open();
  });
  // Columns are sized to the loaded contents only after a successful open.
  if (ok) grid_->resizeColumnsToContents();
  // Runs after a failed open as well, so the status line and button states match whatever state
  // the table was left in.
  UpdateStatus();
  return ok;
}

void TablePane::Commit() {
  // The confirmation is raised only when the model reports success; the status is refreshed either
  // way so the cached-change count is current.
  if (model_.CommitUpdates()) Q_EMIT messageRaised(tr("Changes committed."), false);
  UpdateStatus();
}

void TablePane::Cancel() {
  if (model_.CancelUpdates()) Q_EMIT messageRaised(tr("Changes cancelled."), false);
  UpdateStatus();
}

void TablePane::InsertRow() {
  // Appends one row at index rowCount, i.e. after the last row, and scrolls only if the model
  // accepted the insert.
  if (model_.insertRows(model_.rowCount(), 1)) grid_->scrollToBottom();
  UpdateStatus();
}

void TablePane::DeleteRow() {
  // Only the row of the current cell is removed, not every selected row.
  const QModelIndex current = grid_->currentIndex();
  if (!current.isValid()) {
    Q_EMIT messageRaised(tr("Select the row to delete."), true);
    return;
  }
  model_.removeRows(current.row(), 1);
  UpdateStatus();
}

void TablePane::UpdateStatus() {
  // Commit and Cancel are enabled only for an open table in cached-updates mode.
  const bool cached = table_.CachedUpdates() && table_.Active();
  commit_->setEnabled(cached);
  cancel_->setEnabled(cached);
  if (!table_.Active()) {
    status_->setText(tr("No table open"));
    return;
  }
  // E.g. "orders: 120 rows, " followed by FetchText's text for the model.
  QString text = tr("%1: %2 rows, %3")
                     .arg(QString::fromStdString(table_.TableName()))
                     .arg(model_.rowCount())
                     .arg(FetchText(model_));
  // The pending-change count is the number of entries in the table's update log.
  if (cached) text += tr(", %1 cached changes").arg(table_.UpdateLog().Log().size());
  status_->setText(text);
}

}  // namespace telvo::tools
