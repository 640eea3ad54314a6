// An exclusive lock on an account, beside its status database.
//
// Everything that writes an account's status rows or moves its Maildir tree
// (the daemon, the index mode, the migration) holds the account's lock for as
// long as it works, so that two processes never work on one account at once.
// The lock is an flock(2) on "<database path>.lock", a file created with mode
// 0600 that is never removed (removing a lock file races with the next
// process that opens it). The kernel drops the lock when its holder exits,
// however it exits, so a crash never leaves the account locked.
//
//   Result<status::AccountLock> lock = status::LockAccount(repo);
//   if (!lock) return lock.error();  // in use, or the file cannot be made
//   ... work; the lock is released when `lock` goes ...
//
// The modes take it through status::OpenAccount (account.h), which holds it
// together with the initialised repository.
//
// Thread-safety: an AccountLock is owned by one task; LockAccount may run on
// any thread. Two AccountLocks of one account exclude each other also within
// one process.
#pragma once

#include <string>
#include <utility>

#include "lib/base/error.h"
#include "lib/base/fd.h"
#include "lib/base/result.h"
#include "src/status/status.h"

namespace vellmoor::status {

// The account is locked by another process (or another lock in this one).
inline const Error ErrAccountInUse = Sentinel("account is in use");

// A held account lock; released when destroyed or by Release().
class AccountLock {
 public:
  AccountLock() = default;  // holds nothing
  AccountLock(AccountLock&& other) noexcept = default;
  AccountLock& operator=(AccountLock&& other) noexcept = default;

  bool held() const { return fd_.valid(); }
  // The lock file's path.
  const std::string& path() const { return path_; }

  // Releases the lock now; harmless when nothing is held.
  void Release();

 private:
  friend Result<AccountLock> LockAccount(const Repository& repo);
  AccountLock(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  UniqueFd fd_;
  std::string path_;
};

// The lock file of the repository's account: its database path and ".lock".
std::string LockPath(const Repository& repo);

// Takes the account's lock without waiting. Creates the state directory (mode
// 0700) and the lock file (0600) when they are missing; needs no Init. The
// descriptor is close-on-exec, so a child such as the password command never
// inherits the lock. Failures:
//   "account <name> is in use by another vellmoor process (lock file <path>)"
//     (is ErrAccountInUse)
//   "failed to create status directory: %w"
//   "failed to open lock file <path>: %w"
//   "failed to lock <path>: %w"
Result<AccountLock> LockAccount(const Repository& repo);

}  // namespace vellmoor::status
