/*
 * Exercises Scope as a cancellation tree. Cancelling a scope ends it and its descendants but not
 * its parent or siblings, and Background never ends. WithTimeout ends with ErrDeadlineExceeded
 * unless it is cancelled first. The scope-aware Send, Recv and Sleep give up with ErrCanceled.
 * CloseOnCancel runs its close only if the scope ends while the guard is alive.
 */
#include "lib/conc/scope.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/support/testing.h"

namespace vellmoor::conc {
namespace {

using namespace std::chrono_literals;
using ::vellmoor::testing::ErrorIs;
using ::vellmoor::testing::IsOk;

TEST(ScopeTest, CancelReachesDescendantsNotParents) {
  Scope root = Scope::Background().Child();
  Scope child = root.Child();
  Scope grandchild = child.Child();
  Scope sibling = root.Child();
  child.Cancel();
  EXPECT_TRUE(Is(grandchild.Err(), ErrCanceled));
  EXPECT_EQ(grandchild.Err().Message(), "context canceled");
  EXPECT_FALSE(root.Ended());
  EXPECT_FALSE(sibling.Ended());
  EXPECT_EQ(grandchild.Done().Recv(), std::nullopt);  // closed: returns at once
  root.Cancel();
  EXPECT_TRUE(sibling.Ended());
  // A child taken from an already ended scope is ended from the start.
  EXPECT_TRUE(root.Child().Ended());  // born ended
}

TEST(ScopeTest, BackgroundNeverEnds) {
  Scope bg = Scope::Background();
  bg.Cancel();
  EXPECT_FALSE(bg.Ended());
  // Select returns the index of the case that fired; 1 means the 1 ms timer won, since
  // Background's done channel never closes.
  EXPECT_EQ(Select(OnRecv(bg.Done()), OnRecv(After(1ms))), 1);
}

TEST(ScopeTest, TimeoutEndsWithDeadlineExceeded) {
  Scope s = Scope::Background().WithTimeout(5ms);
  s.Done().Recv();
  EXPECT_TRUE(Is(s.Err(), ErrDeadlineExceeded));
  Scope cancelled = Scope::Background().WithTimeout(1h);
  cancelled.Cancel();
  EXPECT_TRUE(Is(cancelled.Err(), ErrCanceled));
}

TEST(ScopeTest, SendAndRecvGiveUpWhenTheScopeEnds) {
  Scope s = Scope::Background().Child();
  Chan<int> full(1);
  ASSERT_TRUE(full.Send(1));
  std::thread canceller([&] {
    std::this_thread::sleep_for(5ms);
    s.Cancel();
  });
  // The channel's one slot is taken, so Send blocks until the cancel 5 ms later, and the value 2
  // is never queued.
  Error err = Send(s, full, 2);  // waits while full, then gives up
  canceller.join();
  EXPECT_TRUE(Is(err, ErrCanceled));
  EXPECT_EQ(full.Len(), 1u);

  Chan<int> closed(1);
  closed.Close();
  EXPECT_TRUE(Is(Send(Scope::Background(), closed, 1), ErrClosed));
  // An unbuffered channel with no sender, on a scope already cancelled.
  EXPECT_THAT(Recv(s, Chan<int>(0)), ErrorIs(ErrCanceled));
  Chan<int> one(1);
  ASSERT_TRUE(one.Send(7));
  one.Close();
  // A closed channel still hands out its buffered 7, then reports the close as nullopt without an
  // error.
  Result<std::optional<int>> got = Recv(Scope::Background(), one);
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(*got, 7);
  got = Recv(Scope::Background(), one);
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(*got, std::nullopt);
  EXPECT_TRUE(Is(Sleep(s, 1h), ErrCanceled));
  EXPECT_FALSE(Sleep(Scope::Background(), 1ms));
}

// A blocking call that does not watch the scope ends when the guard closes
// what it waits on; a guard that goes first never runs its close.
TEST(ScopeTest, CloseOnCancelRunsOnlyWhenTheScopeEndsFirst) {
  Scope s = Scope::Background().Child();
  Chan<Unit> conn(0);  // stands for a connection: receiving blocks until closed
  std::atomic<int> closes = 0;
  {
    CloseOnCancel guard(s, [&] {
      ++closes;
      conn.Close();
    });
    std::thread canceller([&] { s.Cancel(); });
    // This Recv returns only because the guard's close runs when the other thread cancels s.
    EXPECT_EQ(conn.Recv(), std::nullopt);
    canceller.join();
  }
  EXPECT_EQ(closes, 1);

  Scope other = Scope::Background().Child();
  {
    CloseOnCancel guard(other, [&] { ++closes; });
  }
  other.Cancel();
  EXPECT_EQ(closes, 1);
}

}  // namespace
}  // namespace vellmoor::conc
