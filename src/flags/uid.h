// The server's identifier of a message within one mailbox (an IMAP UID).
#pragma once

#include <cstdint>

namespace vellmoor {

// Unsigned 32-bit, as IMAP defines it. 0 is not a UID the server hands out, but
// it travels through file names and status rows as a plain value ("no UID known").
using UID = std::uint32_t;

}  // namespace vellmoor
