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

// Thread whose work is Execute. The thread is created at the first Start and kept: each
// Start runs Execute once more on it, so a dataset that opens again and again does not pay
// for a new thread each time. Execute must not throw (an escaping exception is swallowed at
// the thread's boundary). The object owns its thread: the destructor of the most derived
// class must call WaitFor() first, so Execute never runs on a partly destroyed object;
// ~TThread then ends the thread and joins it. Start and WaitFor belong to one controlling
// thread (never the object's own).
class TThread {
 public:
  TThread() = default;
  virtual ~TThread();
  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;

  // Runs Execute once more; waits for a run still in progress first.
  void Start();
  // Waits until the last run of Execute has returned (nothing when none is running).
  void WaitFor();
  bool Started() const { return thread_.joinable(); }

 protected:
  virtual void Execute() = 0;

 private:
  void Loop();

  std::mutex mutex_;
  std::condition_variable cv_;
  bool run_ = false;   // under mutex_: a run is asked for or going on
  bool quit_ = false;  // under mutex_: the thread ends
  std::thread thread_;
};

}  // namespace telvo::client
