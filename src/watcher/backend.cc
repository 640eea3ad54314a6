// The kqueue back end.
//
// Two tasks per back end. The reader waits in kevent() for up to 10 records at
// a time and turns each into events. The clean-up task waits for the end of
// the scope and then triggers a user event on the queue, which ends the
// reader's wait. The reader alone closes the descriptors (every directory's,
// then the queue's), after its last wait: a descriptor number is never used
// after it was closed, since by then it may belong to something else (another
// account's queue or socket). `closed_` tells Add and the clean-up that the
// numbers are gone.
//
// Locking: `mu_` guards the two maps and `closed_`. It is held for writing
// across Add, remove and the final close, for reading only around single
// look-ups, and never while sending on a queue or reading a directory.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

// VELLMOOR_SYSTEM_KQUEUE takes the system's header on Linux as well: CI
// compiles the branch of systems with a kernel queue against a stand-in.
#if defined(__linux__) && !defined(VELLMOOR_SYSTEM_KQUEUE)
#include "lib/kqueue/kqueue.h"
#else
#include <sys/event.h>
#endif

#include "lib/base/fd.h"
#include "lib/base/mutex.h"
#include "lib/base/path.h"
#include "src/watcher/backend.h"
#include "src/watcher/dir.h"

namespace vellmoor::watcher {
namespace {

// The ident of the user event that wakes the reader.
constexpr std::uintptr_t kWakeIdent = 1;
constexpr int kBatch = 10;

struct kevent Record(std::uintptr_t ident, short filter, unsigned short flags, unsigned fflags) {
  struct kevent kev {};
  kev.ident = ident;
  kev.filter = filter;
  kev.flags = flags;
  kev.fflags = fflags;
  return kev;
}

bool IsCurOrNew(const std::string& path) {
  const std::string base = path::Base(path);
  return base == "cur" || base == "new";
}

class bsdBackend final : public backend {
 public:
  bsdBackend(UniqueFd fd, conc::Scope scope) : fd_(std::move(fd)), scope_(std::move(scope)) {}

  ~bsdBackend() override {
    scope_.Cancel();
    if (cleaner_.joinable()) cleaner_.join();
    if (reader_.joinable()) reader_.join();
  }

  void Start() {
    reader_ = std::jthread([this] { readEvents(); });
    cleaner_ = std::jthread([this] { cleanup(); });
  }

  Error Add(const std::string& path) override;
  conc::Chan<Error> Errors() const override { return errors_; }
  conc::Chan<backendEvent> Events() const override { return events_; }

 private:
  void readEvents();
  void cleanup();
  Error processEvent(const struct kevent& kev);
  Error dirChange(const std::string& path);
  // Whether `path` was a top (watched without its parent), or the failure.
  // `ended`: the kernel ended the registration already, or may have.
  Result<bool> remove(const std::string& path, bool ended = false);
  // errWatchedTopGone for a top that is gone, else nothing.
  static Error topGone(const Result<bool>& removed, const std::string& path);
  Error forgetIfMoved(const std::string& path);
  Error reportIfRetaken(const std::string& path);
  Error send(backendEvent ev) { return conc::Send(scope_, events_, std::move(ev)); }
  // Closes every descriptor, keeping `why` the reader stopped; the reader's
  // last act.
  void closeAll(Error why);

  // The queue, and every watched directory's descriptor by its path; after
  // closeAll the paths stay, without descriptors.
  UniqueFd fd_;
  std::unordered_map<int, std::string> watches_ GUARDED_BY(mu_);
  std::unordered_map<std::string, UniqueFd> paths_ GUARDED_BY(mu_);
  // The watched paths whose parent was not watched when they were added: the
  // root of the tree. Nothing reports the return of such a directory.
  std::unordered_set<std::string> tops_ GUARDED_BY(mu_);
  const conc::Chan<backendEvent> events_{128};
  const conc::Chan<Error> errors_{16};
  SharedMutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
  // Why the reader stopped by itself, for a directory added afterwards: a set-up
  // that meets it is cut short for that cause (out of descriptors, say) rather
  // than go on without the directory.
  Error stopped_ GUARDED_BY(mu_);
  const conc::Scope scope_;
  std::jthread reader_;
  std::jthread cleaner_;
};

Error bsdBackend::Add(const std::string& path) {
  WriterLock lock(mu_);
  if (paths_.contains(path)) return Error();
  if (closed_) {
    return Wrapf(stopped_ ? stopped_ : Errno(EBADF), "failed to register kevent for {}", path);
  }
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_DIRECTORY, 0));
  if (!fd.valid()) return Wrapf(Errno(errno), "failed to open {}", path);
  const struct kevent change =
      Record(static_cast<std::uintptr_t>(fd.get()), EVFILT_VNODE, EV_ADD | EV_ENABLE | EV_CLEAR,
             NOTE_DELETE | NOTE_WRITE | NOTE_RENAME);
  if (::kevent(fd_.get(), &change, 1, nullptr, 0, nullptr) == -1) {
    return Wrapf(Errno(errno), "failed to register kevent for {}", path);
  }
  if (!paths_.contains(path::Dir(path))) tops_.insert(path);
  watches_.emplace(fd.get(), path);
  paths_.emplace(path, std::move(fd));
  return Error();
}

void bsdBackend::readEvents() {
  struct kevent batch[kBatch];
  Error failed;
  while (!scope_.Ended()) {
    const int n = ::kevent(fd_.get(), nullptr, 0, batch, kBatch, nullptr);
    if (n == -1) {
      const int e = errno;
      if (e == EINTR) continue;
      // A wait that failed once fails again: stop rather than spin, and let
      // the watcher start afresh with a new queue.
      failed = Wrap(Errno(e), "kqueue read failed");
      conc::Send(scope_, errors_, failed).Ignore();
      break;
    }
    for (int i = 0; i < n && !scope_.Ended(); ++i) {
      if (batch[i].filter == EVFILT_USER) continue;  // the clean-up's wake-up
      Error err = processEvent(batch[i]);
      // Failures after the end, a given-up send among them, are dropped.
      if (err && !scope_.Ended()) conc::Send(scope_, errors_, std::move(err)).Ignore();
    }
  }
  closeAll(std::move(failed));
  events_.Close();
  errors_.Close();
}

void bsdBackend::cleanup() {
  scope_.Done().Recv();
  ReaderLock lock(mu_);
  if (closed_) return;  // the reader has stopped by itself
  const struct kevent wake = Record(kWakeIdent, EVFILT_USER, 0, NOTE_TRIGGER);
  // Cannot fail while the queue is open and holds the user event.
  ::kevent(fd_.get(), &wake, 1, nullptr, 0, nullptr);
}

void bsdBackend::closeAll(Error why) {
  WriterLock lock(mu_);
  for (auto& [path, fd] : paths_) fd.Reset();
  fd_.Reset();
  closed_ = true;
  stopped_ = std::move(why);
}

Error bsdBackend::processEvent(const struct kevent& kev) {
  std::string path;
  {
    ReaderLock lock(mu_);
    auto it = watches_.find(static_cast<int>(kev.ident));
    if (it == watches_.end()) return Error();  // removed meanwhile
    path = it->second;
  }
  // A directory whose file system was unmounted, or that was revoked, ends
  // its watch with EV_EOF and usually no note: it is gone like a deleted one.
  // The record may have been the registration's last (a one-shot one).
  const bool ended = (kev.flags & EV_EOF) != 0;
  if (ended || (kev.fflags & NOTE_DELETE) != 0) {
    Result<bool> removed = remove(path, ended);
    if (!removed) return removed.error();
    return Join({topGone(removed, path), reportIfRetaken(path)});
  }
  if ((kev.fflags & (NOTE_WRITE | NOTE_RENAME)) != 0) {
    Error err = dirChange(path);
    if ((kev.fflags & NOTE_RENAME) != 0 && !scope_.Ended()) err = Join({err, forgetIfMoved(path)});
    return err;
  }
  return Errorf("unexpected Fflags: {}", static_cast<unsigned>(kev.fflags));
}

Error bsdBackend::dirChange(const std::string& path) {
  if (Error err = send({path, opDirChanged})) return err;
  // A mailbox's cur and new hold messages; their subdirectories do not matter.
  if (IsCurOrNew(path)) return Error();
  Result<DirListing> listing = ReadDir(path);
  if (!listing) return Wrapf(listing.error(), "failed to read directory {}", path);
  for (const DirEntry& entry : listing->entries) {
    if (!entry.isDir) continue;
    std::string child = path::Join({path, entry.name});
    {
      ReaderLock lock(mu_);
      if (paths_.contains(child)) continue;
    }
    if (Error err = send({std::move(child), opCreate})) return err;
  }
  return Error();
}

Result<bool> bsdBackend::remove(const std::string& path, bool ended) {
  WriterLock lock(mu_);
  auto it = paths_.find(path);
  if (it == paths_.end()) return Fail(Errorf("path not being watched: {}", path));
  const int fd = it->second.get();
  const struct kevent change = Record(static_cast<std::uintptr_t>(fd), EVFILT_VNODE, EV_DELETE, 0);
  if (::kevent(fd_.get(), &change, 1, nullptr, 0, nullptr) == -1 && !(ended && errno == ENOENT)) {
    return Fail(Wrap(Errno(errno), "failed to remove directory from kqueue"));
  }
  watches_.erase(fd);
  paths_.erase(it);  // closes the descriptor
  return tops_.erase(path) > 0;
}

Error bsdBackend::topGone(const Result<bool>& removed, const std::string& path) {
  if (!removed || !*removed) return Error();
  return WithCause(fmt::format("watched directory {} was deleted or moved away", path),
                   errWatchedTopGone);
}

// A watched directory that was moved away is still watched through its
// descriptor, under a name that no longer leads to it. Such stale names are
// forgotten, with every watched name below them: they would hide a directory
// that takes the name later (a name in the table counts as watched), and
// report changes under a place where they did not happen. The new place is
// reported by its own parent. A name that leads to the same directory again
// (moved away and back) is kept.
Error bsdBackend::forgetIfMoved(const std::string& path) {
  int fd;
  {
    ReaderLock lock(mu_);
    auto it = paths_.find(path);
    if (it == paths_.end()) return Error();
    fd = it->second.get();
  }
  struct stat held;
  struct stat named;
  if (::fstat(fd, &held) != 0) return Error();
  if (::stat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
      named.st_ino == held.st_ino) {
    return Error();
  }
  std::vector<std::string> stale;
  const std::string prefix = path + "/";
  {
    ReaderLock lock(mu_);
    for (const auto& [p, d] : paths_) {
      if (p == path || p.starts_with(prefix)) stale.push_back(p);
    }
  }
  std::vector<Error> errs;
  for (const std::string& p : stale) {
    Result<bool> removed = remove(p);
    errs.push_back(removed ? topGone(removed, p) : removed.error());
  }
  errs.push_back(reportIfRetaken(path));
  return Join(errs);
}

// A directory may have taken the name of one that was deleted or moved away
// before the parent's change was looked at, while the old one still counted
// as watched under that name: report it now.
Error bsdBackend::reportIfRetaken(const std::string& path) {
  {
    ReaderLock lock(mu_);
    if (paths_.contains(path) || !paths_.contains(path::Dir(path))) return Error();
  }
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Error();
  return send({path, opCreate});
}

}  // namespace

Result<std::unique_ptr<backend>> newBackend(const conc::Scope& scope) {
  UniqueFd kq(::kqueue());
  if (!kq.valid()) return Fail(Wrap(Errno(errno), "failed to create kqueue"));
  const struct kevent wake = Record(kWakeIdent, EVFILT_USER, EV_ADD | EV_CLEAR, 0);
  if (::kevent(kq.get(), &wake, 1, nullptr, 0, nullptr) == -1) {
    return Fail(Wrap(Errno(errno), "failed to create kqueue"));
  }
  auto b = std::make_unique<bsdBackend>(std::move(kq), scope.Child());
  b->Start();
  return std::unique_ptr<backend>(std::move(b));
}

}  // namespace vellmoor::watcher
