// The readiness group of an account's tasks: counts the tasks registered, the
// ones that reported ready and the ones that ended, and offers two signals,
// one closed when every registered task is ready and one closed when every
// registered task has ended.
//
// A signal fires when a report makes its count equal to the number of tasks
// registered at that moment; registering more tasks later does not reopen it.
// Each signal is closed at most once and stays closed.
//
// Contract: register a task with Add() just before starting it; the task
// calls Done() exactly once on every way out and Ready() at most once.
//
// Thread-safety: every operation may be called from any thread at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "lib/conc/chan.h"

namespace vellmoor::ready {

class ReadyGroup {
 public:
  ReadyGroup() = default;
  ReadyGroup(const ReadyGroup&) = delete;
  ReadyGroup& operator=(const ReadyGroup&) = delete;

  // Registers one more task.
  void Add() { total_.fetch_add(1); }
  // The calling task is ready.
  void Ready();
  // The calling task has ended.
  void Done();

  // Closed once every registered task is ready; does not wait itself.
  const conc::Chan<conc::Unit>& WaitReady() const { return readyCh_; }
  // Closed once every registered task has ended; does not wait itself.
  const conc::Chan<conc::Unit>& WaitDone() const { return doneCh_; }

 private:
  std::atomic<std::int32_t> total_{0};
  std::atomic<std::int32_t> ready_{0};
  std::atomic<std::int32_t> done_{0};
  const conc::Chan<conc::Unit> readyCh_{0};
  const conc::Chan<conc::Unit> doneCh_{0};
  std::once_flag readyOnce_;
  std::once_flag doneOnce_;
};

// A new group: nothing registered, both signals open.
inline std::shared_ptr<ReadyGroup> NewReadyGroup() { return std::make_shared<ReadyGroup>(); }

}  // namespace vellmoor::ready
