// The metadata entries of operations under way (PendingOp). Internal to
// status.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "lib/base/result.h"
#include "src/status/status.h"

namespace vellmoor::status {

// The metadata key of `op` in `mailbox`.
std::string PendingKey(std::string_view mailbox, const PendingOp& op);

// The keys of every entry of `mailbox` lie strictly between these two.
std::pair<std::string, std::string> PendingRange(std::string_view mailbox);

// The metadata value of `op`, and back. DecodePending fails with "malformed
// entry" for a value that EncodePending did not write.
std::string EncodePending(const PendingOp& op);
Result<PendingOp> DecodePending(std::string_view value);

}  // namespace vellmoor::status
