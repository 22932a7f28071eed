// The name-list property editor: the first selected dataset's connection lists table names
// for a table and procedure names for anything else, through the connection's caches.
#include "client/package/name_property.h"

#include "client/dataset/string_list.h"
#include "client/dataset/telvo_table.h"

namespace telvo::client {

TComponent* TPropertyEditor::GetComponent(int index) const {
  if (index < 0 || index >= PropCount()) return nullptr;
  return selection_[static_cast<std::size_t>(index)];
}

TPropertyAttributes TTelvoNECTORObjectNameProperty::GetAttributes() const {
  return paValueList | paMultiSelect | paSortList | paRevertable;
}

std::vector<std::string> ObjectNameValues(TComponent* component) {
  auto* dataset = dynamic_cast<TTelvo*>(component);
  if (!dataset || !dataset->Database()) return {};
  TStringList list;
  if (auto* table = dynamic_cast<TTelvoTable*>(dataset)) {
    table->GetTableNames("T", list);
  } else {
    // The catalogue reader lives on the table component; a scratch table on the same
    // connection reads (and fills) the same caches.
    TTelvoTable reader;
    reader.SetDatabase(dataset->Database());
    reader.GetTableNames("P", list);
  }
  std::vector<std::string> names;
  names.reserve(static_cast<std::size_t>(list.Count()));
  for (int i = 0; i < list.Count(); ++i) names.push_back(list.Strings(i));
  return names;
}

void TTelvoNECTORObjectNameProperty::GetValues(const TGetStrProc& proc) {
  for (const std::string& name : ObjectNameValues(GetComponent(0))) proc(name);
}

}  // namespace telvo::client
