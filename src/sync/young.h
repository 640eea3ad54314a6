// Files that may still be being written.
//
// Mail delivery goes through tmp, so a file appears in new or cur whole; but
// a file copied straight into new, or written there by a program that knows
// nothing of tmp, appears first and grows afterwards, and only a change of
// the directory raises an event. Such a file is uploaded at once all the
// same (nothing tells it from a delivery that has just happened), and looked
// at again once it has been left alone for kStill: its server copy is
// replaced when the file is no longer as it was read.
#pragma once

#include <chrono>
#include <string>

#include "lib/base/result.h"
#include "src/status/status.h"

namespace vellmoor::sync {

using WallTime = std::chrono::system_clock::time_point;

// How long a file must go unmodified before what it holds counts as whole.
inline constexpr std::chrono::seconds kStill{2};

// The stamp of the file at `path` (stat(2), following symbolic links).
// Fails with the system's failure ("stat <path>: ...").
Result<status::FileStamp> StampOf(const std::string& path);

// When the file of `stamp` was last modified.
WallTime ModifiedAt(const status::FileStamp& stamp);

// Whether the file of `stamp` may still be being written at `now`: modified
// less than kStill before, or by a clock that runs at most kStill ahead. A
// time further ahead tells nothing, and counts as old.
bool Young(const status::FileStamp& stamp, WallTime now);

// The note to look at the file `filename`, recorded as `uid`, again once it
// has been left alone; `read` is its stamp as it was read.
status::PendingOp CheckNote(UID uid, std::string filename, const status::FileStamp& read);

}  // namespace vellmoor::sync
