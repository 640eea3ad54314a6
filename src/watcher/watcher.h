// The Maildir watcher: turns changes in one account's local Maildir tree into
// local events for the account's dispatcher.
//
// At every set-up it walks the whole tree, has the back end watch every
// directory except the mailboxes' tmp, and queues one whole-mailbox event for
// every mailbox directory (a directory below the root holding both `cur` and
// `new`), nested mailboxes before their parents. Afterwards it queues an event
// for every change in a mailbox's `cur` or `new` and for every mailbox
// directory that appears. Every event names a mailbox that
// maildir::ValidateMailboxName accepts; a root that is itself a Maildir is not
// a mailbox.
//
//   conc::Chan<watcher::LocalEvent> events(100);
//   watcher::Watcher w = watcher::New(account.LocalPath, events, logger);
//   Error err = w.Run(accountScope, readyGroup);  // returns once the scope ends
//
// Thread-safety: a Watcher is run by one task; Run's sends wait while the
// queue is full and give up only when the scope ends, so nothing is dropped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "lib/base/error.h"
#include "lib/base/result.h"
#include "lib/conc/chan.h"
#include "lib/conc/scope.h"
#include "lib/conc/timer.h"
#include "lib/log/log.h"
#include "src/ready/ready.h"
#include "src/watcher/backend.h"

namespace vellmoor::watcher {

struct LocalEvent {
  std::string Mailbox;  // the mailbox directory relative to the root: the mailbox name
  std::string AbsPath;  // one changed file; empty: scan the whole mailbox

  bool operator==(const LocalEvent&) const = default;
};

struct Options {
  // The first retry delay, doubling after each failed cycle up to 300 s.
  conc::Duration retryUnit = std::chrono::seconds(1);
  // An event loop that ran at least this long counts as a success: the next
  // retry delay is the first one again. A cycle that fails sooner (a queue
  // that cannot be read, a lack of resources) waits longer each time.
  conc::Duration stableAfter = std::chrono::seconds(60);
  // Makes each cycle's back end; newBackend when empty. Tests replace it to
  // show what the real one cannot do on demand.
  std::function<Result<std::unique_ptr<backend>>(const conc::Scope&)> makeBackend;
};

class Watcher {
 public:
  Watcher(std::string localPath, conc::Chan<LocalEvent> queue, log::Logger logger, Options options);
  Watcher(Watcher&&) = default;
  Watcher& operator=(Watcher&&) = default;

  // Sets up and watches until `scope` ends, then returns its failure ("context
  // canceled"); reports ready to `group` once, after the first complete
  // set-up. A set-up that fails, or an event loop that ends, is retried after
  // the retry delay. Failure: "failed to set up watcher: ..." when the first
  // set-up fails for any reason but a lack of resources (a root that does not
  // exist or cannot be listed, say).
  Error Run(const conc::Scope& scope, ready::ReadyGroup& group);

  // The mailbox of a file at `path` inside a mailbox's cur or new (root,
  // mailbox directory, cur or new, file name); empty for any other path.
  std::string pathToMailbox(const std::string& path) const;

 private:
  // Directories already walked, by device and inode.
  using Visited = std::set<std::pair<dev_t, ino_t>>;

  Result<backend*> setupWatchers(const conc::Scope& cycle);
  Error processDirectory(const conc::Scope& scope, const std::string& rel, Visited& visited);
  Error runEventLoop(const conc::Scope& cycle, backend& b);
  // These three fail only for what must end the cycle: a lack of resources.
  Error handleBackendEvent(const conc::Scope& scope, const backendEvent& ev);
  Error handleDirectoryCreation(const conc::Scope& scope, const std::string& path);
  void scanNewMaildir(const conc::Scope& scope, const std::string& path);

  // Stops the cycle's back end and waits for its tasks.
  void endCycle(const conc::Scope& cycle);
  // `path` relative to the root ("." for the root itself); fails for a path
  // outside the root.
  Result<std::string> relPath(const std::string& path) const;
  // Whether events may name `mailbox`; logs why not.
  bool isMailbox(const std::string& mailbox) const;

  std::unique_ptr<backend> backend_;
  std::string localPath_;
  conc::Chan<LocalEvent> queue_;
  log::Logger logger_;
  Options options_;
};

// A watcher of the tree at `localPath` (an absolute path) that queues its
// events on `queue`, made by the caller (capacity 100), and logs to `logger`.
Watcher New(std::string localPath, conc::Chan<LocalEvent> queue, log::Logger logger,
            Options options = {});

}  // namespace vellmoor::watcher
