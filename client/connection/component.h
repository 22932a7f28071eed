// Components: objects with a name and an owner that frees what it owns, and removal
// notifications between components that refer to each other (a dataset and its
// connection). All calls belong to the application's thread.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "protocol/object.h"
#include "telvo/telvo_export.h"

namespace telvo::client {

enum class TOperation { opInsert, opRemove };

class TELVO_EXPORT TComponent : public TObject {
 public:
  TComponent() = default;
  // Frees the owned components, newest first, then tells every component registered with
  // FreeNotification that this one is gone.
  ~TComponent() override;
  TComponent(const TComponent&) = delete;
  TComponent& operator=(const TComponent&) = delete;

  const std::string& Name() const { return name_; }
  void SetName(std::string name) { name_ = std::move(name); }
  TComponent* Owner() const { return owner_; }

  // Takes ownership of a component and returns it; it is freed with this one.
  template <class T>
  T& InsertComponent(std::unique_ptr<T> component) {
    T& ref = *component;
    Adopt(std::unique_ptr<TComponent>(std::move(component)));
    return ref;
  }
  // Creates a component owned by this one.
  template <class T, class... Args>
  T& Create(Args&&... args) {
    return InsertComponent(std::make_unique<T>(std::forward<Args>(args)...));
  }
  // Gives up ownership; null when the component is not owned here.
  std::unique_ptr<TComponent> RemoveComponent(TComponent& component);
  int ComponentCount() const { return static_cast<int>(components_.size()); }
  TComponent* Components(int index) const { return components_.at(index).get(); }

  // `other` receives Notification(this, opRemove) when this component is destroyed (and
  // this one when `other` is). Null is ignored.
  void FreeNotification(TComponent* other);
  void RemoveFreeNotification(TComponent* other);

  // Loading: properties are being assigned in bulk; activation is deferred to Loaded().
  bool Loading() const { return loading_; }
  void BeginLoading() { loading_ = true; }
  void EndLoading();
  bool Designing() const { return designing_; }
  void SetDesigning(bool value) { designing_ = value; }
  bool Destroying() const { return destroying_; }

 protected:
  virtual void Notification(TComponent* component, TOperation operation);
  virtual void Loaded() {}
  // Derived destructors call this first, so that notifications see the state.
  void MarkDestroying() { destroying_ = true; }

 private:
  void Adopt(std::unique_ptr<TComponent> component);

  std::string name_;
  TComponent* owner_ = nullptr;
  std::vector<std::unique_ptr<TComponent>> components_;
  std::vector<TComponent*> free_notifies_;
  bool loading_ = false;
  bool designing_ = false;
  bool destroying_ = false;
};

}  // namespace telvo::client
