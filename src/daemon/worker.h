// A worker: one pooled IMAP connection of an account.
//
// A worker takes tasks from the dispatcher's worker queue one at a time. For
// each it opens its connection if it has none, makes sure the mailbox's
// Maildir folder exists, runs one synchronisation of the mailbox with a fresh
// Maildir handle and a fresh synchroniser, connects again and reruns the whole
// task after a connection failure, runs the account's post-sync command after
// every successful synchronisation, and finally puts the mailbox's name on the
// task's Done queue so that the dispatcher may hand the mailbox out again. A
// task's failure is logged ("Task failed") and ends that task only; when it
// failed for a reason other than the connection, the Completion names the
// work it left undone, which the dispatcher runs again later. When the
// synchroniser asked to look at the folder again (a file uploaded while it
// may still have been written to), the Completion says when.
//
// Guards beyond the plain loop:
//   - A mailbox that was synchronised before (its UIDVALIDITY is recorded)
//     whose folder, or its cur or new, is missing fails its task and nothing
//     is created: an empty folder in its place would make the local scan
//     delete every message of the mailbox on the server (an unmounted disk, a
//     moved tree).
//   - A mailbox never synchronised is not made from nothing. A task without a
//     remote scan whose folder is gone (removed locally after its event) is
//     skipped; a folder made for a remote scan that then failed before the
//     mailbox was recorded (deleted on the server meanwhile) is removed again
//     while empty. Either folder would otherwise be created on the server by
//     the next local scan, undoing the user's deletion.
//   - A synchronisation that fails while its connection has closed counts as
//     a connection failure, also when the failure itself does not say so (the
//     count of failed message operations, "sync had %d errors").
//   - A task whose synchronisation breaks the connection again and again (a
//     message the server cannot send) is rerun at once the first time and
//     then after a growing retry delay, not at full speed for ever. A pass
//     that recorded an operation before its connection broke (a link that
//     cuts every large upload) made progress, and is no such failure: the
//     delay starts again from the beginning.
//
//   Worker w(0, account, &repo, accountLogger);
//   Error why = w.Run(accountScope, dispatcher.WorkerQueue());
//
// Thread-safety: Run is called once, from one thread. The worker's connection
// handle is shared with its connection closer (conc::CloseOnCancel), a task
// of Run's own that closes the connection when the account scope ends (IMAP operations do not
// watch the scope; closing the connection cuts off a synchronisation in
// progress); a mutex guards it. A Worker must outlive its Run.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "lib/base/error.h"
#include "lib/base/mutex.h"
#include "lib/base/result.h"
#include "lib/conc/chan.h"
#include "lib/conc/scope.h"
#include "lib/conc/timer.h"
#include "lib/log/log.h"
#include "src/config/config.h"
#include "src/daemon/dispatcher.h"
#include "src/imap/imap.h"
#include "src/maildir/maildir.h"
#include "src/status/status.h"

namespace vellmoor::daemon {

// The failure of a task whose mailbox was synchronised before but whose
// folder (or its cur or new) is missing.
inline const Error ErrFolderMissing = Sentinel("folder of a synchronised mailbox is missing");

// The failure of Worker::Run once the dispatcher has closed the worker queue.
inline const Error ErrTaskQueueClosed = Sentinel("task queue closed");

// Limits that tests and benchmarks change; the defaults are the production
// values.
struct WorkerOptions {
  // The connection's own limits.
  imap::Options imap;
  // The retry delay: `retryUnit`, doubling after each failed attempt up to
  // `maxRetryDelay`. Used between failed connection attempts, and between the
  // reruns of a task after its second and later connection failures.
  conc::Duration retryUnit = std::chrono::seconds(1);
  conc::Duration maxRetryDelay = std::chrono::seconds(300);
  // What is kept of the post-sync command's output: its first and its last
  // this many bytes.
  std::size_t postSyncOutputKeep = 32 * 1024;
  // Called with every delay before a task's rerun, just before it is waited
  // for (tests).
  std::function<void(conc::Duration)> onRerunDelay;
  // The file-system calls of the worker's Maildir folders (not owned; tests
  // fail some of them).
  maildir::Env* maildirEnv = maildir::Env::Default();
};

class Worker {
 public:
  // Worker `id` of the account `account` (its own copy, with the server and
  // the password resolved), sharing the account's `statusRepo` (not owned;
  // must outlive the worker). Its logger is `accountLogger` with `worker` =
  // id. No connection is made until the first task.
  Worker(int id, config::Account account, status::Repository* statusRepo,
         const log::Logger& accountLogger, WorkerOptions options = {});

  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Takes and runs tasks from `queue` until `scope` ends (its failure,
  // "context canceled") or the queue is closed ("task queue closed"). The
  // connection is closed on the way out.
  Error Run(const conc::Scope& scope, const conc::Chan<WorkerTask>& queue);

  // ---- Run's steps (reachable for tests) ----

  // Runs one task to its end (see the file comment) and then returns the
  // mailbox on the task's Done queue, giving up only when `scope` ends
  // (WARN "Workers cancelled before it could signal completion."). Fails with
  // the task's failure: "failed to initialize maildir: %w", "sync failed: %w",
  // or the scope's failure when it ended during the task. The Completion of
  // the first two carries what the task left undone: the phases that failed
  // or did not run after a failure, or the whole task when it failed before
  // its synchronisation.
  Error processTaskWithCompletion(const conc::Scope& scope, const WorkerTask& task);

  // A new connection, retried without limit after the retry delay (which
  // starts afresh at every call). Fails only with the scope's failure.
  Result<std::shared_ptr<imap::Client>> connect(const conc::Scope& scope);

  // One pass of a task over `client`: the folder check, EnsureExists, and one
  // synchronisation with a fresh Maildir handle and Syncer. Gives the pass's
  // failure, whether the pass recorded any operation (sync::Syncer::
  // recorded) before it ended, the task's work that it left undone, and when
  // the synchroniser asked for the folder to be looked at again
  // (sync::Syncer::lookAgainAt) and whether the server's side too
  // (sync::Syncer::lookAgainRemote), whether the pass failed or not.
  struct pass {
    Error err;
    bool progressed = false;
    PendingWork undone;
    std::optional<conc::Clock::time_point> lookAgainAt;
    bool lookAgainRemote = false;
  };
  pass processTask(const conc::Scope& scope, const std::shared_ptr<imap::Client>& client,
                   const WorkerTask& task);

  // Runs the account's post-sync command, if any, in the account's local path
  // and logs its outcome; nothing else depends on it. The command is killed
  // with its whole process group when `scope` ends.
  void runPostSyncCmd(const conc::Scope& scope, const std::string& mailbox);

  int id() const { return id_; }

 private:
  // The connection, or null.
  std::shared_ptr<imap::Client> currentClient() EXCLUDES(mu_);
  // Makes `client` the worker's connection. False, with `client` closed, when
  // the connection closer has already run: nothing may use a connection
  // opened after the account was cancelled.
  bool adoptClient(const std::shared_ptr<imap::Client>& client) EXCLUDES(mu_);
  // Closes the connection and keeps none.
  void dropClient() EXCLUDES(mu_);
  // The connection closer's work, once the scope has ended.
  void closeForShutdown() EXCLUDES(mu_);
  // Refuses to go on with a mailbox whose folder vanished after it was
  // synchronised (ErrFolderMissing), or whose folder's `state` could not be
  // read.
  Error checkFolder(const maildir::Maildir& folder,
                    const Result<maildir::FolderState>& state) const;
  // Whether `task` has only local work for a mailbox never synchronised whose
  // folder lacks its cur or new: removed since its event, nothing to push.
  bool folderGone(const WorkerTask& task) const;

  const int id_;
  const config::Account account_;
  const std::string localPath_;
  status::Repository* const statusRepo_;
  const log::Logger logger_;
  const WorkerOptions options_;

  Mutex mu_;
  std::shared_ptr<imap::Client> client_ GUARDED_BY(mu_);
  // Set by the connection closer: connections made later are closed at once.
  bool shuttingDown_ GUARDED_BY(mu_) = false;
};

// See Worker's constructor.
inline std::unique_ptr<Worker> NewWorker(int id, config::Account account,
                                         status::Repository* statusRepo,
                                         const log::Logger& accountLogger,
                                         WorkerOptions options = {}) {
  return std::make_unique<Worker>(id, std::move(account), statusRepo, accountLogger,
                                  std::move(options));
}

}  // namespace vellmoor::daemon
