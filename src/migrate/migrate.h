// The migration mode (-m): brings an account's status repository and Maildir
// layout from an older schema version to version 3.
//
// Version 1 kept every mailbox directly under the local path with "/" in its
// name written as "." (Archive/2024 in Archive.2024); version 2 nests them
// (Archive/2024); version 3 also drops the unused `modseq` column. The storage
// step (version 1 only) connects to the server to learn the mailbox names and
// moves each flattened directory to its nested place, never onto anything
// that exists; the schema step (versions 1 and 2) drops the column and records
// version 3 in one transaction. A run that was interrupted can run again and
// finish.
#pragma once

#include "lib/base/error.h"
#include "lib/conc/scope.h"
#include "lib/log/log.h"
#include "src/config/config.h"

namespace vellmoor::migrate {

// Where the prompt goes and where the confirmation comes from.
struct Terminal {
  int in = 0;   // standard input
  int out = 2;  // standard error
};

// Migrates one account. First warns on `terminal.out` and waits for a line on
// `terminal.in` (read through a 4096-byte buffer of its own, so input beyond
// the line is not seen by a later account), then takes the account's lock
// (status/lock.h) and holds it until the end. Failures, each ending the
// account at once:
//   "failed to read confirmation (is stdin available?): %w" (EOF included)
//   "account <name> is in use by another vellmoor process (lock file <path>)"
//   "failed to initialize status repository: %w"
//   "failed to get status repository version: %w"
//   "unsupported schema version: <n>"
//   at version 1: "failed to resolve server: %w", "failed to resolve password:
//   %w", "failed to connect to IMAP server: %w", "failed to list mailboxes:
//   %w", a refused mailbox name, "ambiguous v1 mapping detected: ...",
//   "failed to migrate mailbox \"name\": %w — KEEP THE ENTIRE LOG OUTPUT TO
//   UNDERSTAND THE STATE OF THE MIGRATION", "failed to update schema version to
//   2: %w"
//   "schema migration failed: %w"
Error MigrateAccount(const conc::Scope& scope, config::Account account, const log::Logger& logger,
                     Terminal terminal = {});

}  // namespace vellmoor::migrate
