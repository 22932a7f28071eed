// A combo-box model for the name-list property editor: the table or procedure names a
// dataset's TableName or StoredProcName drop-down offers, as the package's editor lists them.
#pragma once

#include <QString>
#include <QStringListModel>

#include "client/connection/component.h"

namespace telvo::client {

// GUI thread only. The component is not kept: each Refresh asks the editor again (answered
// from the connection's caches after the first catalogue request).
class TelvoNameListModel : public QStringListModel {
  Q_OBJECT

 public:
  explicit TelvoNameListModel(QObject* parent = nullptr) : QStringListModel(parent) {}

  // Fills the list with the values of the editor registered for `property` of the
  // component's class (TableName of a TTelvoTable, StoredProcName of a TTelvoStoredProc),
  // sorted when the editor asks for it. An empty list without an editor; false (the list
  // emptied, errorOccurred) when the catalogue request fails.
  bool Refresh(TComponent* component, const QString& class_name, const QString& property);
  const QString& LastError() const { return last_error_; }

 Q_SIGNALS:
  void errorOccurred(const QString& message);

 private:
  QString last_error_;
};

}  // namespace telvo::client
