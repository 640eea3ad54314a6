// A group of tasks (threads) with an optional limit on how many run at once.
//
// Go() starts a task, waiting first while `limit` tasks are running. Wait()
// waits until every task has ended and returns the first failure any of them
// returned. The first failure also cancels the group's scope, a child of the
// scope the group was made from; Wait() cancels it too once it returns.
//
// Threads are reused: at most `limit` threads exist at once (one per running
// task when there is no limit). Go() and Wait() are meant to be called from the
// task that owns the group; tasks may run anything.
#pragma once

#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/mutex.h"
#include "lib/conc/scope.h"

namespace vellmoor::conc {

class TaskGroup {
 public:
  // `limit` <= 0 means no limit.
  explicit TaskGroup(const Scope& parent, int limit = 0);
  // Waits for every task.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  void Go(std::function<Error()> task) EXCLUDES(mu_);
  Error Wait() EXCLUDES(mu_);

  const Scope& scope() const { return scope_; }

 private:
  void Worker(std::function<Error()> first) EXCLUDES(mu_);

  const Scope scope_;
  const int limit_;
  Mutex mu_;
  CondVar slot_free_;  // running_ went down
  CondVar work_;       // queue_ got a task, or stopping_
  int running_ GUARDED_BY(mu_) = 0;
  int idle_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::deque<std::function<Error()>> queue_ GUARDED_BY(mu_);
  std::vector<std::jthread> threads_ GUARDED_BY(mu_);
  Error first_err_ GUARDED_BY(mu_);
};

// A counting semaphore with weights: Acquire(n) waits until n units are free.
class Semaphore {
 public:
  explicit Semaphore(long size) : free_(size) {}
  // Waits for `n` units unless the scope ends first (then its failure).
  Error Acquire(const Scope& scope, long n = 1) EXCLUDES(mu_);
  void Release(long n = 1) EXCLUDES(mu_);

 private:
  Mutex mu_;
  long free_ GUARDED_BY(mu_);
  Chan<Unit> changed_ GUARDED_BY(mu_){0};  // replaced (after closing) at every release
};

}  // namespace vellmoor::conc
