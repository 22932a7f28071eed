// Tests of component ownership and removal notifications.
#include "client/connection/component.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace telvo::client {
namespace {

// Names of destroyed Probes in destructor order; the list is shared by every test, so a test that
// checks it clears it first.
std::vector<std::string> g_destroyed;

// Keeps the last component announced with opRemove, so a test can see which removal reached it.
class Probe : public TComponent {
 public:
  explicit Probe(std::string name) { SetName(std::move(name)); }
  // Runs before the TComponent base destructor, so a Probe's own name is recorded before anything
  // its base frees.
  ~Probe() override { g_destroyed.push_back(Name()); }
  TComponent* removed = nullptr;

 protected:
  // Every operation other than opRemove is ignored, so removed holds only the latest component
  // announced as removed.
  void Notification(TComponent* c, TOperation op) override {
    if (op == TOperation::opRemove) removed = c;
  }
};

TEST(ComponentTest, OwnerFreesOwnedComponentsNewestFirst) {
  g_destroyed.clear();
  {
    Probe form("form");
    form.Create<Probe>("a");
    form.Create<Probe>("b");
    EXPECT_EQ(form.ComponentCount(), 2);
  }
  // "form" comes first because its own destructor body runs before the owner frees its children;
  // the children then go newest first: b, created second, before a.
  EXPECT_EQ(g_destroyed, (std::vector<std::string>{"form", "b", "a"}));
}

TEST(ComponentTest, RemovalIsNotifiedOnceAndNotToTheDead) {
  auto watcher = std::make_unique<Probe>("watcher");
  auto target = std::make_unique<Probe>("target");
  TComponent* raw_target = target.get();
  // Registers watcher to be told when target is destroyed; destroying target must then call the
  // watcher's Notification with opRemove and the target's address.
  target->FreeNotification(watcher.get());
  target.reset();
  EXPECT_EQ(watcher->removed, raw_target);

  // The watcher dies first: the target must not notify it later.
  auto other = std::make_unique<Probe>("other");
  // The link now runs from other to watcher; destroying watcher first has to remove it, or other's
  // destruction would notify freed memory.
  other->FreeNotification(watcher.get());
  watcher.reset();
  other.reset();  // would touch freed memory if the link survived (ASan)
}

TEST(ComponentTest, RemoveComponentHandsOwnershipBack) {
  g_destroyed.clear();
  Probe form("form");
  Probe& child = form.Create<Probe>("child");
  // The child is taken out of the owner's list and handed to the caller, so form no longer counts
  // it or frees it.
  std::unique_ptr<TComponent> taken = form.RemoveComponent(child);
  ASSERT_TRUE(taken);
  EXPECT_EQ(form.ComponentCount(), 0);
  EXPECT_EQ(taken->Owner(), nullptr);
  taken.reset();
  // Only the child is recorded: form is still alive, and the child died exactly once, through
  // taken.
  EXPECT_EQ(g_destroyed, (std::vector<std::string>{"child"}));
}

}  // namespace
}  // namespace telvo::client
