// The design registry and the package's own registration: the Register routine of each unit
// that puts components on the "Telvo" page, and the name-list editor for the name types.
#include "client/package/registry.h"

#include <algorithm>
#include <mutex>

#include "client/connection/telvo_nector.h"
#include "client/dataset/telvo_query.h"
#include "client/dataset/telvo_stored_proc.h"
#include "client/dataset/telvo_table.h"
#include "client/package/name_property.h"
#include "client/transfer/telvo_ver.h"

namespace telvo::client {

// Classes are checked and added one at a time, so a name repeated inside the same call is caught
// too, and the entries before the repeat stay registered when EComponentError is thrown.
void TDesignRegistry::RegisterComponents(
    const std::string& page, const std::string& unit,
    std::vector<std::pair<std::string, TComponentFactory>> classes) {
  for (auto& entry : classes) {
    const std::string& name = entry.first;
    if (FindClass(name)) throw EComponentError("Class " + name + " is already registered");
    classes_.push_back({name, unit, page, std::move(entry.second)});
  }
}

void TDesignRegistry::RegisterPropertyEditor(std::string property_type, std::string component_class,
                                             std::string property_name,
                                             TPropertyEditorFactory factory) {
  // Entries are only appended, never replaced: FindPropertyEditor searches from the back, so a
  // later registration for the same type hides an earlier one.
  editors_.push_back({std::move(property_type), std::move(component_class),
                      std::move(property_name), std::move(factory)});
}

// A linear scan that keeps each page once, in the order its first class was registered; for
// example, classes on pages A, B, A give {A, B}.
std::vector<std::string> TDesignRegistry::Pages() const {
  std::vector<std::string> pages;
  for (const auto& c : classes_) {
    if (std::find(pages.begin(), pages.end(), c.page) == pages.end()) pages.push_back(c.page);
  }
  return pages;
}

// The pointers address elements of classes_ and stay valid only until the next RegisterComponents,
// which may reallocate the vector.
std::vector<const TComponentClass*> TDesignRegistry::Classes(std::string_view page) const {
  std::vector<const TComponentClass*> out;
  for (const auto& c : classes_) {
    if (c.page == page) out.push_back(&c);
  }
  return out;
}

const TComponentClass* TDesignRegistry::FindClass(std::string_view name) const {
  for (const auto& c : classes_) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// Each call runs the class's factory, so every call returns a separate new component.
std::unique_ptr<TComponent> TDesignRegistry::CreateComponent(std::string_view class_name) const {
  const TComponentClass* c = FindClass(class_name);
  if (!c) throw EComponentError("Class " + std::string(class_name) + " not found");
  return c->factory();
}

// The new component is handed to the owner's InsertComponent, and the reference it returns is what
// the caller gets.
TComponent& TDesignRegistry::CreateComponent(std::string_view class_name, TComponent& owner) const {
  return owner.InsertComponent(CreateComponent(class_name));
}

std::unique_ptr<TPropertyEditor> TDesignRegistry::FindPropertyEditor(
    std::string_view property_type, std::string_view component_class,
    std::string_view property_name, std::vector<TComponent*> selection) const {
  // Reverse iterators, not std::views::reverse: clang 14 (the fuzz build) cannot compile
  // libstdc++ 12's ranges.
  for (auto it = editors_.rbegin(); it != editors_.rend(); ++it) {  // NOLINT(modernize-loop-convert)
    const EditorEntry& editor = *it;
    // The type must match exactly; an empty component class or property name in the entry acts as
    // a wildcard. For example, an entry ("TTableName", "", "") matches TTableName on any class and
    // any property.
    if (editor.type != property_type) continue;
    if (!editor.component_class.empty() && editor.component_class != component_class) continue;
    if (!editor.property_name.empty() && editor.property_name != property_name) continue;
    return editor.factory(std::move(selection));
  }
  return nullptr;
}

// A function-local static, built on the first call and returned by reference afterwards.
const TPackageInfo& TelvoPackageInfo() {
  static const TPackageInfo kInfo{
      std::string(kTelvoPackageDescription),
      {"host design-time package", "host data-aware control package",
       "host visual component package"},
      {"Telvo", "TelvoFtp", "TelvoWSocket", "TelvoWSockBuf", "TelvoFtpcli", "TelvoComm",
       "TelvoAbout", "TelvoVer", "TelvoDataSet", "TelvoSocket", "TelvoNECTOR"}};
  return kInfo;
}

namespace {

// The factory lambda captures nothing; it default-constructs T and returns it as a TComponent.
template <class T>
std::pair<std::string, TComponentFactory> Class(std::string name) {
  return {std::move(name), [] { return std::unique_ptr<TComponent>(std::make_unique<T>()); }};
}

std::unique_ptr<TPropertyEditor> MakeObjectNameEditor(std::vector<TComponent*> selection) {
  return std::make_unique<TTelvoNECTORObjectNameProperty>(std::move(selection));
}

}  // namespace

void RegisterTelvoNECTOR(TDesignRegistry& registry) {
  registry.RegisterComponents(std::string(kTelvoPalettePage), "TelvoNECTOR",
                              {Class<TTelvoNECTOR>("TTelvoNECTOR")});
}

void RegisterTelvoDataSet(TDesignRegistry& registry) {
  registry.RegisterComponents(std::string(kTelvoPalettePage), "TelvoDataSet",
                              {Class<TTelvoTable>("TTelvoTable"), Class<TTelvoQuery>("TTelvoQuery"),
                               Class<TTelvoStoredProc>("TTelvoStoredProc")});
  // Both type names that PropertyTypeName can return share the same editor, with no class or
  // property restriction.
  registry.RegisterPropertyEditor("TTableName", "", "", MakeObjectNameEditor);
  registry.RegisterPropertyEditor("TStordProcName", "", "", MakeObjectNameEditor);
}

void RegisterTelvoVer(TDesignRegistry& registry) {
  registry.RegisterComponents(std::string(kTelvoPalettePage), "TelvoVer",
                              {Class<TTelvoVer>("TTelvoVer")});
}

const TDesignRegistry& TelvoPackage() {
  // The lambda fills a local registry in the unit order and returns it; the static initialisation
  // runs once, even when the first calls come from several threads.
  static const TDesignRegistry kRegistry = [] {
    TDesignRegistry registry;
    RegisterTelvoNECTOR(registry);
    RegisterTelvoDataSet(registry);
    RegisterTelvoVer(registry);
    return registry;
  }();
  return kRegistry;
}

// Only these two exact class/property pairs have a type of their own; any other pair gets an empty
// view.
std::string_view PropertyTypeName(std::string_view component_class, std::string_view property) {
  if (component_class == "TTelvoTable" && property == "TableName") return "TTableName";
  if (component_class == "TTelvoStoredProc" && property == "StoredProcName") return "TStordProcName";
  return {};
}

}  // namespace telvo::client
