// Storing messages: the real file system for what it can show, and a recording
// Env around the real calls for the order of the calls and for failures a real
// file system will not produce on demand.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "lib/conc/chan.h"
#include "src/maildir/maildir.h"
#include "tests/maildir/fixture.h"

namespace vellmoor::maildir {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::IsEmpty;
using ::testing::SizeIs;

const std::string kSeen = "\\Seen", kFlagged = "\\Flagged";

// Passes every call to the real Env and records it as "<op> <path>", paths
// relative to the mailbox directory `base`. FailOn(op, prefix) makes the calls
// of `op` whose path starts with `prefix` fail with `err` instead of reaching
// the system.
class RecordingEnv : public Env {
 public:
  explicit RecordingEnv(std::string base) : base_(std::move(base) + "/") {}

  void FailOn(std::string op, std::string prefix, int err) {
    faults_.push_back({std::move(op), std::move(prefix), err});
  }
  // Runs before the real Open; lets a test act as a rival writer.
  std::function<void(const std::string&)> before_open;

  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // The name of the message, from the first file opened in tmp.
  std::string generated() {
    for (const std::string& c : calls()) {
      if (c.starts_with("open tmp/")) return c.substr(9);
    }
    return "";
  }

  int RandomBytes(void* buf, std::size_t size) override {
    if (int e = Record("random", "")) return e;
    return Default()->RandomBytes(buf, size);
  }
  int Open(const std::string& p, int flags, mode_t mode, int* fd) override {
    if (int e = Record("open", Rel(p))) return e;
    if (before_open) before_open(p);
    int e = Default()->Open(p, flags, mode, fd);
    if (e == 0) {
      std::lock_guard lock(mu_);
      fds_[*fd] = Rel(p);
    }
    return e;
  }
  int WriteAll(int fd, std::string_view data) override {
    if (int e = Record("write", PathOf(fd))) return e;
    return Default()->WriteAll(fd, data);
  }
  int Sync(int fd) override {
    if (int e = Record("sync", PathOf(fd))) return e;
    return Default()->Sync(fd);
  }
  int Close(int fd) override {
    Record("close", PathOf(fd));
    return Default()->Close(fd);
  }
  int Link(const std::string& from, const std::string& to) override {
    if (int e = Record("link", Rel(from) + " " + Rel(to))) return e;
    return Default()->Link(from, to);
  }
  int Unlink(const std::string& p) override {
    if (int e = Record("unlink", Rel(p))) return e;
    return Default()->Unlink(p);
  }

 private:
  struct Fault {
    std::string op, prefix;
    int err;
  };
  std::string Rel(const std::string& p) const {
    return p.starts_with(base_) ? p.substr(base_.size()) : p;
  }
  std::string PathOf(int fd) {
    std::lock_guard lock(mu_);
    return fds_[fd];
  }
  int Record(const std::string& op, const std::string& rel) {
    std::lock_guard lock(mu_);
    calls_.push_back(rel.empty() ? op : op + " " + rel);
    for (const Fault& f : faults_) {
      if (f.op == op && rel.starts_with(f.prefix)) return f.err;
    }
    return 0;
  }

  std::string base_;
  std::mutex mu_;
  std::vector<std::string> calls_;
  std::map<int, std::string> fds_;
  std::vector<Fault> faults_;
};

class AddTest : public testing::TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    ASSERT_FALSE(Maildir(root_, "INBOX", log::Logger()).EnsureExists());
  }
  Maildir Box(RecordingEnv* env) { return Maildir(root_, "INBOX", CapturingLogger(), env); }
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
  RecordingEnv env(root_ + "/INBOX");
  Result<std::string> name = Box(&env).Add(42, {kSeen}, "message");
  ASSERT_TRUE(name.has_value()) << name.error().Message();
  std::vector<std::string> calls = env.calls();
  calls.push_back("status row names cur/" + *name);

  const std::string tmp = "tmp/" + *name, cur = "cur/" + *name;
  EXPECT_THAT(calls, ElementsAre("random", "open " + tmp, "write " + tmp, "sync " + tmp,
                                 "close " + tmp, "link " + tmp + " " + cur, "open cur", "sync cur",
                                 "close cur", "unlink " + tmp, "status row names " + cur));
}

TEST_F(AddTest, FailuresLeaveNothingInCurOrNew) {
  struct Case {
    std::string op, prefix;
    int err;
    std::string error;  // {dir}: the mailbox directory, {name}: the generated name
    bool tmp_file_stays;
  };
  const Case cases[] = {
      {"random", "", ENOSYS, "failed to generate filename: getrandom: function not implemented",
       false},
      {"open", "tmp/", EMFILE,
       "failed to write message to tmp: open {dir}/tmp/{name}: too many open files", false},
      {"write", "tmp/", ENOSPC,
       "failed to write message to tmp: write {dir}/tmp/{name}: no space left on device", true},
      {"sync", "tmp/", EIO,
       "failed to write message to tmp: sync {dir}/tmp/{name}: input/output error", true},
      {"link", "", EMLINK,
       "failed to link message to new: link {dir}/tmp/{name} {dir}/new/{name}: too many links",
       false},
      {"open", "new", EACCES, "failed to link message to new: open {dir}/new: permission denied",
       false},
      {"sync", "new", EIO, "failed to link message to new: sync {dir}/new: input/output error",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op + " " + c.prefix);
    RecordingEnv env(root_ + "/INBOX");
    env.FailOn(c.op, c.prefix, c.err);
    Result<std::string> name = Box(&env).Add(1, {}, "message");
    ASSERT_FALSE(name.has_value());
    EXPECT_EQ(name.error().Message(),
              fmt::format(fmt::runtime(c.error), fmt::arg("dir", root_ + "/INBOX"),
                          fmt::arg("name", env.generated())));
    EXPECT_TRUE(IsErrno(name.error(), c.err));
    EXPECT_THAT(Names("INBOX/cur"), IsEmpty());
    EXPECT_THAT(Names("INBOX/new"), IsEmpty());
    if (c.tmp_file_stays) {
      EXPECT_THAT(Names("INBOX/tmp"), ElementsAre(env.generated()));
      std::filesystem::remove(Abs("INBOX/tmp/" + env.generated()));
    } else {
      EXPECT_THAT(Names("INBOX/tmp"), IsEmpty());
    }
  }
}

TEST_F(AddTest, DirectorySyncUnsupportedIsNoFailure) {
  for (int err : {EINVAL, EOPNOTSUPP}) {
    RecordingEnv env(root_ + "/INBOX");
    env.FailOn("sync", "cur", err);
    Result<std::string> name = Box(&env).Add(3, {kSeen}, "m");
    ASSERT_TRUE(name.has_value()) << name.error().Message();
    EXPECT_TRUE(Exists("INBOX/cur/" + *name));
  }
}

TEST_F(AddTest, NeverReplacesAnExistingFile) {
  RecordingEnv env(root_ + "/INBOX");
  // Another writer takes the name between the choice of the name and the link.
  env.before_open = [this](const std::string& p) {
    if (p.find("/tmp/") != std::string::npos) {
      Put("INBOX/new/" + p.substr(p.rfind('/') + 1), "the other message");
    }
  };
  Result<std::string> name = Box(&env).Add(5, {}, "mine");
  ASSERT_FALSE(name.has_value());
  const std::string n = env.generated();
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
// that two Adds in the same second choose the same name. Hooks run after a
// Close and before a Link.
class FixedNameEnv : public Env {
 public:
  std::function<void()> after_close, before_link, after_link;
  std::string opened;  // the last path opened

  int RandomBytes(void* buf, std::size_t size) override {
    std::memset(buf, 0xab, size);
    return 0;
  }
  int Open(const std::string& p, int flags, mode_t mode, int* fd) override {
    opened = p;
    return Default()->Open(p, flags, mode, fd);
  }
  int WriteAll(int fd, std::string_view data) override { return Default()->WriteAll(fd, data); }
  int Sync(int fd) override { return Default()->Sync(fd); }
  int Close(int fd) override {
    int e = Default()->Close(fd);
    if (after_close) after_close();
    return e;
  }
  int Link(const std::string& from, const std::string& to) override {
    if (before_link) before_link();
    int e = Default()->Link(from, to);
    if (after_link) after_link();
    return e;
  }
  int Unlink(const std::string& p) override { return Default()->Unlink(p); }
};

// Two Adds that chose the same name overlap: the second one starts writing
// after the first has written its tmp file and before the first links it. The
// first message must keep its own content; only the second Add may fail.
TEST_F(AddTest, SameNameChosenTwiceNeverMixesContent) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    FixedNameEnv env1, env2;
    conc::Chan<conc::Unit> first_at_link(0), second_written(0), first_linked(0);
    env1.before_link = [&] {
      first_at_link.Close();
      second_written.Recv();
    };
    env1.after_link = [&] { first_linked.Close(); };
    env2.after_close = [&] { second_written.Close(); };
    env2.before_link = [&] { first_linked.Recv(); };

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
              "failed to write message to tmp: open " + env2.opened + ": file exists");
    EXPECT_THAT(Names("INBOX/tmp"), IsEmpty());
    return;
  }
  FAIL() << "the two Adds never chose the same name";
}

TEST_F(AddTest, TmpFileLeftAfterLinkOnlyWarns) {
  RecordingEnv env(root_ + "/INBOX");
  env.FailOn("unlink", "tmp/", EBUSY);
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
