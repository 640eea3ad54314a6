// The shared test helpers, under the names the configuration tests use.
#pragma once

#include "tests/support/testing.h"

namespace vellmoor::config {
using ::vellmoor::testing::ScopedEnv;
using ::vellmoor::testing::TempDir;
}  // namespace vellmoor::config
