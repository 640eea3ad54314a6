#include "src/ready/ready.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace vellmoor::ready {
namespace {

bool Closed(const conc::Chan<conc::Unit>& ch) {
  return conc::TrySelect(conc::OnRecv(ch)) == 0;
}

TEST(ReadyGroupTest, SignalsWhenEveryRegisteredTaskReports) {
  auto g = NewReadyGroup();
  for (int i = 0; i < 3; ++i) g->Add();
  g->Ready();
  g->Ready();
  EXPECT_FALSE(Closed(g->WaitReady()));
  g->Ready();
  EXPECT_TRUE(Closed(g->WaitReady()));
  EXPECT_TRUE(Closed(g->WaitReady()));  // stays closed for every later waiter

  g->Done();
  g->Done();
  EXPECT_FALSE(Closed(g->WaitDone()));
  g->Done();
  EXPECT_TRUE(Closed(g->WaitDone()));
}

TEST(ReadyGroupTest, CountsOnlyTheTasksRegisteredSoFar) {
  auto g = NewReadyGroup();
  g->Add();
  g->Ready();
  EXPECT_TRUE(Closed(g->WaitReady()));
  g->Add();
  g->Ready();  // closes nothing a second time
  EXPECT_TRUE(Closed(g->WaitReady()));

  // A task that never reports ready leaves the signal open; ending still counts.
  auto h = NewReadyGroup();
  h->Add();
  h->Add();
  h->Ready();
  h->Done();
  h->Done();
  EXPECT_FALSE(Closed(h->WaitReady()));
  EXPECT_TRUE(Closed(h->WaitDone()));
}

TEST(ReadyGroupTest, ManyConcurrentReportsCloseOnce) {
  constexpr int kTasks = 64;
  auto g = NewReadyGroup();
  for (int i = 0; i < kTasks; ++i) g->Add();
  std::vector<std::jthread> tasks;
  for (int i = 0; i < kTasks; ++i) {
    tasks.emplace_back([&] {
      g->Ready();
      g->Done();
    });
  }
  EXPECT_FALSE(g->WaitReady().Recv().has_value());  // returns once closed
  EXPECT_FALSE(g->WaitDone().Recv().has_value());
}

}  // namespace
}  // namespace vellmoor::ready
