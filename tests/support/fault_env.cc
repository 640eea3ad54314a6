/*
 * Wraps a maildir::Env so tests can make chosen calls fail. Every Env call, and every call on a
 * File it opened, first goes through Enter. Enter records the call, runs the test's hook outside
 * the lock, then checks the rules and returns either an OpError or success, which lets the call
 * reach the target. Files returned by Open are wrapped in FaultFile, so their reads, writes,
 * syncs, fstats and closes are counted and failed under the path they were opened with. Rules, the
 * call log and the hook share one mutex; counting rules are dropped once spent, while path rules
 * stay until Clear.
 */
#include "tests/support/fault_env.h"

#include <algorithm>
#include <utility>

namespace vellmoor::testing {

using maildir::Op;

namespace {

// `p` is `base` or lies below the directory `base`.
bool Under(std::string_view p, std::string_view base) {
  // An empty base matches every path, which is how FailPath with an empty path fails every call of
  // its kind.
  if (base.empty()) return true;
  if (!p.starts_with(base)) return false;
  // The prefix must end at a path component: with base "a/b", both "a/b" and "a/b/c" match but
  // "a/bc" does not; a base ending in '/' already marks that boundary.
  return p.size() == base.size() || base.ends_with('/') || p[base.size()] == '/';
}

}  // namespace

// Forwards each call to the inner file after asking the FaultEnv whether to fail it; the FaultEnv
// must outlive the file, since every call goes back through env_.
class FaultEnv::FaultFile final : public maildir::File {
 public:
  FaultFile(FaultEnv* env, std::unique_ptr<maildir::File> inner)
      : env_(env), inner_(std::move(inner)) {}

  const std::string& path() const override { return inner_->path(); }

  Result<std::size_t> Read(std::span<char> buf) override {
    if (Error err = env_->Enter(Op::kRead, path())) return Fail(err);
    return inner_->Read(buf);
  }
  Error WriteAll(std::string_view data) override {
    if (Error err = env_->Enter(Op::kWrite, path())) return err;
    return inner_->WriteAll(data);
  }
  Error Sync() override {
    if (Error err = env_->Enter(Op::kSync, path())) return err;
    return inner_->Sync();
  }
  Result<struct stat> Stat() override {
    if (Error err = env_->Enter(Op::kFstat, path())) return Fail(err);
    return inner_->Stat();
  }
  Error Close() override {
    // The inner Close runs even when a failure is injected, so the file is still closed; the
    // injected failure is returned in place of the real result.
    Error injected = env_->Enter(Op::kClose, path());
    Error err = inner_->Close();
    return injected ? injected : err;
  }

 private:
  FaultEnv* env_;
  std::unique_ptr<maildir::File> inner_;
};

FaultEnv::FaultEnv(maildir::Env* target) : target_(target) {}

void FaultEnv::FailNth(Op op, int n, int err) {
  MutexLock lock(mu_);
  // An n below 1 is raised to 1, so FailNth(op, 0, e) fails the next call just as n = 1 does.
  rules_.push_back(
      {.op = op, .by_path = false, .countdown = std::max(n, 1), .path = "", .err = err});
}

void FaultEnv::FailPath(Op op, std::string path, int err) {
  MutexLock lock(mu_);
  rules_.push_back(
      {.op = op, .by_path = true, .countdown = 0, .path = std::move(path), .err = err});
}

void FaultEnv::Clear() {
  MutexLock lock(mu_);
  rules_.clear();
}

void FaultEnv::OnCall(std::function<void(const Call&)> hook) {
  MutexLock lock(mu_);
  hook_ = std::move(hook);
}

std::vector<FaultEnv::Call> FaultEnv::calls() const {
  MutexLock lock(mu_);
  return calls_;
}

int FaultEnv::Count(Op op) const {
  MutexLock lock(mu_);
  return static_cast<int>(
      std::count_if(calls_.begin(), calls_.end(), [op](const Call& c) { return c.op == op; }));
}

Error FaultEnv::Enter(Op op, const std::string& path, const std::string& to) {
  Call call{.op = op, .path = path, .to = to};
  // The hook is copied under the lock and run after the lock is released, so a hook that calls
  // this Env again does not wait on a lock its own caller holds.
  std::function<void(const Call&)> hook;
  {
    MutexLock lock(mu_);
    calls_.push_back(call);
    hook = hook_;
  }
  if (hook) hook(call);

  // The lock is taken again after the hook, so a rule the hook added already applies to this call.
  MutexLock lock(mu_);
  // Every counting rule of the kind sees the call, whichever rule fails it.
  int err = 0;
  for (Rule& r : rules_) {
    if (r.op != op) continue;
    const bool fails =
        r.by_path ? Under(path, r.path) || (!to.empty() && Under(to, r.path)) : --r.countdown == 0;
    // When several rules match, the earliest added one decides the errno.
    if (fails && err == 0) err = r.err;
  }
  // A counting rule reaches 0 on the call it fails and is removed then, so it fails exactly one
  // call; path rules are never removed here.
  std::erase_if(rules_, [](const Rule& r) { return !r.by_path && r.countdown <= 0; });
  if (err == 0) return Error();
  // For link and rename both paths, joined by a space, go into the failure's subject.
  return maildir::OpError(op, to.empty() ? path : path + " " + to, err);
}

Error FaultEnv::RandomBytes(std::span<unsigned char> buf) {
  // Random bytes have no path, so a path rule can fail them only when its path is empty; counting
  // rules fail them as usual.
  if (Error err = Enter(Op::kRandom, "")) return err;
  return target_->RandomBytes(buf);
}

Result<std::unique_ptr<maildir::File>> FaultEnv::Open(const std::string& path, int flags,
                                                      mode_t mode) {
  if (Error err = Enter(Op::kOpen, path)) return Fail(err);
  Result<std::unique_ptr<maildir::File>> file = target_->Open(path, flags, mode);
  // A failed real open is returned unchanged; a successful one is wrapped so that its later calls
  // pass through Enter too.
  if (!file) return file;
  return std::make_unique<FaultFile>(this, std::move(*file));
}

Result<struct stat> FaultEnv::Stat(const std::string& path) {
  if (Error err = Enter(Op::kStat, path)) return Fail(err);
  return target_->Stat(path);
}

Result<struct stat> FaultEnv::Lstat(const std::string& path) {
  if (Error err = Enter(Op::kLstat, path)) return Fail(err);
  return target_->Lstat(path);
}

Error FaultEnv::Link(const std::string& from, const std::string& to) {
  if (Error err = Enter(Op::kLink, from, to)) return err;
  return target_->Link(from, to);
}

Error FaultEnv::RenameNoReplace(const std::string& from, const std::string& to) {
  if (Error err = Enter(Op::kRename, from, to)) return err;
  return target_->RenameNoReplace(from, to);
}

Error FaultEnv::Unlink(const std::string& path) {
  if (Error err = Enter(Op::kUnlink, path)) return err;
  return target_->Unlink(path);
}

Error FaultEnv::MkdirAll(const std::string& dir, mode_t mode) {
  if (Error err = Enter(Op::kMkdir, dir)) return err;
  return target_->MkdirAll(dir, mode);
}

Error FaultEnv::RemoveDir(const std::string& dir) {
  if (Error err = Enter(Op::kRmdir, dir)) return err;
  return target_->RemoveDir(dir);
}

Error FaultEnv::ReadDir(const std::string& dir,
                        const std::function<void(const maildir::DirEntry&)>& fn) {
  if (Error err = Enter(Op::kReadDir, dir)) return err;
  return target_->ReadDir(dir, fn);
}

}  // namespace vellmoor::testing
