// Property editors of the package: the host's editor bases and the editor that offers the
// server's table and procedure names for TableName and StoredProcName, read from the
// connection's name caches.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "client/connection/component.h"
#include "client/package/registry.h"
#include "telvo/telvo_export.h"

namespace telvo::client {

// TIndexName goes with TTableName (telvo_table.h) and TStordProcName (telvo_stored_proc.h);
// no editor attaches to it.
using TIndexName = std::string;

// An editor over the selected components; the selection is not owned.
class TELVO_EXPORT TPropertyEditor {
 public:
  using TGetStrProc = std::function<void(const std::string& value)>;

  explicit TPropertyEditor(std::vector<TComponent*> selection) : selection_(std::move(selection)) {}
  virtual ~TPropertyEditor() = default;

  int PropCount() const { return static_cast<int>(selection_.size()); }
  // Null for an index outside the selection.
  TComponent* GetComponent(int index) const;
  virtual TPropertyAttributes GetAttributes() const { return paRevertable; }
  // Passes each value the drop-down list offers to proc; none at this level.
  virtual void GetValues(const TGetStrProc& proc) { (void)proc; }

 private:
  std::vector<TComponent*> selection_;
};

// Editor of string properties.
class TELVO_EXPORT TStringProperty : public TPropertyEditor {
 public:
  using TPropertyEditor::TPropertyEditor;
  TPropertyAttributes GetAttributes() const override { return paMultiSelect | paRevertable; }
};

// TableName of a table (tables and views) or StoredProcName of anything else (procedures).
// Values come from GetTableNames, so after the first list the connection's caches answer.
// Without a selected dataset, a Database, or with the connection's catalog lookup flag
// cleared, the list is empty; errors of the catalogue request (EXDataSetException) reach
// the caller.
class TELVO_EXPORT TTelvoNECTORObjectNameProperty : public TStringProperty {
 public:
  using TStringProperty::TStringProperty;
  TPropertyAttributes GetAttributes() const override;
  void GetValues(const TGetStrProc& proc) override;
};

// The names GetValues would pass, in order.
TELVO_EXPORT std::vector<std::string> ObjectNameValues(TComponent* component);

}  // namespace telvo::client
