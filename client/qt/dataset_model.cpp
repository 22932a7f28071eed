// The dataset table model: reads cells straight from the dataset's cursor (so a view can
// scroll a million rows without moving the dataset), follows data events, and takes the
// reader thread's row counts through a queued signal, one pending at a time.
#include "client/qt/dataset_model.h"

#include <QBrush>
#include <QColor>
#include <QFont>

#include "client/dataset/telvo_table.h"
#include "protocol/value_text.h"

namespace telvo::client {

namespace {

// Decides right alignment in data(); every other type aligns left.
bool IsNumeric(TFieldType type) {
  switch (type) {
    case TFieldType::ftSmallint: case TFieldType::ftInteger: case TFieldType::ftWord:
    case TFieldType::ftAutoInc: case TFieldType::ftFloat: case TFieldType::ftCurrency:
    case TFieldType::ftBCD:
      return true;
    default:
      return false;
  }
}

// These types are shown only as a byte count, and flags() never makes them editable.
bool IsBinary(TFieldType type) {
  return type == TFieldType::ftBlob || type == TFieldType::ftGraphic ||
         type == TFieldType::ftBytes || type == TFieldType::ftVarBytes;
}

bool IsMemo(TFieldType type) {
  return type == TFieldType::ftMemo || type == TFieldType::ftFmtMemo;
}

// Converts with the explicit size because a string_view need not end in a terminator.
QString Text(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The value as a person reads it; `text` is the cursor's (wire) form and not empty.
QString DisplayText(TFieldType type, std::string_view text) {
  // The three date and time types arrive in the wire format, and DateTimeFromMWFormat parses them.
  switch (type) {
    case TFieldType::ftDate:
    case TFieldType::ftTime:
    case TFieldType::ftDateTime:
      try {
        const TDateTime value = protocol::DateTimeFromMWFormat(text);
        // A moment at midnight reads as its day, as date columns of most servers arrive.
        const bool whole_day = type == TFieldType::ftDateTime && value == static_cast<int64_t>(value);
        return QString::fromStdString(DateTimeToText(value, whole_day ? TFieldType::ftDate : type));
      } catch (const std::exception&) {
        return Text(text);  // a server that sent its own date text: show it as it came
      }
    case TFieldType::ftBoolean:
      // Only "T" and "1" read as True; any other text, such as "F" or "0", reads as False.
      return text == "T" || text == "1" ? QStringLiteral("True") : QStringLiteral("False");
    default:
      break;
  }
  // The size is that of the stored text; for example, 5 bytes of text give "(BLOB, 5 bytes)".
  if (IsBinary(type)) return QStringLiteral("(BLOB, %1 bytes)").arg(text.size());
  if (IsMemo(type)) {
    // At most the first 200 bytes are shown. Newlines become ↵ and carriage returns are dropped,
    // so a CRLF memo still fits on one line. A 250-byte memo shows 200 bytes followed by an
    // ellipsis.
    QString line = Text(text.substr(0, 200));
    line.replace(QLatin1Char('\n'), QChar(0x21B5)).remove(QLatin1Char('\r'));
    if (text.size() > 200) line += QChar(0x2026);
    return line;
  }
  return Text(text);
}

// Marks a model operation for its duration.
struct Busy {
  // The destructor clears the flag even when the guarded code throws, so OnDataEvent does not stay
  // muted after a failure.
  explicit Busy(bool& flag) : flag_(flag) { flag_ = true; }
  ~Busy() { flag_ = false; }
  bool& flag_;
};

}  // namespace

// Tells the model when its dataset is freed.
class TelvoDataSetModel::Watch final : public TComponent {
 public:
  explicit Watch(TelvoDataSetModel& model) : model_(model) {}

 protected:
  // The model is emptied in place and dataset_ is set to null without calling Detach, so the later
  // Detach in the destructor finds no dataset and does nothing.
  void Notification(TComponent* component, TOperation operation) override {
    TComponent::Notification(component, operation);
    if (operation == TOperation::opRemove && component == model_.dataset_) {
      model_.beginResetModel();
      model_.dataset_ = nullptr;
      model_.observer_id_ = model_.fetch_observer_id_ = 0;
      model_.rows_ = model_.columns_ = 0;
      model_.active_ = model_.fetching_ = false;
      model_.headers_.clear();
      model_.signature_.clear();
      model_.endResetModel();
    }
  }

 private:
  TelvoDataSetModel& model_;
};

TelvoDataSetModel::TelvoDataSetModel(QObject* parent)
    : QAbstractTableModel(parent), watch_(std::make_unique<Watch>(*this)) {
  // The queued connection makes OnRowsStored run on the model's thread, although rowsStored is
  // emitted on the reader thread.
  connect(this, &TelvoDataSetModel::rowsStored, this, &TelvoDataSetModel::OnRowsStored,
          Qt::QueuedConnection);
}

TelvoDataSetModel::~TelvoDataSetModel() { Detach(); }

// Setting the same dataset again is a no-op. Otherwise the old dataset's observers are removed
// before the new one's are added, and the model is then rebuilt.
void TelvoDataSetModel::SetDataSet(TTelvo* dataset) {
  if (dataset == dataset_) return;
  Detach();
  dataset_ = dataset;
  Attach();
  Reset();
}

void TelvoDataSetModel::Attach() {
  if (!dataset_) return;
  dataset_->FreeNotification(watch_.get());
  // The ids are kept so that Detach can remove exactly these observers.
  observer_id_ = dataset_->AddDataObserver([this](TDataEvent event, TField*) { OnDataEvent(event); });
  fetch_observer_id_ = dataset_->AddFetchObserver([this](int row_count, bool done) {
    // Reader thread: one queued notification at a time; the end always goes through.
    if (done || !pending_.exchange(true)) Q_EMIT rowsStored(row_count, done);
  });
}

// Removes what Attach added, in reverse order. The ids are zeroed so that nothing refers to the
// old dataset.
void TelvoDataSetModel::Detach() {
  if (!dataset_) return;
  dataset_->RemoveFetchObserver(fetch_observer_id_);
  dataset_->RemoveDataObserver(observer_id_);
  dataset_->RemoveFreeNotification(watch_.get());
  dataset_ = nullptr;
  observer_id_ = fetch_observer_id_ = 0;
}

// Field names joined with newlines. Sync compares this with signature_ to notice a changed field
// list while the active state stays the same; it is empty when the dataset is closed.
QString TelvoDataSetModel::FieldSignature() const {
  QString signature;
  if (!dataset_ || !dataset_->Active()) return signature;
  for (int i = 0; i < dataset_->FieldCount(); ++i) {
    signature += QString::fromStdString(dataset_->Fields().Fields(i).FieldName());
    signature += QLatin1Char('\n');
  }
  return signature;
}

// Every cached value is recomputed from the dataset. When the fetch has already ended, for example
// a dataset attached after its fetch broke off, the failure is taken in at once.
void TelvoDataSetModel::Reset() {
  beginResetModel();
  active_ = dataset_ && dataset_->Active();
  columns_ = active_ ? dataset_->FieldCount() : 0;
  rows_ = active_ ? dataset_->StoredRowCount() : 0;
  fetching_ = active_ && dataset_->FetchState() != kFetchDone;
  fetch_failed_ = false;
  signature_ = FieldSignature();
  headers_.clear();
  for (int i = 0; i < columns_; ++i) {
    headers_ << QString::fromStdString(dataset_->Fields().Fields(i).DisplayName());
  }
  endResetModel();
  if (active_ && !fetching_) CheckFetchFailure();
}

// For example, with rows_ at 100 and a running fetch that has stored 150, rows 100 to 149 are
// inserted; a drop to 99 resets the model.
void TelvoDataSetModel::Sync(bool from_fetch) {
  const bool active = dataset_ && dataset_->Active();
  if (active != active_ || FieldSignature() != signature_) {
    Reset();
    return;
  }
  if (!active) return;
  // Captured before fetching_ is refreshed, so the last batch of a fetch that has just finished
  // still counts as appended rows.
  const bool was_fetching = fetching_;
  fetching_ = dataset_->FetchState() != kFetchDone;
  const int rows = dataset_->StoredRowCount();
  if (rows == rows_) return;
  // Rows that grew while a fetch ran came from it, at the end; any other change of the row
  // count (a record posted in the middle, a delete, an undone log) is a new shape.
  if (rows > rows_ && (from_fetch || was_fetching)) {
    beginInsertRows(QModelIndex(), rows_, rows - 1);
    rows_ = rows;
    endInsertRows();
  } else {
    Reset();
  }
}

void TelvoDataSetModel::OnRowsStored(int, bool done) {
  // Cleared before Sync, so that a batch stored while this handler runs queues a new signal
  // instead of being dropped.
  pending_.store(false);
  Sync(true);
  if (done) fetching_ = dataset_ && dataset_->FetchState() != kFetchDone;
  if (!fetching_) CheckFetchFailure();
  // Reports done only when the fetch is over and has not failed.
  Q_EMIT fetchProgress(rows_, !fetching_ && !fetch_failed_);
}

void TelvoDataSetModel::CheckFetchFailure() {
  // The fetch_failed_ guard reports a failure once; Reset clears the flag again.
  if (fetch_failed_ || !dataset_ || !dataset_->Active()) return;
  const std::string text = dataset_->FetchFailureText();
  if (text.empty()) return;
  fetch_failed_ = true;
  last_error_ = QString::fromStdString(text);
  Q_EMIT errorOccurred(last_error_);
}

void TelvoDataSetModel::OnDataEvent(TDataEvent event) {
  if (busy_) return;  // the model's own operation brings the model up to date at its end
  switch (event) {
    case TDataEvent::deUpdateState:
    case TDataEvent::deDataSetChange:
    case TDataEvent::deLayoutChange:
    case TDataEvent::deFieldListChange: {
      // The row count before Sync tells apart a change of shape from a change of values only.
      const int rows = rows_;
      Sync(false);
      // Same shape: values may have changed (a cancelled edit, a refreshed record).
      if (rows == rows_ && rows_ > 0 && columns_ > 0) {
        // The handler receives no row, so every cell is marked as changed.
        Q_EMIT dataChanged(index(0, 0), index(rows_ - 1, columns_ - 1));
      }
      break;
    }
    case TDataEvent::deRecordChange:
    case TDataEvent::deFieldChange:
      if (rows_ > 0 && columns_ > 0) {
        Q_EMIT dataChanged(index(0, 0), index(rows_ - 1, columns_ - 1));
      }
      break;
    default:
      break;
  }
}

// A flat table: a valid parent has no children.
int TelvoDataSetModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : rows_;
}

int TelvoDataSetModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : columns_;
}

// Checks the live FieldCount rather than columns_, so the cell can be read between a dataset
// change and the next Sync.
QString TelvoDataSetModel::CellText(int row, int column) const {
  if (!dataset_ || !dataset_->Active() || row < 0 || row >= rows_ || column < 0 ||
      column >= dataset_->FieldCount()) {
    return {};
  }
  const TField& field = dataset_->Fields().Fields(column);
  if (field.FieldNo() < 1) return {};
  // FieldNo is 1-based, while stored values are indexed from 0.
  return Text(dataset_->StoredValue(field.FieldNo() - 1, row));
}

QVariant TelvoDataSetModel::data(const QModelIndex& index, int role) const {
  // Checks both columns_ and the live FieldCount, because the two can differ until the next Sync.
  if (!index.isValid() || !dataset_ || !active_ || index.row() >= rows_ ||
      index.column() >= columns_ || index.column() >= dataset_->FieldCount()) {
    return {};
  }
  const TField& field = dataset_->Fields().Fields(index.column());
  if (field.FieldNo() < 1) return {};  // calculated fields exist for the current record only
  const std::string_view text = dataset_->StoredValue(field.FieldNo() - 1, index.row());
  const TFieldType type = field.DataType();
  switch (role) {
    case Qt::DisplayRole:
      // Empty stored text is NULL.
      return text.empty() ? QStringLiteral("NULL") : DisplayText(type, text);
    case Qt::EditRole:
      if (text.empty()) return QString();
      // Unlike the display form, a memo is edited from its full text, not from its first 200 bytes
      // on one line.
      return IsMemo(type) ? Text(text) : DisplayText(type, text);
    case Qt::ToolTipRole:
      // Only memos whose display is cut get a tooltip, capped at 4000 bytes.
      if (IsMemo(type) && text.size() > 200) return Text(text.substr(0, 4000));
      return {};
    case Qt::TextAlignmentRole:
      return QVariant::fromValue(Qt::Alignment(
          (IsNumeric(type) ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter));
    case Qt::ForegroundRole:
      if (text.empty()) return QBrush(QColor(Qt::gray));
      return {};
    case Qt::FontRole:
      if (text.empty()) {
        QFont font;
        font.setItalic(true);
        return font;
      }
      return {};
    default:
      return {};
  }
}

QVariant TelvoDataSetModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (role != Qt::DisplayRole) return {};
  // Rows are numbered from 1 in the vertical header.
  if (orientation == Qt::Vertical) return section + 1;
  return section >= 0 && section < headers_.size() ? QVariant(headers_[section]) : QVariant();
}

bool TelvoDataSetModel::Editable() const {
  // An update table is required. A TTelvoTable also must not be ReadOnly, and any other dataset
  // needs only the update table.
  if (!dataset_ || !dataset_->Active() || dataset_->UpdateTableName().empty()) return false;
  const auto* table = dynamic_cast<const TTelvoTable*>(dataset_);
  return !table || !table->ReadOnly();
}

Qt::ItemFlags TelvoDataSetModel::flags(const QModelIndex& index) const {
  Qt::ItemFlags f = QAbstractTableModel::flags(index);
  if (!index.isValid() || !Editable() || index.column() >= dataset_->FieldCount()) return f;
  const TField& field = dataset_->Fields().Fields(index.column());
  // Binary fields, read-only fields and fields without a stored column (FieldNo below 1) never
  // become editable.
  if (!IsBinary(field.DataType()) && !field.ReadOnly() && field.FieldNo() >= 1) {
    f |= Qt::ItemIsEditable;
  }
  return f;
}

// Requires a dataset; every caller has passed through Editable() before it gets here.
void TelvoDataSetModel::GotoRow(int row) { dataset_->GotoBookmark(TTelvo::RowBookmark(row)); }

// A pending edit or insert is cancelled so the dataset is back in browse state. The return value
// of false lets callers return it directly.
bool TelvoDataSetModel::Fail(const std::exception& e) {
  if (dataset_) {
    try {
      const TDataSetState state = dataset_->State();
      if (state == TDataSetState::dsEdit || state == TDataSetState::dsInsert) dataset_->Cancel();
    } catch (const std::exception&) {
      // The first failure is the one to report.
    }
  }
  last_error_ = QString::fromStdString(e.what());
  Q_EMIT errorOccurred(last_error_);
  return false;
}

// The flags check also covers the null, inactive and non-editable cases. busy_ mutes data events
// from Edit and Post, so the model is not reset mid-edit; Sync then brings it up to date once.
bool TelvoDataSetModel::setData(const QModelIndex& index, const QVariant& value, int role) {
  if (role != Qt::EditRole || !index.isValid() || !(flags(index) & Qt::ItemIsEditable)) return false;
  last_error_.clear();
  Busy busy(busy_);
  try {
    GotoRow(index.row());
    dataset_->Edit();
    TField& field = dataset_->Fields().Fields(index.column());
    const QString text = value.toString();
    if (!value.isValid() || value.isNull() ||
        (text.isEmpty() && field.DataType() != TFieldType::ftString)) {
      field.Clear();
    } else {
      field.SetAsString(text.toStdString());
    }
    dataset_->Post();
  } catch (const std::exception& e) {
    return Fail(e);
  }
  Sync(false);
  // Sync may have reset the model to fewer rows, so the row is checked again before it is
  // signalled.
  if (index.row() < rows_) {
    Q_EMIT dataChanged(this->index(index.row(), 0), this->index(index.row(), columns_ - 1));
  }
  return true;
}

// Reset runs after the Busy scope ends, and it runs also after a failure, so the model matches
// whatever the dataset then holds.
bool TelvoDataSetModel::Reshape(const std::function<void()>& change) {
  last_error_.clear();
  bool ok = true;
  {
    Busy busy(busy_);
    try {
      change();
    } catch (const std::exception& e) {
      ok = Fail(e);
    }
  }
  Reset();
  return ok;
}

bool TelvoDataSetModel::insertRows(int, int count, const QModelIndex& parent) {
  if (parent.isValid() || count < 1 || !Editable()) return false;
  // Each record is posted straight away; if one fails, the records appended before it remain.
  return Reshape([&] {
    for (int i = 0; i < count; ++i) {
      dataset_->Append();
      dataset_->Post();
    }
  });
}

bool TelvoDataSetModel::removeRows(int row, int count, const QModelIndex& parent) {
  // The whole range must lie within the rows the model has taken in.
  if (parent.isValid() || count < 1 || row < 0 || row + count > rows_ || !Editable()) return false;
  return Reshape([&] {
    for (int i = 0; i < count; ++i) {
      // Goes to the same index each time; because the rows below move up after a delete, this
      // removes rows row through row + count - 1.
      GotoRow(row);
      dataset_->Delete();
    }
  });
}

bool TelvoDataSetModel::CommitUpdates() {
  // Without a dataset, this returns false and nothing is reset.
  return dataset_ && Reshape([this] { dataset_->CommitUpdates(); });
}

bool TelvoDataSetModel::CancelUpdates() {
  return dataset_ && Reshape([this] {
    const TDataSetState state = dataset_->State();
    // A pending edit or insert is cancelled first, so that the whole log can be undone.
    if (state == TDataSetState::dsEdit || state == TDataSetState::dsInsert) dataset_->Cancel();
    dataset_->CancelUpdates();
  });
}

}  // namespace telvo::client
