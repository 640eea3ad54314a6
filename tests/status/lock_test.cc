// The account lock: exclusion between holders in this and other processes,
// the file it uses, and release.
#include "src/status/lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/proc/proc.h"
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

}  // namespace
}  // namespace vellmoor::status
