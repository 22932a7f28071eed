// Event object and thread class on the standard library's primitives.
#include "client/dataset/sync.h"

#include <chrono>

namespace telvo::client {

void TEvent::SetEvent() {
  {
    std::lock_guard guard(mutex_);
    set_ = true;
  }
  // Manual reset wakes every waiter because the signal stays set; auto reset wakes one because one
  // Wait consumes it.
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

TThread::~TThread() {
  // The run in progress ends first; Loop then wakes to quit_ with run_ false and returns, so the
  // join cannot hang.
  WaitFor();
  {
    std::lock_guard guard(mutex_);
    quit_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void TThread::Start() {
  {
    std::unique_lock guard(mutex_);
    // A second Start waits here until the previous run has cleared run_.
    cv_.wait(guard, [this] { return !run_; });
    run_ = true;
  }
  if (!thread_.joinable()) {
    thread_ = std::thread([this] { Loop(); });
  } else {
    cv_.notify_all();
  }
}

void TThread::Loop() {
  std::unique_lock guard(mutex_);
  for (;;) {
    cv_.wait(guard, [this] { return run_ || quit_; });
    // run_ is tested before quit_, so a run that was asked for is carried out before the thread
    // ends.
    if (!run_) return;  // quit_ with nothing to run
    guard.unlock();
    try {
      Execute();
    } catch (...) {
      // Nothing may leave a thread; Execute reports its own failures.
    }
    guard.lock();
    run_ = false;
    cv_.notify_all();
  }
}

void TThread::WaitFor() {
  // On the object's own thread run_ stays true until Execute returns, so waiting there would never
  // end.
  if (thread_.joinable() && thread_.get_id() == std::this_thread::get_id()) return;
  std::unique_lock guard(mutex_);
  cv_.wait(guard, [this] { return !run_; });
}

}  // namespace telvo::client
