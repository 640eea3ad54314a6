// The account lock: exclusion between holders in this and other processes,
// the file it uses, and release.
#include "src/status/lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/proc/proc.h"
#include "src/status/account.h"
#include "tests/support/testing.h"

namespace vellmoor::status {
namespace {

using ::vellmoor::testing::ErrorIs;
using ::vellmoor::testing::HasMessage;
using ::vellmoor::testing::IsOk;
using ::vellmoor::testing::TempDir;

// Runs `flock -n <file> true` (util-linux): whether another process could
// take the lock now.
bool OtherProcessCanLock(const std::string& file) {
  proc::Command cmd;
  cmd.argv = {"flock", "-n", file, "true"};
  Result<proc::Outcome> out = proc::Run(cmd);
  EXPECT_THAT(out, IsOk());
  return out && out->Succeeded();
}

TEST(AccountLockTest, ExcludesOtherHoldersUntilReleased) {
  TempDir dir;
  Repository repo = New("work", dir.Path("state"));
  Result<AccountLock> lock = LockAccount(repo);
  ASSERT_THAT(lock, IsOk());
  EXPECT_EQ(lock->path(), repo.databasePath() + ".lock");
  struct stat st;
  ASSERT_EQ(::stat(lock->path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Result<AccountLock> second = LockAccount(repo);
  EXPECT_THAT(second, ErrorIs(ErrAccountInUse));
  EXPECT_THAT(second, HasMessage("account work is in use by another vellmoor process (lock file " +
                                 lock->path() + ")"));
  EXPECT_FALSE(OtherProcessCanLock(lock->path()));
  // Another account is not affected.
  EXPECT_THAT(LockAccount(New("home", dir.Path("state"))), IsOk());

  // A child started while the lock is held (a password command that leaves a
  // helper running, say) does not keep it.
  proc::Command child;
  child.argv = {"sh", "-c", "sleep 5 </dev/null >/dev/null 2>&1 &"};
  ASSERT_THAT(proc::Run(child), IsOk());

  AccountLock moved = std::move(*lock);
  EXPECT_TRUE(moved.held());
  moved.Release();
  EXPECT_TRUE(OtherProcessCanLock(moved.path()));
  EXPECT_THAT(LockAccount(repo), IsOk());
}

TEST(AccountLockTest, StateDirectoryThatCannotBeMade) {
  TempDir dir;
  ASSERT_EQ(::close(::creat(dir.Path("file").c_str(), 0600)), 0);
  EXPECT_THAT(LockAccount(New("work", dir.Path("file"))),
              HasMessage(::testing::StartsWith("failed to create status directory: mkdir ")));
}

// The modes open an account with its lock and its repository together, and
// hold neither after a failure or once closed.
TEST(OpenAccountTest, HoldsLockAndRepositoryUntilClosed) {
  TempDir dir;
  const std::string lockFile = LockPath(New("work", dir.Path("state")));
  Result<OpenAccount> opened = OpenAccount::Open("work", dir.Path("state"), log::Logger());
  ASSERT_THAT(opened, IsOk());
  EXPECT_THAT(opened->repo().GetVersion(), IsOk());
  EXPECT_FALSE(OtherProcessCanLock(lockFile));
  EXPECT_THAT(OpenAccount::Open("work", dir.Path("state"), log::Logger()),
              ErrorIs(ErrAccountInUse));

  OpenAccount moved = std::move(*opened);
  moved.Close();
  EXPECT_TRUE(OtherProcessCanLock(lockFile));
  EXPECT_FALSE(moved.repo().GetVersion().has_value());  // closed

  // A database that cannot be opened: the lock is not kept.
  ASSERT_EQ(::mkdir(dir.Path("broken").c_str(), 0700), 0);
  const std::string db = New("work", dir.Path("broken")).databasePath();
  ASSERT_EQ(::mkdir(db.substr(0, db.rfind('/')).c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(db.c_str(), 0700), 0);
  EXPECT_THAT(OpenAccount::Open("work", dir.Path("broken"), log::Logger()),
              HasMessage(::testing::StartsWith(
                  "failed to initialize status repository: failed to initialise schema: ")));
  EXPECT_TRUE(OtherProcessCanLock(db + ".lock"));
}

}  // namespace
}  // namespace vellmoor::status
