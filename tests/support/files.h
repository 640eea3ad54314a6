// Writing and reading whole files in tests.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace vellmoor::testing {

// Writes `content` to `path`, created with exactly `mode` (whatever the
// umask) or truncated, with every byte written and the file closed. Fails
// with "open <path>: ...", "write <path>: ..." or "close <path>: ...".
Error TryWriteFile(const std::string& path, std::string_view content, mode_t mode = 0644);

// TryWriteFile for a test: a failure fails the test.
void WriteFile(const std::string& path, std::string_view content, mode_t mode = 0644);

// Creates or truncates `path` and writes one byte into it: a change of the
// file, and of its directory when it is new, that a watcher sees.
void Touch(const std::string& path);

// The content of `path`; empty when it cannot be read.
std::string ReadFile(const std::string& path);

}  // namespace vellmoor::testing
