// Internal to config: the scfg tree of a configuration file into the records.
#pragma once

#include "lib/base/error.h"
#include "lib/scfg/scfg.h"
#include "src/config/config.h"

namespace vellmoor::config {

// Appends one Account per top-level `account` directive, as written (nothing
// validated or expanded). Failures: "line N, directive \"name\": <problem>" or
// "line N, directive \"name\", parameter 1: invalid int parameter: <why>".
Error Decode(const scfg::Block& root, Config* cfg);

}  // namespace vellmoor::config
