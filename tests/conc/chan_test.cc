#include "lib/conc/chan.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "lib/conc/scope.h"
#include "lib/conc/timer.h"

namespace vellmoor::conc {
namespace {

using namespace std::chrono_literals;

TEST(ChanTest, BufferedHoldsExactlyItsCapacity) {
  Chan<int> ch(3);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(ch.TrySend(i));
  EXPECT_FALSE(ch.TrySend(99));
  EXPECT_EQ(ch.Len(), 3u);
  EXPECT_EQ(ch.Cap(), 3u);
  EXPECT_EQ(ch.Recv(), 0);
  EXPECT_TRUE(ch.TrySend(3));
  for (int want = 1; want <= 3; ++want) EXPECT_EQ(ch.Recv(), want);
  EXPECT_EQ(ch.TryRecv(), std::nullopt);
}

TEST(ChanTest, UnbufferedHandsOverOnlyToAWaitingReceiver) {
  Chan<int> ch(0);
  EXPECT_FALSE(ch.TrySend(1));  // nobody waits
  std::atomic<bool> got{false};
  std::thread receiver([&] {
    EXPECT_EQ(ch.Recv(), 7);
    got = true;
  });
  EXPECT_TRUE(ch.Send(7));  // returns once the receiver has the value
  receiver.join();
  EXPECT_TRUE(got);
}

TEST(ChanTest, CloseDrainsThenEnds) {
  Chan<int> ch(2);
  ASSERT_TRUE(ch.Send(1));
  ch.Close();
  ch.Close();  // idempotent
  EXPECT_FALSE(ch.Send(2));
  EXPECT_EQ(ch.Recv(), 1);
  EXPECT_EQ(ch.Recv(), std::nullopt);

  // A waiting sender and a waiting receiver on two queues; closing ends both waits.
  Chan<int> to_nobody(0), from_nobody(0);
  std::thread sender([&] { EXPECT_FALSE(to_nobody.Send(5)); });
  std::thread receiver([&] { EXPECT_EQ(from_nobody.Recv(), std::nullopt); });
  std::this_thread::sleep_for(10ms);
  to_nobody.Close();
  from_nobody.Close();
  sender.join();
  receiver.join();
}

TEST(ChanTest, SendersBlockedOnAFullQueueMoveInAsRoomFrees) {
  Chan<int> ch(1);
  ASSERT_TRUE(ch.Send(0));
  std::vector<std::thread> senders;
  for (int i = 1; i <= 4; ++i) senders.emplace_back([&, i] { EXPECT_TRUE(ch.Send(i)); });
  int sum = 0;
  for (int i = 0; i <= 4; ++i) sum += ch.Recv().value();
  EXPECT_EQ(sum, 10);
  for (auto& t : senders) t.join();
}

TEST(SelectTest, TakesWhicheverIsReady) {
  Chan<int> a(1), b(1);
  ASSERT_TRUE(b.Send(2));
  int got = 0;
  int idx = Select(OnRecv(a, [&](std::optional<int> v) { got = *v; }),
                   OnRecv(b, [&](std::optional<int> v) { got = *v; }));
  EXPECT_EQ(idx, 1);
  EXPECT_EQ(got, 2);
  EXPECT_EQ(TrySelect(OnRecv(a), OnRecv(b)), -1);
  Chan<int> never;
  EXPECT_EQ(TrySelect(OnRecv(never), OnSend(a, 1, [](bool) {})), 1);
}

TEST(SelectTest, WakesOnAClosedSignalOrATimer) {
  Chan<Unit> signal(0);
  std::thread closer([&] {
    std::this_thread::sleep_for(5ms);
    signal.Close();
  });
  bool closed = false;
  Select(OnRecv(signal, [&](std::optional<Unit> v) { closed = !v; }), OnRecv(After(10s)));
  EXPECT_TRUE(closed);
  closer.join();
  EXPECT_EQ(Select(OnRecv(Chan<int>(0)), OnRecv(After(1ms))), 1);
}

// Many producers and consumers that all go through Select with several cases:
// every value arrives exactly once.
TEST(SelectTest, StressEveryValueExactlyOnce) {
  constexpr int kProducers = 8, kConsumers = 8, kPerProducer = 2000;
  Chan<int> unbuffered(0), buffered(4);
  Scope scope = Scope::Background().Child();
  std::vector<std::atomic<int>> seen(kProducers * kPerProducer);
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        int v = p * kPerProducer + i;
        Select(OnSend(unbuffered, v, [](bool ok) { EXPECT_TRUE(ok); }),
               OnSend(buffered, v, [](bool ok) { EXPECT_TRUE(ok); }));
      }
    });
  }
  std::atomic<int> received{0};
  for (int c = 0; c < kConsumers; ++c) {
    threads.emplace_back([&] {
      while (true) {
        bool stop = false;
        auto take = [&](std::optional<int> v) {
          if (!v) return;
          seen[static_cast<std::size_t>(*v)]++;
          received++;
        };
        Select(OnRecv(unbuffered, take), OnRecv(buffered, take),
               OnRecv(scope.Done(), [&](auto) { stop = true; }));
        if (stop) return;
      }
    });
  }
  for (int p = 0; p < kProducers; ++p) threads[static_cast<std::size_t>(p)].join();
  while (received.load() < kProducers * kPerProducer) std::this_thread::sleep_for(1ms);
  scope.Cancel();
  for (std::size_t t = kProducers; t < threads.size(); ++t) threads[t].join();
  for (auto& s : seen) EXPECT_EQ(s.load(), 1);
}

TEST(TimerTest, StopPreventsTheTick) {
  Timer t(20ms);
  EXPECT_TRUE(t.Stop());
  EXPECT_FALSE(t.Stop());
  EXPECT_EQ(Select(OnRecv(t.C()), OnRecv(After(60ms))), 1);

  Ticker ticker(2ms);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(ticker.C().Recv().has_value());
  ticker.Stop();
}

// A ticker whose period is shorter than a tick takes to deliver skips the ticks
// it missed instead of catching up on each of them, so that the one timer
// thread still serves every other timer.
TEST(TimerTest, AFastTickerDoesNotStarveOtherTimers) {
  for (Duration period : {Duration(0), Duration(1), Duration(50)}) {
    Ticker ticker(period);
    std::atomic<bool> fired{false};
    std::thread waiter([&] {
      Select(OnRecv(After(1ms)));
      fired = true;
    });
    for (int i = 0; i < 10000 && !fired; ++i) std::this_thread::sleep_for(1ms);
    const bool fired_while_ticking = fired;
    ticker.Stop();  // lets the waiter go in any case
    waiter.join();
    EXPECT_TRUE(fired_while_ticking) << period.count() << "ns";
    EXPECT_TRUE(ticker.C().TryRecv().has_value());
  }
}

// The timer service ends with the program's static objects: its thread is
// joined and timers still pending are dropped, so that the process ends
// without a thread left running or memory left behind (the sanitizer builds
// check both when the child exits). A timer started after that is refused
// loudly instead of never firing.
TEST(TimerDeathTest, ServiceEndsInOrderAtExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: no timer used yet
  EXPECT_EXIT(
      {
        static Ticker ticker(1ms);
        Scope deadline = Scope::Background().WithTimeout(std::chrono::hours(1));
        Chan<Clock::time_point> pending = After(std::chrono::hours(1));
        Sleep(Scope::Background(), 1ms).Ignore();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_DEATH(
      {
        // Registered before the first timer, so it runs after the service
        // built by that timer has been destroyed.
        std::atexit([] { Timer late(1ms); });
        Sleep(Scope::Background(), 1ms).Ignore();
        std::exit(0);
      },
      "timer started after the timer service stopped at exit");
}

}  // namespace
}  // namespace vellmoor::conc
