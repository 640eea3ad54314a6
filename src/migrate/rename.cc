// A rename that never replaces its destination: the one platform seam of the
// migration.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include "src/migrate/internal.h"

namespace vellmoor::migrate {

Error renameNoReplace(const std::string& from, const std::string& to) {
#if defined(__linux__) && defined(RENAME_NOREPLACE)
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return Error();
  }
  // Some file systems do not know the flag; the check below is the best they
  // allow.
  if (errno != EINVAL && errno != ENOSYS) return PathError("rename", from + " " + to, errno);
#endif
  struct stat st;
  if (::lstat(to.c_str(), &st) == 0) return PathError("rename", from + " " + to, EEXIST);
  if (errno != ENOENT) return PathError("lstat", to, errno);
  if (::rename(from.c_str(), to.c_str()) != 0) return PathError("rename", from + " " + to, errno);
  return Error();
}

}  // namespace vellmoor::migrate
