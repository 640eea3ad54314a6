/*
 * Carries out the Env calls on the real system. Each PosixEnv call first rejects a path holding a
 * NUL with EINVAL, then makes the system call, and turns a failing errno into a CallError through
 * OpError, so the text names the operation and the path. Open, Link and RandomBytes retry while
 * EINTR interrupts them, and so do PosixFile's Read and WriteAll. Open returns a PosixFile that
 * owns the new descriptor. PosixEnv holds no state, and Default hands out one static instance.
 * ReadDir passes entries to a callback and looks up an entry's type itself when the directory
 * listing leaves it unknown.
 */
#include "src/maildir/env.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "lib/base/fd.h"
#include "lib/base/fs.h"

namespace vellmoor::maildir {

// The switch names every enumerator, so "?" comes back only for a value outside the enum, such as
// an integer cast to Op.
std::string_view OpName(Op op) {
  switch (op) {
    case Op::kRandom:
      return "getrandom";
    case Op::kOpen:
      return "open";
    case Op::kRead:
      return "read";
    case Op::kWrite:
      return "write";
    case Op::kSync:
      return "sync";
    case Op::kFstat:
      return "fstat";
    case Op::kClose:
      return "close";
    case Op::kStat:
      return "stat";
    case Op::kLstat:
      return "lstat";
    case Op::kLink:
      return "link";
    case Op::kRename:
      return "rename";
    case Op::kUnlink:
      return "remove";
    case Op::kMkdir:
      return "mkdir";
    case Op::kReadDir:
      return "readdir";
    case Op::kRmdir:
      return "rmdir";
  }
  return "?";
}

namespace {

// A failed call: a system error number with the operation and the path in
// front of its text. The text is made only when asked for, since the common
// failure (a file that is not there) is tested and dropped.
class CallError final : public ErrnoError {
 public:
  CallError(std::string_view op, std::string_view path, int code)
      : ErrnoError(code), op_(op), path_(path) {}
  std::string Message() const override {
    // An empty path drops the path and its space, so a getrandom failure, whose path OpError
    // always empties, reads "getrandom: <errno text>".
    if (path_.empty()) return fmt::format("{}: {}", op_, ErrnoError::Message());
    return fmt::format("{} {}: {}", op_, path_, ErrnoError::Message());
  }

 private:
  std::string_view op_;  // one of OpName's texts, which live for ever
  std::string path_;
};

}  // namespace

Error OpError(Op op, std::string_view path, int code) {
  return MakeError<CallError>(OpName(op), op == Op::kRandom ? std::string_view() : path, code);
}

namespace {

// A NUL would cut the path short for the system; nothing may act on the
// shorter path in its place.
bool HasNul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

class PosixFile final : public File {
 public:
  PosixFile(std::string path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}

  const std::string& path() const override { return path_; }

  Result<std::size_t> Read(std::span<char> buf) override {
    for (;;) {
      // A single successful call is returned as it stands: it may read fewer bytes than asked, and
      // 0 means end of file, so a caller that wants a whole buffer must loop.
      const ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (const int e = errno; e != EINTR) return Fail(OpError(Op::kRead, path_, e));
    }
  }

  Error WriteAll(std::string_view data) override {
    while (!data.empty()) {
      const ssize_t n = ::write(fd_.get(), data.data(), data.size());
      if (n < 0) {
        if (const int e = errno; e != EINTR) return OpError(Op::kWrite, path_, e);
        continue;
      }
      // Short writes continue from where they stopped: if 10 of 16 bytes are written, the next
      // round writes the remaining 6.
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return Error();
  }

  Error Sync() override {
    if (::fsync(fd_.get()) == 0) return Error();
    const int e = errno;
    return OpError(Op::kSync, path_, e);
  }

  Result<struct stat> Stat() override {
    struct stat st;
    if (::fstat(fd_.get(), &st) != 0) {
      const int e = errno;
      return Fail(OpError(Op::kFstat, path_, e));
    }
    return st;
  }

  // Not retried on EINTR: the descriptor is gone either way on the systems we
  // run on, and a retry could close a descriptor another thread just opened.
  Error Close() override {
    // The descriptor is taken out of fd_ before close, so it is not closed a second time when the
    // PosixFile is destroyed, whatever close returns.
    const int fd = fd_.Release();
    if (::close(fd) == 0) return Error();
    const int e = errno;
    return OpError(Op::kClose, path_, e);
  }

 private:
  std::string path_;
  UniqueFd fd_;
};

class PosixEnv final : public Env {
 public:
  Error RandomBytes(std::span<unsigned char> buf) override {
    while (!buf.empty()) {
      // getrandom may fill only part of the buffer; subspan moves past the bytes already filled,
      // and the loop ends once none are left.
      const ssize_t n = ::getrandom(buf.data(), buf.size(), 0);
      if (n < 0) {
        if (const int e = errno; e != EINTR) return OpError(Op::kRandom, "", e);
        continue;
      }
      buf = buf.subspan(static_cast<std::size_t>(n));
    }
    return Error();
  }

  Result<std::unique_ptr<File>> Open(const std::string& path, int flags, mode_t mode) override {
    if (HasNul(path)) return Fail(OpError(Op::kOpen, path, EINVAL));
    int fd;
    do {
      fd = ::open(path.c_str(), flags, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      const int e = errno;
      return Fail(OpError(Op::kOpen, path, e));
    }
    return std::make_unique<PosixFile>(path, UniqueFd(fd));
  }

  Result<struct stat> Stat(const std::string& path) override {
    struct stat st;
    if (HasNul(path)) return Fail(OpError(Op::kStat, path, EINVAL));
    if (::stat(path.c_str(), &st) != 0) {
      const int e = errno;
      return Fail(OpError(Op::kStat, path, e));
    }
    return st;
  }

  Result<struct stat> Lstat(const std::string& path) override {
    struct stat st;
    if (HasNul(path)) return Fail(OpError(Op::kLstat, path, EINVAL));
    if (::lstat(path.c_str(), &st) != 0) {
      const int e = errno;
      return Fail(OpError(Op::kLstat, path, e));
    }
    return st;
  }

  Error Link(const std::string& from, const std::string& to) override {
    // Both paths go into the failure text, joined by a space, as OpError expects for link and
    // rename.
    if (HasNul(from) || HasNul(to)) return OpError(Op::kLink, from + " " + to, EINVAL);
    int r;
    do {
      // Without AT_SYMLINK_FOLLOW: a symbolic link gets a second name itself.
      r = ::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0);
    } while (r != 0 && errno == EINTR);
    if (r == 0) return Error();
    const int e = errno;
    return OpError(Op::kLink, from + " " + to, e);
  }

  Error RenameNoReplace(const std::string& from, const std::string& to) override {
    if (HasNul(from) || HasNul(to)) return OpError(Op::kRename, from + " " + to, EINVAL);
#ifdef RENAME_NOREPLACE
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
      return Error();
    }
    const int e = errno;
    return OpError(Op::kRename, from + " " + to, e);
#else
    return OpError(Op::kRename, from + " " + to, ENOSYS);
#endif
  }

  Error Unlink(const std::string& path) override {
    if (HasNul(path)) return OpError(Op::kUnlink, path, EINVAL);
    if (::unlink(path.c_str()) == 0) return Error();
    const int e = errno;
    return OpError(Op::kUnlink, path, e);
  }

  Error MkdirAll(const std::string& dir, mode_t mode) override {
    if (HasNul(dir)) return OpError(Op::kMkdir, dir, EINVAL);
    // Only the NUL check is done here; fs::MkdirAll makes the directories and builds its own
    // failure.
    return fs::MkdirAll(dir, mode);
  }

  Error RemoveDir(const std::string& dir) override {
    if (HasNul(dir)) return OpError(Op::kRmdir, dir, EINVAL);
    if (::rmdir(dir.c_str()) == 0) return Error();
    const int e = errno;
    return OpError(Op::kRmdir, dir, e);
  }

  Error ReadDir(const std::string& dir, const std::function<void(const DirEntry&)>& fn) override {
    if (HasNul(dir)) return OpError(Op::kOpen, dir, EINVAL);
    DIR* raw = ::opendir(dir.c_str());
    if (raw == nullptr) {
      const int e = errno;
      return OpError(Op::kOpen, dir, e);
    }
    // closedir runs on every return path, including the failures returned inside the loop.
    std::unique_ptr<DIR, int (*)(DIR*)> d(raw, ::closedir);
    for (;;) {
      // readdir returns null both at the end of the directory and on failure; only a nonzero
      // errno, cleared before each call, tells the two apart.
      errno = 0;
      const dirent* ent = ::readdir(d.get());
      if (ent == nullptr) {
        if (const int e = errno; e != 0) return OpError(Op::kReadDir, dir, e);
        return Error();
      }
      // The name points into readdir's buffer, which the next readdir call may overwrite, so it is
      // valid only during the callback.
      const std::string_view name = ent->d_name;
      if (name == "." || name == "..") continue;
      // A symbolic link (DT_LNK) leaves both flags false, whatever it points to.
      bool is_dir = ent->d_type == DT_DIR;
      bool is_regular = ent->d_type == DT_REG;
      if (ent->d_type == DT_UNKNOWN) {
        struct stat st;
        // Some file systems report DT_UNKNOWN. fstatat runs relative to the open directory and
        // does not follow links, so it gives the entry's own type, as d_type would.
        if (::fstatat(::dirfd(d.get()), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          const int e = errno;
          // Gone since the directory was read: nothing to report. Any other
          // failure must not pass for an entry that is not there.
          if (e == ENOENT) continue;
          return OpError(Op::kLstat, dir + "/" + std::string(name), e);
        }
        is_dir = S_ISDIR(st.st_mode);
        is_regular = S_ISREG(st.st_mode);
      }
      fn(DirEntry{.name = name, .is_dir = is_dir, .is_regular = is_regular});
    }
  }
};

}  // namespace

Env* Env::Default() {
  // Stateless, so destroying it at exit cannot harm a late caller's call.
  static PosixEnv env;
  return &env;
}

}  // namespace vellmoor::maildir
