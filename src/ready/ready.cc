#include "src/ready/ready.h"

namespace vellmoor::ready {

void ReadyGroup::Ready() {
  const std::int32_t r = ready_.fetch_add(1) + 1;
  if (r == total_.load()) std::call_once(ready_once_, [this] { ready_ch_.Close(); });
}

void ReadyGroup::Done() {
  const std::int32_t d = done_.fetch_add(1) + 1;
  if (d == total_.load()) std::call_once(done_once_, [this] { done_ch_.Close(); });
}

}  // namespace vellmoor::ready
