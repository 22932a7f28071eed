// Thread services of the dataset framework: an event object (auto- or manual-reset) and a
// thread class whose body is the virtual Execute. Both are safe to use from any thread.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

namespace telvo::client {

// Event object. Auto-reset: one Wait consumes one SetEvent; manual-reset: stays signalled
// until ResetEvent. Never throws.
class TEvent {
 public:
  explicit TEvent(bool manual_reset = false, bool initially_set = false)
      : manual_(manual_reset), set_(initially_set) {}
  TEvent(const TEvent&) = delete;
  TEvent& operator=(const TEvent&) = delete;

  void SetEvent();
  void ResetEvent();
  // Waits without a time limit.
  void Wait();
  // Waits up to ms milliseconds; true when the event was signalled.
  bool WaitFor(int ms);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  const bool manual_;
  bool set_;  // under mutex_
};

// Thread whose work is Execute. Created suspended; Start runs it once. Execute must not
// throw (an escaping exception is swallowed at the thread's boundary). The object owns its
// thread: the destructor of the most derived class must call WaitFor() first, so Execute
// never runs on a partly destroyed object; ~TThread joins as a last resort.
class TThread {
 public:
  TThread() = default;
  virtual ~TThread();
  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;

  void Start();
  // Joins the thread (nothing when it never started or was joined); not from the thread.
  void WaitFor();
  bool Started() const { return thread_.joinable(); }

 protected:
  virtual void Execute() = 0;

 private:
  std::thread thread_;
};

}  // namespace telvo::client
