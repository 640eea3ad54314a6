// Stress tests of the primitives under contention: meant to be run many times,
// also under ThreadSanitizer and AddressSanitizer.
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "lib/conc/chan.h"
#include "lib/conc/group.h"
#include "lib/conc/scope.h"
#include "lib/conc/timer.h"

namespace vellmoor::conc {
namespace {

using namespace std::chrono_literals;

// Selects that wait on several queues at once (sends and receives, with and
// without buffer, the same queue on both sides) while the queues are closed
// under them: a value whose send reported success is received exactly once,
// and no other value is ever received.
TEST(StressTest, SelectAcrossQueuesThatClose) {
  for (int round = 0; round < 20; ++round) {
    constexpr int kQueues = 4, kProducers = 6, kConsumers = 6, kPerProducer = 300;
    std::vector<Chan<int>> qs;
    for (int i = 0; i < kQueues; ++i) qs.emplace_back(static_cast<std::size_t>(i % 2));
    std::vector<std::atomic<int>> sent(kProducers * kPerProducer), got(kProducers * kPerProducer);
    std::atomic<int> producers_left{kProducers};
    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; ++p) {
      threads.emplace_back([&, p] {
        std::mt19937 rng(static_cast<unsigned>(round * 100 + p));
        for (int i = 0; i < kPerProducer; ++i) {
          const int v = p * kPerProducer + i;
          const auto a = static_cast<std::size_t>(rng() % kQueues);
          const auto b = static_cast<std::size_t>(rng() % kQueues);
          auto mark = [&](bool ok) {
            if (ok) sent[static_cast<std::size_t>(v)]++;
          };
          // A receive on a third queue in the same Select: whatever arrives
          // there must be counted as received too.
          const auto c = static_cast<std::size_t>(rng() % kQueues);
          Select(OnSend(qs[a], v, mark), OnSend(qs[b], v, mark),
                 OnRecv(qs[c], [&](std::optional<int> x) {
                   if (x) got[static_cast<std::size_t>(*x)]++;
                   // This value of ours was not sent: send it on, so that
                   // the test still knows where every value is.
                   if (!x || !qs[a].Send(v)) return;
                   sent[static_cast<std::size_t>(v)]++;
                 }));
        }
        producers_left--;
      });
    }
    for (int c = 0; c < kConsumers; ++c) {
      threads.emplace_back([&] {
        int closed = 0;
        std::vector<bool> open(kQueues, true);
        while (closed < kQueues) {
          auto take = [&](std::size_t q) {
            return [&, q](std::optional<int> x) {
              if (!x) {
                if (open[q]) ++closed;
                open[q] = false;
                return;
              }
              got[static_cast<std::size_t>(*x)]++;
            };
          };
          Select(OnRecv(open[0] ? qs[0] : Chan<int>(), take(0)),
                 OnRecv(open[1] ? qs[1] : Chan<int>(), take(1)),
                 OnRecv(open[2] ? qs[2] : Chan<int>(), take(2)),
                 OnRecv(open[3] ? qs[3] : Chan<int>(), take(3)));
        }
      });
    }
    // Close the queues one by one while the producers are still at work.
    std::mt19937 rng(static_cast<unsigned>(round));
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
    for (int i = 0; i < kQueues; ++i) {
      qs[static_cast<std::size_t>(i)].Close();
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 500));
    }
    for (auto& t : threads) t.join();
    for (std::size_t v = 0; v < sent.size(); ++v) {
      ASSERT_EQ(got[v].load(), sent[v].load()) << "value " << v << " round " << round;
    }
  }
}

// Scopes derived from a scope while it is being cancelled, and scopes with
// deadlines racing their own cancellation: every one of them ends, with the
// failure that ended it first.
TEST(StressTest, ChildrenBornWhileTheParentIsCancelled) {
  for (int round = 0; round < 50; ++round) {
    Scope parent = Scope::Background().Child();
    std::vector<std::thread> threads;
    std::vector<std::vector<Scope>> made(4);
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 50; ++i) {
          made[static_cast<std::size_t>(t)].push_back(
              i % 2 == 0 ? parent.Child() : parent.WithTimeout(std::chrono::microseconds(i * 10)));
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::microseconds(round * 10));
    parent.Cancel();
    for (auto& t : threads) t.join();
    for (auto& list : made) {
      for (Scope& s : list) {
        EXPECT_EQ(s.Done().Recv(), std::nullopt);
        Error err = s.Err();
        EXPECT_TRUE(Is(err, ErrCanceled) || Is(err, ErrDeadlineExceeded)) << err.Message();
      }
    }
  }
}

int ThreadCount() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return -1;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

// A group used for several rounds, each ended by Wait, and one destroyed with
// tasks still running: every task runs once, no thread is left behind.
TEST(StressTest, TaskGroupRoundsAndDestruction) {
  const int threads_before = ThreadCount();
  TaskGroup g(Scope::Background(), 16);
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> ran{0};
    for (int i = 0; i < 100; ++i) {
      g.Go([&] {
        if (ran.fetch_add(1) % 7 == 0) std::this_thread::yield();
        return Error();
      });
    }
    EXPECT_FALSE(g.Wait());
    EXPECT_EQ(ran.load(), 100);
  }
  {
    std::atomic<int> ran{0};
    {
      TaskGroup local(Scope::Background(), 4);
      for (int i = 0; i < 40; ++i) {
        local.Go([&] {
          std::this_thread::sleep_for(100us);
          ran++;
          return Error();
        });
      }
    }  // the destructor waits
    EXPECT_EQ(ran.load(), 40);
  }
  EXPECT_FALSE(g.Wait());
  // A joined thread can still be listed for a moment while the kernel tears
  // it down; a thread left behind stays listed.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (ThreadCount() > threads_before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(ThreadCount(), threads_before);
}

// Many weighted waiters, cancelled at random moments while others release:
// no unit is lost or made up, whichever way each wait ends.
TEST(StressTest, SemaphoreUnitsSurviveCancelledWaits) {
  constexpr long kSize = 5;
  Semaphore sem(kSize);
  std::atomic<long> held{0};
  std::atomic<bool> over{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 12; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t));
      for (int i = 0; i < 300; ++i) {
        const long n = 1 + static_cast<long>(rng() % 3);
        Scope scope = Scope::Background().WithTimeout(std::chrono::microseconds(rng() % 200));
        if (Error err = sem.Acquire(scope, n)) {
          EXPECT_TRUE(Is(err, ErrDeadlineExceeded)) << err.Message();
          continue;
        }
        if (held.fetch_add(n) + n > kSize) over = true;
        std::this_thread::yield();
        held.fetch_sub(n);
        sem.Release(n);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(over.load());
  // Every unit is back: the whole size can be taken at once, and no more.
  Scope done = Scope::Background().Child();
  done.Cancel();
  EXPECT_FALSE(sem.Acquire(Scope::Background(), kSize));
  EXPECT_TRUE(Is(sem.Acquire(done, 1), ErrCanceled));
  sem.Release(kSize);
}

}  // namespace
}  // namespace vellmoor::conc
