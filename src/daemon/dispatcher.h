// The dispatcher: the scheduler of one account.
//
// It is the only reader of the account's remote-event queue (from the NOTIFY
// listener) and local-event queue (from the Maildir watcher). It merges the
// events of each mailbox into at most one record of pending work, drops the
// events of mailboxes that an ignore pattern matches, and hands the pending
// work of one mailbox at a time to the account's workers as a WorkerTask, so
// that two tasks for the same mailbox never exist at once. A worker puts the
// mailbox's name back on the task's Done queue when the task has ended; only
// then can the mailbox's next task be handed out.
//
// Among the mailboxes that may be handed out, the one whose pending record was
// made first goes first, so a mailbox that changes all the time cannot keep
// the others waiting: its events after a task was taken make a new record,
// which queues behind every record that is older.
//
//   Dispatcher d = NewDispatcher(remoteQueue, localQueue, logger, regexes);
//   conc::Chan<WorkerTask> tasks = d.WorkerQueue();   // for every worker
//   Error err = d.Run(accountScope);                  // until the scope ends
//
// Thread-safety: Run is called once, from one thread; it alone touches the
// tables, which therefore need no lock. WorkerQueue may be called from any
// thread. The other members are Run's steps, reachable for tests; call them
// only while Run is not running. A Dispatcher must outlive its Run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "lib/base/error.h"
#include "lib/conc/chan.h"
#include "lib/conc/scope.h"
#include "lib/log/log.h"
#include "src/config/config.h"
#include "src/imap/imap.h"
#include "src/notify/notify.h"
#include "src/watcher/watcher.h"

namespace vellmoor::daemon {

// The most changed-file paths a pending record holds; one more turns it into a
// local scan of the whole mailbox.
inline constexpr std::size_t kMaxPendingPaths = 5;
// Room in the completion queue (mailbox names from the workers).
inline constexpr std::size_t kCompletionQueueCapacity = 4;

// The work collected for one mailbox and not yet handed out. Something is
// always to be done: a scan is set, or AbsPaths holds a path.
struct PendingWork {
  // Absolute paths of changed message files, each once, at most
  // kMaxPendingPaths; empty while ScanLocal is set.
  std::vector<std::string> AbsPaths;
  bool ScanLocal = false;
  bool ScanRemote = false;
  // The status of the latest remote event for the mailbox; none when that
  // event carried none.
  std::optional<imap::MailboxStatus> RemoteStatus;

  bool operator==(const PendingWork&) const = default;
};

// One unit of work handed to a worker, by value.
struct WorkerTask {
  // Where the worker puts Mailbox once the task has ended, successfully or
  // not.
  conc::Chan<std::string> Done;
  std::string Mailbox;
  std::vector<std::string> AbsPaths;
  bool ScanLocal = false;
  bool ScanRemote = false;
  std::optional<imap::MailboxStatus> RemoteStatus;
};

class Dispatcher {
 public:
  // Empty tables, a worker queue without buffer and a completion queue of
  // capacity kCompletionQueueCapacity. `ignore` are the account's compiled
  // ignore patterns, in configuration order.
  Dispatcher(conc::Chan<notify::RemoteEvent> remoteQueue,
             conc::Chan<watcher::LocalEvent> localQueue, log::Logger logger,
             config::Regexes ignore);

  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;
  Dispatcher(Dispatcher&&) = default;
  Dispatcher& operator=(Dispatcher&&) = default;

  // The receive side of the worker queue: a task passes only to a worker that
  // is waiting for one. Run closes it when it returns.
  const conc::Chan<WorkerTask>& WorkerQueue() const { return workerQueue_; }

  // Takes events and completions and hands out tasks until `scope` ends, then
  // closes the worker queue (every waiting worker learns that no more will
  // come), drops the held task and every pending record, and returns the
  // scope's failure ("context canceled"). It has no failure of its own.
  Error Run(const conc::Scope& scope);

  // ---- Run's steps (reachable for tests) ----

  // Merges a remote event into the mailbox's pending record: marks a remote
  // scan and takes the event's status, also when it carries none.
  void handleRemoteEvent(const notify::RemoteEvent& event);

  // Merges a local event into the mailbox's pending record: an empty path
  // marks a local scan, which supersedes the record's paths; a path is added
  // once, unless a local scan is already marked; the sixth distinct path turns
  // the record into a local scan.
  void handleLocalEvent(const watcher::LocalEvent& event);

  // The mailbox's pending record, made empty when there is none; null when an
  // ignore pattern matches anywhere in the name.
  PendingWork* getOrCreateWork(const std::string& mailbox);

  // The worker has returned the mailbox: it is no longer active.
  void markIdle(const std::string& mailbox);

  // The oldest pending record of a mailbox that is not active, as a task, its
  // record removed; none when there is none.
  std::optional<WorkerTask> getNextDispatchableTask();

  // A worker has taken the task for `mailbox`.
  void markActive(const std::string& mailbox);

  // For tests: the mailbox's pending record, or null; whether it is active.
  const PendingWork* pending(const std::string& mailbox) const;
  bool active(const std::string& mailbox) const { return activeMailboxes_.contains(mailbox); }

 private:
  struct Pending {
    PendingWork work;
    std::uint64_t seq;  // when the record was made; smaller is older
  };

  bool ignored(const std::string& mailbox) const;

  std::unordered_set<std::string> activeMailboxes_;
  std::unordered_map<std::string, Pending> pendingTasks_;
  // The pending mailboxes by the age of their records, oldest first.
  std::map<std::uint64_t, std::string> order_;
  std::uint64_t nextSeq_ = 0;

  conc::Chan<notify::RemoteEvent> remoteQueue_;
  conc::Chan<watcher::LocalEvent> localQueue_;
  conc::Chan<WorkerTask> workerQueue_;
  conc::Chan<std::string> completionQueue_;
  log::Logger logger_;
  config::Regexes ignoreRegexes_;
};

// See Dispatcher's constructor.
Dispatcher NewDispatcher(conc::Chan<notify::RemoteEvent> remoteQueue,
                         conc::Chan<watcher::LocalEvent> localQueue, log::Logger logger,
                         config::Regexes ignore);

}  // namespace vellmoor::daemon
