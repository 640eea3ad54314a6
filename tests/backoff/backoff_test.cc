/*
 * Checks the retry delay sequence: it starts at one second, doubles on each Next up to the given
 * maximum and stays there. Attempt counts from one, Reset returns to the start, and the value Next
 * returns delivers once the current delay has passed.
 */
#include "src/backoff/backoff.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace vellmoor::backoff {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(BackoffTest, DoublesUpToTheMaximumAndStaysThere) {
  Backoff b = New(seconds(300));
  std::vector<long> got;
  for (int i = 0; i < 11; ++i) {
    got.push_back(std::chrono::duration_cast<seconds>(b.Delay()).count());
    EXPECT_EQ(b.Attempt(), i + 1);
    (void)b.Next();
  }
  // The ninth doubling would give 512 s, so the cap of 300 takes over from the tenth value on.
  EXPECT_EQ(got, (std::vector<long>{1, 2, 4, 8, 16, 32, 64, 128, 256, 300, 300}));
  for (int i = 0; i < 10'000; ++i) (void)b.Next();
  EXPECT_EQ(b.Delay(), seconds(300));
  // The eleven Next calls above plus ten thousand here make 10,011, and Attempt is that count plus
  // one.
  EXPECT_EQ(b.Attempt(), 10'012);

  b.Reset();
  EXPECT_EQ(b.Delay(), seconds(1));
  EXPECT_EQ(b.Attempt(), 1);
}

TEST(BackoffTest, MaximumBelowTheFirstDelayAndBetweenDoublings) {
  Backoff small = New(milliseconds(300));
  EXPECT_EQ(small.Delay(), milliseconds(300));
  (void)small.Next();
  EXPECT_EQ(small.Delay(), milliseconds(300));

  Backoff odd = New(milliseconds(2500));
  std::vector<conc::Duration> got;
  for (int i = 0; i < 3; ++i) {
    got.push_back(odd.Delay());
    (void)odd.Next();
  }
  EXPECT_EQ(got, (std::vector<conc::Duration>{seconds(1), seconds(2), milliseconds(2500)}));
}

TEST(BackoffTest, TimerFiresAfterTheDelay) {
  // The second argument sets the first delay, so after one Next the delay has doubled to 2 ms.
  Backoff b(seconds(300), milliseconds(1));
  const auto start = conc::Clock::now();
  auto fired = b.Next().Recv();
  ASSERT_TRUE(fired.has_value());
  EXPECT_GE(*fired - start, milliseconds(1));
  EXPECT_EQ(b.Delay(), milliseconds(2));
}

}  // namespace
}  // namespace vellmoor::backoff
