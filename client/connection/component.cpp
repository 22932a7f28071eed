// Ownership and removal notifications of components.
#include "client/connection/component.h"

#include <algorithm>

namespace telvo::client {

// destroying_ is set before anything else, so children freed below, and any notification they send
// back here, see this component as going. Each child is taken off components_ and has its owner
// cleared before it is freed, so the vector never holds a pointer to an object whose destructor is
// running.
TComponent::~TComponent() {
  destroying_ = true;
  while (!components_.empty()) {
    std::unique_ptr<TComponent> last = std::move(components_.back());
    components_.pop_back();
    last->owner_ = nullptr;
    last.reset();
  }
  // Copy: receivers may unregister themselves while being told.
  const std::vector<TComponent*> notify = std::move(free_notifies_);
  free_notifies_.clear();
  // Every partner first drops this component from its own list. Only then is each one told, so a
  // receiver's Notification cannot reach this half-destroyed object through its list.
  for (TComponent* other : notify) {
    auto& theirs = other->free_notifies_;
    theirs.erase(std::remove(theirs.begin(), theirs.end(), this), theirs.end());
  }
  for (TComponent* other : notify) other->Notification(this, TOperation::opRemove);
}

void TComponent::Adopt(std::unique_ptr<TComponent> component) {
  if (!component) return;
  // A component owned elsewhere is taken from its old owner. release() drops the unique_ptr that
  // RemoveComponent returns without deleting, because the same object is still held by component.
  if (component->owner_) (void)component->owner_->RemoveComponent(*component).release();
  component->owner_ = this;
  TComponent* raw = component.get();
  components_.push_back(std::move(component));
  // The owner is told only after the child is in components_, so a Notification override already
  // sees it counted.
  Notification(raw, TOperation::opInsert);
}

// This is a linear search by address. A component not owned here gives null and leaves this
// owner's list unchanged.
std::unique_ptr<TComponent> TComponent::RemoveComponent(TComponent& component) {
  for (auto it = components_.begin(); it != components_.end(); ++it) {
    if (it->get() == &component) {
      std::unique_ptr<TComponent> out = std::move(*it);
      components_.erase(it);
      out->owner_ = nullptr;
      return out;
    }
  }
  return nullptr;
}

// Registration is mutual and free of duplicates: each side lists the other once, whichever side
// calls. Registering with self or null does nothing.
void TComponent::FreeNotification(TComponent* other) {
  if (!other || other == this) return;
  if (std::find(free_notifies_.begin(), free_notifies_.end(), other) == free_notifies_.end()) {
    free_notifies_.push_back(other);
  }
  auto& theirs = other->free_notifies_;
  if (std::find(theirs.begin(), theirs.end(), this) == theirs.end()) theirs.push_back(this);
}

void TComponent::RemoveFreeNotification(TComponent* other) {
  if (!other) return;
  free_notifies_.erase(std::remove(free_notifies_.begin(), free_notifies_.end(), other),
                       free_notifies_.end());
  auto& theirs = other->free_notifies_;
  theirs.erase(std::remove(theirs.begin(), theirs.end(), this), theirs.end());
}

void TComponent::EndLoading() {
  // Loaded runs once per BeginLoading; a call without BeginLoading does nothing.
  if (!loading_) return;
  loading_ = false;
  Loaded();
}

void TComponent::Notification(TComponent*, TOperation) {}

}  // namespace telvo::client
