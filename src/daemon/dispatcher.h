// The dispatcher: the scheduler of one account.
//
// It is the only reader of the account's remote-event queue (from the NOTIFY
// listener) and local-event queue (from the Maildir watcher). It merges the
// events of each mailbox into at most one record of pending work, drops the
// events of mailboxes that an ignore pattern matches, and hands the pending
// work of one mailbox at a time to the account's workers as a WorkerTask, so
// that two tasks for the same mailbox never exist at once. A worker puts a
// Completion for the mailbox on the task's Done queue when the task has ended;
// only then can the mailbox's next task be handed out.
//
// The dispatcher alone owns pending work, and so also the work that is to run
// later without an event: the part of a task that failed for a reason other
// than the connection (run again after the mailbox's retry delay, 1 s
// doubling to 5 min, back to the start once a task of the mailbox ends
// without failure; never for a mailbox the server's latest listing marked
// unselectable), and a local scan a task asked for at a given time. Each
// mailbox has at most one such delayed record; when it falls due its work
// merges into the mailbox's pending record, and when a task for the mailbox
// is handed out before then, the work rides along in that task.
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

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "lib/base/error.h"
#include "lib/conc/chan.h"
#include "lib/conc/scope.h"
#include "lib/conc/timer.h"
#include "lib/log/log.h"
#include "src/backoff/backoff.h"
#include "src/config/config.h"
#include "src/imap/imap.h"
#include "src/notify/notify.h"
#include "src/watcher/watcher.h"

namespace vellmoor::daemon {

// The most changed-file paths a pending record holds; one more turns it into a
// local scan of the whole mailbox.
inline constexpr std::size_t kMaxPendingPaths = 5;
// Room in the completion queue (a Completion per task, from the workers).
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

// What a worker reports of a task once it has ended.
struct Completion {
  std::string Mailbox;
  // The phases of a task that failed for a reason other than the connection: run again after the
  // mailbox's retry delay, merged with whatever is pending for it then. None after success.
  std::optional<PendingWork> Failed;
  // When the mailbox is to be looked at again although no event may come (a file uploaded while it
  // was still being written): a local scan of it is queued then, with a remote scan when
  // LookAgainRemote (a deletion from the server that waits for that file).
  std::optional<conc::Clock::time_point> LookAgainAt;
  bool LookAgainRemote = false;
};

// One unit of work handed to a worker, by value.
struct WorkerTask {
  // Where the worker puts its Completion once the task has ended,
  // successfully or not.
  conc::Chan<Completion> Done;
  std::string Mailbox;
  std::vector<std::string> AbsPaths;
  bool ScanLocal = false;
  bool ScanRemote = false;
  std::optional<imap::MailboxStatus> RemoteStatus;
};

// Limits that tests change; the defaults are the production values.
struct DispatcherOptions {
  // The retry delay of a mailbox whose task failed for a reason other than
  // the connection: `retryUnit`, doubling after each failed task up to
  // `maxRetryDelay`.
  conc::Duration retryUnit = std::chrono::seconds(1);
  conc::Duration maxRetryDelay = std::chrono::minutes(5);
};

class Dispatcher {
 public:
  // Empty tables, a worker queue without buffer and a completion queue of
  // capacity kCompletionQueueCapacity. `ignore` are the account's compiled
  // ignore patterns, in configuration order.
  Dispatcher(conc::Chan<notify::RemoteEvent> remoteQueue,
             conc::Chan<watcher::LocalEvent> localQueue, log::Logger logger, config::Regexes ignore,
             DispatcherOptions options = {});

  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;
  Dispatcher(Dispatcher&&) = default;
  Dispatcher& operator=(Dispatcher&&) = default;

  // The receive side of the worker queue: a task passes only to a worker that
  // is waiting for one. Run closes it when it returns.
  const conc::Chan<WorkerTask>& WorkerQueue() const { return workerQueue_; }

  // Takes events and completions, releases delayed work as it falls due, and
  // hands out tasks until `scope` ends, then closes the worker queue (every
  // waiting worker learns that no more will come), drops the held task, every
  // pending record and every delayed one, and returns the scope's failure
  // ("context canceled"). It has no failure of its own.
  Error Run(const conc::Scope& scope);

  // ---- Run's steps (reachable for tests) ----

  // Merges a remote event into the mailbox's pending record: marks a remote
  // scan and takes the event's status, also when it carries none. Notes
  // whether the mailbox can be selected.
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

  // A worker's report of a task: the mailbox is idle (markIdle); failed work
  // is delayed by the mailbox's retry delay, which then grows, and a task
  // without failure sets that delay back to its start; LookAgainAt delays a
  // local scan (and a remote one with LookAgainRemote) until then. Delayed
  // work merges into the mailbox's one delayed record, whose earlier due time
  // wins. `now` is the time the delays count from.
  void handleCompletion(const Completion& completion,
                        conc::Clock::time_point now = conc::Clock::now());

  // Merges every delayed record due at `now` into its mailbox's pending
  // record (as events merge; a remote scan without status).
  void releaseDue(conc::Clock::time_point now);

  // The due time of the earliest delayed record; none when there is none.
  std::optional<conc::Clock::time_point> nextDue() const;

  // The oldest pending record of a mailbox that is not active, as a task, its
  // record removed, with the mailbox's delayed work merged in (its delayed
  // record then dropped); none when there is none.
  std::optional<WorkerTask> getNextDispatchableTask();

  // A worker has taken the task for `mailbox`.
  void markActive(const std::string& mailbox);

  // Work to be merged into a mailbox's pending record at a later time.
  struct delayedWork {
    PendingWork work;
    conc::Clock::time_point due;
  };

  // For tests: the mailbox's pending record, or null; whether it is active;
  // its delayed record, or null.
  const PendingWork* pending(const std::string& mailbox) const;
  bool active(const std::string& mailbox) const { return activeMailboxes_.contains(mailbox); }
  const delayedWork* delayed(const std::string& mailbox) const;

 private:
  struct Pending {
    PendingWork work;
    std::uint64_t seq;  // when the record was made; smaller is older
  };

  bool ignored(const std::string& mailbox) const;
  // Merges `work` into the mailbox's delayed record (made when there is
  // none), due at `due` or at the record's due time when that is earlier.
  void delay(const std::string& mailbox, const PendingWork& work, conc::Clock::time_point due);

  std::unordered_set<std::string> activeMailboxes_;
  std::unordered_map<std::string, Pending> pendingTasks_;
  // The pending mailboxes by the age of their records, oldest first.
  std::map<std::uint64_t, std::string> order_;
  std::uint64_t nextSeq_ = 0;

  // The delayed records, and their mailboxes by due time, earliest first.
  std::unordered_map<std::string, delayedWork> delayed_;
  std::set<std::pair<conc::Clock::time_point, std::string>> dueOrder_;
  // The retry delay of each mailbox whose latest task failed.
  std::unordered_map<std::string, backoff::Backoff> retryDelays_;
  // The mailboxes that the latest listing of the server marked unselectable.
  std::unordered_set<std::string> unselectable_;

  conc::Chan<notify::RemoteEvent> remoteQueue_;
  conc::Chan<watcher::LocalEvent> localQueue_;
  conc::Chan<WorkerTask> workerQueue_;
  conc::Chan<Completion> completionQueue_;
  log::Logger logger_;
  config::Regexes ignoreRegexes_;
  DispatcherOptions options_;
};

// See Dispatcher's constructor.
Dispatcher NewDispatcher(conc::Chan<notify::RemoteEvent> remoteQueue,
                         conc::Chan<watcher::LocalEvent> localQueue, log::Logger logger,
                         config::Regexes ignore, DispatcherOptions options = {});

}  // namespace vellmoor::daemon
