// Maildir::ListEntries: the listing the synchroniser's local scan works from.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include "lib/base/path.h"
#include "src/maildir/maildir.h"

namespace vellmoor::maildir {
namespace {

// Appends the entries of `dir` that are not directories. `*exists` tells
// whether `dir` was there at all.
Error ReadEntries(const std::string& dir, bool in_cur, std::vector<Entry>* out, bool* exists) {
  *exists = false;
  DIR* raw = ::opendir(dir.c_str());
  if (raw == nullptr) {
    const int e = errno;
    if (e == ENOENT) return Error();
    return Wrapf(PathError("open", dir, e), "failed to read directory {}", dir);
  }
  *exists = true;
  std::unique_ptr<DIR, int (*)(DIR*)> d(raw, ::closedir);
  for (;;) {
    errno = 0;
    const dirent* ent = ::readdir(d.get());
    if (ent == nullptr) {
      if (const int e = errno; e != 0) {
        return Wrapf(PathError("readdirent", dir, e), "failed to read directory {}", dir);
      }
      return Error();
    }
    const std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = ent->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st;
      // Gone since the directory was read: nothing to report.
      if (::fstatat(::dirfd(d.get()), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    if (type == DT_DIR) continue;
    out->push_back(Entry{.Filename = dir + "/" + std::string(name),
                         .Flags = Maildir::parseFilename(name).flags,
                         .Regular = type == DT_REG,
                         .InCur = in_cur});
  }
}

}  // namespace

Result<EntryListing> Maildir::ListEntries() const {
  const std::string dir = getMaildirPath();
  EntryListing listing;
  if (Error err =
          ReadEntries(path::Join({dir, "new"}), false, &listing.entries, &listing.has_new)) {
    return Fail(err);
  }
  if (Error err = ReadEntries(path::Join({dir, "cur"}), true, &listing.entries, &listing.has_cur)) {
    return Fail(err);
  }
  return listing;
}

}  // namespace vellmoor::maildir
