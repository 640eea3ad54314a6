// The account lock: flock(2) on a file beside the status database.
#include "src/status/lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>

#include "lib/base/fs.h"
#include "lib/base/path.h"

namespace vellmoor::status {

void AccountLock::Release() {
  // Closing the only descriptor of the open file drops the flock.
  fd_.Reset();
}

std::string LockPath(const Repository& repo) { return repo.databasePath() + ".lock"; }

// Creates the lock file's directory and the file itself when absent, then takes an exclusive flock
// without waiting; the lock owns the descriptor, so a failed flock closes it on return.
Result<AccountLock> LockAccount(const Repository& repo) {
  const std::string file = LockPath(repo);
  if (Error err = fs::MkdirAll(path::Dir(file), 0700)) {
    return Fail(Wrap(err, "failed to create status directory"));
  }
  int fd = -1;
  // Retried while a signal interrupts the call; O_NOFOLLOW refuses a lock file that is a symbolic
  // link.
  do {
    fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return Fail(Wrapf(PathError("open", file, errno), "failed to open lock file {}", file));
  }
  AccountLock lock(UniqueFd(fd), file);
  int rc = 0;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int code = errno;
    // Another process holds the lock: the failure carries ErrAccountInUse so that callers can tell
    // it from other errors.
    if (code == EWOULDBLOCK) {
      return Fail(WithCause(fmt::format("account {} is in use by another vellmoor process "
                                        "(lock file {})",
                                        repo.accountName(), file),
                            ErrAccountInUse));
    }
    return Fail(Wrapf(PathError("flock", file, code), "failed to lock {}", file));
  }
  return lock;
}

}  // namespace vellmoor::status
