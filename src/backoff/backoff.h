// The retry delay of a loop that reconnects or sets itself up again: 1 s,
// 2 s, 4 s ... doubling after every failed attempt, never more than a maximum.
//
//   backoff::Backoff delay = backoff::New(std::chrono::seconds(300));
//   while (true) {
//     if (Attempt()) { delay.Reset(); ... }
//     log("retrying", delay.Attempt());
//     conc::Select(conc::OnRecv(delay.Next()), conc::OnRecv(scope.Done()));
//   }
//
// Thread-safety: a plain value owned by one loop; not shared between threads.
#pragma once

#include <chrono>
#include <cstdint>

#include "lib/conc/chan.h"
#include "lib/conc/timer.h"

namespace vellmoor::backoff {

class Backoff {
 public:
  // `max` is the longest delay. `unit` is the first delay (1 s); tests shorten
  // it to run a loop's schedule without sleeping for real.
  explicit Backoff(conc::Duration max, conc::Duration unit = std::chrono::seconds(1))
      : max_(max), unit_(unit) {}

  // Starts a one-shot timer for the delay of the current attempt and counts
  // the attempt. The queue (capacity 1) receives the time once the delay has
  // passed; a caller that stops waiting simply drops it.
  conc::Chan<conc::Clock::time_point> Next();

  // Counts the attempt and returns its delay, for a caller that keeps its own
  // timer: Next() is After(Step()).
  conc::Duration Step();

  // The delay that Next() would wait now: unit * 2^attempts, at most the
  // maximum, without overflow however many attempts were made.
  conc::Duration Delay() const;

  // The number of delays handed out since the last reset plus 1: the number
  // of the attempt that has just failed, when read before Next().
  std::int64_t Attempt() const { return attempts_ + 1; }

  // Back to the first delay, after a success.
  void Reset() { attempts_ = 0; }

 private:
  conc::Duration max_;
  conc::Duration unit_;
  std::int64_t attempts_ = 0;
};

// A retry delay with no attempts yet.
inline Backoff New(conc::Duration max) { return Backoff(max); }

}  // namespace vellmoor::backoff
