#include "src/daemon/worker.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "lib/proc/proc.h"
#include "src/backoff/backoff.h"
#include "src/sync/sync.h"

namespace vellmoor::daemon {
namespace {

// How much later than the synchroniser asked the folder is looked at again.
constexpr std::chrono::milliseconds kLookAgainLater{250};

}  // namespace

Worker::Worker(int id, config::Account account, status::Repository* statusRepo,
               const log::Logger& accountLogger, WorkerOptions options)
    : id_(id),
      account_(std::move(account)),
      localPath_(account_.LocalPath),
      statusRepo_(statusRepo),
      logger_(accountLogger.With({{"worker", id}})),
      options_(std::move(options)) {}

Error Worker::Run(const conc::Scope& scope, const conc::Chan<WorkerTask>& queue) {
  logger_.Info("Worker starting");
  Error result;
  {
    // The connection closer: IMAP operations do not watch the scope, so a
    // synchronisation in progress is cut off by closing its connection.
    const conc::CloseOnCancel closer(scope, [this] { closeForShutdown(); });
    while (!result) {
      std::optional<WorkerTask> task;
      conc::Select(conc::OnRecv(scope.Done(),
                                [&](auto) {
                                  logger_.Info("Worker shutting down");
                                  result = scope.Err();
                                }),
                   conc::OnRecv(queue, [&](std::optional<WorkerTask> t) {
                     if (t) {
                       task = std::move(t);
                     } else {
                       result = ErrTaskQueueClosed;
                     }
                   }));
      if (!task) continue;
      if (Error err = processTaskWithCompletion(scope, *task)) {
        logger_.Error("Task failed", {{"mailbox", task->Mailbox}, {"error", err}});
      }
    }
  }
  dropClient();
  return result;
}

Error Worker::processTaskWithCompletion(const conc::Scope& scope, const WorkerTask& task) {
  logger_.Info("Processing task", {{"mailbox", task.Mailbox},
                                   {"absPaths", task.AbsPaths},
                                   {"scanLocal", task.ScanLocal},
                                   {"scanRemote", task.ScanRemote}});
  Error result;
  Completion completion{task.Mailbox, std::nullopt, std::nullopt};
  // One delay across the passes of this task: a synchronisation that breaks
  // its connection every time is rerun at once after the first break, then
  // less and less often.
  backoff::Backoff rerunDelay(options_.maxRetryDelay, options_.retryUnit);
  int connectionFailures = 0;
  const bool skipped = folderGone(task);
  if (skipped) {
    logger_.Info("Folder removed before its task ran, nothing to synchronise",
                 {{"mailbox", task.Mailbox}});
  }
  while (!skipped) {
    std::shared_ptr<imap::Client> client = currentClient();
    if (client == nullptr) {
      auto connected = connect(scope);
      if (!connected) {
        result = connected.error();
        break;
      }
      client = std::move(*connected);
      if (!adoptClient(client)) {
        result = scope.Err();
        break;
      }
    }

    auto [err, progressed, undone, lookAgainAt, lookAgainRemote] = processTask(scope, client, task);
    // The earliest any pass asked for: a pass cut off by its connection may
    // have uploaded what the next one no longer sees as new.
    if (lookAgainAt && (!completion.LookAgainAt || *lookAgainAt < *completion.LookAgainAt)) {
      completion.LookAgainAt = lookAgainAt;
    }
    completion.LookAgainRemote = completion.LookAgainRemote || lookAgainRemote;
    if (!err) {
      runPostSyncCmd(scope, task.Mailbox);
      break;
    }
    if (scope.Ended()) {
      // The closer cut the synchronisation off; its own failure says nothing.
      result = scope.Err();
      break;
    }
    // A connection lost while the scan's message operations ran shows only
    // in their count ("sync had %d errors"); the closed connection tells.
    const bool connectionLost =
        imap::IsRetriableError(err) || conc::TrySelect(conc::OnRecv(client->Closed())) == 0;
    if (!connectionLost) {
      result = err;
      completion.Failed = std::move(undone);
      break;
    }
    logger_.Info("Connection error; retrying", {{"mailbox", task.Mailbox}, {"error", err}});
    dropClient();
    if (progressed) {
      // Not the same failure again: what the pass recorded stays done, and
      // the next pass goes on from there.
      connectionFailures = 0;
      rerunDelay.Reset();
    }
    if (++connectionFailures > 1) {
      const conc::Duration delay = rerunDelay.Delay();
      if (options_.onRerunDelay) options_.onRerunDelay(delay);
      logger_.Debug("Waiting before running the task again",
                    {{"mailbox", task.Mailbox}, {"delay", delay}});
      if (conc::Select(conc::OnRecv(rerunDelay.Next()), conc::OnRecv(scope.Done())) == 1) {
        result = scope.Err();
        break;
      }
    }
  }

  conc::Select(conc::OnSend(task.Done, std::move(completion), [](bool) {}),
               conc::OnRecv(scope.Done(), [&](auto) {
                 logger_.Warn("Workers cancelled before it could signal completion.",
                              {{"mailbox", task.Mailbox}});
               }));
  return result;
}

Result<std::shared_ptr<imap::Client>> Worker::connect(const conc::Scope& scope) {
  // A fresh delay for every reconnection: 1 s after the first failure again.
  backoff::Backoff delay(options_.maxRetryDelay, options_.retryUnit);
  while (true) {
    if (scope.Ended()) return Fail(scope.Err());
    auto client = imap::Connect(scope, account_.Server, account_.Username, account_.Password,
                                account_.UseTLS(), std::nullopt, logger_, options_.imap);
    if (client) {
      logger_.Info("Connection established", {{"attempts", delay.Attempt()}});
      return client;
    }
    // Connect gives up when the scope ends: no failed attempt to report.
    if (scope.Ended()) return Fail(scope.Err());
    logger_.Warn("Connect failed, retrying",
                 {{"attempt", delay.Attempt()}, {"error", client.error()}});
    if (conc::Select(conc::OnRecv(delay.Next()), conc::OnRecv(scope.Done())) == 1) {
      return Fail(scope.Err());
    }
  }
}

Worker::pass Worker::processTask(const conc::Scope& scope,
                                 const std::shared_ptr<imap::Client>& client,
                                 const WorkerTask& task) {
  const log::Logger logger = logger_.With({{"mailbox", task.Mailbox}});
  maildir::Maildir folder(localPath_, task.Mailbox, logger, options_.maildirEnv);
  // What the folder has before this pass: whether a synchronised mailbox
  // lost it, and which directories the pass makes.
  const Result<maildir::FolderState> before = folder.State();
  const PendingWork whole{task.AbsPaths, task.ScanLocal, task.ScanRemote, std::nullopt};
  if (Error err = checkFolder(folder, before)) {
    return {Wrap(err, "failed to initialize maildir"), false, whole, std::nullopt};
  }
  if (Error err = folder.EnsureExists()) {
    return {Wrap(err, "failed to initialize maildir"), false, whole, std::nullopt};
  }
  const sync::Syncer syncer = sync::New(client, folder, statusRepo_, task.Mailbox, logger);
  Error err = syncer.Sync(scope, task.AbsPaths, task.ScanLocal, task.ScanRemote, task.RemoteStatus);
  // Asked for by the wall clock (file times), waited for by the steady one,
  // and a moment longer: the files of a burst of deliveries fall due a few
  // milliseconds apart, and are better looked at by one task than by one
  // each.
  std::optional<conc::Clock::time_point> lookAgainAt;
  if (const auto at = syncer.lookAgainAt()) {
    lookAgainAt = conc::Clock::now() + kLookAgainLater +
                  std::max(conc::Duration(0), std::chrono::duration_cast<conc::Duration>(
                                                  *at - std::chrono::system_clock::now()));
  }
  if (err) {
    // Not recorded yet: the server never showed the mailbox to this pass, so
    // nothing was downloaded into what was made. Left there, the empty folder
    // would be created on the server by its local scan. A directory that
    // holds something now stops the removal.
    auto recorded = statusRepo_->GetUIDValidity(task.Mailbox);
    if (recorded && !recorded->has_value() && before) folder.RemoveMade(*before).Ignore();
    // A local scan left undone covers the files left undone.
    const sync::Syncer::Phases left = syncer.unfinished();
    return {Wrap(err, "sync failed"), syncer.recorded() > 0,
            PendingWork{left.files && !left.local ? task.AbsPaths : std::vector<std::string>{},
                        left.local, left.remote, std::nullopt},
            lookAgainAt, syncer.lookAgainRemote()};
  }
  return {Error(), false, {}, lookAgainAt, syncer.lookAgainRemote()};
}

bool Worker::folderGone(const WorkerTask& task) const {
  // A name that is no folder's is EnsureExists' to refuse.
  if (task.ScanRemote || maildir::ValidateMailboxName(task.Mailbox)) return false;
  auto recorded = statusRepo_->GetUIDValidity(task.Mailbox);
  // A recorded mailbox is checkFolder's; a failed look-up fails the task there.
  if (!recorded || recorded->has_value()) return false;
  // A folder that cannot be looked at counts as gone too.
  const auto state =
      maildir::Maildir(localPath_, task.Mailbox, logger_, options_.maildirEnv).State();
  return !state || !state->complete();
}

Error Worker::checkFolder(const maildir::Maildir& folder,
                          const Result<maildir::FolderState>& state) const {
  // A name that is no folder's is EnsureExists' to refuse.
  if (maildir::ValidateMailboxName(folder.mailbox())) return Error();
  auto recorded = statusRepo_->GetUIDValidity(folder.mailbox());
  if (!recorded) return recorded.error();
  if (!recorded->has_value()) return Error();  // never synchronised: made as needed
  if (!state) return state.error();
  const std::string dir = folder.getMaildirPath();
  std::string missing;
  if (!state->exists) {
    missing = dir;
  } else if (!state->has_cur) {
    missing = dir + "/cur";
  } else if (!state->has_new) {
    missing = dir + "/new";
  } else {
    return Error();
  }
  return WithCause(fmt::format("{} is missing, but mailbox {} was synchronised before; not "
                               "recreating it, which would delete the mailbox's messages on "
                               "the server",
                               missing, folder.mailbox()),
                   ErrFolderMissing);
}

void Worker::runPostSyncCmd(const conc::Scope& scope, const std::string& mailbox) {
  if (account_.PostSyncCmd.empty()) return;
  logger_.Info("Running post-sync command", {{"mailbox", mailbox}, {"cmd", account_.PostSyncCmd}});
  proc::Command cmd;
  cmd.argv = account_.PostSyncCmd;
  cmd.dir = localPath_;
  cmd.stderr_mode = proc::Stderr::kMerge;
  cmd.out.keep = options_.postSyncOutputKeep;
  auto outcome = proc::Run(cmd, scope);
  if (!outcome) {
    logger_.Error("Failed to run post-sync-cmd",
                  {{"mailbox", mailbox}, {"error", outcome.error()}});
    return;
  }
  if (outcome->Succeeded()) {
    logger_.Info("Post-sync command completed", {{"mailbox", mailbox}});
    logger_.Debug("Post-sync command output", {{"mailbox", mailbox}, {"output", outcome->out}});
    return;
  }
  logger_.Error(
      "post-sync-cmd returned an error",
      {{"mailbox", mailbox}, {"exit_code", outcome->ExitCode()}, {"output", outcome->out}});
}

std::shared_ptr<imap::Client> Worker::currentClient() {
  MutexLock lock(mu_);
  return client_;
}

bool Worker::adoptClient(const std::shared_ptr<imap::Client>& client) {
  {
    MutexLock lock(mu_);
    if (!shuttingDown_) {
      client_ = client;
      return true;
    }
  }
  client->Close();
  return false;
}

void Worker::dropClient() {
  std::shared_ptr<imap::Client> client;
  {
    MutexLock lock(mu_);
    client = std::move(client_);
    client_ = nullptr;
  }
  // Closing waits for the connection's reader; never under the lock.
  if (client != nullptr) client->Close();
}

void Worker::closeForShutdown() {
  std::shared_ptr<imap::Client> client;
  {
    MutexLock lock(mu_);
    shuttingDown_ = true;
    client = client_;
  }
  if (client != nullptr) client->Close();
}

}  // namespace vellmoor::daemon
