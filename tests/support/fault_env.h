// A Maildir Env that fails chosen calls, for tests of what the store and its
// callers do when the file system fails.
//
//   FaultEnv env;                                   // wraps the real calls
//   env.FailNth(maildir::Op::kRename, 1, EIO);      // the next rename fails
//   env.FailPath(maildir::Op::kRead, path, EIO);    // every read of `path`
//   maildir::Maildir md(root, "INBOX", logger, &env);
//
// A failed call does nothing and returns the failure the real call gives for
// that errno (maildir::OpError: "rename <from> <to>: input/output error"), so
// callers see exactly what a real failure looks like. A failed Close still
// closes the file, as close(2) does. Note that the store answers EINVAL, ENOSYS
// and EOPNOTSUPP from a rename by linking and unlinking instead; fail a rename
// with another errno to see it fail.
//
// Thread-safe: rules may be added and calls read while other threads use it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "lib/base/mutex.h"
#include "src/maildir/env.h"

namespace vellmoor::testing {

class FaultEnv : public maildir::Env {
 public:
  struct Call {
    maildir::Op op;
    std::string path;  // the file of a File's call; empty for kRandom
    std::string to;    // the destination of kLink and kRename
  };

  // `target` (not owned, must outlive this) receives the calls that are not
  // failed.
  explicit FaultEnv(maildir::Env* target = maildir::Env::Default());

  // The n-th call of `op` from now on (n = 1: the next one) fails with `err`;
  // later calls pass.
  void FailNth(maildir::Op op, int n, int err) EXCLUDES(mu_);

  // Every call of `op` on `path`, or on anything below the directory `path`,
  // fails with `err`. Both paths of kLink and kRename are looked at; a File's
  // calls go by the path it was opened with. An empty `path` matches every
  // call of `op`.
  void FailPath(maildir::Op op, std::string path, int err) EXCLUDES(mu_);

  // Drops every rule.
  void Clear() EXCLUDES(mu_);

  // Runs `hook` at every call, before the call is failed or passed on, on the
  // calling thread and without a lock held (it may use the file system, or
  // this Env, to stage a race).
  void OnCall(std::function<void(const Call&)> hook) EXCLUDES(mu_);

  // Every call so far, failed ones included, in the order they began.
  std::vector<Call> calls() const EXCLUDES(mu_);
  // How many calls of `op` were made so far.
  int Count(maildir::Op op) const EXCLUDES(mu_);

  // maildir::Env.
  Error RandomBytes(std::span<unsigned char> buf) override;
  Result<std::unique_ptr<maildir::File>> Open(const std::string& path, int flags,
                                              mode_t mode) override;
  Result<struct stat> Stat(const std::string& path) override;
  Result<struct stat> Lstat(const std::string& path) override;
  Error Link(const std::string& from, const std::string& to) override;
  Error RenameNoReplace(const std::string& from, const std::string& to) override;
  Error Unlink(const std::string& path) override;
  Error MkdirAll(const std::string& dir, mode_t mode) override;
  Error RemoveDir(const std::string& dir) override;
  Error ReadDir(const std::string& dir,
                const std::function<void(const maildir::DirEntry&)>& fn) override;

 private:
  class FaultFile;
  struct Rule {
    maildir::Op op;
    bool by_path;
    int countdown;     // FailNth: fails the call that brings it to 0
    std::string path;  // FailPath
    int err;
  };

  // Records the call, runs the hook, and gives the failure to return (success
  // when the call is to be passed on).
  Error Enter(maildir::Op op, const std::string& path, const std::string& to = "") EXCLUDES(mu_);

  maildir::Env* const target_;
  mutable Mutex mu_;
  std::vector<Rule> rules_ GUARDED_BY(mu_);
  std::vector<Call> calls_ GUARDED_BY(mu_);
  std::function<void(const Call&)> hook_ GUARDED_BY(mu_);
};

}  // namespace vellmoor::testing
