#include "src/watcher/backend.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/kqueue/fds.h"
#include "tests/support/testing.h"
#include "tests/watcher/helpers.h"

#if defined(__linux__)
#include <sys/mount.h>

#include "tests/kqueue/namespace.h"
#endif

namespace vellmoor::watcher {

void PrintTo(const backendEvent& ev, std::ostream* os) {
  *os << (ev.Op == opCreate ? "create " : ev.Op == opDirChanged ? "changed " : "op? ") << ev.Name;
}

namespace {

namespace fs = std::filesystem;
using ::testing::AnyOf;
using ::testing::Contains;
using ::testing::Each;
using ::testing::ElementsAre;
using testing::ErrnoIs;
using testing::HasMessage;
using testing::IsOk;
using ::testing::IsSupersetOf;
using testing::OpenDirs;
using testing::OpenFds;
using testing::RecvWithin;
using testing::TempDir;
using testing::Touch;

backendEvent Changed(const std::string& name) { return {name, opDirChanged}; }
backendEvent Created(const std::string& name) { return {name, opCreate}; }

// A back end over a temporary tree with a watched directory "sentinel":
// touching a file there marks a point in the event stream, since everything
// changed before reaches the stream before the sentinel's event.
class BackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fds_before_ = OpenFds();
    Result<std::unique_ptr<backend>> made = newBackend(scope_);
    ASSERT_THAT(made, IsOk());
    b_ = std::move(*made);
    fs::create_directory(tmp_.Path("sentinel"));
    ASSERT_THAT(b_->Add(tmp_.Path("sentinel")), IsOk());
  }

  void TearDown() override {
    b_.reset();
    EXPECT_EQ(OpenFds(), fds_before_) << "a descriptor was left open";
  }

  // The events up to the sentinel's; fails the test if it does not come.
  std::vector<backendEvent> EventsUntilNow() {
    Touch(tmp_.Path("sentinel/" + std::to_string(++marks_)));
    std::vector<backendEvent> got;
    for (;;) {
      testing::Received<backendEvent> r = RecvWithin(b_->Events());
      if (!r.value) {
        ADD_FAILURE() << (r.closed ? "event queue closed" : "no sentinel event");
        return got;
      }
      if (*r.value == Changed(tmp_.Path("sentinel"))) return got;
      got.push_back(*r.value);
    }
  }

  std::string Path(const std::string& rel) const { return tmp_.Path(rel); }

  std::set<int> fds_before_;
  TempDir tmp_;
  conc::Scope scope_ = conc::Scope::Background().Child();
  std::unique_ptr<backend> b_;
  int marks_ = 0;
};

TEST_F(BackendTest, AddingTwiceOpensOneDescriptorAndAMissingPathChangesNothing) {
  fs::create_directory(Path("M"));
  ASSERT_THAT(b_->Add(Path("M")), IsOk());
  const std::multiset<std::string> once = OpenDirs();
  EXPECT_THAT(b_->Add(Path("M")), IsOk());
  EXPECT_EQ(OpenDirs(), once);

  const Error err = b_->Add(Path("gone"));
  EXPECT_THAT(err, HasMessage("failed to open " + Path("gone") + ": no such file or directory"));
  EXPECT_THAT(err, ErrnoIs(ENOENT));
  EXPECT_EQ(OpenDirs(), once);
  Touch(Path("file"));
  EXPECT_THAT(b_->Add(Path("file")),
              HasMessage("failed to open " + Path("file") + ": not a directory"));
  // Not taken for watched: once it exists it is watched for real.
  fs::create_directory(Path("gone"));
  ASSERT_THAT(b_->Add(Path("gone")), IsOk());
  Touch(Path("gone/x"));
  EXPECT_THAT(EventsUntilNow(), ElementsAre(Changed(Path("gone"))));
}

TEST_F(BackendTest, ChangesInCurAreOneKindOfEventOnly) {
  fs::create_directories(Path("M/cur/sub"));
  ASSERT_THAT(b_->Add(Path("M/cur")), IsOk());
  Touch(Path("M/cur/a"));
  fs::rename(Path("M/cur/a"), Path("M/cur/a:2,S"));
  fs::remove(Path("M/cur/a:2,S"));
  fs::create_directory(Path("M/cur/sub2"));
  const std::vector<backendEvent> got = EventsUntilNow();
  ASSERT_FALSE(got.empty());
  // However the reader's collecting fell, cur's subdirectories are never
  // looked at.
  for (const backendEvent& ev : got) EXPECT_EQ(ev, Changed(Path("M/cur")));
}

TEST_F(BackendTest, ANewSubdirectoryIsReportedWithEveryUnwatchedSibling) {
  fs::create_directories(Path("M/cur"));
  fs::create_directories(Path("M/tmp"));
  ASSERT_THAT(b_->Add(Path("M")), IsOk());
  ASSERT_THAT(b_->Add(Path("M/cur")), IsOk());
  fs::create_directory(Path("M/X"));
  EXPECT_THAT(EventsUntilNow(),
              ElementsAre(Changed(Path("M")), Created(Path("M/X")), Created(Path("M/tmp"))));
}

TEST_F(BackendTest, ADeletedDirectoryIsForgottenWithoutAnEvent) {
  fs::create_directories(Path("M/D"));
  ASSERT_THAT(b_->Add(Path("M")), IsOk());
  const std::multiset<std::string> without = OpenDirs();
  ASSERT_THAT(b_->Add(Path("M/D")), IsOk());
  fs::remove(Path("M/D"));
  EXPECT_THAT(EventsUntilNow(), ElementsAre(Changed(Path("M"))));
  EXPECT_TRUE(testing::Eventually([&] { return OpenDirs() == without; }));
  // Forgotten: a new directory of that name is a new subdirectory (perhaps
  // twice, if the reader was still looking at the deletion).
  fs::create_directory(Path("M/D"));
  const std::vector<backendEvent> got = EventsUntilNow();
  EXPECT_THAT(got, Contains(Created(Path("M/D"))));
  EXPECT_THAT(got, Each(AnyOf(Changed(Path("M")), Created(Path("M/D")))));
}

// Deleted and made again before the reader looked: the new directory is
// reported, whichever of the two changes the reader sees first.
TEST_F(BackendTest, ADirectoryDeletedAndMadeAgainIsReported) {
  fs::create_directories(Path("M/D"));
  ASSERT_THAT(b_->Add(Path("M")), IsOk());
  ASSERT_THAT(b_->Add(Path("M/D")), IsOk());
  fs::remove(Path("M/D"));
  fs::create_directory(Path("M/D"));
  for (;;) {
    testing::Received<backendEvent> r = RecvWithin(b_->Events());
    ASSERT_TRUE(r.value) << "no event for the new directory";
    if (*r.value == Created(Path("M/D"))) break;
  }
}

// A moved directory reports its old name, which cannot be read any more; the
// old name is then forgotten, so that a directory that takes it is seen.
TEST_F(BackendTest, AMovedDirectoryReportsItsOldNameAndGivesItUp) {
  fs::create_directories(Path("M/D/cur"));
  ASSERT_THAT(b_->Add(Path("M")), IsOk());
  const std::multiset<std::string> without = OpenDirs();
  ASSERT_THAT(b_->Add(Path("M/D")), IsOk());
  ASSERT_THAT(b_->Add(Path("M/D/cur")), IsOk());
  fs::rename(Path("M/D"), Path("M/E"));
  EXPECT_THAT(EventsUntilNow(),
              IsSupersetOf({Changed(Path("M/D")), Changed(Path("M")), Created(Path("M/E"))}));
  testing::Received<Error> err = RecvWithin(b_->Errors());
  ASSERT_TRUE(err.value);
  EXPECT_THAT(*err.value, HasMessage("failed to read directory " + Path("M/D") + ": open " +
                                     Path("M/D") + ": no such file or directory"));
  EXPECT_TRUE(testing::Eventually([&] { return OpenDirs() == without; }));

  fs::create_directory(Path("M/D"));
  EXPECT_THAT(EventsUntilNow(),
              ElementsAre(Changed(Path("M")), Created(Path("M/D")), Created(Path("M/E"))));
}

#if defined(__linux__)
// The descriptors of this process that hold `path`.
std::vector<int> DescriptorsOf(const std::string& path) {
  std::vector<int> out;
  for (int fd : OpenFds()) {
    std::error_code ec;
    if (fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec) == path) out.push_back(fd);
  }
  return out;
}

// A directory whose file system is unmounted by force, or that is revoked,
// ends its watch on FreeBSD with EV_EOF and no note: it is forgotten like a
// deleted one, and the directory that has its name afterwards (the one under
// the mount point) is a new subdirectory. Linux unmounts a file system only
// while no descriptor holds it, so the back end's descriptors of it are first
// made to hold /dev/null, as a forced unmount leaves them open on a dead file.
TEST_F(BackendTest, AnUnmountedDirectoryIsForgottenLikeADeletedOne) {
  fs::create_directories(Path("M/mnt"));
  const std::optional<bool> passed =
      testing::RunInNamespace("-Urm", "BackendTest.DISABLED_UnmountInNamespace", Path("M"));
  if (!passed) GTEST_SKIP() << "no user and mount namespaces to mount in";
  EXPECT_TRUE(*passed);
}

TEST_F(BackendTest, DISABLED_UnmountInNamespace) {
  const std::string m = testing::ChildTree();
  const std::string mnt = m + "/mnt";
  ASSERT_EQ(::mount("vellmoor-test", mnt.c_str(), "tmpfs", 0, nullptr), 0) << std::strerror(errno);
  fs::create_directory(mnt + "/cur");
  ASSERT_THAT(b_->Add(m), IsOk());
  ASSERT_THAT(b_->Add(mnt), IsOk());
  ASSERT_THAT(b_->Add(mnt + "/cur"), IsOk());
  std::vector<int> held = DescriptorsOf(mnt);
  for (int fd : DescriptorsOf(mnt + "/cur")) held.push_back(fd);
  ASSERT_EQ(held.size(), 2u);
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  for (int fd : held) ASSERT_EQ(::dup3(null, fd, O_CLOEXEC), fd);
  ::close(null);
  // Add takes the lock that the reader takes before it closes these
  // descriptors, which orders their change here before that close.
  ASSERT_THAT(b_->Add(m), IsOk());
  ASSERT_EQ(::umount(mnt.c_str()), 0) << std::strerror(errno);

  EXPECT_THAT(EventsUntilNow(), ElementsAre(Created(mnt)));
  const std::optional<Error> err = b_->Errors().TryRecv();
  EXPECT_FALSE(err.has_value()) << err->Message();
  // Forgotten: the directory under the mount point is watched once added.
  ASSERT_THAT(b_->Add(mnt), IsOk());
  Touch(mnt + "/x");
  EXPECT_THAT(EventsUntilNow(), ElementsAre(Changed(mnt)));
  testing::ChildPassed(m);
}
#endif  // __linux__

// After the scope ends, the event queue closes, then the failure queue, and
// every descriptor is closed; Add opens nothing any more.
TEST_F(BackendTest, CancellationClosesTheQueuesAndEveryDescriptor) {
  fs::create_directories(Path("M/cur"));
  ASSERT_THAT(b_->Add(Path("M")), IsOk());
  ASSERT_THAT(b_->Add(Path("M/cur")), IsOk());
  scope_.Cancel();
  const conc::Chan<backendEvent> events = b_->Events();
  const conc::Chan<Error> errors = b_->Errors();
  while (true) {
    testing::Received<Error> r = RecvWithin(errors);
    ASSERT_FALSE(r.timedOut);
    if (r.closed) break;
  }
  // Closed already (a closed queue takes nothing; an open one has room).
  EXPECT_FALSE(events.TrySend(Changed("probe")));
  EXPECT_EQ(OpenFds(), fds_before_);

  fs::create_directory(Path("N"));
  EXPECT_THAT(b_->Add(Path("N")), ErrnoIs(EBADF));
  EXPECT_EQ(OpenFds(), fds_before_);
}

// A wait for the kernel that fails stops the back end instead of failing
// again and again: here the wait needs a descriptor and none is left.
TEST(BackendFailureTest, AFailedWaitStopsTheBackEnd) {
#ifdef VELLMOOR_UBSAN
  GTEST_SKIP() << "runs out of descriptors, which UBSan needs for itself";
#endif
  const std::set<int> before = OpenFds();
  conc::Scope scope = conc::Scope::Background().Child();
  // The sanitizers need descriptors when they first check a type, so the
  // code below runs once before descriptors run out.
  {
    Result<std::unique_ptr<backend>> warm = newBackend(scope);
    ASSERT_THAT(warm, IsOk());
    (void)RecvWithin((*warm)->Events(), std::chrono::milliseconds(1));
  }
  std::unique_ptr<backend> b;
  bool stopped = false;
  {
    testing::FdLimit limit(1);  // the queue's own descriptor
    Result<std::unique_ptr<backend>> made = newBackend(scope);
    if (made.has_value()) {
      b = std::move(*made);
      stopped = RecvWithin(b->Events()).closed;
    }
  }
  ASSERT_TRUE(b != nullptr);
  EXPECT_TRUE(stopped);
  testing::Received<Error> err = RecvWithin(b->Errors());
  ASSERT_TRUE(err.value);
  EXPECT_THAT(*err.value, HasMessage("kqueue read failed: too many open files"));
  EXPECT_TRUE(RecvWithin(b->Errors()).closed);
  EXPECT_EQ(OpenFds(), before);
  // A directory added afterwards fails for that cause, so that a set-up under
  // way stops for it rather than go on without the directory.
  const TempDir dir;
  EXPECT_THAT(b->Add(dir.path()), HasMessage("failed to register kevent for " + dir.path() +
                                             ": kqueue read failed: too many open files"));
  EXPECT_EQ(OpenFds(), before);
  b.reset();  // the clean-up task has nothing left to wake
  EXPECT_EQ(OpenFds(), before);
}

}  // namespace
}  // namespace vellmoor::watcher
