#include "lib/conc/timer.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace vellmoor::conc {
namespace {

// One thread that runs callbacks at their deadlines.
//
// The service is never destroyed and its thread never stopped: exit handlers,
// static destructors and threads that nobody joins may still wait on a timer
// while the process exits, and a stopped service would leave them waiting for
// ever (or touching a destroyed object).
class TimerService {
 public:
  static TimerService& Instance() {
    static TimerService* const service = new TimerService();
    return *service;
  }

  std::uint64_t Schedule(Clock::time_point when, std::function<void()> fn) {
    std::lock_guard lk(m_);
    const std::uint64_t id = ++next_id_;
    auto it = queue_.emplace(when, Entry{id, std::move(fn)});
    index_.emplace(id, it);
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
    cv_.notify_one();
    return id;
  }

  bool Cancel(std::uint64_t id) {
    std::lock_guard lk(m_);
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

  void Run() {
    std::unique_lock lk(m_);
    while (true) {
      if (queue_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto first = queue_.begin();
      // A copy: the entry may be cancelled while the lock is released.
      const Clock::time_point deadline = first->first;
      if (Clock::now() < deadline) {
        cv_.wait_until(lk, deadline);
        continue;
      }
      std::function<void()> fn = std::move(first->second.fn);
      index_.erase(first->second.id);
      queue_.erase(first);
      lk.unlock();
      fn();
      lk.lock();
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  Queue queue_;
  std::map<std::uint64_t, Queue::iterator> index_;
  std::uint64_t next_id_ = 0;
  std::thread thread_;
};

}  // namespace

Chan<Clock::time_point> After(Duration d) {
  Chan<Clock::time_point> ch(1);
  TimerService::Instance().Schedule(Clock::now() + d, [ch] { ch.TrySend(Clock::now()); });
  return ch;
}

TimerFunc::TimerFunc(Duration d, std::function<void()> fn)
    : id_(TimerService::Instance().Schedule(Clock::now() + d, std::move(fn))) {}

bool TimerFunc::Stop() { return TimerService::Instance().Cancel(id_); }

Timer::Timer(Duration d) : ch_(1), fn_(d, [ch = ch_] { ch.TrySend(Clock::now()); }) {}

struct Ticker::State {
  std::mutex m;
  bool stopped = false;
  std::uint64_t id = 0;
  Duration period;
  Chan<Clock::time_point> ch;
};

Ticker::Ticker(Duration period) : ch_(1), state_(std::make_shared<State>()) {
  state_->period = std::max(period, Duration(1));
  state_->ch = ch_;
  std::lock_guard lk(state_->m);
  ScheduleTick(state_, Clock::now() + state_->period);
}

Ticker::~Ticker() { Stop(); }

void Ticker::Stop() {
  std::lock_guard lk(state_->m);
  if (state_->stopped) return;
  state_->stopped = true;
  TimerService::Instance().Cancel(state_->id);
}

void Ticker::ScheduleTick(const std::shared_ptr<State>& st, Clock::time_point when) {
  std::weak_ptr<State> weak = st;
  st->id = TimerService::Instance().Schedule(when, [weak, when] {
    auto s = weak.lock();
    if (!s) return;
    std::lock_guard lk(s->m);
    if (s->stopped) return;
    const Clock::time_point now = Clock::now();
    s->ch.TrySend(now);
    // The first tick after now: ticks the timer thread was too late for are
    // skipped, not delivered in a burst that would hold up every other timer.
    const auto missed = (now - when) / s->period;
    ScheduleTick(s, when + (missed + 1) * s->period);
  });
}

}  // namespace vellmoor::conc
