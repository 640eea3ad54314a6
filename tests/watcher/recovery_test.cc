// What the watcher does when something goes wrong: too few descriptors, a
// back end that fails at once, a shutdown in the middle of a walk, a tree
// that shows a directory twice, names that cannot be mailboxes.
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lib/base/mutex.h"
#include "src/maildir/maildir.h"
#include "src/watcher/watcher.h"
#include "tests/watcher/fixture.h"

// The tests that need namespaces, bind mounts and the inotify limits are
// Linux's alone.
#if defined(__linux__)
#include <sys/mount.h>

#include "tests/kqueue/namespace.h"
#endif

namespace vellmoor::watcher {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

#ifdef VELLMOOR_UBSAN
// UBSan's vptr check opens a pipe when it meets a type for the first time and
// reports a false failure when it cannot.
constexpr const char* kUbsanNeedsDescriptors =
    "runs out of descriptors, which UBSan needs for itself";
#endif
using testing::ErrorIs;
using testing::Eventually;
using testing::FdLimit;

Options ShortRetry(conc::Duration unit = milliseconds(10)) {
  Options options;
  options.retryUnit = unit;
  return options;
}

std::set<std::string> MailboxesOf(const std::vector<LocalEvent>& events) {
  std::set<std::string> out;
  for (const LocalEvent& ev : events) out.insert(ev.Mailbox);
  return out;
}

// Out of descriptors at set-up, the first one included: the watcher does not
// report ready with part of the tree unwatched, nor give up; it tries again
// with the retry delay and succeeds once descriptors are back.
TEST_F(WatcherTest, ASetUpShortOfDescriptorsIsRetriedUntilItSucceeds) {
#ifdef VELLMOOR_UBSAN
  GTEST_SKIP() << kUbsanNeedsDescriptors;
#endif
  std::set<std::string> all;
  for (int i = 0; i < 10; ++i) {
    MakeMailbox("M" + std::to_string(i));
    all.insert("M" + std::to_string(i));
  }
  {
    FdLimit limit(5);
    Start(ShortRetry());
    ASSERT_TRUE(Eventually([&] { return log_.Count("ERR Watcher setup failed, retrying") >= 2; }));
    EXPECT_FALSE(IsReady());
  }
  ASSERT_TRUE(WaitReady());
  EXPECT_TRUE(log_.Contains("too many open files"));
  std::set<std::string> seen;
  while (seen != all) {
    Received<LocalEvent> r = RecvWithin(events_);
    ASSERT_TRUE(r.value) << seen.size() << " mailboxes seen";
    seen.insert(r.value->Mailbox);
  }
}

#if defined(__linux__)
using testing::ChildTree;
using testing::RunInNamespace;

// Sets this user namespace's limit of inotify watches (the kqueue layer's
// watches on Linux).
void SetWatchLimit(long n) { std::ofstream("/proc/sys/user/max_inotify_watches") << n << "\n"; }

// Out of inotify watches at set-up: as for descriptors. The limit is set in
// a user namespace of the test's own, in a process of its own.
TEST_F(WatcherTest, ASetUpShortOfInotifyWatchesIsRetriedUntilItSucceeds) {
  for (int i = 0; i < 10; ++i) MakeMailbox("M" + std::to_string(i));
  const std::optional<bool> passed =
      RunInNamespace("-Ur", "WatcherTest.DISABLED_SetUpShortOfWatchesInNamespace", root_.path());
  if (!passed) GTEST_SKIP() << "no user namespaces to set a limit in";
  EXPECT_TRUE(*passed);
}

TEST_F(WatcherTest, DISABLED_SetUpShortOfWatchesInNamespace) {
  const std::string root = ChildTree();
  SetWatchLimit(5);
  Start(ShortRetry(), root);
  ASSERT_TRUE(Eventually([&] { return log_.Count("ERR Watcher setup failed, retrying") >= 2; }));
  EXPECT_FALSE(IsReady());
  EXPECT_TRUE(log_.Contains("no space left on device"));
  SetWatchLimit(1000);
  ASSERT_TRUE(WaitReady());
  std::set<std::string> seen;
  while (seen.size() < 10) {
    Received<LocalEvent> r = RecvWithin(events_);
    ASSERT_TRUE(r.value) << seen.size() << " mailboxes seen";
    seen.insert(r.value->Mailbox);
  }
  (void)Stop();
  testing::ChildPassed(root);
}

// Out of watches when a new mailbox appears: the cycle ends rather than go on
// with the mailbox unwatched, and the next one watches and reports everything.
TEST_F(WatcherTest, AWatchShortOfInotifyWatchesWhileRunningEndsTheCycle) {
  MakeMailbox("A");
  const std::optional<bool> passed =
      RunInNamespace("-Ur", "WatcherTest.DISABLED_RunningShortOfWatchesInNamespace", root_.path());
  if (!passed) GTEST_SKIP() << "no user namespaces to set a limit in";
  EXPECT_TRUE(*passed);
}

TEST_F(WatcherTest, DISABLED_RunningShortOfWatchesInNamespace) {
  const std::string root = ChildTree();
  SetWatchLimit(5);  // the root, its parent, A, A/cur and A/new
  Start(ShortRetry(), root);
  EXPECT_THAT(Next(1), ::testing::ElementsAre(Scan("A")));
  ASSERT_TRUE(WaitReady());
  fs::create_directories(root + "/X/cur");
  fs::create_directories(root + "/X/new");
  ASSERT_TRUE(
      Eventually([&] { return log_.Contains("ERR Watcher event loop crashed, will retry."); }));
  EXPECT_TRUE(log_.Contains("no space left on device"));
  SetWatchLimit(1000);
  (void)Until(Scan("X"));
  Touch(root + "/X/new/m");
  (void)Until(Scan("X"));
  EXPECT_EQ(log_.Count("INF Watcher ready"), 1);
  (void)Stop();
  testing::ChildPassed(root);
}
#endif  // __linux__

// A back end that is dead at once, as the kqueue one is after a failed wait.
class DeadBackend : public backend {
 public:
  DeadBackend() {
    (void)errors_.TrySend(Wrap(Errno(EBADF), "kqueue read failed"));
    events_.Close();
    errors_.Close();
  }
  Error Add(const std::string&) override { return Error(); }
  conc::Chan<Error> Errors() const override { return errors_; }
  conc::Chan<backendEvent> Events() const override { return events_; }

 private:
  const conc::Chan<Error> errors_{16};
  const conc::Chan<backendEvent> events_{128};
};

// A cycle that fails as soon as it is set up does not bring a new set-up (and
// a scan of every mailbox) every second: the delays keep growing. Timers never
// fire early, so each gap is at least its delay.
TEST_F(WatcherTest, ACycleThatFailsAtOnceWaitsLongerEachTime) {
  MakeMailbox("A");
  Mutex mu;
  std::vector<conc::Clock::time_point> setups;
  const conc::Duration unit = milliseconds(2);
  Options options = ShortRetry(unit);
  options.makeBackend = [&](const conc::Scope&) {
    MutexLock lock(mu);
    setups.push_back(conc::Clock::now());
    return Result<std::unique_ptr<backend>>(std::make_unique<DeadBackend>());
  };
  Start(std::move(options));
  auto count = [&] {
    MutexLock lock(mu);
    return setups.size();
  };
  while (count() < 8) {
    ASSERT_TRUE(RecvWithin(events_).value) << count() << " set-ups";
  }
  (void)Stop();
  MutexLock lock(mu);
  for (std::size_t i = 0; i + 1 < 8; ++i) {
    EXPECT_GE(setups[i + 1] - setups[i], unit * (1 << i)) << "before set-up " << i + 2;
  }
  EXPECT_EQ(log_.Count("INF Watcher ready"), 1);
  EXPECT_GE(log_.Count("ERR Backend error error=\"kqueue read failed: bad file descriptor\""), 7);
  EXPECT_GE(log_.Count("ERR Watcher event loop crashed, will retry."), 7);
}

// Cancels a scope when a given message is logged.
class CancelOn : public log::Handler {
 public:
  CancelOn(conc::Scope scope, std::string message)
      : scope_(std::move(scope)), message_(std::move(message)) {}
  bool Enabled(log::Level) const override { return true; }
  void Handle(log::Level, std::string_view message, const std::vector<log::Attr>&,
              std::initializer_list<log::Attr>) override {
    if (message != message_) return;
    ++seen_;
    scope_.Cancel();
  }
  int seen() const { return seen_; }

 private:
  const conc::Scope scope_;
  const std::string message_;
  std::atomic<int> seen_{0};
};

TEST_F(WatcherTest, ShutdownStopsAWalkAtTheNextDirectory) {
  for (int i = 0; i < 50; ++i) fs::create_directories(Path("d" + std::to_string(i) + "/sub"));
  auto handler = std::make_shared<CancelOn>(scope_, "Watching directory");
  Watcher w = New(root_.path(), events_, log::Logger(handler));
  ready::ReadyGroup group;
  group.Add();
  EXPECT_THAT(w.Run(scope_, group), ErrorIs(conc::ErrCanceled));
  EXPECT_EQ(handler->seen(), 1);
}

// Every name the walk finds is checked as a mailbox name before it is
// queued, at set-up and later.
TEST_F(WatcherTest, EventsNameOnlyMailboxesThatNamesCanBe) {
  const std::vector<std::string> names = {"Fine Name", "Tab\tName", "Ctl\x01Name", "Esc\x1b"};
  std::set<std::string> valid;
  for (const std::string& n : names) {
    MakeMailbox(n);
    if (!maildir::ValidateMailboxName(n)) valid.insert(n);
  }
  MakeMailbox("Sentinel");
  valid.insert("Sentinel");
  Start();
  ASSERT_TRUE(WaitReady());
  std::vector<LocalEvent> setup;
  while (std::optional<LocalEvent> ev = events_.TryRecv()) setup.push_back(*ev);
  EXPECT_EQ(MailboxesOf(setup), valid);
  valid.erase("Sentinel");
  for (const std::string& n : names) Touch(Path(n + "/cur/m"));
  EXPECT_EQ(MailboxesOf(EventsUntilNow()), valid);
}

#if defined(__linux__)
// A bind mount shows the tree again inside itself. Mounting needs a mount
// namespace of its own, which a process with threads cannot enter.
TEST_F(WatcherTest, ADirectoryReachedTwiceIsWalkedOnce) {
  MakeMailbox("A");
  fs::create_directory(Path("loop"));
  const std::optional<bool> passed =
      RunInNamespace("-Urm", "WatcherTest.DISABLED_BindMountedTreeInNamespace", root_.path());
  if (!passed) GTEST_SKIP() << "no user and mount namespaces to bind-mount in";
  EXPECT_TRUE(*passed);
}

TEST_F(WatcherTest, DISABLED_BindMountedTreeInNamespace) {
  const std::string root = ChildTree();
  ASSERT_EQ(::mount(root.c_str(), (root + "/loop").c_str(), nullptr, MS_BIND, nullptr), 0)
      << std::strerror(errno);
  ASSERT_TRUE(fs::exists(root + "/loop/A/cur"));
  Start({}, root);
  ASSERT_TRUE(WaitReady());
  std::vector<LocalEvent> setup;
  while (std::optional<LocalEvent> ev = events_.TryRecv()) setup.push_back(*ev);
  EXPECT_EQ(setup, std::vector<LocalEvent>{Scan("A")});
  EXPECT_TRUE(log_.Has("WRN Directory reached twice in one walk, skipping path=loop"));
  (void)Stop();
  testing::ChildPassed(root);
}
#endif  // __linux__

}  // namespace
}  // namespace vellmoor::watcher
