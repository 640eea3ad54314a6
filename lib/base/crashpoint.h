// A test seam that ends the process at a named step of an operation, as a
// SIGKILL or a power cut would, so that tests can show what the next start
// makes of every state an operation can be left in.
//
// In a build with VELLMOOR_CRASH_POINTS defined (the default with tests),
// CrashPoint("download-linked") kills the process with SIGKILL when the
// environment variable VELLMOOR_CRASH_AT names that step ("download-linked"),
// or names it with a count ("download-linked@3": the third time the step is
// reached). Without the define it compiles to nothing.
//
// Thread-safety: may be called from any thread.
#pragma once

#include <string_view>

namespace vellmoor {

#ifdef VELLMOOR_CRASH_POINTS
void CrashPoint(std::string_view step);
#else
inline void CrashPoint(std::string_view) {}
#endif

}  // namespace vellmoor
