// An account's status database opened for work: the account's lock held and
// its repository initialised, both released in the right order when it goes.
//
// The daemon, the index mode and the migration each work on one account with
// one of these:
//
//   Result<status::OpenAccount> opened =
//       status::OpenAccount::Open(account.Name, account.StateDir, logger);
//   if (!opened) return opened.error();  // in use, or the database cannot be opened
//   status::Repository& repo = opened->repo();
//   ... work; the repository is closed and then the lock released when
//   `opened` goes ...
//
// Thread-safety: Open may run on any thread. The repository may be shared as
// Repository says; the OpenAccount itself is owned by one task, which must
// not close it (or let it go) before every other user of the repository has
// returned.
#pragma once

#include <string>

#include "lib/base/error.h"
#include "lib/base/result.h"
#include "lib/log/log.h"
#include "src/status/lock.h"
#include "src/status/status.h"

namespace vellmoor::status {

class OpenAccount {
 public:
  // Takes the lock of the account `name` (its repository under `stateDir`,
  // which may be empty: status::New chooses), then initialises the
  // repository. Failures, with nothing held afterwards:
  //   those of LockAccount ("account <name> is in use by another vellmoor
  //     process (lock file <path>)" among them)
  //   "failed to initialize status repository: %w"
  // `logger` receives the ERROR "Failed to close status repository" when
  // closing fails.
  static Result<OpenAccount> Open(std::string name, std::string stateDir, log::Logger logger);

  // Closes (see Close).
  ~OpenAccount();
  OpenAccount(OpenAccount&& other) noexcept;
  OpenAccount& operator=(OpenAccount&& other) noexcept;
  OpenAccount(const OpenAccount&) = delete;
  OpenAccount& operator=(const OpenAccount&) = delete;

  Repository& repo() { return repo_; }

  // Closes the repository and then releases the lock, so that no other
  // process opens the database before this one has let it go. A failure to
  // close is logged; the lock is released all the same. Harmless twice.
  void Close();

 private:
  OpenAccount(Repository repo, AccountLock lock, log::Logger logger);

  Repository repo_;
  AccountLock lock_;
  log::Logger logger_;
  bool open_ = false;
};

}  // namespace vellmoor::status
