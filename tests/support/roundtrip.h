// The round-trip check of a synchronised mailbox: after a synchronisation in
// both directions, the server, the Maildir folder and the status repository
// must hold the same messages.
//
//   EXPECT_TRUE(CheckRoundTrip(*checker, root, "INBOX", repo));
//
// What must hold, each mismatch reported on its own line:
//   - the recorded UIDVALIDITY is the server's;
//   - the recorded UIDs are exactly the server's UIDs;
//   - every row's flags are the server's flags of that UID (as sets);
//   - every row has exactly one file in cur or new with its unique prefix,
//     whose flag letters are the row's flags and whose content, with line
//     endings made CRLF, is the server's message byte for byte;
//   - every file of cur and new (except names starting with ".", which are
//     never synchronised) belongs to a row, and no two rows share a prefix;
//   - tmp is empty.
//
// `checker` must be a connection of its own: it selects the mailbox, which
// makes every other handle of that connection stale. Fetches every message
// body, so keep mailboxes small.
#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "src/imap/imap.h"
#include "src/status/status.h"

namespace vellmoor::testing {

::testing::AssertionResult CheckRoundTrip(imap::Client& checker, std::string_view root,
                                          std::string_view mailbox, status::Repository& repo);

}  // namespace vellmoor::testing
