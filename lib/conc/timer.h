// Timers and tickers whose expiries arrive on queues, so that Select can wait
// for them together with other queues and scopes.
//
// All timers share one service thread, started by the first timer; callbacks
// given to TimerFunc run there and must be short and must not block.
//
// The service is a static object built by the first timer and destroyed with
// the program's other static objects, in reverse order of building: after
// every one built later (a static Ticker, say), before every one built earlier
// (the failures of lib/conc among them, built when the program starts, which
// the service's callbacks use). Its thread is then stopped and joined, and
// timers still pending never fire. Every thread that uses timers must have
// been joined by then: starting a timer afterwards (from an exit handler, say)
// is a programming error that aborts the process; stopping one does nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "lib/base/mutex.h"
#include "lib/conc/chan.h"

namespace vellmoor::conc {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;

// A queue of capacity 1 that receives the time once `d` has passed.
Chan<Clock::time_point> After(Duration d);

// Runs `fn` on the timer thread once `d` has passed, unless stopped first.
class TimerFunc {
 public:
  TimerFunc(Duration d, std::function<void()> fn);
  ~TimerFunc() { Stop(); }
  TimerFunc(const TimerFunc&) = delete;
  TimerFunc& operator=(const TimerFunc&) = delete;

  // True when this stopped the timer before it fired.
  bool Stop();

 private:
  std::uint64_t id_;
};

// A one-shot timer: C() receives the time once `d` has passed, unless Stop()
// (or the destructor) came first.
class Timer {
 public:
  explicit Timer(Duration d);
  const Chan<Clock::time_point>& C() const { return ch_; }
  bool Stop() { return fn_.Stop(); }

 private:
  Chan<Clock::time_point> ch_;
  TimerFunc fn_;
};

// C() receives the time every `period` (at least 1ns); a tick that finds the
// previous one not yet taken is dropped, and so are ticks that fell due while
// the timer thread was busy. Stops when destroyed.
class Ticker {
 public:
  explicit Ticker(Duration period);
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  const Chan<Clock::time_point>& C() const { return ch_; }
  void Stop();

 private:
  struct State;

  Chan<Clock::time_point> ch_;
  std::shared_ptr<State> state_;
};

}  // namespace vellmoor::conc
