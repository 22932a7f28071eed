// Component registration: what the Telvo package declares to a host that designs, scripts or
// configures applications (a form designer, a scripting layer, a configuration loader): the
// package description, the palette page with its classes in order, a factory that creates a
// class by name for an owner, the classes' palette pictures and the property editors.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/connection/component.h"
#include "protocol/errors.h"
#include "telvo/telvo_export.h"

namespace telvo::client {

// A class name nobody registered, or a registration that repeats one.
class TELVO_EXPORT EComponentError : public Exception {
  using Exception::Exception;
};

inline constexpr std::string_view kTelvoPackageDescription = "Telvo Components";
inline constexpr std::string_view kTelvoPalettePage = "Telvo";

using TComponentFactory = std::function<std::unique_ptr<TComponent>()>;

struct TComponentClass {
  std::string name;  // "TTelvoTable"
  std::string unit;  // the unit whose Register routine added it
  std::string page;  // the palette page
  TComponentFactory factory;
};

// What a property editor can do, as bits of TPropertyAttributes.
enum TPropertyAttribute : uint32_t {
  paValueList = 1u << 0, paSubProperties = 1u << 1, paDialog = 1u << 2,
  paMultiSelect = 1u << 3, paAutoUpdate = 1u << 4, paSortList = 1u << 5,
  paReadOnly = 1u << 6, paRevertable = 1u << 7
};
using TPropertyAttributes = uint32_t;

class TPropertyEditor;
// Makes an editor over the selected components (the first one decides what it lists).
using TPropertyEditorFactory =
    std::function<std::unique_ptr<TPropertyEditor>(std::vector<TComponent*> selection)>;

// The host's side of registration. Not thread-safe while it is being filled; read-only
// queries afterwards may run on any thread.
class TELVO_EXPORT TDesignRegistry {
 public:
  // Adds classes to a palette page after those already there. EComponentError
  // "Class <name> is already registered" for a repeated name.
  void RegisterComponents(const std::string& page, const std::string& unit,
                          std::vector<std::pair<std::string, TComponentFactory>> classes);
  // An editor for properties of the type named `property_type`; an empty component class
  // or property name matches any.
  void RegisterPropertyEditor(std::string property_type, std::string component_class,
                              std::string property_name, TPropertyEditorFactory factory);

  // Pages in the order they were first named, and a page's classes in registration order.
  std::vector<std::string> Pages() const;
  std::vector<const TComponentClass*> Classes(std::string_view page) const;
  const TComponentClass* FindClass(std::string_view name) const;
  // A new component of the class, owned by `owner` (freed with it). EComponentError
  // "Class <name> not found" for a name that was not registered.
  TComponent& CreateComponent(std::string_view class_name, TComponent& owner) const;
  // The same without an owner: the caller owns it.
  std::unique_ptr<TComponent> CreateComponent(std::string_view class_name) const;
  // The editor of the latest matching registration; null when none matches.
  std::unique_ptr<TPropertyEditor> FindPropertyEditor(std::string_view property_type,
                                                      std::string_view component_class,
                                                      std::string_view property_name,
                                                      std::vector<TComponent*> selection) const;

 private:
  struct EditorEntry {
    std::string type, component_class, property_name;
    TPropertyEditorFactory factory;
  };
  std::vector<TComponentClass> classes_;
  std::vector<EditorEntry> editors_;
};

// The package declaration: its description, the host packages it requires and its units.
struct TPackageInfo {
  std::string description;
  std::vector<std::string> requires_packages;
  std::vector<std::string> contains;
};
TELVO_EXPORT const TPackageInfo& TelvoPackageInfo();

// The Register routines of the package's units, called in this order by TelvoPackage().
TELVO_EXPORT void RegisterTelvoNECTOR(TDesignRegistry& registry);
TELVO_EXPORT void RegisterTelvoDataSet(TDesignRegistry& registry);
TELVO_EXPORT void RegisterTelvoVer(TDesignRegistry& registry);

// The registry as the package leaves it (built once, on first use; thread-safe).
TELVO_EXPORT const TDesignRegistry& TelvoPackage();

// The type name of a component property that has a type of its own for editors
// ("TTableName" for TTelvoTable.TableName, "TStordProcName" for
// TTelvoStoredProc.StoredProcName); empty for any other property.
TELVO_EXPORT std::string_view PropertyTypeName(std::string_view component_class,
                                            std::string_view property);

}  // namespace telvo::client
