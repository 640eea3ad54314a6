// A rename of a whole directory that never replaces its destination.
#include <errno.h>
#include <stdio.h>
#include <sys/stat.h>

#include "src/maildir/env.h"
#include "src/migrate/internal.h"

namespace vellmoor::migrate {

Error renameNoReplace(const std::string& from, const std::string& to) {
  Error err = maildir::Env::Default()->RenameNoReplace(from, to);
  if (!err || !(IsErrno(err, EINVAL) || IsErrno(err, ENOSYS) || IsErrno(err, EOPNOTSUPP))) {
    return err;
  }
  // The system or the file system cannot refuse to replace, and a directory
  // cannot be linked: a check just before the rename is the best left. A
  // non-empty directory that appears in between still makes rename(2) fail.
  struct stat st;
  if (::lstat(to.c_str(), &st) == 0) return PathError("rename", from + " " + to, EEXIST);
  if (errno != ENOENT) return PathError("lstat", to, errno);
  if (::rename(from.c_str(), to.c_str()) != 0) return PathError("rename", from + " " + to, errno);
  return Error();
}

}  // namespace vellmoor::migrate
