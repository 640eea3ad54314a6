/*
 * Reads a file's stat stamp, turns its modification time into wall-clock time, judges whether that
 * lies within kStill of now, and builds the kCheck note asking to look at the file again.
 */
#include "src/sync/young.h"

#include <sys/stat.h>

#include <cerrno>

#include "lib/base/error.h"

namespace vellmoor::sync {

Result<status::FileStamp> StampOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Fail(PathError("stat", path, errno));
  return status::FileStamp{
      static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
      static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

WallTime ModifiedAt(const status::FileStamp& stamp) {
  return WallTime(std::chrono::duration_cast<WallTime::duration>(
      std::chrono::seconds(stamp.mtimeSec) + std::chrono::nanoseconds(stamp.mtimeNsec)));
}

bool Young(const status::FileStamp& stamp, WallTime now) {
  const WallTime at = ModifiedAt(stamp);
  // Strict on both sides: with now at 10 s and kStill 2 s, a file modified at 8.5 s or 11.9 s is
  // young, one at 8 s or 12 s is not.
  return at > now - kStill && at < now + kStill;
}

status::PendingOp CheckNote(UID uid, std::string filename, const status::FileStamp& read) {
  status::PendingOp op;
  op.kind = status::PendingOp::Kind::kCheck;
  op.uid = uid;
  op.filename = std::move(filename);
  op.stamp = read;
  return op;
}

}  // namespace vellmoor::sync
