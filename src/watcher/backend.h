// The Maildir watcher's notification back end: watches single directories
// (never files) and reports two things: that a watched directory changed, and
// that a changed directory holds a subdirectory that is not watched yet. It
// never says which file changed.
//
// The one back end is built on the kernel event queue (kqueue): the kernel's
// on FreeBSD, the layer in lib/kqueue on Linux.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "lib/base/error.h"
#include "lib/base/result.h"
#include "lib/conc/chan.h"
#include "lib/conc/scope.h"

namespace vellmoor::watcher {

// The kinds of events; no other value is produced.
enum eventOp : std::uint8_t {
  // `Name` is a subdirectory of a changed watched directory that is itself not
  // watched. Reported again at every change of its parent until it is watched
  // (so a mailbox's tmp, which is never watched, comes with every change).
  opCreate = 1,
  // `Name` is a watched directory that was written to (an entry was created,
  // deleted or moved in it) or was itself moved to another name.
  opDirChanged = 4,
};

struct backendEvent {
  std::string Name;  // an absolute path of a directory
  eventOp Op;

  bool operator==(const backendEvent&) const = default;
};

// A watched directory whose parent is not watched was deleted or moved away
// (or its file system unmounted).
inline const Error errWatchedTopGone = Sentinel("watched tree gone");

class backend {
 public:
  // Cancels the back end's scope and waits for its tasks to end, which they
  // do promptly; afterwards no descriptor of it is open.
  virtual ~backend() = default;

  // Starts watching the directory at `path`; a path watched already is no
  // failure and changes nothing. Failures: "failed to open <path>: <errno>",
  // "failed to register kevent for <path>: <errno>" (also once the back end
  // has stopped: then with the failure that stopped it, or EBADF after a
  // cancellation); nothing is watched then. A path that is not a directory
  // fails to open (ENOTDIR). Thread-safe.
  virtual Error Add(const std::string& path) = 0;

  // The failures found while reading events (capacity 16), each of which the
  // back end survives except "kqueue read failed: ...", after which it stops.
  // A failure that is errWatchedTopGone says that a directory watched without
  // its parent (the root of the tree) was deleted, moved away or unmounted:
  // nothing will report it coming back, so the caller must start afresh.
  // Closed after the event queue once the back end has stopped.
  virtual conc::Chan<Error> Errors() const = 0;

  // The events (capacity 128). Closed once the back end has stopped: after
  // its scope ended, or after a failed wait for the kernel. Keep receiving
  // from both queues, or the back end stalls (losing nothing: the kernel keeps
  // coalescing changes meanwhile).
  virtual conc::Chan<backendEvent> Events() const = 0;
};

// A new back end whose tasks run until `scope` ends (or the back end is
// destroyed). Failure: "failed to create kqueue: <errno>".
Result<std::unique_ptr<backend>> newBackend(const conc::Scope& scope);

}  // namespace vellmoor::watcher
