// The kernel event queue calls that the Maildir watcher's back end makes,
// provided on Linux on top of inotify. On FreeBSD the back end includes the
// kernel's <sys/event.h> instead, so these names live in the global namespace
// and have the shape of the kernel's: the back end's code is the same on both.
//
// What is provided, and nothing more:
//
//   kqueue()   a new queue; close(2) it when done.
//   kevent()   apply a list of changes, then (when `nevents` > 0) collect up to
//              `nevents` records, waiting up to `timeout` (null: no limit) for
//              the first one.
//
//   EVFILT_VNODE on a directory's open descriptor, registered with EV_ADD and
//   EV_CLEAR (EV_ENABLE is accepted) for any of NOTE_WRITE (an entry was
//   created, deleted or moved in the directory), NOTE_DELETE (the directory
//   itself was deleted) and NOTE_RENAME (it was itself moved). Notifications
//   are edge-triggered and coalesced: everything that happened to a directory
//   before the caller collects it arrives as one record whose fflags are the
//   union, and the state is reset on delivery. The watch follows the
//   directory, not its name: after a move it is still reported under the same
//   ident. EV_DELETE ends a registration; do that before closing the
//   descriptor (the layer cannot see a close).
//
//   EVFILT_USER with EV_ADD | EV_CLEAR registers a user event; a change with
//   NOTE_TRIGGER in fflags (from any thread) triggers it, which ends a wait
//   that is blocked in kevent() in another thread. This is how a waiting
//   reader is told to stop: closing the queue's descriptor from another thread
//   would not wake it on Linux, and the reader must be the one that closes.
//
//   A directory whose file system is unmounted is reported once more, with
//   EV_EOF | EV_ONESHOT in flags and only the notes pending until then in
//   fflags (usually none), and its registration ends with that record:
//   EV_DELETE of it fails with ENOENT afterwards. Linux unmounts a file system
//   only once no descriptor of it is open, so this arrives for a registered
//   descriptor that was closed, or that now holds something else.
//
// Guarantees beyond the kernel's:
//   - When the kernel's inotify queue overflows, every registered directory is
//     reported with NOTE_WRITE (and a deleted one with NOTE_DELETE), so that
//     nothing is lost: the caller looks at everything again.
//   - Linux reports the deletion of a directory only once every descriptor of
//     it is closed, and tells the directory itself nothing before. The layer
//     watches the directory that holds each registered one as well (and
//     follows it when it moves), and reports NOTE_DELETE as soon as a
//     directory is removed or replaced there and a registered directory has
//     no name left: a removed directory is reported at once. A parent that
//     cannot be watched (one that may not be read, say) leaves its
//     directory's deletion to be reported once its descriptors are closed,
//     unless it is seen in another watched directory of the same queue.
//
// Failures: -1 with errno, as the system calls do. kevent(): EBADF (not a
// queue of this layer, or a closed descriptor to register), ENOTDIR (a vnode
// registration of something that is not a directory), EINVAL (a filter, flag
// or note not provided here), ENOENT (EV_DELETE or NOTE_TRIGGER of something
// not registered), ENOSPC (the system's limit of inotify watches; a
// directory whose parent is not watched yet takes two), ENOMEM,
// EMFILE (a blocking wait needs one descriptor for as long as it waits), EINTR
// (a signal ended the wait). A failed change is reported as a record with
// EV_ERROR and the error in `data` when there is room among the records, and
// otherwise fails the call.
//
// Thread-safety: every call may be made from any thread at once, also on the
// same queue. The descriptors of registered directories must stay open until
// they are deregistered or the queue is closed.
//
// Needs /proc (the watch is placed through /proc/self/fd/N). Keeps a small
// record per queue descriptor number in memory; it is replaced when kqueue()
// hands the same number out again.
#pragma once

#include <cstdint>
#include <ctime>

struct kevent {
  std::uintptr_t ident;  // the directory's descriptor; any number for EVFILT_USER
  short filter;
  unsigned short flags;
  unsigned int fflags;
  std::int64_t data;  // the error number of an EV_ERROR record
  void* udata;        // handed back unchanged in every record
};

inline constexpr short EVFILT_VNODE = -4;
inline constexpr short EVFILT_USER = -11;

inline constexpr unsigned short EV_ADD = 0x0001;
inline constexpr unsigned short EV_DELETE = 0x0002;
inline constexpr unsigned short EV_ENABLE = 0x0004;
inline constexpr unsigned short EV_ONESHOT = 0x0010;
inline constexpr unsigned short EV_CLEAR = 0x0020;
inline constexpr unsigned short EV_ERROR = 0x4000;
inline constexpr unsigned short EV_EOF = 0x8000;

inline constexpr unsigned int NOTE_DELETE = 0x0001;
inline constexpr unsigned int NOTE_WRITE = 0x0002;
inline constexpr unsigned int NOTE_RENAME = 0x0020;
inline constexpr unsigned int NOTE_TRIGGER = 0x01000000;

// A new, empty queue (close-on-exec): its descriptor, or -1 with errno.
int kqueue();

// See above. Returns the number of records stored in `eventlist` (0 when the
// time-out passed), or -1 with errno.
int kevent(int kq, const struct kevent* changelist, int nchanges, struct kevent* eventlist,
           int nevents, const struct timespec* timeout);
