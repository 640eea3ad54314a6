// Helpers shared by the listener's tests: a listener running on its own
// thread, and waits with generous deadlines on what it queues.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/conc/chan.h"
#include "lib/conc/scope.h"
#include "lib/conc/timer.h"
#include "src/notify/notify.h"
#include "src/ready/ready.h"
#include "tests/support/testing.h"

namespace vellmoor::notify::testing {

using namespace std::chrono_literals;
using ::vellmoor::testing::Eventually;
using ::vellmoor::testing::LogCapture;

inline constexpr conc::Duration kDeadline = 20s;

// Whether `ch` is closed, without waiting.
inline bool Closed(const conc::Chan<conc::Unit>& ch) {
  return conc::TrySelect(conc::OnRecv(ch)) == 0;
}

// Listener::Run on a thread of its own, with its own account scope, a queue
// and a readiness group in which the listener is registered. `extra_tasks`
// more tasks are registered that never report, so that the all-ready signal
// closes only if the listener reports ready more than once, or after the test
// reports for them. The account scope is a child of `parent`.
class ListenerRun {
 public:
  ListenerRun(config::Account account, const log::Logger& logger, Options options = {},
              std::size_t capacity = 100, int extra_tasks = 0,
              const conc::Scope& parent = conc::Scope::Background())
      : scope(parent.Child()),
        queue(capacity),
        listener_(NewListener(std::move(account), logger, std::move(options))) {
    for (int i = 0; i <= extra_tasks; ++i) group->Add();
    thread_ = std::jthread([this] {
      Error err = listener_.Run(scope, queue, *group);
      group->Done();
      result_.Send(err);
    });
  }
  ~ListenerRun() { scope.Cancel(); }
  ListenerRun(const ListenerRun&) = delete;
  ListenerRun& operator=(const ListenerRun&) = delete;

  // The next event; nullopt when none came before the deadline.
  std::optional<RemoteEvent> Next(conc::Duration deadline = kDeadline) {
    std::optional<RemoteEvent> out;
    conc::Select(conc::OnRecv(queue, [&](std::optional<RemoteEvent> e) { out = std::move(e); }),
                 conc::OnRecv(conc::After(deadline)));
    return out;
  }

  // The next `n` events (fewer when the deadline passed first).
  std::vector<RemoteEvent> Take(std::size_t n) {
    std::vector<RemoteEvent> out;
    while (out.size() < n) {
      auto e = Next();
      if (!e) break;
      out.push_back(std::move(*e));
    }
    return out;
  }

  // Takes events until one for `mailbox` without status; false when none came
  // before the deadline.
  bool WaitForEvent(const std::string& mailbox) {
    const auto until = conc::Clock::now() + kDeadline;
    while (conc::Clock::now() < until) {
      auto e = Next(until - conc::Clock::now());
      if (e && e->Mailbox == mailbox && !e->Status) return true;
    }
    return false;
  }

  bool WaitReady(conc::Duration deadline = kDeadline) {
    return conc::Select(conc::OnRecv(group->WaitReady()), conc::OnRecv(conc::After(deadline))) == 0;
  }

  // What Run returned; nullopt while it has not returned by the deadline.
  std::optional<Error> Result(conc::Duration deadline = kDeadline) {
    if (result_got_) return result_got_;
    conc::Select(conc::OnRecv(result_, [&](std::optional<Error> e) { result_got_ = e; }),
                 conc::OnRecv(conc::After(deadline)));
    return result_got_;
  }

  // Cancels the account and returns what Run returned.
  std::optional<Error> Stop() {
    scope.Cancel();
    return Result();
  }

  conc::Scope scope;
  conc::Chan<RemoteEvent> queue;
  std::shared_ptr<ready::ReadyGroup> group = ready::NewReadyGroup();

 private:
  Listener listener_;
  conc::Chan<Error> result_{1};
  std::optional<Error> result_got_;
  std::jthread thread_;  // last: joined first
};

}  // namespace vellmoor::notify::testing
