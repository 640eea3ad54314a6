// The steps of the migration, for its own files and its tests.
#pragma once

#include <string>
#include <vector>

#include "lib/base/error.h"
#include "lib/log/log.h"
#include "src/imap/imap.h"
#include "src/status/status.h"

namespace vellmoor::migrate {

// Every name must pass maildir::ValidateMailboxName (its failure is returned
// unchanged), and no two names may share a flattened form ("ambiguous v1
// mapping detected: mailboxes [a.b a/b] all map to V1 path \"a.b\"").
Error validateMailboxes(const std::vector<imap::ListedMailbox>& mailboxes);

// The names in the order their directories are moved: a parent before its
// children, otherwise as listed. Moving a child first would create its
// parent's nested directory, which then stands in the way of the parent.
std::vector<std::string> moveOrder(const std::vector<imap::ListedMailbox>& mailboxes);

// Moves one mailbox from its flattened to its nested directory. Nothing to do
// when the two are the same or the flattened one is missing. Failures: "failed
// to stat v1 path %q: %w", "v2 path %q already exists, cannot migrate",
// "failed to stat v2 path %q: %w", "failed to create parent directory %q: %w",
// "failed to rename %q to %q: %w".
Error migrateMailbox(const std::string& local_path, const std::string& mailbox,
                     const log::Logger& logger);

// Drops the `modseq` column of `messages` and records version 3, in one
// transaction; when the column is gone already (an earlier run stopped
// between the two), records the version alone. Failures: "failed to drop
// modseq column: %w", "failed to update schema version to v3: %w".
Error migrateSchemaV3(status::Repository& repo, const log::Logger& logger);

// rename(2) that never replaces `to`, whatever it is (rename(2) replaces an
// empty directory or a file). Fails with EEXIST when `to` exists.
Error renameNoReplace(const std::string& from, const std::string& to);

}  // namespace vellmoor::migrate
