// A Qt table model over any TTelvo dataset: one row per cursor row, one column per field. It
// follows the dataset's data events (open, close, edits, inserts, deletes, cancel) and its
// background fetch, whose rows reach the model through a queued signal, so that a view shows
// rows while they arrive. Edits go through the dataset (Edit/Post).
#pragma once

#include <QAbstractTableModel>
#include <QString>
#include <QStringList>
#include <atomic>
#include <functional>
#include <memory>

#include "client/dataset/telvo_dataset.h"

namespace telvo::client {

// Threads: the model and the dataset belong to the GUI thread; only the fetch observer runs
// on the dataset's reader thread, and it does nothing but emit rowsStored (queued).
// Ownership: the dataset is not owned; the model notices when it is freed and goes empty.
// Failures: what the dataset throws while editing is caught, reported by errorOccurred and
// answered with false; the dataset is left in browse state.
class TelvoDataSetModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  explicit TelvoDataSetModel(QObject* parent = nullptr);
  ~TelvoDataSetModel() override;

  // Follows `dataset` from now on (null: none). The dataset may be open, closed or fetching.
  void SetDataSet(TTelvo* dataset);
  TTelvo* DataSet() const { return dataset_; }

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  // DisplayRole: the value as text (NULL as "NULL" in grey italics, dates as
  // "YYYY-MM-DD hh:mm:ss", booleans as True/False, binary blobs as "(BLOB, n bytes)", memos
  // on one line); EditRole: the text an edit starts from (empty for NULL); alignment right
  // for numbers; ToolTipRole: a long memo in full (up to 4000 characters).
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation,
                      int role = Qt::DisplayRole) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;
  // Edit, set the field from the text (an invalid QVariant: NULL), Post; false on failure.
  bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;
  // Appends `count` records (all fields NULL) with Append/Post; `row` is ignored because the
  // dataset places new records itself.
  bool insertRows(int row, int count, const QModelIndex& parent = QModelIndex()) override;
  // Deletes the records through the dataset.
  bool removeRows(int row, int count, const QModelIndex& parent = QModelIndex()) override;

  // The cached-update log of the dataset: sent, or undone. False (and errorOccurred) when
  // the dataset refused.
  bool CommitUpdates();
  bool CancelUpdates();
  bool Editable() const;
  bool Fetching() const { return fetching_; }
  // The fetch broke off (connection lost, time-out, malformed reply): the rows shown are
  // not the whole result. The reason is LastError() and was reported by errorOccurred.
  bool FetchFailed() const { return fetch_failed_; }
  // The text of the last failure; empty when the last operation succeeded.
  const QString& LastError() const { return last_error_; }
  // The field text of a cell as the dataset holds it (NULL: empty), for tests and tools.
  QString CellText(int row, int column) const;

 Q_SIGNALS:
  // Rows were stored by the dataset's reader (emitted on that thread; connected queued).
  void rowsStored(int row_count, bool done);
  // On the GUI thread, after the model took in new rows; done only when the whole result
  // came (a fetch that broke off ends with done false, FetchFailed and errorOccurred).
  void fetchProgress(int row_count, bool done);
  void errorOccurred(const QString& message);

 private:
  class Watch;
  void Attach();
  void Detach();
  void OnRowsStored(int row_count, bool done);
  void OnDataEvent(TDataEvent event);
  // Brings the model to the dataset: rows that a fetch added are inserted at the end, any
  // other change of shape resets the model.
  void Sync(bool from_fetch);
  void Reset();
  // After a fetch has finished: takes in its failure, reporting it once.
  void CheckFetchFailure();
  void GotoRow(int row);
  bool Fail(const std::exception& e);
  // Runs a change of the dataset's rows as one model operation, then resets the model;
  // false (errorOccurred) when it threw.
  bool Reshape(const std::function<void()>& change);
  QString FieldSignature() const;

  TTelvo* dataset_ = nullptr;
  std::unique_ptr<Watch> watch_;
  int observer_id_ = 0;
  int fetch_observer_id_ = 0;
  int rows_ = 0;
  int columns_ = 0;
  bool active_ = false;
  bool fetching_ = false;
  bool fetch_failed_ = false;
  QString signature_;
  QStringList headers_;
  QString last_error_;
  bool busy_ = false;  // one of the model's own operations runs: it syncs at its end
  std::atomic<bool> pending_{false};
};

}  // namespace telvo::client
