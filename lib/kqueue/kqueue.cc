// kqueue() and kevent() for directories on Linux, on top of inotify.
//
// A queue is an inotify descriptor plus a record in this process: which
// registered ident each inotify watch stands for, which watches are kept on
// the directories that hold registered ones, what is pending for each ident
// (coalesced), the user events, and the descriptors that wake blocked
// waiters. Each collecting call first reads everything the kernel has queued,
// folds it into the pending notes, and hands out up to the requested number
// of records; only when nothing is pending does it wait.
#include "lib/kqueue/kqueue.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "lib/base/fd.h"
#include "lib/base/mutex.h"

namespace {

using vellmoor::Mutex;
using vellmoor::MutexLock;
using vellmoor::UniqueFd;

// Changes of a directory's entries: NOTE_WRITE.
constexpr std::uint32_t kEntryMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
// One mask for every watch, the ones on parents included: a second watch on
// the same directory is the same watch, and adding it replaces the mask.
constexpr std::uint32_t kWatchMask = kEntryMask | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr unsigned kVnodeNotes = NOTE_DELETE | NOTE_WRITE | NOTE_RENAME;
constexpr unsigned short kAddFlags = EV_ADD | EV_ENABLE | EV_CLEAR;

class Queue {
 public:
  explicit Queue(int fd) : fd_(fd) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Applies one change: 0 or an error number.
  int Change(const struct kevent& kev) EXCLUDES(mu_);

  // Up to `n` (> 0) records, waiting until `timeout` for the first: their
  // number, or a negated error number.
  int Collect(struct kevent* out, int n, const timespec* timeout) EXCLUDES(mu_);

 private:
  struct Vnode {
    int wd = -1;          // the inotify watch; -1 once the kernel dropped it
    int parent_wd = -1;   // the watch on the directory that holds it; -1 if none
    unsigned fflags = 0;  // the notes the caller asked for
    void* udata = nullptr;
    bool deleted = false;  // NOTE_DELETE has been noted once
  };
  struct User {
    bool triggered = false;
    void* udata = nullptr;
  };

  int ChangeVnode(const struct kevent& kev) REQUIRES(mu_);
  int ChangeUser(const struct kevent& kev) REQUIRES(mu_);
  // Stops `ident` from standing for `wd`; drops the watch when nothing else does.
  void Detach(std::uintptr_t ident, int wd) REQUIRES(mu_);
  // Watches the directory that holds `ident`'s directory now, in place of the
  // one watched for it before: 0, or the error number. A parent that cannot
  // be watched leaves none.
  int WatchParent(std::uintptr_t ident, Vnode& v) REQUIRES(mu_);
  // Makes `wd` (-1: none) the watch on `ident`'s parent.
  void SetParent(std::uintptr_t ident, Vnode& v, int wd) REQUIRES(mu_);
  // Drops the inotify watch `wd` unless an ident or a parent still uses it.
  void Release(int wd) REQUIRES(mu_);
  // Folds everything the kernel has queued into the pending notes.
  int Drain() REQUIRES(mu_);
  void Note(std::uintptr_t ident, unsigned notes) REQUIRES(mu_);
  // Notes that `ident`'s directory is gone with its file system.
  void NoteEof(std::uintptr_t ident) REQUIRES(mu_);
  // Ends `ident`'s registration.
  void Forget(std::uintptr_t ident) REQUIRES(mu_);
  // Notes NOTE_DELETE for every registered directory that has no name left.
  void NoteDeleted() REQUIRES(mu_);
  int Deliver(struct kevent* out, int n) REQUIRES(mu_);

  const int fd_;
  Mutex mu_;
  std::unordered_map<std::uintptr_t, Vnode> vnodes_ GUARDED_BY(mu_);
  // Several descriptors of one directory share its watch.
  std::unordered_map<int, std::vector<std::uintptr_t>> by_wd_ GUARDED_BY(mu_);
  // The idents whose parent each watch is on. Linux tells of a directory's
  // removal only in its parent while a descriptor of it is open, so every
  // registered directory's parent is watched, registered or not. A watch that
  // is only here reports nothing itself.
  std::unordered_map<int, std::vector<std::uintptr_t>> by_parent_wd_ GUARDED_BY(mu_);
  std::unordered_map<std::uintptr_t, User> users_ GUARDED_BY(mu_);
  struct Pending {
    unsigned notes = 0;
    bool eof = false;  // the file system went: the registration ends on delivery
  };
  // What is pending per ident, handed out in the order it first arrived.
  // `order_` may hold idents whose notes were dropped since; they are skipped.
  std::unordered_map<std::uintptr_t, Pending> pending_ GUARDED_BY(mu_);
  std::deque<std::uintptr_t> order_ GUARDED_BY(mu_);
  // One event descriptor per blocked waiter; a trigger writes to each.
  std::vector<int> wakers_ GUARDED_BY(mu_);
  std::vector<char> buf_ GUARDED_BY(mu_);
};

int Queue::Change(const struct kevent& kev) {
  MutexLock lock(mu_);
  switch (kev.filter) {
    case EVFILT_VNODE:
      return ChangeVnode(kev);
    case EVFILT_USER:
      return ChangeUser(kev);
    default:
      return EINVAL;
  }
}

int Queue::ChangeVnode(const struct kevent& kev) {
  if (kev.flags == EV_DELETE) {
    if (!vnodes_.contains(kev.ident)) return ENOENT;
    Forget(kev.ident);
    pending_.erase(kev.ident);
    return 0;
  }
  // Only edge-triggered registrations exist here.
  if ((kev.flags & ~kAddFlags) != 0 || (kev.flags & EV_ADD) == 0 || (kev.flags & EV_CLEAR) == 0 ||
      (kev.fflags & ~kVnodeNotes) != 0) {
    return EINVAL;
  }
  if (kev.ident > static_cast<std::uintptr_t>(INT_MAX)) return EBADF;
  const int dirfd = static_cast<int>(kev.ident);
  struct stat st;
  if (::fstat(dirfd, &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  // The watch is placed on whatever the descriptor holds, whatever its name
  // is now, and follows that directory from then on.
  char path[32];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", dirfd);
  const int wd = ::inotify_add_watch(fd_, path, kWatchMask);
  if (wd < 0) return errno;
  const bool fresh = !vnodes_.contains(kev.ident);
  Vnode& v = vnodes_[kev.ident];
  if (const int e = WatchParent(kev.ident, v); e != 0) {
    if (fresh) vnodes_.erase(kev.ident);
    Release(wd);
    return e;
  }
  if (v.wd != wd) {
    // A new registration, or the ident now holds another directory.
    if (v.wd != -1) Detach(kev.ident, v.wd);
    v.wd = wd;
    v.deleted = false;
    // The end of the directory it held before is no news of this one.
    if (auto p = pending_.find(kev.ident); p != pending_.end() && p->second.eof) {
      pending_.erase(p);
    }
    by_wd_[wd].push_back(kev.ident);
  }
  v.fflags = kev.fflags;
  v.udata = kev.udata;
  return 0;
}

int Queue::ChangeUser(const struct kevent& kev) {
  if ((kev.fflags & ~NOTE_TRIGGER) != 0) return EINVAL;
  if (kev.flags == EV_DELETE) {
    return users_.erase(kev.ident) > 0 ? 0 : ENOENT;
  }
  if ((kev.flags & ~kAddFlags) != 0) return EINVAL;
  if ((kev.flags & EV_ADD) != 0) {
    if ((kev.flags & EV_CLEAR) == 0) return EINVAL;
    users_[kev.ident].udata = kev.udata;
  }
  if ((kev.fflags & NOTE_TRIGGER) != 0) {
    auto it = users_.find(kev.ident);
    if (it == users_.end()) return ENOENT;
    it->second.triggered = true;
    for (int w : wakers_) ::eventfd_write(w, 1);
  }
  return 0;
}

void Queue::Detach(std::uintptr_t ident, int wd) {
  auto it = by_wd_.find(wd);
  if (it == by_wd_.end()) return;
  std::erase(it->second, ident);
  if (it->second.empty()) {
    by_wd_.erase(it);
    Release(wd);
  }
}

int Queue::WatchParent(std::uintptr_t ident, Vnode& v) {
  char path[48];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d/..", static_cast<int>(ident));
  const int wd = ::inotify_add_watch(fd_, path, kWatchMask);
  if (wd < 0) {
    const int e = errno;
    // Out of watches or memory: the caller must know that a deletion could
    // go unreported. Otherwise (a parent that may not be read, a directory
    // removed meanwhile) the deletion is reported once the descriptor is
    // closed, or when it is seen in another watched directory.
    if (e == ENOSPC || e == ENOMEM) return e;
    SetParent(ident, v, -1);
    return 0;
  }
  SetParent(ident, v, wd);
  return 0;
}

void Queue::SetParent(std::uintptr_t ident, Vnode& v, int wd) {
  const int old = v.parent_wd;
  if (old == wd) return;
  if (wd != -1) by_parent_wd_[wd].push_back(ident);
  v.parent_wd = wd;
  if (old == -1) return;
  auto it = by_parent_wd_.find(old);
  if (it == by_parent_wd_.end()) return;
  std::erase(it->second, ident);
  if (it->second.empty()) {
    by_parent_wd_.erase(it);
    Release(old);
  }
}

void Queue::Forget(std::uintptr_t ident) {
  auto it = vnodes_.find(ident);
  if (it == vnodes_.end()) return;
  if (it->second.wd != -1) Detach(ident, it->second.wd);
  SetParent(ident, it->second, -1);
  vnodes_.erase(it);
}

void Queue::Release(int wd) {
  if (by_wd_.contains(wd) || by_parent_wd_.contains(wd)) return;
  // Fails harmlessly when the kernel dropped the watch already.
  ::inotify_rm_watch(fd_, wd);
}

void Queue::Note(std::uintptr_t ident, unsigned notes) {
  auto v = vnodes_.find(ident);
  if (v == vnodes_.end()) return;
  if (v->second.deleted) notes &= ~NOTE_DELETE;
  notes &= v->second.fflags;
  if (notes == 0) return;
  if ((notes & NOTE_DELETE) != 0) v->second.deleted = true;
  auto [it, fresh] = pending_.try_emplace(ident);
  it->second.notes |= notes;
  if (fresh) order_.push_back(ident);
}

void Queue::NoteEof(std::uintptr_t ident) {
  if (!vnodes_.contains(ident)) return;
  auto [it, fresh] = pending_.try_emplace(ident);
  it->second.eof = true;
  if (fresh) order_.push_back(ident);
}

int Queue::Drain() {
  if (buf_.empty()) buf_.resize(64 * 1024);
  bool look_for_deleted = false;
  for (;;) {
    const ssize_t n = ::read(fd_, buf_.data(), buf_.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) break;
      return errno;
    }
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      inotify_event ev;
      std::memcpy(&ev, buf_.data() + off, sizeof ev);
      off += static_cast<ssize_t>(sizeof ev + ev.len);
      if ((ev.mask & IN_Q_OVERFLOW) != 0) {
        // Changes were lost: have the caller look at everything.
        for (const auto& [ident, v] : vnodes_) Note(ident, NOTE_WRITE);
        look_for_deleted = true;
        continue;
      }
      // A directory removed, or replaced by a move, here may be one that is
      // watched, whose own deletion Linux reports only once it is closed.
      if ((ev.mask & IN_ISDIR) != 0 && (ev.mask & (IN_DELETE | IN_MOVED_TO)) != 0) {
        look_for_deleted = true;
      }
      if ((ev.mask & IN_IGNORED) != 0) {
        if (auto p = by_parent_wd_.find(ev.wd); p != by_parent_wd_.end()) {
          for (std::uintptr_t ident : p->second) {
            if (auto v = vnodes_.find(ident); v != vnodes_.end()) v->second.parent_wd = -1;
          }
          by_parent_wd_.erase(p);
        }
      }
      auto it = by_wd_.find(ev.wd);
      if (it == by_wd_.end()) continue;
      unsigned notes = 0;
      if ((ev.mask & kEntryMask) != 0) notes |= NOTE_WRITE;
      if ((ev.mask & IN_DELETE_SELF) != 0) notes |= NOTE_DELETE;
      if ((ev.mask & IN_MOVE_SELF) != 0) notes |= NOTE_RENAME;
      for (std::uintptr_t ident : it->second) Note(ident, notes);
      if ((ev.mask & IN_UNMOUNT) != 0) {
        for (std::uintptr_t ident : it->second) NoteEof(ident);
      }
      if ((ev.mask & IN_MOVE_SELF) != 0) {
        // Its parent may be another one now. It may have been removed there
        // before that parent was watched: look.
        for (std::uintptr_t ident : it->second) {
          if (auto v = vnodes_.find(ident); v != vnodes_.end()) {
            if (WatchParent(ident, v->second) != 0) SetParent(ident, v->second, -1);
          }
        }
        look_for_deleted = true;
      }
      if ((ev.mask & IN_IGNORED) != 0) {
        for (std::uintptr_t ident : it->second) {
          if (auto v = vnodes_.find(ident); v != vnodes_.end()) v->second.wd = -1;
        }
        by_wd_.erase(it);
      }
    }
  }
  if (look_for_deleted) NoteDeleted();
  return 0;
}

void Queue::NoteDeleted() {
  for (const auto& [ident, v] : vnodes_) {
    if (v.deleted) continue;
    struct stat st;
    if (::fstat(static_cast<int>(ident), &st) == 0 && st.st_nlink == 0) Note(ident, NOTE_DELETE);
  }
}

int Queue::Deliver(struct kevent* out, int n) {
  int count = 0;
  for (auto& [ident, u] : users_) {
    if (count == n) return count;
    if (!u.triggered) continue;
    u.triggered = false;
    out[count++] = {.ident = ident,
                    .filter = EVFILT_USER,
                    .flags = EV_CLEAR,
                    .fflags = 0,
                    .data = 0,
                    .udata = u.udata};
  }
  while (count < n && !order_.empty()) {
    const std::uintptr_t ident = order_.front();
    order_.pop_front();
    auto it = pending_.find(ident);
    if (it == pending_.end()) continue;
    auto v = vnodes_.find(ident);
    const bool eof = it->second.eof;
    out[count++] = {
        .ident = ident,
        .filter = EVFILT_VNODE,
        .flags = static_cast<unsigned short>(EV_CLEAR | (eof ? EV_EOF | EV_ONESHOT : 0)),
        .fflags = it->second.notes,
        .data = 0,
        .udata = v == vnodes_.end() ? nullptr : v->second.udata};
    pending_.erase(it);
    if (eof) Forget(ident);
  }
  return count;
}

int Queue::Collect(struct kevent* out, int n, const timespec* timeout) {
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> deadline;
  if (timeout != nullptr) {
    if (timeout->tv_sec < 0 || timeout->tv_nsec < 0 || timeout->tv_nsec >= 1'000'000'000) {
      return -EINVAL;
    }
    deadline = Clock::now() + std::chrono::seconds(timeout->tv_sec) +
               std::chrono::nanoseconds(timeout->tv_nsec);
  }
  for (;;) {
    UniqueFd waker;
    {
      MutexLock lock(mu_);
      if (const int e = Drain(); e != 0) return -e;
      if (const int count = Deliver(out, n); count > 0) return count;
      if (deadline && Clock::now() >= *deadline) return 0;
      waker.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
      if (!waker.valid()) return -errno;
      wakers_.push_back(waker.get());
    }
    timespec left;
    const timespec* limit = nullptr;
    if (deadline) {
      const auto rest = std::max(Clock::duration::zero(), *deadline - Clock::now());
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(rest).count();
      left = {.tv_sec = static_cast<time_t>(ns / 1'000'000'000),
              .tv_nsec = static_cast<long>(ns % 1'000'000'000)};
      limit = &left;
    }
    pollfd fds[2] = {{.fd = fd_, .events = POLLIN, .revents = 0},
                     {.fd = waker.get(), .events = POLLIN, .revents = 0}};
    const int r = ::ppoll(fds, 2, limit, nullptr);
    const int e = errno;
    {
      // Closed under the lock, so that a trigger never writes to a closed
      // (and perhaps reused) descriptor number.
      MutexLock lock(mu_);
      std::erase(wakers_, waker.get());
      waker.Reset();
    }
    if (r < 0) return -e;
  }
}

// The queues of this process by descriptor number. Never destroyed: threads
// may still use it while the process exits.
struct Table {
  Mutex mu;
  std::unordered_map<int, std::shared_ptr<Queue>> queues GUARDED_BY(mu);
};

Table& Queues() {
  static Table* const table = new Table;
  return *table;
}

std::shared_ptr<Queue> Lookup(int kq) {
  Table& t = Queues();
  MutexLock lock(t.mu);
  auto it = t.queues.find(kq);
  return it == t.queues.end() ? nullptr : it->second;
}

}  // namespace

int kqueue() {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return -1;
  Table& t = Queues();
  MutexLock lock(t.mu);
  // The number is free again, so a record under it belongs to a queue that
  // was closed.
  t.queues[fd] = std::make_shared<Queue>(fd);
  return fd;
}

int kevent(int kq, const struct kevent* changelist, int nchanges, struct kevent* eventlist,
           int nevents, const struct timespec* timeout) {
  if (nchanges < 0 || nevents < 0 || (nchanges > 0 && changelist == nullptr) ||
      (nevents > 0 && eventlist == nullptr)) {
    errno = EINVAL;
    return -1;
  }
  std::shared_ptr<Queue> q = Lookup(kq);
  if (q == nullptr) {
    errno = EBADF;
    return -1;
  }
  int stored = 0;
  for (int i = 0; i < nchanges; ++i) {
    const int e = q->Change(changelist[i]);
    if (e == 0) continue;
    if (stored == nevents) {
      errno = e;
      return -1;
    }
    eventlist[stored++] = {.ident = changelist[i].ident,
                           .filter = changelist[i].filter,
                           .flags = EV_ERROR,
                           .fflags = 0,
                           .data = e,
                           .udata = changelist[i].udata};
  }
  // Failed changes are reported without waiting for anything else.
  if (stored > 0 || nevents == 0) return stored;
  const int r = q->Collect(eventlist, nevents, timeout);
  if (r < 0) {
    errno = -r;
    return -1;
  }
  return r;
}
