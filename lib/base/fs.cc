/*
 * Creates a directory and its missing ancestors by recursing on the parent before calling mkdir(2)
 * on the directory itself, so each ancestor exists before its child is made.
 */
#include "lib/base/fs.h"

#include <sys/stat.h>

#include <cerrno>

#include "lib/base/path.h"

namespace vellmoor::fs {

Error MkdirAll(const std::string& dir, mode_t mode) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? Error() : PathError("mkdir", dir, ENOTDIR);
  }
  const std::string parent = path::Dir(dir);
  // Recursion stops at "." or "/", or when Dir returns its input, so the root is never created.
  if (parent != dir && parent != "." && parent != "/") {
    if (Error err = MkdirAll(parent, mode)) return err;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    const int code = errno;
    // An EEXIST from a concurrent creator counts as success only if a directory now stands there.
    if (code == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Error();
    return PathError("mkdir", dir, code);
  }
  return Error();
}

}  // namespace vellmoor::fs
