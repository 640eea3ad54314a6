// What the benchmarks that run the real executable against the test Dovecot
// share.
#pragma once

#include <memory>
#include <string>

#include "lib/imapclient/client.h"

namespace vellmoor::bench {

// A plain IMAP connection of a user of the test Dovecot, logged in: what any
// mail program has. Ends the program with a message when it cannot be had.
std::unique_ptr<imapclient::Client> DialPlain(const std::string& user);

}  // namespace vellmoor::bench
