#include "src/status/account.h"

#include <utility>

namespace vellmoor::status {

Result<OpenAccount> OpenAccount::Open(std::string name, std::string stateDir, log::Logger logger) {
  Repository repo = New(std::move(name), std::move(stateDir));
  // The lock first: another process on the account would race on its rows
  // (and move its tree under a migration).
  Result<AccountLock> lock = LockAccount(repo);
  if (!lock) return Fail(lock.error());
  // A failed Init leaves nothing open; the lock goes on the way out.
  if (Error err = repo.Init()) return Fail(Wrap(err, "failed to initialize status repository"));
  return OpenAccount(std::move(repo), std::move(*lock), std::move(logger));
}

OpenAccount::OpenAccount(Repository repo, AccountLock lock, log::Logger logger)
    : repo_(std::move(repo)), lock_(std::move(lock)), logger_(std::move(logger)), open_(true) {}

OpenAccount::~OpenAccount() { Close(); }

OpenAccount::OpenAccount(OpenAccount&& other) noexcept
    : repo_(std::move(other.repo_)),
      lock_(std::move(other.lock_)),
      logger_(std::move(other.logger_)),
      open_(std::exchange(other.open_, false)) {}

OpenAccount& OpenAccount::operator=(OpenAccount&& other) noexcept {
  if (this != &other) {
    Close();
    repo_ = std::move(other.repo_);
    lock_ = std::move(other.lock_);
    logger_ = std::move(other.logger_);
    open_ = std::exchange(other.open_, false);
  }
  return *this;
}

void OpenAccount::Close() {
  if (!open_) return;
  open_ = false;
  if (Error err = repo_.Close()) {
    logger_.Error("Failed to close status repository", {{"error", err}});
  }
  lock_.Release();
}

}  // namespace vellmoor::status
