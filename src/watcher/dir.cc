/*
 * Lists a directory with opendir and readdir, keeping the directory's own device and inode, read
 * from the open handle, and each entry's name with whether it is a directory; the entries are then
 * sorted by name.
 */
#include "src/watcher/dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace vellmoor::watcher {

Result<DirListing> ReadDir(const std::string& dir) {
  DIR* raw = ::opendir(dir.c_str());
  if (raw == nullptr) return Fail(PathError("open", dir, errno));
  std::unique_ptr<DIR, int (*)(DIR*)> d(raw, ::closedir);
  DirListing out;
  struct stat self;
  if (::fstat(::dirfd(d.get()), &self) != 0) return Fail(PathError("fstat", dir, errno));
  out.dev = self.st_dev;
  out.ino = self.st_ino;
  for (;;) {
    // A null return from readdir means either the end of the listing or a failure, and only a
    // nonzero errno tells the two apart, so errno is cleared before each call.
    errno = 0;
    const dirent* ent = ::readdir(d.get());
    if (ent == nullptr) {
      if (errno != 0) return Fail(PathError("readdirent", dir, errno));
      break;
    }
    const std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = ent->d_type == DT_DIR;
    // When a file system leaves the type unknown, fstatat without following links decides, and an
    // entry gone by then is skipped.
    if (ent->d_type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(::dirfd(d.get()), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      is_dir = S_ISDIR(st.st_mode);
    }
    out.entries.push_back({std::string(name), is_dir});
  }
  std::sort(out.entries.begin(), out.entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

}  // namespace vellmoor::watcher
