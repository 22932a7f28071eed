// Event object and thread class on the standard library's primitives.
#include "client/dataset/sync.h"

#include <chrono>

namespace telvo::client {

void TEvent::SetEvent() {
  {
    std::lock_guard guard(mutex_);
    set_ = true;
  }
  if (manual_) cv_.notify_all();
  else cv_.notify_one();
}

void TEvent::ResetEvent() {
  std::lock_guard guard(mutex_);
  set_ = false;
}

void TEvent::Wait() {
  std::unique_lock guard(mutex_);
  cv_.wait(guard, [this] { return set_; });
  if (!manual_) set_ = false;
}

bool TEvent::WaitFor(int ms) {
  std::unique_lock guard(mutex_);
  if (!cv_.wait_for(guard, std::chrono::milliseconds(ms), [this] { return set_; })) return false;
  if (!manual_) set_ = false;
  return true;
}

TThread::~TThread() { WaitFor(); }

void TThread::Start() {
  if (thread_.joinable()) return;
  thread_ = std::thread([this] {
    try {
      Execute();
    } catch (...) {
      // Nothing may leave a thread; Execute reports its own failures.
    }
  });
}

void TThread::WaitFor() {
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

}  // namespace telvo::client
