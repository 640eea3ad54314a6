// Storing messages: the real file system for what it can show, and a
// fault-injecting Env around the real calls for the order of the calls and for
// failures a real file system will not produce on demand.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <thread>
#include <utility>

#include "lib/conc/chan.h"
#include "src/maildir/maildir.h"
#include "tests/maildir/fixture.h"
#include "tests/support/fault_env.h"

namespace vellmoor::maildir {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::vellmoor::testing::FaultEnv;

const std::string kSeen = "\\Seen", kFlagged = "\\Flagged";

// The calls of `env` as "<op> <path>", paths relative to the directory `base`.
std::vector<std::string> Calls(const ::vellmoor::testing::FaultEnv& env, const std::string& base) {
  auto rel = [&](const std::string& p) {
    return p.starts_with(base + "/") ? p.substr(base.size() + 1) : p;
  };
  std::vector<std::string> out;
  for (const auto& c : env.calls()) {
    std::string line(OpName(c.op));
    if (!c.path.empty()) line += " " + rel(c.path);
    if (!c.to.empty()) line += " " + rel(c.to);
    out.push_back(line);
  }
  return out;
}

// The name of the message, from the first file opened in tmp.
std::string Generated(const ::vellmoor::testing::FaultEnv& env) {
  for (const auto& c : env.calls()) {
    if (c.op == Op::kOpen && c.path.find("/tmp/") != std::string::npos) {
      return c.path.substr(c.path.rfind('/') + 1);
    }
  }
  return "";
}

class AddTest : public testing::TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    ASSERT_FALSE(Maildir(root_, "INBOX", log::Logger()).EnsureExists());
  }
  Maildir Box(Env* env) { return Maildir(root_, "INBOX", CapturingLogger(), env); }
  std::string Dir() const { return root_ + "/INBOX"; }
};

TEST_F(AddTest, StoresInCurOnlyWithExactSeen) {
  Maildir md(root_, "INBOX", CapturingLogger());
  struct Case {
    UID uid;
    flags::FlagList flags;
    std::string dir, suffix;
  };
  const Case cases[] = {
      {42, {kSeen, kFlagged}, "cur", ",U=42:2,FS"},
      {7, {"\\seen"}, "new", ",U=7:2,"},
      {0, {}, "new", ",U=0:2,"},
      {9, {kFlagged, "$Keyword"}, "new", ",U=9:2,F"},
  };
  for (const Case& c : cases) {
    const std::string body = "Subject: " + std::to_string(c.uid) + "\r\n\r\nbody\r\n";
    Result<std::string> name = md.Add(c.uid, c.flags, body);
    ASSERT_TRUE(name.has_value()) << name.error().Message();
    EXPECT_THAT(*name, EndsWith(c.suffix));
    const std::string p = Abs("INBOX/" + c.dir + "/" + *name);
    Result<std::string> read = md.ReadFile(p);
    ASSERT_TRUE(read.has_value()) << p;
    EXPECT_EQ(*read, body);
    struct stat st;
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0u) << "accessible to others";
  }
  EXPECT_THAT(Names("INBOX/tmp"), IsEmpty());
  EXPECT_THAT(Names("INBOX/cur"), SizeIs(1));
  EXPECT_THAT(Names("INBOX/new"), SizeIs(3));
  EXPECT_THAT(Lines(), IsEmpty());
}

TEST_F(AddTest, NeedsTheFolder) {
  Maildir md(root_, "Missing", log::Logger());
  Result<std::string> name = md.Add(1, {}, "x");
  ASSERT_FALSE(name.has_value());
  EXPECT_THAT(name.error().Message(),
              ::testing::MatchesRegex("failed to write message to tmp: open .*/Missing/tmp/.*: no "
                                      "such file or directory"));
  EXPECT_TRUE(Is(name.error(), ErrNotExist));
}

// The content and then the directory entry reach the disk before Add returns,
// hence before the caller records the file in the status database.
TEST_F(AddTest, FlushesFileBeforeLinkAndDirectoryBeforeReturning) {
  FaultEnv env;
  Result<std::string> name = Box(&env).Add(42, {kSeen}, "message");
  ASSERT_TRUE(name.has_value()) << name.error().Message();
  std::vector<std::string> calls = Calls(env, Dir());
  calls.push_back("status row names cur/" + *name);

  const std::string tmp = "tmp/" + *name, cur = "cur/" + *name;
  EXPECT_THAT(calls, ElementsAre("getrandom", "open " + tmp, "write " + tmp, "sync " + tmp,
                                 "close " + tmp, "link " + tmp + " " + cur, "open cur", "sync cur",
                                 "close cur", "remove " + tmp, "status row names " + cur));
}

TEST_F(AddTest, FailuresLeaveNothingInCurOrNew) {
  struct Case {
    Op op;
    std::string under;  // relative to the mailbox directory
    int err;
    std::string error;  // {dir}: the mailbox directory, {name}: the generated name
  };
  const Case cases[] = {
      {Op::kRandom, "", ENOSYS, "failed to generate filename: getrandom: function not implemented"},
      {Op::kOpen, "tmp", EMFILE,
       "failed to write message to tmp: open {dir}/tmp/{name}: too many open files"},
      {Op::kWrite, "tmp", ENOSPC,
       "failed to write message to tmp: write {dir}/tmp/{name}: no space left on device"},
      {Op::kSync, "tmp", EIO,
       "failed to write message to tmp: sync {dir}/tmp/{name}: input/output error"},
      {Op::kClose, "tmp", EIO,
       "failed to write message to tmp: close {dir}/tmp/{name}: input/output error"},
      {Op::kLink, "", EMLINK,
       "failed to link message to new: link {dir}/tmp/{name} {dir}/new/{name}: too many links"},
      {Op::kOpen, "new", EACCES,
       "failed to link message to new: open {dir}/new: permission denied"},
      {Op::kSync, "new", EIO, "failed to link message to new: sync {dir}/new: input/output error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(OpName(c.op)) + " " + c.under);
    FaultEnv env;
    env.FailPath(c.op, c.under.empty() ? "" : Dir() + "/" + c.under, c.err);
    Result<std::string> name = Box(&env).Add(1, {}, "message");
    ASSERT_FALSE(name.has_value());
    EXPECT_EQ(name.error().Message(), fmt::format(fmt::runtime(c.error), fmt::arg("dir", Dir()),
                                                  fmt::arg("name", Generated(env))));
    EXPECT_TRUE(IsErrno(name.error(), c.err));
    EXPECT_THAT(Names("INBOX/cur"), IsEmpty());
    EXPECT_THAT(Names("INBOX/new"), IsEmpty());
    EXPECT_THAT(Names("INBOX/tmp"), IsEmpty());
  }
}

TEST_F(AddTest, DirectorySyncUnsupportedIsNoFailure) {
  for (int err : {EINVAL, EOPNOTSUPP}) {
    FaultEnv env;
    env.FailPath(Op::kSync, Dir() + "/cur", err);
    Result<std::string> name = Box(&env).Add(3, {kSeen}, "m");
    ASSERT_TRUE(name.has_value()) << name.error().Message();
    EXPECT_TRUE(Exists("INBOX/cur/" + *name));
  }
}

TEST_F(AddTest, NeverReplacesAnExistingFile) {
  FaultEnv env;
  // Another writer takes the name between the choice of the name and the link.
  env.OnCall([this](const FaultEnv::Call& c) {
    if (c.op == Op::kOpen && c.path.find("/tmp/") != std::string::npos) {
      Put("INBOX/new/" + c.path.substr(c.path.rfind('/') + 1), "the other message");
    }
  });
  Result<std::string> name = Box(&env).Add(5, {}, "mine");
  ASSERT_FALSE(name.has_value());
  const std::string n = Generated(env);
  EXPECT_EQ(name.error().Message(),
            fmt::format("failed to link message to new: link {0}/tmp/{1} {0}/new/{1}: file exists",
                        root_ + "/INBOX", n));
  EXPECT_TRUE(IsErrno(name.error(), EEXIST));
  EXPECT_THAT(Names("INBOX/tmp"), IsEmpty());
  EXPECT_THAT(Names("INBOX/new"), ElementsAre(n));
  Result<std::string> body = Maildir(root_, "INBOX", log::Logger()).ReadFile(Abs("INBOX/new/" + n));
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(*body, "the other message");
}

// The real calls, with a random source that always gives the same bytes, so
// that two Adds in the same second choose the same name.
class FixedRandomEnv : public EnvWrapper {
 public:
  FixedRandomEnv() : EnvWrapper(Env::Default()) {}
  Error RandomBytes(std::span<unsigned char> buf) override {
    std::memset(buf.data(), 0xab, buf.size());
    return Error();
  }
};

// Two Adds that chose the same name overlap: the second one starts writing
// after the first has written its tmp file and before the first links it. The
// first message must keep its own content; only the second Add may fail.
TEST_F(AddTest, SameNameChosenTwiceNeverMixesContent) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    FixedRandomEnv fixed;
    FaultEnv env1(&fixed), env2(&fixed);
    conc::Chan<conc::Unit> first_at_link(0), second_written(0), first_linked(0);
    env1.OnCall([&](const FaultEnv::Call& c) {
      if (c.op == Op::kLink) {
        first_at_link.Close();
        second_written.Recv();
      } else if (c.op == Op::kOpen && c.path.ends_with("/new")) {
        first_linked.Close();  // the link is made: the directory sync follows
      }
    });
    env2.OnCall([&](const FaultEnv::Call& c) {
      if (c.op == Op::kLink) {
        second_written.Close();
        first_linked.Recv();
      }
    });

    // A UID of its own per attempt, so that no attempt meets an earlier one's files.
    const UID uid = static_cast<UID>(attempt + 1);
    Result<std::string> first = Fail(vellmoor::NewError("not run"));
    std::thread t(
        [&] { first = Maildir(root_, "INBOX", log::Logger(), &env1).Add(uid, {}, "first"); });
    first_at_link.Recv();
    Result<std::string> second =
        Maildir(root_, "INBOX", log::Logger(), &env2).Add(uid, {}, "second");
    second_written.Close();  // in case the second Add wrote nothing
    t.join();
    ASSERT_TRUE(first.has_value()) << first.error().Message();
    if (second.has_value() && *second != *first) continue;  // the second ticked over: try again

    Result<std::string> body =
        Maildir(root_, "INBOX", log::Logger()).ReadFile(Abs("INBOX/new/" + *first));
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(*body, "first");
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().Message(),
              "failed to write message to tmp: open " + Dir() + "/tmp/" + *first + ": file exists");
    EXPECT_THAT(Names("INBOX/tmp"), IsEmpty());
    return;
  }
  FAIL() << "the two Adds never chose the same name";
}

TEST_F(AddTest, TmpFileLeftAfterLinkOnlyWarns) {
  FaultEnv env;
  env.FailPath(Op::kUnlink, Dir() + "/tmp", EBUSY);
  Result<std::string> name = Box(&env).Add(8, {}, "m");
  ASSERT_TRUE(name.has_value()) << name.error().Message();
  EXPECT_TRUE(Exists("INBOX/new/" + *name));
  const std::string tmp = Abs("INBOX/tmp/" + *name);
  EXPECT_THAT(Lines(),
              ElementsAre(fmt::format("WRN Failed to remove tmp file after link path=\"{0}\" "
                                      "error=\"remove {0}: device or resource busy\"",
                                      tmp)));
}

}  // namespace
}  // namespace vellmoor::maildir
