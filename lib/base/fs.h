// Small file-system helpers shared by the components.
#pragma once

#include <sys/types.h>

#include <string>

#include "lib/base/error.h"

namespace vellmoor::fs {

// Like `mkdir -p`: creates `dir` and its missing parents with `mode` (the
// process's umask applies). An existing directory is fine, also one created by
// another thread or process at the same moment. Fails with the system error of
// the step that failed ("mkdir <dir>: ..."); a file standing where a directory
// should be gives ENOTDIR.
Error MkdirAll(const std::string& dir, mode_t mode);

}  // namespace vellmoor::fs
