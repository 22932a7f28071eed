// The package as a host sees it: its declaration, the "Telvo" page in order, a component of
// every class made by name for an owner, and a PNG picture per class.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "client/connection/telvo_nector.h"
#include "client/dataset/telvo_query.h"
#include "client/dataset/telvo_stored_proc.h"
#include "client/dataset/telvo_table.h"
#include "client/package/name_property.h"
#include "client/package/palette_bitmaps.h"
#include "client/package/registry.h"
#include "client/transfer/telvo_ver.h"

namespace telvo::client {
namespace {

// Classes lists a page's classes in registration order. FindClass also gives a class's unit. A
// page that was never registered yields an empty list rather than an error.
TEST(Registry, DeclaresThePackageAndOnePageInPaletteOrder) {
  EXPECT_EQ(TelvoPackageInfo().description, "Telvo Components");
  const TDesignRegistry& registry = TelvoPackage();
  ASSERT_EQ(registry.Pages(), std::vector<std::string>{"Telvo"});
  std::vector<std::string> names;
  for (const TComponentClass* c : registry.Classes("Telvo")) names.push_back(c->name);
  EXPECT_EQ(names, (std::vector<std::string>{"TTelvoNECTOR", "TTelvoTable", "TTelvoQuery",
                                             "TTelvoStoredProc", "TTelvoVer"}));
  EXPECT_EQ(registry.FindClass("TTelvoQuery")->unit, "TelvoDataSet");
  EXPECT_TRUE(registry.Classes("Standard").empty());
}

// ClassCase ties together the name passed to the factory, the upper-case key of the class's
// bitmap, and a check of the made object's dynamic type.
struct ClassCase {
  const char* name;
  const char* resource;
  bool (*is_class)(TComponent*);
};
// dynamic_cast on a pointer gives null for a component of another class, so the check returns
// false instead of throwing.
template <class T>
bool Is(TComponent* c) {
  return dynamic_cast<T*>(c) != nullptr;
}
const ClassCase kClasses[] = {
    {"TTelvoNECTOR", "TTELVONECTOR", Is<TTelvoNECTOR>},
    {"TTelvoTable", "TTELVOTABLE", Is<TTelvoTable>},
    {"TTelvoQuery", "TTELVOQUERY", Is<TTelvoQuery>},
    {"TTelvoStoredProc", "TTELVOSTOREDPROC", Is<TTelvoStoredProc>},
    {"TTelvoVer", "TTELVOVER", Is<TTelvoVer>},
};

class RegistryClass : public ::testing::TestWithParam<ClassCase> {};

// A component that says when it is freed: the factory's products go with their owner.
class FreeWatch : public TComponent {
 public:
  // The flag is a reference, so it must outlive the watch. The watch is declared before the
  // owner's block, so it outlives the component it watches.
  explicit FreeWatch(bool& freed) : freed_(freed) {}

 protected:
  // The base handler runs first so its own bookkeeping for the removed component still happens. An
  // opRemove naming another component is the sign that a watched component was freed.
  void Notification(TComponent* component, TOperation operation) override {
    TComponent::Notification(component, operation);
    if (operation == TOperation::opRemove && component != this) freed_ = true;
  }

 private:
  bool& freed_;
};

// The owned case relies on FreeNotification: the owner's destructor frees made, which sends
// opRemove to the watch. The unowned case returns a smart pointer and sets no owner.
TEST_P(RegistryClass, FactoryMakesTheClassForItsOwner) {
  bool freed = false;
  FreeWatch watch(freed);
  {
    TComponent owner;
    TComponent& made = TelvoPackage().CreateComponent(GetParam().name, owner);
    EXPECT_TRUE(GetParam().is_class(&made));
    ASSERT_EQ(owner.ComponentCount(), 1);
    EXPECT_EQ(owner.Components(0), &made);
    EXPECT_EQ(made.Owner(), &owner);
    made.FreeNotification(&watch);
  }
  EXPECT_TRUE(freed) << "the owner did not free its component";
  auto unowned = TelvoPackage().CreateComponent(GetParam().name);
  EXPECT_TRUE(GetParam().is_class(unowned.get()));
  EXPECT_EQ(unowned->Owner(), nullptr);
}

// Reads four bytes at the given offset as a big-endian unsigned number, so bytes 00 00 00 18 give
// 24. The caller must ensure that at + 4 does not exceed the size.
uint32_t BigEndian(std::string_view bytes, std::size_t at) {
  uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(bytes[at + i]);
  return v;
}

// A PNG needs at least 33 bytes: an 8-byte signature and a 25-byte IHDR chunk (4 bytes of length,
// 4 of type, 13 of data, 4 of CRC). The width sits at offset 16 and the height at 20. The IEND
// type sits 8 bytes from the end, before its CRC.
TEST_P(RegistryClass, HasASmallPngUnderItsUpperCaseName) {
  const std::string_view png = FindPaletteBitmap(GetParam().resource);
  ASSERT_GT(png.size(), 33u);
  EXPECT_EQ(png.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  EXPECT_EQ(BigEndian(png, 16), 24u);  // width
  EXPECT_EQ(BigEndian(png, 20), 24u);  // height
  EXPECT_EQ(png.substr(png.size() - 8, 4), "IEND");
}

INSTANTIATE_TEST_SUITE_P(Palette, RegistryClass, ::testing::ValuesIn(kClasses),
                         [](const auto& info) { return std::string(info.param.name); });

// An unknown class name throws and leaves the owner with no component. Registering the same class
// twice in one registry also throws EComponentError.
TEST(Registry, UnknownNamesAndRepeatsAreRefused) {
  TComponent owner;
  EXPECT_THROW(TelvoPackage().CreateComponent("TTelvoGrid", owner), EComponentError);
  EXPECT_EQ(owner.ComponentCount(), 0);
  EXPECT_TRUE(FindPaletteBitmap("TTELVOGRID").empty());
  TDesignRegistry registry;
  RegisterTelvoVer(registry);
  EXPECT_THROW(RegisterTelvoVer(registry), EComponentError);
}

// PropertyTypeName maps a class and property to a type name, or to empty text when the property
// has none. FindPropertyEditor picks an editor by type name alone, ignoring the class and property
// names, and gives null for a type with no editor.
TEST(Registry, TheNameEditorAttachesByPropertyType) {
  TTelvoTable table;
  TTelvoStoredProc proc;
  EXPECT_EQ(PropertyTypeName("TTelvoTable", "TableName"), "TTableName");
  EXPECT_EQ(PropertyTypeName("TTelvoStoredProc", "StoredProcName"), "TStordProcName");
  EXPECT_TRUE(PropertyTypeName("TTelvoTable", "Filter").empty());
  for (const char* type : {"TTableName", "TStordProcName"}) {
    auto editor = TelvoPackage().FindPropertyEditor(type, "AnyClass", "AnyName", {&table});
    ASSERT_NE(editor, nullptr) << type;
    EXPECT_NE(dynamic_cast<TTelvoNECTORObjectNameProperty*>(editor.get()), nullptr);
    EXPECT_EQ(editor->GetAttributes(), paValueList | paMultiSelect | paSortList | paRevertable);
    EXPECT_EQ(editor->GetComponent(0), &table);
  }
  EXPECT_EQ(TelvoPackage().FindPropertyEditor("TIndexName", "TTelvoTable", "IndexName", {&table}),
            nullptr);
}

}  // namespace
}  // namespace telvo::client
