#include "lib/conc/timer.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <thread>

namespace vellmoor::conc {
namespace {

// One thread that runs callbacks at their deadlines.
class TimerService {
 public:
  // The service, built at the first call; null once it has been destroyed at
  // exit.
  static TimerService* Get() {
    static TimerService service;
    return current_.load(std::memory_order_acquire);
  }

  TimerService() { current_.store(this, std::memory_order_release); }

  // Stops and joins the thread (after a callback still running); pending
  // timers are dropped without firing.
  ~TimerService() {
    current_.store(nullptr, std::memory_order_release);
    std::jthread thread;
    {
      MutexLock lock(mu_);
      stopping_ = true;
      thread = std::move(thread_);
    }
    cv_.NotifyAll();
    if (thread.joinable()) thread.join();
  }

  TimerService(const TimerService&) = delete;
  TimerService& operator=(const TimerService&) = delete;

  std::uint64_t Schedule(Clock::time_point when, std::function<void()> fn) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    const std::uint64_t id = ++next_id_;
    if (stopping_) return id;
    auto it = queue_.emplace(when, Entry{id, std::move(fn)});
    index_.emplace(id, it);
    if (!thread_.joinable()) thread_ = std::jthread([this] { Run(); });
    cv_.NotifyOne();
    return id;
  }

  bool Cancel(std::uint64_t id) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    auto it = index_.find(id);
    if (it == index_.end()) return false;
    queue_.erase(it->second);
    index_.erase(it);
    return true;
  }

 private:
  struct Entry {
    std::uint64_t id;
    std::function<void()> fn;
  };
  using Queue = std::multimap<Clock::time_point, Entry>;

  void Run() EXCLUDES(mu_) {
    mu_.Lock();
    while (!stopping_) {
      if (queue_.empty()) {
        cv_.Wait(mu_);
        continue;
      }
      auto first = queue_.begin();
      // A copy: the entry may be cancelled while the lock is released.
      const Clock::time_point deadline = first->first;
      if (Clock::now() < deadline) {
        cv_.WaitUntil(mu_, deadline);
        continue;
      }
      std::function<void()> fn = std::move(first->second.fn);
      index_.erase(first->second.id);
      queue_.erase(first);
      mu_.Unlock();
      fn();
      fn = nullptr;  // what it captured goes without the lock held, too
      mu_.Lock();
    }
    mu_.Unlock();
  }

  static constinit inline std::atomic<TimerService*> current_{nullptr};

  Mutex mu_;
  CondVar cv_;
  Queue queue_ GUARDED_BY(mu_);
  std::map<std::uint64_t, Queue::iterator> index_ GUARDED_BY(mu_);
  std::uint64_t next_id_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
  // Started by the first Schedule. Declared last: destroyed first, although
  // the destructor has joined it already.
  std::jthread thread_ GUARDED_BY(mu_);
};

std::uint64_t ScheduleAt(Clock::time_point when, std::function<void()> fn) {
  TimerService* service = TimerService::Get();
  if (service == nullptr) {
    // The timer would never fire and its waiter would wait for ever: a task
    // that outlived the program's orderly end, or an exit handler, is using
    // timers.
    static constexpr char kMessage[] = "timer started after the timer service stopped at exit\n";
    [[maybe_unused]] ssize_t n = ::write(2, kMessage, sizeof kMessage - 1);
    std::abort();
  }
  return service->Schedule(when, std::move(fn));
}

std::uint64_t Schedule(Duration d, std::function<void()> fn) {
  return ScheduleAt(Clock::now() + d, std::move(fn));
}

bool Unschedule(std::uint64_t id) {
  TimerService* service = TimerService::Get();
  return service != nullptr && service->Cancel(id);
}

}  // namespace

Chan<Clock::time_point> After(Duration d) {
  Chan<Clock::time_point> ch(1);
  Schedule(d, [ch] { ch.TrySend(Clock::now()); });
  return ch;
}

TimerFunc::TimerFunc(Duration d, std::function<void()> fn) : id_(Schedule(d, std::move(fn))) {}

bool TimerFunc::Stop() { return Unschedule(id_); }

Timer::Timer(Duration d) : ch_(1), fn_(d, [ch = ch_] { ch.TrySend(Clock::now()); }) {}

struct Ticker::State {
  Duration period;
  Chan<Clock::time_point> ch;
  Mutex mu;
  bool stopped GUARDED_BY(mu) = false;
  std::uint64_t id GUARDED_BY(mu) = 0;

  // Schedules the tick due at `when`; `self` is this state.
  void ScheduleTick(const std::shared_ptr<State>& self, Clock::time_point when) REQUIRES(mu) {
    std::weak_ptr<State> weak = self;
    id = ScheduleAt(when, [weak, when] {
      auto s = weak.lock();
      if (!s) return;
      MutexLock lock(s->mu);
      if (s->stopped) return;
      const Clock::time_point now = Clock::now();
      s->ch.TrySend(now);
      // The first tick after now: ticks the timer thread was too late for are
      // skipped, not delivered in a burst that would hold up every other
      // timer.
      const auto missed = (now - when) / s->period;
      s->ScheduleTick(s, when + (missed + 1) * s->period);
    });
  }
};

Ticker::Ticker(Duration period) : ch_(1), state_(std::make_shared<State>()) {
  state_->period = std::max(period, Duration(1));
  state_->ch = ch_;
  MutexLock lock(state_->mu);
  state_->ScheduleTick(state_, Clock::now() + state_->period);
}

Ticker::~Ticker() { Stop(); }

void Ticker::Stop() {
  MutexLock lock(state_->mu);
  if (state_->stopped) return;
  state_->stopped = true;
  Unschedule(state_->id);
}

}  // namespace vellmoor::conc
