// Tests of the dataset framework's thread: one thread serves every run, WaitFor waits for
// the run, and destruction ends the thread even when it never ran.
#include "client/dataset/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

namespace telvo::client {
namespace {

class Recorder final : public TThread {
 public:
  ~Recorder() override { WaitFor(); }
  std::set<std::thread::id> ids;
  int runs = 0;
  TEvent release;
  bool hold = false;

 protected:
  void Execute() override {
    if (hold) release.Wait();
    ids.insert(std::this_thread::get_id());
    ++runs;
  }
};

TEST(TThreadTest, EveryStartRunsOnceOnTheSameThread) {
  Recorder r;
  for (int i = 0; i < 3; ++i) {
    r.Start();
    r.WaitFor();
  }
  EXPECT_EQ(r.runs, 3);
  EXPECT_EQ(r.ids.size(), 1u);
  EXPECT_EQ(r.ids.count(std::this_thread::get_id()), 0u);
}

TEST(TThreadTest, WaitForWaitsForTheRunInProgress) {
  Recorder r;
  r.hold = true;
  r.Start();
  std::thread releaser([&] { r.release.SetEvent(); });
  r.WaitFor();
  EXPECT_EQ(r.runs, 1);
  releaser.join();
}

TEST(TThreadTest, NeverStartedThreadIsDestroyedCleanly) {
  Recorder r;
  r.WaitFor();
  EXPECT_FALSE(r.Started());
}

}  // namespace
}  // namespace telvo::client
