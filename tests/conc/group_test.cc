/*
 * Checks TaskGroup and Semaphore. A group never runs more tasks at once than its limit. The first
 * failing task's error is what Wait returns, and that failure ends the group's own scope but not
 * the parent scope. Go blocks while every slot is taken. Semaphore::Acquire waits for enough free
 * weight, or fails with ErrCanceled once its scope has ended.
 */
#include "lib/conc/group.h"

#include <gtest/gtest.h>

#include <atomic>

namespace vellmoor::conc {
namespace {

using namespace std::chrono_literals;

TEST(TaskGroupTest, NeverRunsMoreThanItsLimit) {
  TaskGroup g(Scope::Background(), 4);
  std::atomic<int> running{0}, peak{0}, done{0};
  for (int i = 0; i < 64; ++i) {
    g.Go([&] {
      int now = ++running;
      int p = peak.load();
      // On failure compare_exchange_weak reloads p, so the loop repeats until peak is at least
      // now.
      while (now > p && !peak.compare_exchange_weak(p, now)) {
      }
      std::this_thread::sleep_for(1ms);
      --running;
      ++done;
      return Error();
    });
  }
  EXPECT_FALSE(g.Wait());
  EXPECT_EQ(done.load(), 64);
  EXPECT_LE(peak.load(), 4);
  // A peak of at least 2 shows the tasks really overlapped.
  EXPECT_GE(peak.load(), 2);
}

TEST(TaskGroupTest, FirstFailureWinsAndCancelsTheGroupScope) {
  Scope parent = Scope::Background().Child();
  TaskGroup g(parent);
  g.Go([] { return Errorf("first"); });
  // Recv blocks until the done channel closes, so this waits for the first failure to cancel the
  // group scope.
  EXPECT_EQ(g.scope().Done().Recv(), std::nullopt);  // cancelled by the failure
  g.Go([&] {
    g.scope().Done().Recv();
    return Errorf("second");
  });
  EXPECT_EQ(g.Wait().Message(), "first");
  EXPECT_FALSE(parent.Ended());
}

TEST(TaskGroupTest, GoWaitsForAFreeSlot) {
  TaskGroup g(Scope::Background(), 1);
  Chan<Unit> release(0);
  g.Go([&] {
    release.Recv();
    return Error();
  });
  std::atomic<bool> second_started{false};
  std::thread t([&] {
    g.Go([&] {
      second_started = true;
      return Error();
    });
  });
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(second_started);
  release.Send(Unit{});
  t.join();
  EXPECT_FALSE(g.Wait());
  EXPECT_TRUE(second_started);
}

TEST(SemaphoreTest, AcquireWaitsForWeightOrScope) {
  Semaphore sem(3);
  Scope s = Scope::Background().Child();
  ASSERT_FALSE(sem.Acquire(s, 2));
  std::thread releaser([&] {
    std::this_thread::sleep_for(5ms);
    sem.Release(2);
  });
  // One unit is left after taking 2, so taking 3 waits until the releaser returns 2.
  EXPECT_FALSE(sem.Acquire(s, 3));
  releaser.join();
  s.Cancel();
  // All three units are held, so this Acquire can only wait, and the scope has already ended.
  EXPECT_TRUE(Is(sem.Acquire(s, 1), ErrCanceled));
}

}  // namespace
}  // namespace vellmoor::conc
