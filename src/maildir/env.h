// The file-system calls of the Maildir store.
//
// Every call a Maildir handle makes to the system goes through an Env. The
// store's guarantees rest on the order and the outcome of these calls (write,
// fsync, link, fsync of the directory; renaming without replacing), which no
// test on a real file system can observe or break on demand; tests wrap the
// real Env to record calls or fail them (tests/support/fault_env.h). Everything
// else uses Env::Default().
//
// Failures are the system's, in the form "<op> <path>: <errno text>"
// (PathError, "op" as OpName gives it), so that callers test them by errno
// (IsErrno, Is(err, ErrNotExist)). A path holding a NUL byte fails with EINVAL
// before any system call, instead of naming the shorter path the system would
// see.
//
// Thread-safety: implementations must be safe to call from any number of
// threads at once. A File is used by one thread at a time.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/base/result.h"

namespace vellmoor::maildir {

// The kinds of call, for recording and failing calls by kind.
enum class Op {
  kRandom,   // Env::RandomBytes
  kOpen,     // Env::Open
  kRead,     // File::Read
  kWrite,    // File::WriteAll
  kSync,     // File::Sync
  kFstat,    // File::Stat
  kClose,    // File::Close
  kStat,     // Env::Stat
  kLstat,    // Env::Lstat
  kLink,     // Env::Link
  kRename,   // Env::RenameNoReplace
  kUnlink,   // Env::Unlink
  kMkdir,    // Env::MkdirAll
  kReadDir,  // Env::ReadDir
  kRmdir,    // Env::RemoveDir
};

// The operation's name in failure texts: "open", "read", "write", "sync",
// "fstat", "close", "stat", "lstat", "link", "rename", "remove" (kUnlink),
// "mkdir", "readdir", "rmdir"; "getrandom" for kRandom.
std::string_view OpName(Op op);

// The failure the real Env gives when `op` on `path` fails with the system
// error `code`: "<name> <path>: <errno text>", or "getrandom: <errno text>".
// For link and rename `path` is both paths, separated by a space.
Error OpError(Op op, std::string_view path, int code);

// An open file or directory. Destroying it closes it (a failure of that close
// is ignored); call Close to learn whether closing failed.
class File {
 public:
  virtual ~File() = default;

  // The path the file was opened with.
  virtual const std::string& path() const = 0;

  // Reads up to `buf.size()` bytes at the current offset and returns how many
  // were read; 0 at end of file. Retried while a signal interrupts it.
  virtual Result<std::size_t> Read(std::span<char> buf) = 0;

  // Writes all of `data`, continuing after short writes and interruptions.
  virtual Error WriteAll(std::string_view data) = 0;

  // fsync(2): of a file, or of a directory opened read-only.
  virtual Error Sync() = 0;

  // fstat(2): what the open descriptor is, whatever its name says.
  virtual Result<struct stat> Stat() = 0;

  // close(2). The descriptor is released even when it fails; after Close every
  // call fails with EBADF.
  virtual Error Close() = 0;
};

// One directory entry. `is_dir` and `is_regular` are the entry's own type: a
// symbolic link to a directory is not a directory, nor one to a file a
// regular file.
struct DirEntry {
  std::string_view name;  // valid during the callback only
  bool is_dir;
  bool is_regular = false;  // a regular file by the entry's own type
};

class Env {
 public:
  virtual ~Env() = default;

  // Fills `buf` from the cryptographically secure source.
  virtual Error RandomBytes(std::span<unsigned char> buf) = 0;

  // open(2) with `flags` and `mode`, retried while a signal interrupts it.
  virtual Result<std::unique_ptr<File>> Open(const std::string& path, int flags, mode_t mode) = 0;

  // stat(2), following symbolic links, and lstat(2), which does not.
  virtual Result<struct stat> Stat(const std::string& path) = 0;
  virtual Result<struct stat> Lstat(const std::string& path) = 0;

  // A second name `to` for the file `from` (a symbolic link itself is linked,
  // not its target), retried while a signal interrupts it. Never replaces `to`:
  // an existing `to` fails with EEXIST.
  virtual Error Link(const std::string& from, const std::string& to) = 0;

  // Renames `from` to `to` atomically unless `to` exists, which fails with
  // EEXIST and changes nothing. Where the system or the file system cannot
  // rename without replacing, fails with EINVAL, ENOSYS or EOPNOTSUPP and
  // changes nothing; the caller may then link and unlink.
  virtual Error RenameNoReplace(const std::string& from, const std::string& to) = 0;

  // unlink(2).
  virtual Error Unlink(const std::string& path) = 0;

  // Like `mkdir -p`: creates `dir` and its missing parents with `mode`; an
  // existing directory is fine. Fails with "mkdir <the directory that could
  // not be made>: ...".
  virtual Error MkdirAll(const std::string& dir, mode_t mode) = 0;

  // rmdir(2): removes `dir` when it is empty (ENOTEMPTY or EEXIST otherwise).
  virtual Error RemoveDir(const std::string& dir) = 0;

  // Calls `fn` for every entry of `dir` except "." and "..", in no particular
  // order. An entry removed meanwhile may or may not be reported. Fails when
  // the directory cannot be opened ("open <dir>: ...") or read ("readdir
  // <dir>: ..."), or when the type of an entry cannot be learnt ("lstat
  // <dir>/<name>: ...", on file systems that do not give it with the entry),
  // possibly after some entries were reported.
  virtual Error ReadDir(const std::string& dir, const std::function<void(const DirEntry&)>& fn) = 0;

  // The real system calls; a process-wide object that is never destroyed.
  static Env* Default();
};

// An Env that passes every call to `target` (not owned); derive from it to
// change a few calls.
class EnvWrapper : public Env {
 public:
  explicit EnvWrapper(Env* target) : target_(target) {}
  Env* target() const { return target_; }

  Error RandomBytes(std::span<unsigned char> buf) override { return target_->RandomBytes(buf); }
  Result<std::unique_ptr<File>> Open(const std::string& path, int flags, mode_t mode) override {
    return target_->Open(path, flags, mode);
  }
  Result<struct stat> Stat(const std::string& path) override { return target_->Stat(path); }
  Result<struct stat> Lstat(const std::string& path) override { return target_->Lstat(path); }
  Error Link(const std::string& from, const std::string& to) override {
    return target_->Link(from, to);
  }
  Error RenameNoReplace(const std::string& from, const std::string& to) override {
    return target_->RenameNoReplace(from, to);
  }
  Error Unlink(const std::string& path) override { return target_->Unlink(path); }
  Error MkdirAll(const std::string& dir, mode_t mode) override {
    return target_->MkdirAll(dir, mode);
  }
  Error RemoveDir(const std::string& dir) override { return target_->RemoveDir(dir); }
  Error ReadDir(const std::string& dir, const std::function<void(const DirEntry&)>& fn) override {
    return target_->ReadDir(dir, fn);
  }

 private:
  Env* target_;
};

}  // namespace vellmoor::maildir
