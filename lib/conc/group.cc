/*
 * Runs tasks on worker threads that are reused. Go counts a task as running, then either queues it
 * for an idle worker or starts a new thread. Each Worker records the first failure, cancels the
 * scope, then waits on work_ for another task. Wait blocks until running_ is zero, sets stopping_
 * so idle workers return, and joins them. Semaphore waiters block on a channel that Release closes
 * and replaces.
 */
#include "lib/conc/group.h"

namespace vellmoor::conc {

TaskGroup::TaskGroup(const Scope& parent, int limit) : scope_(parent.Child()), limit_(limit) {}

TaskGroup::~TaskGroup() { Wait().Ignore(); }

void TaskGroup::Go(std::function<Error()> task) {
  MutexLock lock(mu_);
  while (limit_ > 0 && running_ >= limit_) slot_free_.Wait(mu_);
  ++running_;
  // idle_ counts workers that finished a task and have not taken another; decrementing here keeps
  // a second Go from counting on the same worker.
  if (idle_ > 0) {
    --idle_;  // reserved for this task
    queue_.push_back(std::move(task));
    work_.NotifyOne();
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
      MutexLock lock(mu_);
      if (err && !first_err_) {
        first_err_ = err;
        cancel = true;
      }
      --running_;
      ++idle_;
      slot_free_.NotifyAll();
    }
    if (cancel) scope_.Cancel();
    MutexLock lock(mu_);
    while (queue_.empty() && !stopping_) work_.Wait(mu_);
    if (queue_.empty()) {
      --idle_;
      return;
    }
    task = std::move(queue_.front());
    queue_.pop_front();
  }
}

Error TaskGroup::Wait() {
  std::vector<std::jthread> threads;
  {
    MutexLock lock(mu_);
    while (running_ != 0) slot_free_.Wait(mu_);
    stopping_ = true;
    work_.NotifyAll();
    threads.swap(threads_);
  }
  for (std::jthread& t : threads) t.join();
  Error err;
  {
    MutexLock lock(mu_);
    // stopping_ is reset so the group can take tasks again, but first_err_ is kept, so a later
    // Wait returns the same failure.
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
      MutexLock lock(mu_);
      if (free_ >= n) {
        free_ -= n;
        return Error();
      }
      // The channel is copied under the lock, so a Release after the check closes this very copy
      // and the wakeup is not lost.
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
    MutexLock lock(mu_);
    free_ += n;
    old = changed_;
    changed_ = Chan<Unit>(0);
  }
  old.Close();
}

}  // namespace vellmoor::conc
