#include "src/maildir/maildir.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>
#include <span>
#include <utility>

#include "lib/base/path.h"
#include "lib/base/text.h"

namespace vellmoor::maildir {
namespace {

constexpr std::string_view kCur = "cur";
constexpr std::string_view kNew = "new";
constexpr std::string_view kTmp = "tmp";
// A listing reads cur, then new: a name in both gives new's entry.
constexpr std::string_view kListOrder[] = {kCur, kNew};
// A look-up tries new before cur. Messages move only from new to cur (a mail
// reader moves what it has shown), so a file that moves while it is looked
// for is found in cur after it was missed in new, never missed in both.
constexpr std::string_view kLookupOrder[] = {kNew, kCur};

constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;

bool HasUniquePrefix(std::string_view name, std::string_view prefix) {
  return name.substr(0, name.find(":2,")) == prefix;
}

}  // namespace

Error ValidateMailboxName(std::string_view mailbox) {
  // Every system call would stop at a NUL ("..\0" would be ".."), and other
  // control characters have no place in a directory name that is shown in
  // log lines and terminals. They are looked for first, over the whole name.
  for (char c : mailbox) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return Errorf("mailbox name contains control character {}: {}",
                    text::Quote(std::string_view(&c, 1)), text::Quote(mailbox));
    }
  }
  if (mailbox.empty()) return NewError("empty mailbox name");
  std::string_view rest = mailbox;
  for (;;) {
    const std::size_t slash = rest.find('/');
    const std::string_view component = rest.substr(0, slash);
    // An empty or "." component names the same directory as a name without it
    // ("a//b", "a/./b" and "a/b"), so two mailboxes would share one folder.
    if (component.empty()) return Errorf("mailbox name contains empty component: {}", mailbox);
    if (component == "..") return Errorf("path traversal in mailbox name: {}", mailbox);
    if (component == "." || component == kCur || component == kNew || component == kTmp) {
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
    if (Error err = env_->MkdirAll(p, kDirMode)) return Wrapf(err, "failed to create {}", p);
  }
  return Error();
}

Result<FolderState> Maildir::State() const {
  const std::string dir = getMaildirPath();
  auto isDir = [&](const std::string& p) -> Result<bool> {
    Result<struct stat> st = env_->Stat(p);
    if (st) return S_ISDIR(st->st_mode);
    if (IsErrno(st.error(), ENOENT) || IsErrno(st.error(), ENOTDIR)) return false;
    return Fail(Wrapf(st.error(), "failed to stat {}", p));
  };
  FolderState state;
  for (auto [sub, has] :
       {std::pair{std::string_view(), &state.exists}, std::pair{kCur, &state.has_cur},
        std::pair{kNew, &state.has_new}, std::pair{kTmp, &state.has_tmp}}) {
    Result<bool> d = isDir(sub.empty() ? dir : path::Join({dir, sub}));
    if (!d) return Fail(d.error());
    *has = *d;
  }
  return state;
}

std::string Maildir::MissingDirectory(const FolderState& state) const {
  return path::Join({getMaildirPath(), state.has_cur ? kNew : kCur});
}

Error Maildir::RemoveMade(const FolderState& before) const {
  const std::string dir = getMaildirPath();
  for (auto [sub, had] :
       {std::pair{kTmp, before.has_tmp}, std::pair{kNew, before.has_new},
        std::pair{kCur, before.has_cur}, std::pair{std::string_view(), before.exists}}) {
    if (had) continue;
    if (Error err = env_->RemoveDir(sub.empty() ? dir : path::Join({dir, sub}))) return err;
  }
  return Error();
}

Error Maildir::readDir(const std::string& dir, Listing* listing) const {
  Error err = env_->ReadDir(dir, [&](const DirEntry& e) {
    if (e.is_dir) return;
    // `dir` is clean and an entry name holds no "/", so this is the lexical join.
    Message m{.Filename = dir + "/" + std::string(e.name), .Flags = parseFilename(e.name).flags};
    listing->insert_or_assign(std::string(e.name), std::move(m));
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
  for (std::string_view sub : kListOrder) {
    if (Error err = readDir(path::Join({dir, sub}), &listing)) return Fail(err);
  }
  return listing;
}

Result<std::optional<std::pair<std::string, std::string>>> Maildir::scanForPrefix(
    std::string_view prefix) const {
  const std::string dir = getMaildirPath();
  for (std::string_view sub : kLookupOrder) {
    std::string subdir = path::Join({dir, sub});
    // The first match in name order, that is the smallest matching name.
    std::optional<std::string> first;
    Error err = env_->ReadDir(subdir, [&](const DirEntry& e) {
      if (!e.is_dir && HasUniquePrefix(e.name, prefix) && (!first || e.name < *first)) {
        first = e.name;
      }
    });
    // A directory that is missing holds nothing. One that cannot be read
    // (out of descriptors, say) may hold the file: "not found" would read as
    // a deletion and be carried to the server.
    if (err && !IsErrno(err, ENOENT)) {
      return Fail(Wrapf(err, "failed to read directory {}", subdir));
    }
    if (first) return std::make_pair(std::move(subdir), std::move(*first));
  }
  return std::nullopt;
}

Result<std::string> Maildir::ResolveAbsPath(std::string_view filename) const {
  // A recorded name is a bare name. Joined as a path, anything else ("",
  // "..", "../../x") would name cur itself or a file outside the folder, and a
  // NUL would cut the path short.
  if (filename.empty() || filename == "." || filename == ".." ||
      filename.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
    return Fail(Errorf("invalid message file name: {}", text::Quote(filename)));
  }
  const std::string dir = getMaildirPath();
  for (std::string_view sub : kLookupOrder) {
    std::string p = path::Join({dir, sub, filename});
    Result<struct stat> st = env_->Stat(p);
    if (st) return p;
    if (!IsErrno(st.error(), ENOENT)) {
      return Fail(Wrapf(st.error(), "failed to stat file in {}", sub));
    }
  }
  // The recorded name is stale (a mail reader changed the flag letters, say):
  // find the file that carries the same unique prefix.
  logger_.Debug("Falling back to slow message matching", {{"basename", filename}});
  auto found = scanForPrefix(ExtractUniquePrefix(filename));
  if (!found) return Fail(found.error());
  if (!*found) return Fail(ErrNotExist);
  return path::Join({(*found)->first, (*found)->second});
}

Result<Maildir::Found> Maildir::FindByPrefix(std::string_view prefix) const {
  auto found = scanForPrefix(prefix);
  if (!found) return Fail(found.error());
  if (!*found) return Fail(ErrNotExist);
  flags::FlagList f = parseFilename((*found)->second).flags;
  return Found{.filename = std::move((*found)->second), .flags = std::move(f)};
}

Result<Maildir::FileFlags> Maildir::GetFlagsByAbsPath(const std::string& p) const {
  Result<struct stat> st = env_->Stat(p);
  if (!st) {
    if (IsErrno(st.error(), ENOENT)) return FileFlags{};
    return Fail(Wrap(st.error(), "failed to stat file"));
  }
  return FileFlags{.flags = parseFilename(path::Base(p)).flags, .exists = true};
}

namespace {

// Writes `data` to a new file at `p` and flushes it to disk; on failure the
// file is gone again. An existing file is neither replaced nor removed: it is
// another Add's that chose the same name and has not linked it yet, and
// truncating it would put this message under that name.
Error WriteSynced(Env* env, const std::string& p, std::string_view data) {
  Result<std::unique_ptr<File>> file =
      env->Open(p, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode);
  if (!file) return file.error();
  Error err = (*file)->WriteAll(data);
  if (!err) err = (*file)->Sync();
  if (!err) {
    err = (*file)->Close();
  } else {
    (*file)->Close().Ignore();
  }
  // The file is ours (O_EXCL): a partial message must not stay behind.
  if (err) env->Unlink(p).Ignore();
  return err;
}

// Flushes the entries of directory `dir` to disk.
Error SyncDir(Env* env, const std::string& dir) {
  Result<std::unique_ptr<File>> d = env->Open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (!d) return d.error();
  Error err = (*d)->Sync();
  (*d)->Close().Ignore();
  // Some file systems cannot sync a directory at all; there is nothing more
  // to do on them.
  if (IsErrno(err, EINVAL) || IsErrno(err, EOPNOTSUPP)) return Error();
  return err;
}

// Where the system cannot rename without replacing, a second name and then
// the removal of the first do the same, except that a crash between the two
// leaves both names (of one file; nothing is lost).
Error RenameByLink(Env* env, const std::string& from, const std::string& to) {
  if (Error err = env->Link(from, to)) return err;
  if (Error err = env->Unlink(from)) {
    env->Unlink(to).Ignore();
    return err;
  }
  return Error();
}

}  // namespace

Result<std::string> Maildir::Add(UID uid, const flags::FlagList& flag_list,
                                 std::string_view data) const {
  auto name = generateFilename(uid, flag_list);
  if (!name) return Fail(Wrap(name.error(), "failed to generate filename"));
  if (Error err = AddAs(*name, flag_list, data)) return Fail(err);
  return std::move(*name);
}

Error Maildir::AddAs(const std::string& name, const flags::FlagList& flag_list,
                     std::string_view data) const {
  const std::string dir = getMaildirPath();
  const std::string tmp_path = path::Join({dir, kTmp, name});
  // The content must be on disk before any name in cur or new points at it:
  // the caller records the file in the status database right after Add, and a
  // record naming an empty or missing file reads as a local deletion.
  if (Error err = WriteSynced(env_, tmp_path, data)) {
    return Wrap(err, "failed to write message to tmp");
  }

  const bool seen = std::find(flag_list.begin(), flag_list.end(), flags::kSeen) != flag_list.end();
  const std::string_view sub = seen ? kCur : kNew;
  const std::string dest_dir = path::Join({dir, sub});
  const std::string dest_path = path::Join({dest_dir, name});
  if (Error err = env_->Link(tmp_path, dest_path)) {
    env_->Unlink(tmp_path).Ignore();
    return Wrapf(err, "failed to link message to {}", sub);
  }
  // Likewise the new directory entry: without this a crash can drop the link
  // while the record written after Add survives.
  if (Error err = SyncDir(env_, dest_dir)) {
    env_->Unlink(dest_path).Ignore();
    env_->Unlink(tmp_path).Ignore();
    return Wrapf(err, "failed to link message to {}", sub);
  }

  if (Error err = env_->Unlink(tmp_path)) {
    logger_.Warn("Failed to remove tmp file after link", {{"path", tmp_path}, {"error", err}});
  }
  return Error();
}

Result<std::string> Maildir::UpdateFlags(const std::string& p, const flags::FlagDiff& diff) const {
  const std::string name = path::Base(p);
  std::string new_name = NameWithFlags(name, diff);
  if (new_name == name) {
    // Nothing to rename; the file must still be there, as a rename would
    // have found.
    if (Result<struct stat> st = env_->Lstat(p); !st) {
      return Fail(Wrap(st.error(), "failed to update flags"));
    }
    return new_name;
  }
  // Never replace: a file of the new name is another copy of the message
  // (two files can share a unique prefix), and replacing it would lose it.
  const std::string new_path = path::Join({path::Dir(p), new_name});
  Error err = env_->RenameNoReplace(p, new_path);
  if (IsErrno(err, EINVAL) || IsErrno(err, ENOSYS) || IsErrno(err, EOPNOTSUPP)) {
    err = RenameByLink(env_, p, new_path);
  }
  if (err) return Fail(Wrap(err, "failed to update flags"));
  return new_name;
}

Error Maildir::Delete(const std::string& p) const { return env_->Unlink(p); }

Result<std::string> Maildir::ReadFile(const std::string& p) const {
  // Non-blocking, so that opening a FIFO returns at once instead of waiting
  // for a writer; no controlling terminal from a terminal device. Neither
  // changes how a regular file reads.
  Result<std::unique_ptr<File>> file =
      env_->Open(p, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
  if (!file) return Fail(file.error());
  Result<struct stat> st = (*file)->Stat();
  if (!st) return Fail(st.error());
  // A device, a FIFO or a socket is no message, and /dev/zero never ends.
  if (!S_ISREG(st->st_mode)) {
    return Fail(
        WithCause(fmt::format("read {}: {}", p, ErrNotRegularFile.Message()), ErrNotRegularFile));
  }
  // Read no more than the size the file had when it was opened: a file that
  // grows meanwhile cannot make the read go on without end, and one that
  // shrinks ends at its end.
  const std::size_t size = static_cast<std::size_t>(st->st_size);
  std::string out;
  try {
    out.resize(size);
  } catch (const std::bad_alloc&) {
    return Fail(OpError(Op::kRead, p, ENOMEM));
  }
  std::size_t got = 0;
  while (got < size) {
    Result<std::size_t> n = (*file)->Read(std::span<char>(out.data() + got, size - got));
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    got += *n;
  }
  out.resize(got);
  return out;
}

}  // namespace vellmoor::maildir
