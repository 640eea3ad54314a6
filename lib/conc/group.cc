#include "lib/conc/group.h"

namespace vellmoor::conc {

TaskGroup::TaskGroup(const Scope& parent, int limit) : scope_(parent.Child()), limit_(limit) {}

TaskGroup::~TaskGroup() { Wait().Ignore(); }

void TaskGroup::Go(std::function<Error()> task) {
  std::unique_lock lk(m_);
  slot_free_.wait(lk, [&] { return limit_ <= 0 || running_ < limit_; });
  ++running_;
  if (idle_ > 0) {
    --idle_;  // reserved for this task
    queue_.push_back(std::move(task));
    work_.notify_one();
    return;
  }
  threads_.emplace_back([this, t = std::move(task)]() mutable { Worker(std::move(t)); });
}

void TaskGroup::Worker(std::function<Error()> task) {
  while (true) {
    Error err = task();
    task = nullptr;
    bool cancel = false;
    {
      std::unique_lock lk(m_);
      if (err && !first_err_) {
        first_err_ = err;
        cancel = true;
      }
      --running_;
      ++idle_;
      slot_free_.notify_all();
    }
    if (cancel) scope_.Cancel();
    std::unique_lock lk(m_);
    work_.wait(lk, [&] { return !queue_.empty() || stopping_; });
    if (queue_.empty()) {
      --idle_;
      return;
    }
    task = std::move(queue_.front());
    queue_.pop_front();
  }
}

Error TaskGroup::Wait() {
  std::vector<std::thread> threads;
  Error err;
  {
    std::unique_lock lk(m_);
    slot_free_.wait(lk, [&] { return running_ == 0; });
    stopping_ = true;
    work_.notify_all();
    threads.swap(threads_);
  }
  for (std::thread& t : threads) t.join();
  {
    std::lock_guard lk(m_);
    stopping_ = false;
    err = first_err_;
  }
  scope_.Cancel();
  return err;
}

Error Semaphore::Acquire(const Scope& scope, long n) {
  while (true) {
    Chan<Unit> changed;
    {
      std::lock_guard lk(m_);
      if (free_ >= n) {
        free_ -= n;
        return Error();
      }
      changed = changed_;
    }
    if (Error err;
        Select(OnRecv(changed), OnRecv(scope.Done(), [&](auto) { err = scope.Err(); })) == 1) {
      return err;
    }
  }
}

void Semaphore::Release(long n) {
  Chan<Unit> old;
  {
    std::lock_guard lk(m_);
    free_ += n;
    old = changed_;
    changed_ = Chan<Unit>(0);
  }
  old.Close();
}

}  // namespace vellmoor::conc
