#include "src/maildir/maildir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>

#include "lib/base/fs.h"
#include "lib/base/path.h"
#include "lib/base/text.h"

namespace vellmoor::maildir {
namespace {

constexpr std::string_view kCur = "cur";
constexpr std::string_view kNew = "new";
constexpr std::string_view kTmp = "tmp";
// cur before new: that order decides which file wins when both match.
constexpr std::string_view kReadOrder[] = {kCur, kNew};

constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;

// Calls `fn(name, is_dir)` for every entry of `dir` except "." and "..", in
// no particular order. An entry is a directory by its own type: a symbolic
// link to a directory is not one.
template <typename Fn>
Error ForEachEntry(const std::string& dir, Fn&& fn) {
  DIR* raw = ::opendir(dir.c_str());
  if (raw == nullptr) {
    const int e = errno;
    return PathError("open", dir, e);
  }
  std::unique_ptr<DIR, int (*)(DIR*)> d(raw, ::closedir);
  for (;;) {
    errno = 0;
    const dirent* ent = ::readdir(d.get());
    if (ent == nullptr) {
      if (const int e = errno; e != 0) return PathError("readdirent", dir, e);
      return Error();
    }
    std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = ent->d_type == DT_DIR;
    if (ent->d_type == DT_UNKNOWN) {
      struct stat st;
      // Gone since the directory was read: nothing to report.
      if (::fstatat(::dirfd(d.get()), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      is_dir = S_ISDIR(st.st_mode);
    }
    fn(name, is_dir);
  }
}

bool HasUniquePrefix(std::string_view name, std::string_view prefix) {
  return name.substr(0, name.find(":2,")) == prefix;
}

}  // namespace

Error ValidateMailboxName(std::string_view mailbox) {
  std::string_view rest = mailbox;
  for (;;) {
    const std::size_t slash = rest.find('/');
    const std::string_view component = rest.substr(0, slash);
    if (component == "..") return Errorf("path traversal in mailbox name: {}", mailbox);
    if (component == kCur || component == kNew || component == kTmp) {
      return Errorf("mailbox name contains prohibited component {}: {}", text::Quote(component),
                    mailbox);
    }
    if (slash == std::string_view::npos) return Error();
    rest.remove_prefix(slash + 1);
  }
}

std::string GetLegacyMaildirPath(std::string_view base, std::string_view mailbox) {
  std::string flat(mailbox);
  std::replace(flat.begin(), flat.end(), '/', '.');
  return path::Join({base, flat});
}

Maildir::Maildir(std::string root, std::string mailbox, log::Logger logger, Env* env)
    : path_(std::move(root)), mailbox_(std::move(mailbox)), logger_(std::move(logger)), env_(env) {}

std::string Maildir::getMaildirPath() const { return path::Join({path_, mailbox_}); }

Error Maildir::EnsureExists() const {
  if (Error err = ValidateMailboxName(mailbox_)) return Wrap(err, "invalid mailbox name");
  const std::string dir = getMaildirPath();
  for (std::string_view sub : {kTmp, kNew, kCur}) {
    const std::string p = path::Join({dir, sub});
    if (Error err = fs::MkdirAll(p, kDirMode)) return Wrapf(err, "failed to create {}", p);
  }
  return Error();
}

Error Maildir::readDir(const std::string& dir, Listing* listing) const {
  Error err = ForEachEntry(dir, [&](std::string_view name, bool is_dir) {
    if (is_dir) return;
    // `dir` is clean and an entry name holds no "/", so this is the lexical join.
    Message m{.Filename = dir + "/" + std::string(name), .Flags = parseFilename(name).flags};
    listing->insert_or_assign(std::string(name), std::move(m));
  });
  if (err) {
    if (IsErrno(err, ENOENT)) return Error();
    return Wrapf(err, "failed to read directory {}", dir);
  }
  return Error();
}

Result<Listing> Maildir::List() const {
  const std::string dir = getMaildirPath();
  Listing listing;
  for (std::string_view sub : kReadOrder) {
    if (Error err = readDir(path::Join({dir, sub}), &listing)) return Fail(err);
  }
  return listing;
}

std::optional<std::pair<std::string, std::string>> Maildir::scanForPrefix(
    std::string_view prefix) const {
  const std::string dir = getMaildirPath();
  for (std::string_view sub : kReadOrder) {
    std::string subdir = path::Join({dir, sub});
    // The first match in name order, that is the smallest matching name. A
    // directory that cannot be read holds nothing we could return.
    std::optional<std::string> first;
    ForEachEntry(subdir, [&](std::string_view name, bool is_dir) {
      if (!is_dir && HasUniquePrefix(name, prefix) && (!first || name < *first)) first = name;
    }).Ignore();
    if (first) return std::make_pair(std::move(subdir), std::move(*first));
  }
  return std::nullopt;
}

Result<std::string> Maildir::ResolveAbsPath(std::string_view filename) const {
  const std::string dir = getMaildirPath();
  for (std::string_view sub : kReadOrder) {
    std::string p = path::Join({dir, sub, filename});
    struct stat st;
    if (::stat(p.c_str(), &st) == 0) return p;
    if (const int e = errno; e != ENOENT) {
      return Fail(Wrapf(PathError("stat", p, e), "failed to stat file in {}", sub));
    }
  }
  // The recorded name is stale (a mail reader changed the flag letters, say):
  // find the file that carries the same unique prefix.
  logger_.Debug("Falling back to slow message matching", {{"basename", filename}});
  if (auto found = scanForPrefix(ExtractUniquePrefix(filename))) {
    return path::Join({found->first, found->second});
  }
  return Fail(ErrNotExist);
}

Result<Maildir::Found> Maildir::FindByPrefix(std::string_view prefix) const {
  auto found = scanForPrefix(prefix);
  if (!found) return Fail(ErrNotExist);
  flags::FlagList f = parseFilename(found->second).flags;
  return Found{.filename = std::move(found->second), .flags = std::move(f)};
}

Result<Maildir::FileFlags> Maildir::GetFlagsByAbsPath(const std::string& p) const {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) {
    const int e = errno;
    if (e == ENOENT) return FileFlags{};
    return Fail(Wrap(PathError("stat", p, e), "failed to stat file"));
  }
  return FileFlags{.flags = parseFilename(path::Base(p)).flags, .exists = true};
}

namespace {

// Writes `data` to a new file at `p` and flushes it to disk. An existing file
// is not replaced: it is another Add's that chose the same name and has not
// linked it yet, and truncating it would put this message under that name.
Error WriteSynced(Env* env, const std::string& p, std::string_view data) {
  int fd = -1;
  if (int e = env->Open(p, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode, &fd)) {
    return PathError("open", p, e);
  }
  const char* op = nullptr;
  int e = env->WriteAll(fd, data);
  if (e != 0) {
    op = "write";
  } else if ((e = env->Sync(fd)) != 0) {
    op = "sync";
  }
  if (op != nullptr) {
    env->Close(fd);
    return PathError(op, p, e);
  }
  if ((e = env->Close(fd)) != 0) return PathError("close", p, e);
  return Error();
}

// Flushes the entries of directory `dir` to disk.
Error SyncDir(Env* env, const std::string& dir) {
  int fd = -1;
  if (int e = env->Open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0, &fd)) {
    return PathError("open", dir, e);
  }
  int e = env->Sync(fd);
  // Some file systems cannot sync a directory at all; there is nothing more
  // to do on them.
  if (e == EINVAL || e == EOPNOTSUPP) e = 0;
  env->Close(fd);
  return e != 0 ? PathError("sync", dir, e) : Error();
}

}  // namespace

Result<std::string> Maildir::Add(UID uid, const flags::FlagList& flag_list,
                                 std::string_view data) const {
  auto name = generateFilename(uid, flag_list);
  if (!name) return Fail(Wrap(name.error(), "failed to generate filename"));

  const std::string dir = getMaildirPath();
  const std::string tmp_path = path::Join({dir, kTmp, *name});
  // The content must be on disk before any name in cur or new points at it:
  // the caller records the file in the status database right after Add, and a
  // record naming an empty or missing file reads as a local deletion.
  if (Error err = WriteSynced(env_, tmp_path, data)) {
    return Fail(Wrap(err, "failed to write message to tmp"));
  }

  const bool seen = std::find(flag_list.begin(), flag_list.end(), flags::kSeen) != flag_list.end();
  const std::string_view sub = seen ? kCur : kNew;
  const std::string dest_dir = path::Join({dir, sub});
  const std::string dest_path = path::Join({dest_dir, *name});
  if (int e = env_->Link(tmp_path, dest_path)) {
    env_->Unlink(tmp_path);
    return Fail(Wrapf(PathError("link", tmp_path + " " + dest_path, e),
                      "failed to link message to {}", sub));
  }
  // Likewise the new directory entry: without this a crash can drop the link
  // while the record written after Add survives.
  if (Error err = SyncDir(env_, dest_dir)) {
    env_->Unlink(dest_path);
    env_->Unlink(tmp_path);
    return Fail(Wrapf(err, "failed to link message to {}", sub));
  }

  if (int e = env_->Unlink(tmp_path)) {
    logger_.Warn("Failed to remove tmp file after link",
                 {{"path", tmp_path}, {"error", PathError("remove", tmp_path, e)}});
  }
  return std::move(*name);
}

Result<std::string> Maildir::UpdateFlags(const std::string& p, const flags::FlagDiff& diff) const {
  const std::string name = path::Base(p);
  const flags::FlagList updated = flags::Apply(parseFilename(name).flags, diff);
  std::string new_name = ExtractUniquePrefix(name) + ":2," + formatFlags(updated);
  const std::string new_path = path::Join({path::Dir(p), new_name});
  if (::rename(p.c_str(), new_path.c_str()) != 0) {
    const int e = errno;
    return Fail(Wrap(PathError("rename", p + " " + new_path, e), "failed to update flags"));
  }
  return new_name;
}

Error Maildir::Delete(const std::string& p) const {
  if (::unlink(p.c_str()) != 0) {
    const int e = errno;
    return PathError("remove", p, e);
  }
  return Error();
}

Result<std::string> Maildir::ReadFile(const std::string& p) const {
  int fd;
  do {
    fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int e = errno;
    return Fail(PathError("open", p, e));
  }
  std::string out;
  struct stat st;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return Fail(PathError("read", p, e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace vellmoor::maildir
