#include "src/backoff/backoff.h"

namespace vellmoor::backoff {

conc::Duration Backoff::Delay() const {
  if (unit_ >= max_) return max_;
  // Past max / unit doublings the delay is the maximum; below, unit * 2^n
  // cannot overflow.
  const auto limit = max_.count() / unit_.count();
  if (attempts_ >= 62 || (std::int64_t{1} << attempts_) > limit) return max_;
  const conc::Duration d = unit_ * (std::int64_t{1} << attempts_);
  return d < max_ ? d : max_;
}

conc::Duration Backoff::Step() {
  const conc::Duration d = Delay();
  ++attempts_;
  return d;
}

conc::Chan<conc::Clock::time_point> Backoff::Next() { return conc::After(Step()); }

}  // namespace vellmoor::backoff
