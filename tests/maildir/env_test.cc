// The store's file-system seam: every operation goes through the Env, failed
// calls look like real ones, and what the store does when a call fails where a
// real file system will not fail on demand.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>

#include "src/maildir/maildir.h"
#include "tests/maildir/fixture.h"
#include "tests/support/fault_env.h"

namespace vellmoor::maildir {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Optional;
using ::vellmoor::testing::ErrnoIs;
using ::vellmoor::testing::ErrorIs;
using ::vellmoor::testing::FaultEnv;
using ::vellmoor::testing::HasMessage;
using ::vellmoor::testing::IsOk;

const std::string kSeen = "\\Seen", kFlagged = "\\Flagged";

class EnvTest : public testing::TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    ASSERT_THAT(Maildir(root_, "INBOX", log::Logger()).EnsureExists(), IsOk());
  }
  Maildir Box(Env* env) { return Maildir(root_, "INBOX", CapturingLogger(), env); }
  std::string Dir() const { return root_ + "/INBOX"; }
};

// A call of each kind fails; the operation that makes it must fail with that
// call's errno. An operation that bypassed the Env would succeed.
TEST_F(EnvTest, EveryOperationGoesThroughTheEnv) {
  const std::string file = Put("INBOX/cur/1.a,U=1:2,S", "body");
  using Operation = std::function<Error(const Maildir&)>;
  auto err_of = [](const auto& r) { return r ? Error() : r.error(); };
  const Operation ensure = [](const Maildir& md) { return md.EnsureExists(); };
  const Operation list = [&](const Maildir& md) { return err_of(md.List()); };
  const Operation resolve = [&](const Maildir& md) {
    return err_of(md.ResolveAbsPath("1.a,U=1:2,S"));
  };
  const Operation resolve_stale = [&](const Maildir& md) {
    return err_of(md.ResolveAbsPath("1.a,U=1:2,"));
  };
  const Operation find = [&](const Maildir& md) { return err_of(md.FindByPrefix("1.a,U=1")); };
  const Operation get_flags = [&](const Maildir& md) { return err_of(md.GetFlagsByAbsPath(file)); };
  const Operation add = [&](const Maildir& md) { return err_of(md.Add(2, {}, "m")); };
  const Operation rename = [&](const Maildir& md) {
    return err_of(md.UpdateFlags(file, {.ToAdd = {kFlagged}}));
  };
  const Operation same_name = [&](const Maildir& md) { return err_of(md.UpdateFlags(file, {})); };
  const Operation remove = [&](const Maildir& md) { return md.Delete(file); };
  const Operation read = [&](const Maildir& md) { return err_of(md.ReadFile(file)); };
  struct Case {
    Op op;
    std::vector<Operation> operations;
  };
  const Case cases[] = {
      {Op::kMkdir, {ensure}},
      {Op::kReadDir, {list, resolve_stale, find}},
      {Op::kStat, {resolve, get_flags}},
      {Op::kLstat, {same_name}},
      {Op::kRandom, {add}},
      {Op::kOpen, {add, read}},
      {Op::kWrite, {add}},
      {Op::kSync, {add}},
      {Op::kClose, {add}},
      {Op::kLink, {add}},
      {Op::kRename, {rename}},
      {Op::kUnlink, {remove}},
      {Op::kFstat, {read}},
      {Op::kRead, {read}},
  };
  for (const Case& c : cases) {
    for (std::size_t i = 0; i < c.operations.size(); ++i) {
      SCOPED_TRACE(std::string(OpName(c.op)) + " #" + std::to_string(i));
      FaultEnv env;
      env.FailPath(c.op, "", EIO);
      EXPECT_THAT(c.operations[i](Box(&env)), ErrnoIs(EIO));
      EXPECT_GT(env.Count(c.op), 0);
      ASSERT_TRUE(Exists("INBOX/cur/1.a,U=1:2,S"));
    }
  }
}

TEST_F(EnvTest, FaultEnvRules) {
  const std::string a = Put("INBOX/cur/a"), ab = Put("INBOX/cur/ab");
  FaultEnv env;
  // The n-th call of a kind, counted from the rule, once.
  env.FailNth(Op::kStat, 2, EACCES);
  EXPECT_THAT(env.Stat(a), IsOk());
  EXPECT_THAT(env.Lstat(a), IsOk());  // another kind does not count
  EXPECT_THAT(env.Stat(a), HasMessage("stat " + a + ": permission denied"));
  EXPECT_THAT(env.Stat(a), IsOk());

  // A path and what lies below it, not a name that merely starts alike.
  env.FailPath(Op::kLstat, Dir() + "/cur/a", ENOSPC);
  env.FailPath(Op::kLink, Dir() + "/new", EMLINK);
  EXPECT_THAT(env.Lstat(a), ErrnoIs(ENOSPC));
  EXPECT_THAT(env.Lstat(a + "/below"), ErrnoIs(ENOSPC));
  EXPECT_THAT(env.Lstat(ab), IsOk());
  // Either path of a link.
  EXPECT_THAT(env.Link(a, Dir() + "/new/a"),
              HasMessage(fmt::format("link {0}/cur/a {0}/new/a: too many links", Dir())));
  EXPECT_FALSE(Exists("INBOX/new/a"));

  // A File's calls go by the path it was opened with; a failed close still
  // closes.
  env.FailPath(Op::kClose, a, EIO);
  env.FailPath(Op::kRead, a, EIO);
  auto f = env.Open(a, O_RDONLY | O_CLOEXEC, 0);
  ASSERT_THAT(f, IsOk());
  char buf[4];
  EXPECT_THAT((*f)->Read(buf), HasMessage("read " + a + ": input/output error"));
  EXPECT_THAT((*f)->Close(), ErrnoIs(EIO));
  env.Clear();
  EXPECT_THAT((*f)->Close(), ErrnoIs(EBADF));
  EXPECT_THAT(env.Lstat(a), IsOk());
  EXPECT_EQ(env.Count(Op::kStat), 3);
  EXPECT_EQ(env.calls().back().path, a);
}

// Where the system cannot rename without replacing, linking and unlinking do
// the same: the file moves, and a taken name still fails and replaces nothing.
TEST_F(EnvTest, UpdateFlagsByLinkWhereRenameCannotRefuseToReplace) {
  for (int unsupported : {EINVAL, ENOSYS, EOPNOTSUPP}) {
    SCOPED_TRACE(unsupported);
    FaultEnv env;
    env.FailPath(Op::kRename, "", unsupported);
    Maildir md = Box(&env);
    const std::string p = Put("INBOX/cur/m:2,S", "message");
    EXPECT_THAT(md.UpdateFlags(p, {.ToAdd = {kFlagged}}), Optional(std::string("m:2,FS")));
    EXPECT_THAT(Names("INBOX/cur"), ElementsAre("m:2,FS"));
    EXPECT_THAT(md.ReadFile(Dir() + "/cur/m:2,FS"), Optional(std::string("message")));

    const std::string other = Put("INBOX/cur/m:2,S", "other copy");
    Result<std::string> got = md.UpdateFlags(other, {.ToAdd = {kFlagged}});
    EXPECT_THAT(got, ErrnoIs(EEXIST));
    EXPECT_THAT(got, HasMessage(fmt::format("failed to update flags: link {0}/m:2,S {0}/m:2,FS: "
                                            "file exists",
                                            Dir() + "/cur")));
    EXPECT_THAT(md.ReadFile(Dir() + "/cur/m:2,FS"), Optional(std::string("message")));
    EXPECT_THAT(md.ReadFile(other), Optional(std::string("other copy")));
    std::filesystem::remove_all(Abs("INBOX/cur"));
    Mkdir("INBOX/cur");
  }
}

// The old name cannot be removed after the link: the new name goes again, so
// the message keeps one name, its old one.
TEST_F(EnvTest, UpdateFlagsByLinkUndoesTheLinkWhenTheOldNameStays) {
  FaultEnv env;
  const std::string p = Put("INBOX/cur/m:2,S", "message");
  env.FailPath(Op::kRename, "", EINVAL);
  env.FailPath(Op::kUnlink, p, EBUSY);
  Result<std::string> got = Box(&env).UpdateFlags(p, {.ToAdd = {kFlagged}});
  EXPECT_THAT(got, HasMessage("failed to update flags: remove " + p + ": device or resource busy"));
  EXPECT_THAT(Names("INBOX/cur"), ElementsAre("m:2,S"));
}

// A concurrent writer changes the file between the look at its size and the
// end of the read.
TEST_F(EnvTest, ReadFileReadsTheSizeTheFileHadWhenOpened) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> change;
    std::string want;
  };
  const Case cases[] = {
      {"grows",
       [](const std::string& p) { std::ofstream(p, std::ios::app) << std::string(1 << 20, 'x'); },
       "0123456789"},
      {"shrinks", [](const std::string& p) { ::truncate(p.c_str(), 4); }, "0123"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = Put("INBOX/cur/" + c.name, "0123456789");
    FaultEnv env;
    env.OnCall([&](const FaultEnv::Call& call) {
      if (call.op == Op::kRead && env.Count(Op::kRead) == 1) c.change(p);
    });
    EXPECT_THAT(Box(&env).ReadFile(p), Optional(c.want));
  }
}

// A folder that cannot be read may hold the file: "not found" would read as a
// deletion and be carried to the server.
TEST_F(EnvTest, UnreadableFolderIsNoMissingFile) {
  Put("INBOX/cur/1.a,U=1:2,S");
  for (const std::string sub : {"cur", "new"}) {
    FaultEnv env;
    env.FailPath(Op::kReadDir, Dir() + "/" + sub, EMFILE);
    Maildir md = Box(&env);
    const std::string want = fmt::format(
        "failed to read directory {0}/{1}: readdir {0}/{1}: too many open files", Dir(), sub);
    EXPECT_THAT(md.FindByPrefix("1.a,U=1"), HasMessage(want));
    EXPECT_THAT(md.ResolveAbsPath("1.a,U=1:2,"), HasMessage(want));
  }
  // A missing folder holds nothing.
  Put("INBOX/new/1.a,U=1:2,S");
  std::filesystem::remove_all(Abs("INBOX/cur"));
  EXPECT_THAT(Box(Env::Default()).FindByPrefix("1.a,U=1"), IsOk());
  EXPECT_THAT(Box(Env::Default()).FindByPrefix("2.b,U=2"), ErrorIs(ErrNotExist));
}

// Which directories a folder has, and removing what a pass made again, both
// through the Env: a folder that cannot be looked at is no missing folder.
TEST_F(EnvTest, FolderStateAndRemovingWhatWasMade) {
  std::filesystem::remove_all(Abs("INBOX/new"));
  Put("INBOX/tmp/x");
  Maildir md = Box(Env::Default());
  auto state = md.State();
  ASSERT_THAT(state, IsOk());
  EXPECT_TRUE(state->exists && state->has_cur && state->has_tmp);
  EXPECT_FALSE(state->has_new || state->complete());

  FaultEnv env;
  env.FailPath(Op::kStat, Dir() + "/cur", EACCES);
  EXPECT_THAT(
      Box(&env).State(),
      HasMessage(fmt::format("failed to stat {0}/cur: stat {0}/cur: permission denied", Dir())));

  // new was missing and is removed; tmp holds a file and stops the removal
  // before cur and the mailbox directory, which existed anyway.
  ASSERT_THAT(md.EnsureExists(), IsOk());
  EXPECT_THAT(md.RemoveMade({.exists = true, .has_cur = true}),
              HasMessage(fmt::format("rmdir {}/tmp: directory not empty", Dir())));
  EXPECT_THAT(Names("INBOX"), ElementsAre("cur", "new", "tmp"));
  std::filesystem::remove(Abs("INBOX/tmp/x"));
  EXPECT_THAT(md.RemoveMade({.exists = true, .has_cur = true}), IsOk());
  EXPECT_THAT(Names("INBOX"), ElementsAre("cur"));
  Mkdir("Fresh/cur");
  Mkdir("Fresh/new");
  Mkdir("Fresh/tmp");
  FaultEnv counted;
  EXPECT_THAT(Maildir(root_, "Fresh", log::Logger(), &counted).RemoveMade({}), IsOk());
  EXPECT_EQ(counted.Count(Op::kRmdir), 4);
  EXPECT_FALSE(Exists("Fresh"));
}

// A NUL ends a path for the system: "x\0y" would name x. Nothing may act on
// the shorter path instead.
TEST_F(EnvTest, PathsWithNulAreRefused) {
  const std::string p = Put("INBOX/cur/x:2,S", "message");
  const std::string with_nul = p + std::string("\0.y", 3);
  Maildir md = Box(Env::Default());
  EXPECT_THAT(md.Delete(with_nul), ErrnoIs(EINVAL));
  EXPECT_THAT(md.ReadFile(with_nul), ErrnoIs(EINVAL));
  EXPECT_THAT(md.UpdateFlags(with_nul, {.ToAdd = {kFlagged}}), ErrnoIs(EINVAL));
  EXPECT_THAT(md.GetFlagsByAbsPath(with_nul), ErrnoIs(EINVAL));
  EXPECT_THAT(Names("INBOX/cur"), ElementsAre("x:2,S"));
  EXPECT_THAT(md.ReadFile(p), Optional(std::string("message")));
}

}  // namespace
}  // namespace vellmoor::maildir
