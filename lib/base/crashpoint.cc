#include "lib/base/crashpoint.h"

#ifdef VELLMOOR_CRASH_POINTS

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <string>

namespace vellmoor {
namespace {

struct Target {
  std::string step;  // empty: no crash point is armed
  long count = 1;
};

// Read once: the environment does not change while the process runs.
const Target& Armed() {
  static const Target target = [] {
    Target t;
    const char* value = std::getenv("VELLMOOR_CRASH_AT");
    if (value == nullptr) return t;
    std::string_view v(value);
    if (std::size_t at = v.find('@'); at != std::string_view::npos) {
      std::string_view n = v.substr(at + 1);
      std::from_chars(n.data(), n.data() + n.size(), t.count);
      v = v.substr(0, at);
    }
    t.step = v;
    return t;
  }();
  return target;
}

std::atomic<long> reached{0};

}  // namespace

void CrashPoint(std::string_view step) {
  const Target& t = Armed();
  if (t.step.empty() || t.step != step) return;
  if (reached.fetch_add(1) + 1 != t.count) return;
  ::kill(::getpid(), SIGKILL);
  ::_exit(128 + SIGKILL);  // not reached
}

}  // namespace vellmoor

#endif
