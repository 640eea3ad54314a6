// Waiting with a deadline on the queues of the watcher and its back end.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "lib/conc/chan.h"
#include "lib/conc/timer.h"
#include "tests/support/files.h"
#include "tests/support/testing.h"

namespace vellmoor::testing {

// Generous: the sanitizers slow everything down.
inline constexpr std::chrono::seconds kPatience(20);

template <typename T>
struct Received {
  std::optional<T> value;
  bool closed = false;
  bool timedOut = false;
};

// The next value of `ch`, unless it is closed or nothing comes within `d`.
template <typename T>
Received<T> RecvWithin(const conc::Chan<T>& ch, conc::Duration d = kPatience) {
  Received<T> got;
  conc::Select(conc::OnRecv(ch,
                            [&](std::optional<T> v) {
                              got.closed = !v;
                              got.value = std::move(v);
                            }),
               conc::OnRecv(conc::After(d), [&](auto) { got.timedOut = true; }));
  return got;
}

}  // namespace vellmoor::testing
