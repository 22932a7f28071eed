// The query and stored-procedure panes.
#include "tools/explorer/query_pane.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QPushButton>
#include <QSplitter>
#include <QVBoxLayout>

namespace telvo::tools {

using client::TParams;
using client::TTelvo;

// The query is held by reference and shown through model_. The status label refreshes on fetch
// progress and on every model reset.
QueryPane::QueryPane(client::TTelvoQuery& query, QWidget* parent)
    : ExplorerPane(parent), query_(query), model_(this) {
  sql_ = new QPlainTextEdit(this);
  sql_->setObjectName(QStringLiteral("sqlEdit"));
  sql_->setPlaceholderText(tr("select * from customers where city = :city"));
  params_ = new ParamGrid(this);
  params_->setObjectName(QStringLiteral("queryParams"));
  auto* open = new QPushButton(tr("Run query"), this);
  open->setObjectName(QStringLiteral("runQuery"));
  auto* exec = new QPushButton(tr("Execute statement"), this);
  exec->setObjectName(QStringLiteral("execQuery"));
  grid_ = new QTableView(this);
  grid_->setObjectName(QStringLiteral("queryGrid"));
  ShowModel(grid_, model_);
  model_.SetDataSet(&query_);
  status_ = new QLabel(this);
  status_->setObjectName(QStringLiteral("queryStatus"));

  auto* top = new QSplitter(Qt::Horizontal, this);
  top->addWidget(sql_);
  top->addWidget(params_);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(status_, 1);
  buttons->addWidget(open);
  buttons->addWidget(exec);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(top);
  layout->addLayout(buttons);
  layout->addWidget(grid_, 2);

  // Each text change restarts the 250 ms single-shot timer, so parsing runs once typing pauses.
  // Five keystrokes 100 ms apart parse only once, 250 ms after the last one.
  parse_timer_.setSingleShot(true);
  parse_timer_.setInterval(250);
  connect(&parse_timer_, &QTimer::timeout, this, &QueryPane::ParseParams);
  connect(sql_, &QPlainTextEdit::textChanged, &parse_timer_, qOverload<>(&QTimer::start));
  connect(open, &QPushButton::clicked, this, [this] { Run(true); });
  connect(exec, &QPushButton::clicked, this, [this] { Run(false); });
  connect(&model_, &client::TelvoDataSetModel::fetchProgress, this, &QueryPane::UpdateStatus);
  connect(&model_, &QAbstractItemModel::modelReset, this, &QueryPane::UpdateStatus);
}

// Load keeps typed values for markers that are still in the text and drops the rows of removed
// markers.
void QueryPane::ParseParams() {
  TParams markers;
  TTelvo::ParseSQL(sql_->toPlainText().toStdString(), &markers);
  params_->Load(markers);
}

bool QueryPane::Run(bool for_rows) {
  // The pending parse is cancelled and run now, so the grid matches the exact text being run;
  // otherwise a marker typed in the last 250 ms could be missing when Store runs.
  parse_timer_.stop();
  ParseParams();
  const bool ok = Attempt([&] {
    // The query is closed before its SQL is replaced, and Store runs only after the new text is
    // set.
    query_.Close();
    query_.SetSQLText(sql_->toPlainText().toStdString());
    params_->Store(query_.Params());
    if (for_rows) {
      query_.Open();
      // Both messages are emitted only if Open or ExecSQL returns without throwing.
      Q_EMIT messageRaised(tr("Query open; rows arrive in the background."), false);
    } else {
      query_.ExecSQL();
      Q_EMIT messageRaised(tr("%1 rows affected.").arg(query_.RowsAffected()), false);
    }
  });
  // Columns are resized only after a successful Open.
  if (ok && for_rows) grid_->resizeColumnsToContents();
  UpdateStatus();
  return ok;
}

// The label is empty whenever the query is not active, for example after a failed Open.
void QueryPane::UpdateStatus() {
  status_->setText(query_.Active() ? tr("%1 rows, %2")
                                         .arg(model_.rowCount())
                                         .arg(FetchText(model_))
                                   : QString());
}

// proc_names is a shared model, and the combo is editable, so names missing from the list can
// still be typed. Index -1 starts the combo blank.
ProcPane::ProcPane(client::TTelvoStoredProc& proc, QAbstractItemModel* proc_names, QWidget* parent)
    : ExplorerPane(parent), proc_(proc), model_(this) {
  name_ = new QComboBox(this);
  name_->setObjectName(QStringLiteral("procName"));
  name_->setEditable(true);
  name_->setModel(proc_names);
  name_->setCurrentIndex(-1);
  auto* describe = new QPushButton(tr("Describe"), this);
  describe->setObjectName(QStringLiteral("describeProc"));
  params_ = new ParamGrid(this);
  params_->setObjectName(QStringLiteral("procParams"));
  outputs_ = new ParamGrid(this);
  outputs_->setObjectName(QStringLiteral("procOutputs"));
  auto* open = new QPushButton(tr("Open result set"), this);
  open->setObjectName(QStringLiteral("openProc"));
  auto* exec = new QPushButton(tr("Execute"), this);
  exec->setObjectName(QStringLiteral("execProc"));
  grid_ = new QTableView(this);
  grid_->setObjectName(QStringLiteral("procGrid"));
  ShowModel(grid_, model_);
  model_.SetDataSet(&proc_);
  status_ = new QLabel(this);

  auto* head = new QHBoxLayout;
  head->addWidget(name_, 1);
  head->addWidget(describe);
  auto* grids = new QSplitter(Qt::Horizontal, this);
  grids->addWidget(params_);
  grids->addWidget(outputs_);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(status_, 1);
  buttons->addWidget(open);
  buttons->addWidget(exec);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(head);
  layout->addWidget(grids);
  layout->addLayout(buttons);
  layout->addWidget(grid_, 2);

  connect(describe, &QPushButton::clicked, this, [this] { Describe(name_->currentText()); });
  // Choosing an entry describes it at once, without pressing Describe.
  connect(name_, &QComboBox::activated, this, [this](int) { Describe(name_->currentText()); });
  connect(open, &QPushButton::clicked, this, [this] { Call(true); });
  connect(exec, &QPushButton::clicked, this, [this] { Call(false); });
}

// A blank name returns false without touching proc_. The input grid reloads even after a failed
// Attempt, showing whatever parameters proc_ holds. Old outputs are always cleared, and the
// parameter count appears only on success.
bool ProcPane::Describe(const QString& name) {
  if (name.trimmed().isEmpty()) return false;
  name_->setCurrentText(name);
  const bool ok = Attempt([&] {
    proc_.Close();
    proc_.SetStoredProcName(name.trimmed().toStdString());
  });
  params_->Load(proc_.Params());
  outputs_->setRowCount(0);
  status_->setText(ok ? tr("%1 parameters").arg(proc_.Params().Count()) : QString());
  return ok;
}

bool ProcPane::Call(bool for_rows) {
  // If no procedure has been named yet, the combo text is described first; a blank name or a
  // failed describe stops the call.
  if (proc_.StoredProcName().empty() && !Describe(name_->currentText())) return false;
  const bool ok = Attempt([&] {
    proc_.Close();
    params_->Store(proc_.Params());
    if (for_rows) {
      proc_.Open();
    } else {
      proc_.ExecProc();
    }
  });
  if (ok) {
    // Outputs, in/out values and the result travel back into Params.
    TParams outputs;
    for (int i = 0; i < proc_.Params().Count(); ++i) {
      const client::TParam& p = proc_.Params().Items(i);
      if (p.ParamType() == protocol::TParamType::ptInput) continue;
      outputs.CreateParam(p.DataType(), p.Name(), p.ParamType()).Assign(p);
    }
    outputs_->Load(outputs, true);
    // The row count is read from the model at this moment.
    status_->setText(for_rows ? tr("%1 rows").arg(model_.rowCount()) : tr("Executed"));
  }
  return ok;
}

}  // namespace telvo::tools
