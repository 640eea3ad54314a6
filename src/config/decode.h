// Internal to config: the scfg tree of a configuration file into the records.
#pragma once

#include "lib/base/result.h"
#include "lib/scfg/scfg.h"
#include "src/config/config.h"

namespace vellmoor::config {

// One Account per top-level `account` directive, in file order, as written
// (nothing validated or expanded). Failures: "line N, directive \"name\":
// <problem>" or "line N, directive \"name\", parameter 1: invalid int
// parameter: <why>".
Result<Config> Decode(const scfg::Block& root);

}  // namespace vellmoor::config
