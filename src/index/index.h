// The index mode (-i): fills an account's status repository from an existing
// Maildir tree whose file names carry UID hints (",U=<uid>").
//
// For every mailbox the server lists, a local file gets a status row only when
// its hint names a server message whose content is byte-identical (the local
// file's bare LFs read as CRLF) and whose system flags are the file's. Files
// without a hint are skipped. A mailbox whose recorded UIDVALIDITY differs
// from the server's is rebuilt by matching contents instead (remap.cc). The
// server is never changed (messages are fetched without setting \Seen), and
// apart from the rebuild nothing is removed from the repository.
#pragma once

#include "lib/base/error.h"
#include "lib/conc/scope.h"
#include "lib/log/log.h"
#include "src/config/config.h"

namespace vellmoor::index {

// Indexes every mailbox of one account, one after another, over one IMAP
// connection. `account` is the caller's copy: its server and password are
// resolved on it. The account's lock (status/lock.h) is held throughout.
//
// A mailbox that fails is logged ("Failed to index mailbox") and skipped,
// unless it lost the connection (imap::IsRetriableError): then the account
// fails with "failed to index mailbox <name>: %w". Otherwise the account fails
// only before its mailboxes are reached:
//   "account <name> is in use by another vellmoor process (lock file <path>)"
//   or another failure of taking the account's lock
//   "failed to initialize status repository: %w"
//   "failed to resolve server: %w", "failed to resolve password: %w"
//   "failed to connect to IMAP: %w", "failed to list mailboxes: %w"
// On success logs "Account indexed" with the totals of the mailboxes that
// succeeded and, when some of their local files were left without a status
// row (the daemon will upload each as a new message), a WARN "Files without a
// status row will be uploaded as new messages" with their number. Blocking;
// runs its own tasks and joins them before returning.
Error IndexAccount(const conc::Scope& scope, config::Account account, const log::Logger& logger);

}  // namespace vellmoor::index
