// The name-list combo model: looks up the property editor in the package registry and
// collects what its GetValues passes.
#include "client/qt/name_list_model.h"

#include <QCollator>
#include <algorithm>

#include "client/package/name_property.h"
#include "client/package/registry.h"

namespace telvo::client {

// Returns true both when the editor filled the list and when no editor is registered for the
// property, which leaves the list empty. It returns false only when GetValues throws. last_error_
// is cleared first so that a success never keeps an earlier message.
bool TelvoNameListModel::Refresh(TComponent* component, const QString& class_name,
                                 const QString& property) {
  last_error_.clear();
  QStringList names;
  const std::string cls = class_name.toStdString();
  const std::string prop = property.toStdString();
  auto editor = TelvoPackage().FindPropertyEditor(PropertyTypeName(cls, prop), cls, prop,
                                                  {component});
  if (editor) {
    try {
      editor->GetValues([&names](const std::string& name) { names << QString::fromStdString(name); });
    } catch (const std::exception& e) {
      setStringList({});
      last_error_ = QString::fromStdString(e.what());
      Q_EMIT errorOccurred(last_error_);
      return false;
    }
    // The sort runs after all names are collected, and only when the editor's attributes include
    // paSortList. QCollator serves as a case-insensitive comparator, so "b", "A", "c" become "A",
    // "b", "c".
    if (editor->GetAttributes() & paSortList) {
      QCollator collator;
      collator.setCaseSensitivity(Qt::CaseInsensitive);
      std::sort(names.begin(), names.end(), collator);
    }
  }
  setStringList(names);
  return true;
}

}  // namespace telvo::client
