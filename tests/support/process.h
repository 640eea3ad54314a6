// Processes in tests: the executable under test, run to its end, and whether
// a process has gone.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "lib/proc/proc.h"

namespace vellmoor::testing {

// The executable under test: $VELLMOOR_BUILD_DIR/vellmoor (CTest sets the
// variable for every test), or ./vellmoor.
std::string VellmoorBinary();

// For a program of <build>/bench run by hand: unless VELLMOOR_BUILD_DIR is
// set, sets it to the build directory, the one above the program's own.
void FindBuildDirFromBench();

// How a run ended and what it wrote.
struct Ran {
  int status = -1;  // the exit status; -1 when a signal ended it or it never ran
  std::string out, err;
  std::vector<std::string> lines;  // the log lines of `out` without their time of day
};

// Runs the executable with `args`, with exactly the environment `env`
// ("NAME=value" each), to its end. Standard error is captured apart, or
// merged into `out` (kMerge). Standard input is `input`, or the null device.
// A failure to run it fails the test.
Ran RunVellmoor(const std::vector<std::string>& env, const std::vector<std::string>& args,
                proc::Stderr mode = proc::Stderr::kCapture,
                const std::optional<std::string>& input = std::nullopt);

// Whether the process `pid` has ended: it no longer exists, or it is a
// zombie that its parent (for an orphan, the one it was given) has not reaped
// yet.
bool ProcessGone(pid_t pid);

// Waits until ProcessGone(pid); false when it still runs after `deadline`.
bool WaitProcessGone(pid_t pid, std::chrono::milliseconds deadline = std::chrono::seconds(60));

}  // namespace vellmoor::testing
