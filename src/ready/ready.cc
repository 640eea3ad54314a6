/*
 * Each report bumps its own counter, and the report that brings it to the registered total closes
 * that signal's channel, once only.
 */
#include "src/ready/ready.h"

namespace vellmoor::ready {

void ReadyGroup::Ready() {
  const std::int32_t r = ready_.fetch_add(1) + 1;
  if (r == total_.load()) std::call_once(readyOnce_, [this] { readyCh_.Close(); });
}

void ReadyGroup::Done() {
  const std::int32_t d = done_.fetch_add(1) + 1;
  if (d == total_.load()) std::call_once(doneOnce_, [this] { doneCh_.Close(); });
}

}  // namespace vellmoor::ready
