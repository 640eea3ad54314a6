#include "lib/kqueue/kqueue.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/kqueue/fds.h"
#include "tests/kqueue/namespace.h"
#include "tests/support/files.h"
#include "tests/support/testing.h"

namespace vellmoor::testing {
namespace {

namespace fs = std::filesystem;

constexpr unsigned kAllNotes = NOTE_DELETE | NOTE_WRITE | NOTE_RENAME;

struct kevent Change(std::uintptr_t ident, short filter, unsigned short flags, unsigned fflags) {
  struct kevent kev {};
  kev.ident = ident;
  kev.filter = filter;
  kev.flags = flags;
  kev.fflags = fflags;
  return kev;
}

int OpenDir(const std::string& path) {
  return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
}

// One queue and the directories registered with it.
class Queue {
 public:
  Queue() : kq_(kqueue()) { EXPECT_GE(kq_, 0) << std::strerror(errno); }
  ~Queue() {
    for (int fd : dirs_) ::close(fd);
    ::close(kq_);
  }

  int fd() const { return kq_; }

  // Registers the directory at `path` for every note; its descriptor.
  int Watch(const std::string& path) {
    const int fd = OpenDir(path);
    EXPECT_GE(fd, 0) << path;
    struct kevent add = Change(fd, EVFILT_VNODE, EV_ADD | EV_ENABLE | EV_CLEAR, kAllNotes);
    EXPECT_EQ(kevent(kq_, &add, 1, nullptr, 0, nullptr), 0) << std::strerror(errno);
    dirs_.push_back(fd);
    return fd;
  }

  void Unwatch(int fd) {
    struct kevent del = Change(fd, EVFILT_VNODE, EV_DELETE, 0);
    EXPECT_EQ(kevent(kq_, &del, 1, nullptr, 0, nullptr), 0) << std::strerror(errno);
    std::erase(dirs_, fd);
    ::close(fd);
  }

  // Everything pending now, without waiting: fflags by ident. Fails the test
  // when an ident comes twice.
  std::map<int, unsigned> Pending() {
    std::map<int, unsigned> got;
    const timespec zero{};
    struct kevent buf[10];
    for (;;) {
      const int n = kevent(kq_, nullptr, 0, buf, 10, &zero);
      EXPECT_GE(n, 0) << std::strerror(errno);
      if (n <= 0) return got;
      for (int i = 0; i < n; ++i) {
        EXPECT_EQ(buf[i].filter, EVFILT_VNODE);
        EXPECT_FALSE(got.contains(static_cast<int>(buf[i].ident))) << "ident " << buf[i].ident;
        got[static_cast<int>(buf[i].ident)] = buf[i].fflags;
      }
    }
  }

 private:
  int kq_;
  std::vector<int> dirs_;
};

// What a parent P and its subdirectory D, both watched, report for one
// change made before anything is collected.
TEST(KqueueTest, ReportsEachDirectoryOnceWithTheUnionOfWhatHappened) {
  struct Case {
    const char* name;
    std::function<void(const std::string& p)> act;
    unsigned parent;
    unsigned child;
  };
  const std::vector<Case> cases = {
      {"file created, moved and removed in D",
       [](const std::string& p) {
         Touch(p + "/D/a");
         fs::rename(p + "/D/a", p + "/D/b");
         fs::create_directory(p + "/D/sub");
         fs::remove(p + "/D/b");
       },
       0, NOTE_WRITE},
      {"file moved from D to P",
       [](const std::string& p) {
         Touch(p + "/D/a");
         fs::rename(p + "/D/a", p + "/a");
       },
       NOTE_WRITE, NOTE_WRITE},
      {"D moved", [](const std::string& p) { fs::rename(p + "/D", p + "/E"); }, NOTE_WRITE,
       NOTE_RENAME},
      {"D moved, then written to",
       [](const std::string& p) {
         fs::rename(p + "/D", p + "/E");
         Touch(p + "/E/a");
       },
       NOTE_WRITE, NOTE_RENAME | NOTE_WRITE},
      {"D deleted", [](const std::string& p) { fs::remove(p + "/D"); }, NOTE_WRITE, NOTE_DELETE},
      {"D emptied and deleted",
       [](const std::string& p) {
         Touch(p + "/D/a");
         fs::remove_all(p + "/D");
       },
       NOTE_WRITE, NOTE_WRITE | NOTE_DELETE},
      {"D replaced by another directory",
       [](const std::string& p) {
         fs::create_directory(p + "/E");
         fs::rename(p + "/E", p + "/D");
       },
       NOTE_WRITE, NOTE_DELETE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    fs::create_directory(tmp.Path("D"));
    Queue q;
    const int parent = q.Watch(tmp.path());
    const int child = q.Watch(tmp.Path("D"));
    c.act(tmp.path());
    std::map<int, unsigned> want;
    if (c.parent != 0) want[parent] = c.parent;
    if (c.child != 0) want[child] = c.child;
    EXPECT_EQ(q.Pending(), want);
    // Delivered means reset.
    EXPECT_EQ(q.Pending(), (std::map<int, unsigned>{}));
  }
}

// A directory D watched alone (the root of a tree: nothing above it is
// registered) reports its own deletion while its descriptor is open, as it
// does when its parent is watched.
TEST(KqueueTest, ADirectoryWatchedWithoutItsParentReportsItsDeletion) {
  struct Case {
    const char* name;
    std::function<void(const std::string& p)> act;
    unsigned notes;
  };
  const std::vector<Case> cases = {
      {"D removed", [](const std::string& p) { fs::remove(p + "/D"); }, NOTE_DELETE},
      {"D emptied and removed",
       [](const std::string& p) {
         Touch(p + "/D/a");
         fs::remove_all(p + "/D");
       },
       NOTE_WRITE | NOTE_DELETE},
      {"D removed and made again",
       [](const std::string& p) {
         fs::remove(p + "/D");
         fs::create_directory(p + "/D");
       },
       NOTE_DELETE},
      {"D replaced by another directory",
       [](const std::string& p) {
         fs::create_directory(p + "/E");
         fs::rename(p + "/E", p + "/D");
       },
       NOTE_DELETE},
      {"D moved into another directory and removed there",
       [](const std::string& p) {
         fs::create_directory(p + "/Q");
         fs::rename(p + "/D", p + "/Q/D");
         fs::remove(p + "/Q/D");
       },
       NOTE_RENAME | NOTE_DELETE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    fs::create_directory(tmp.Path("D"));
    Queue q;
    const int d = q.Watch(tmp.Path("D"));
    c.act(tmp.path());
    EXPECT_EQ(q.Pending(), (std::map<int, unsigned>{{d, c.notes}}));
    EXPECT_EQ(q.Pending(), (std::map<int, unsigned>{}));
  }
}

// Moved first and collected, then removed in its new place: the layer
// follows the directory to the directory that holds it now.
TEST(KqueueTest, ADirectoryMovedElsewhereReportsItsDeletionThere) {
  TempDir tmp;
  fs::create_directories(tmp.Path("D"));
  fs::create_directories(tmp.Path("Q"));
  Queue q;
  const int d = q.Watch(tmp.Path("D"));
  fs::rename(tmp.Path("D"), tmp.Path("Q/D"));
  EXPECT_EQ(q.Pending(), (std::map<int, unsigned>{{d, NOTE_RENAME}}));
  fs::remove(tmp.Path("Q/D"));
  EXPECT_EQ(q.Pending(), (std::map<int, unsigned>{{d, NOTE_DELETE}}));
}

TEST(KqueueTest, ContentAndAttributeChangesOfFilesAreNotWrites) {
  TempDir tmp;
  Touch(tmp.Path("a"));
  Queue q;
  q.Watch(tmp.path());
  std::ofstream(tmp.Path("a"), std::ios::app) << "more";
  fs::permissions(tmp.Path("a"), fs::perms::owner_read);
  EXPECT_EQ(q.Pending(), (std::map<int, unsigned>{}));
}

TEST(KqueueTest, AMovedDirectoryIsStillWatchedUnderItsIdent) {
  TempDir tmp;
  fs::create_directories(tmp.Path("D"));
  Queue q;
  const int d = q.Watch(tmp.Path("D"));
  fs::rename(tmp.Path("D"), tmp.Path("E"));
  EXPECT_EQ(q.Pending(), (std::map<int, unsigned>{{d, NOTE_RENAME}}));
  Touch(tmp.Path("E/a"));
  EXPECT_EQ(q.Pending(), (std::map<int, unsigned>{{d, NOTE_WRITE}}));
}

TEST(KqueueTest, TwoDescriptorsOfOneDirectoryAreReportedApartAndDeregisteredApart) {
  TempDir tmp;
  Queue q;
  const int a = q.Watch(tmp.path());
  const int b = q.Watch(tmp.path());
  Touch(tmp.Path("x"));
  EXPECT_EQ(q.Pending(), (std::map<int, unsigned>{{a, NOTE_WRITE}, {b, NOTE_WRITE}}));
  q.Unwatch(a);
  Touch(tmp.Path("y"));
  EXPECT_EQ(q.Pending(), (std::map<int, unsigned>{{b, NOTE_WRITE}}));
}

TEST(KqueueTest, DeregisteringDropsWhatIsPending) {
  TempDir tmp;
  Queue q;
  const int d = q.Watch(tmp.path());
  Touch(tmp.Path("x"));
  q.Unwatch(d);
  Touch(tmp.Path("y"));
  EXPECT_EQ(q.Pending(), (std::map<int, unsigned>{}));
}

TEST(KqueueTest, RefusesWhatItDoesNotProvide) {
  TempDir tmp;
  Touch(tmp.Path("file"));
  Queue q;
  const int dir = OpenDir(tmp.path());
  const int file = ::open(tmp.Path("file").c_str(), O_RDONLY | O_CLOEXEC);
  const int closed = ::dup(dir);
  ::close(closed);
  const unsigned short add = EV_ADD | EV_CLEAR;
  struct Case {
    const char* name;
    struct kevent change;
    int err;
  };
  const std::vector<Case> cases = {
      {"closed descriptor", Change(closed, EVFILT_VNODE, add, NOTE_WRITE), EBADF},
      {"file", Change(file, EVFILT_VNODE, add, NOTE_WRITE), ENOTDIR},
      {"level-triggered", Change(dir, EVFILT_VNODE, EV_ADD, NOTE_WRITE), EINVAL},
      {"unknown note", Change(dir, EVFILT_VNODE, add, NOTE_WRITE | 0x8), EINVAL},
      {"unknown filter", Change(dir, -1, add, 0), EINVAL},
      {"delete of a directory not registered", Change(dir, EVFILT_VNODE, EV_DELETE, 0), ENOENT},
      {"trigger of a user event not registered", Change(7, EVFILT_USER, 0, NOTE_TRIGGER), ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    errno = 0;
    EXPECT_EQ(kevent(q.fd(), &c.change, 1, nullptr, 0, nullptr), -1);
    EXPECT_EQ(errno, c.err);
    // With room for records, the failure comes back as one.
    struct kevent out[2];
    ASSERT_EQ(kevent(q.fd(), &c.change, 1, out, 2, nullptr), 1);
    EXPECT_EQ(out[0].flags, EV_ERROR);
    EXPECT_EQ(out[0].data, c.err);
    EXPECT_EQ(out[0].ident, c.change.ident);
  }
  errno = 0;
  EXPECT_EQ(kevent(file, nullptr, 0, nullptr, 0, nullptr), -1);
  EXPECT_EQ(errno, EBADF);
  ::close(dir);
  ::close(file);
}

// An unmounted file system ends the registrations of its directories: each
// is reported once more, with EV_EOF and no notes, and is then no longer
// registered. Linux unmounts a file system only while no descriptor holds
// it, so the registered descriptors are first made to hold /dev/null, as a
// forced unmount on FreeBSD leaves them open on a dead file.
TEST(KqueueTest, AnUnmountEndsTheRegistrationsOfItsDirectories) {
  TempDir tmp;
  fs::create_directory(tmp.Path("mnt"));
  const std::optional<bool> passed =
      RunInNamespace("-Urm", "KqueueTest.DISABLED_UnmountInNamespace", tmp.path());
  if (!passed) GTEST_SKIP() << "no user and mount namespaces to mount in";
  EXPECT_TRUE(*passed);
}

TEST(KqueueTest, DISABLED_UnmountInNamespace) {
  const std::string tree = ChildTree();
  const std::string mnt = tree + "/mnt";
  ASSERT_EQ(::mount("vellmoor-test", mnt.c_str(), "tmpfs", 0, nullptr), 0) << std::strerror(errno);
  fs::create_directory(mnt + "/D");
  Queue q;
  const int outer = q.Watch(tree);
  const int root = q.Watch(mnt);
  const int d = q.Watch(mnt + "/D");
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  for (int fd : {root, d}) ASSERT_EQ(::dup3(null, fd, O_CLOEXEC), fd);
  ::close(null);
  ASSERT_EQ(::umount(mnt.c_str()), 0) << std::strerror(errno);

  std::map<int, std::pair<unsigned, unsigned>> got;  // flags and fflags by ident
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (got.size() < 2 && std::chrono::steady_clock::now() < deadline) {
    const timespec second{.tv_sec = 1, .tv_nsec = 0};
    struct kevent buf[10];
    const int n = kevent(q.fd(), nullptr, 0, buf, 10, &second);
    ASSERT_GE(n, 0) << std::strerror(errno);
    for (int i = 0; i < n; ++i) {
      const int ident = static_cast<int>(buf[i].ident);
      EXPECT_FALSE(got.contains(ident)) << "ident " << ident;
      got[ident] = {buf[i].flags, buf[i].fflags};
    }
  }
  const std::pair<unsigned, unsigned> ended{EV_CLEAR | EV_EOF | EV_ONESHOT, 0};
  EXPECT_EQ(got, (std::map<int, std::pair<unsigned, unsigned>>{{root, ended}, {d, ended}}));
  for (int fd : {root, d}) {
    struct kevent del = Change(fd, EVFILT_VNODE, EV_DELETE, 0);
    errno = 0;
    EXPECT_EQ(kevent(q.fd(), &del, 1, nullptr, 0, nullptr), -1);
    EXPECT_EQ(errno, ENOENT);
  }
  // The directory of the file system that stays is watched as before.
  Touch(tree + "/x");
  EXPECT_EQ(q.Pending(), (std::map<int, unsigned>{{outer, NOTE_WRITE}}));
  ChildPassed(tree);
}

TEST(KqueueTest, ATimeOutEndsAWaitWithNothing) {
  Queue q;
  const timespec ten_ms{.tv_sec = 0, .tv_nsec = 10'000'000};
  struct kevent out;
  EXPECT_EQ(kevent(q.fd(), nullptr, 0, &out, 1, &ten_ms), 0);
}

// The clean-up's way to end a reader's wait: a triggered user event, before
// or during the wait; afterwards nothing of the queue is left open.
TEST(KqueueTest, ATriggerEndsAWaitInAnotherThreadAndNothingStaysOpen) {
  const std::set<int> before = OpenFds();
  TempDir tmp;
  {
    Queue q;
    q.Watch(tmp.path());
    struct kevent user = Change(1, EVFILT_USER, EV_ADD | EV_CLEAR, 0);
    ASSERT_EQ(kevent(q.fd(), &user, 1, nullptr, 0, nullptr), 0);
    const struct kevent trigger = Change(1, EVFILT_USER, 0, NOTE_TRIGGER);

    for (bool before_wait : {true, false}) {
      SCOPED_TRACE(before_wait ? "triggered before the wait" : "triggered during the wait");
      if (before_wait) {
        ASSERT_EQ(kevent(q.fd(), &trigger, 1, nullptr, 0, nullptr), 0);
      }
      struct kevent got[10];
      int n = -2;
      std::thread reader([&] { n = kevent(q.fd(), nullptr, 0, got, 10, nullptr); });
      if (!before_wait) {
        EXPECT_EQ(kevent(q.fd(), &trigger, 1, nullptr, 0, nullptr), 0);
      }
      reader.join();
      ASSERT_EQ(n, 1);
      EXPECT_EQ(got[0].filter, EVFILT_USER);
      EXPECT_EQ(got[0].ident, 1u);
    }
  }
  EXPECT_EQ(OpenFds(), before);
}

// Creating more files than the kernel queues events for, before anything is
// collected, loses nothing: every watched directory is reported.
TEST(KqueueTest, AnOverflowReportsEveryDirectory) {
  int max_events = 0;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> max_events;
  ASSERT_GT(max_events, 0);
  if (max_events > 200'000) GTEST_SKIP() << "max_queued_events is " << max_events;
  TempDir tmp;
  fs::create_directories(tmp.Path("busy"));
  fs::create_directories(tmp.Path("quiet"));
  Queue q;
  const int busy = q.Watch(tmp.Path("busy"));
  const int quiet = q.Watch(tmp.Path("quiet"));
  for (int i = 0; i < max_events + 100; ++i) {
    const int fd = ::creat((tmp.Path("busy/") + std::to_string(i)).c_str(), 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  EXPECT_EQ(q.Pending(), (std::map<int, unsigned>{{busy, NOTE_WRITE}, {quiet, NOTE_WRITE}}));
}

// A burst of 10,000 new files is one record when collected afterwards, and
// a reader that collects while they are removed sees the end of the burst.
TEST(KqueueTest, ABurstOfTenThousandFilesIsCoalescedAndNothingIsLost) {
  TempDir tmp;
  Queue q;
  const int d = q.Watch(tmp.path());
  constexpr int kFiles = 10'000;
  for (int i = 0; i < kFiles; ++i) {
    const int fd = ::creat((tmp.path() + "/" + std::to_string(i)).c_str(), 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  EXPECT_EQ(q.Pending(), (std::map<int, unsigned>{{d, NOTE_WRITE}}));

  // The reader counts records until one tells it the directory is empty.
  int records = 0;
  bool emptied = false;
  std::thread reader([&] {
    const timespec second{.tv_sec = 1, .tv_nsec = 0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    struct kevent buf[10];
    while (!emptied && std::chrono::steady_clock::now() < deadline) {
      const int n = kevent(q.fd(), nullptr, 0, buf, 10, &second);
      ASSERT_GE(n, 0);
      records += n;
      if (n > 0) emptied = fs::is_empty(tmp.path());
    }
  });
  for (int i = 0; i < kFiles; ++i) ::unlink((tmp.path() + "/" + std::to_string(i)).c_str());
  reader.join();
  EXPECT_TRUE(emptied);
  EXPECT_GE(records, 1);
  EXPECT_LE(records, kFiles);
}

}  // namespace
}  // namespace vellmoor::testing
