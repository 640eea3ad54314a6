#include "src/daemon/dispatcher.h"

#include <re2/re2.h>

#include <algorithm>
#include <memory>
#include <utility>

namespace vellmoor::daemon {
namespace {

// The merging rules of pending work, which events and delayed work share;
// each says what it did, for the callers that log it.

// Marks a remote scan with `status`; false when one was marked already.
bool AddRemoteScan(PendingWork& work, std::optional<imap::MailboxStatus> status) {
  work.RemoteStatus = status;
  return !std::exchange(work.ScanRemote, true);
}

// Marks a local scan, which supersedes the paths: how many it dropped, or
// none when a local scan was marked already.
std::optional<std::size_t> AddLocalScan(PendingWork& work) {
  if (work.ScanLocal) return std::nullopt;
  const std::size_t superseded = work.AbsPaths.size();
  work.ScanLocal = true;
  work.AbsPaths.clear();
  return superseded;
}

enum class FileOutcome { kDiscarded, kDuplicate, kQueued, kSquashed };

// Adds `path` unless a local scan covers it or it is held already; one path
// more than kMaxPendingPaths turns the paths into a local scan.
FileOutcome AddFile(PendingWork& work, const std::string& path) {
  if (work.ScanLocal) return FileOutcome::kDiscarded;
  if (std::find(work.AbsPaths.begin(), work.AbsPaths.end(), path) != work.AbsPaths.end()) {
    return FileOutcome::kDuplicate;
  }
  work.AbsPaths.push_back(path);
  if (work.AbsPaths.size() <= kMaxPendingPaths) return FileOutcome::kQueued;
  work.ScanLocal = true;
  work.AbsPaths.clear();
  return FileOutcome::kSquashed;
}

// Merges `from` into `into` as its events would have been: a remote scan
// without a status (it selects the mailbox afresh), a local scan, the paths.
void Merge(PendingWork& into, const PendingWork& from) {
  if (from.ScanRemote) AddRemoteScan(into, std::nullopt);
  if (from.ScanLocal) AddLocalScan(into);
  for (const std::string& path : from.AbsPaths) AddFile(into, path);
}

}  // namespace

Dispatcher::Dispatcher(conc::Chan<notify::RemoteEvent> remoteQueue,
                       conc::Chan<watcher::LocalEvent> localQueue, log::Logger logger,
                       config::Regexes ignore, DispatcherOptions options)
    : remoteQueue_(std::move(remoteQueue)),
      localQueue_(std::move(localQueue)),
      workerQueue_(0),
      completionQueue_(kCompletionQueueCapacity),
      logger_(std::move(logger)),
      ignoreRegexes_(std::move(ignore)),
      options_(options) {}

Dispatcher NewDispatcher(conc::Chan<notify::RemoteEvent> remoteQueue,
                         conc::Chan<watcher::LocalEvent> localQueue, log::Logger logger,
                         config::Regexes ignore, DispatcherOptions options) {
  return Dispatcher(std::move(remoteQueue), std::move(localQueue), std::move(logger),
                    std::move(ignore), options);
}

Error Dispatcher::Run(const conc::Scope& scope) {
  logger_.Info("Dispatcher starting");
  // The task built and removed from the pending records that no worker has
  // taken yet. The worker-queue case is offered only while there is one.
  std::optional<WorkerTask> held;
  // The event queues stay open while the dispatcher runs; should one close
  // all the same, its case is switched off rather than seen ready for ever.
  conc::Chan<notify::RemoteEvent> remote = remoteQueue_;
  conc::Chan<watcher::LocalEvent> local = localQueue_;
  // The timer of the earliest delayed record, made again only when that due
  // time changes, not at every event.
  std::unique_ptr<conc::Timer> timer;
  conc::Clock::time_point timerDue;
  bool stop = false;
  while (!stop) {
    const std::optional<conc::Clock::time_point> due = nextDue();
    if (!due) {
      timer.reset();
    } else if (!timer || timerDue != *due) {
      timer = std::make_unique<conc::Timer>(*due - conc::Clock::now());
      timerDue = *due;
    }
    // A send case owns its value and drops it when another case is taken, so
    // it gets a copy and `held` keeps the task.
    conc::Select(
        conc::OnSend(held ? workerQueue_ : conc::Chan<WorkerTask>(), held ? *held : WorkerTask{},
                     [&](bool sent) {
                       if (!sent) return;  // only Run closes the queue
                       logger_.Debug("Dispatched task", {{"mailbox", held->Mailbox},
                                                         {"absPaths", held->AbsPaths},
                                                         {"scanLocal", held->ScanLocal},
                                                         {"scanRemote", held->ScanRemote}});
                       markActive(held->Mailbox);
                       held.reset();
                     }),
        conc::OnRecv(scope.Done(), [&](auto) { stop = true; }),
        conc::OnRecv(remote,
                     [&](std::optional<notify::RemoteEvent> ev) {
                       if (ev) {
                         handleRemoteEvent(*ev);
                       } else {
                         remote = {};
                       }
                     }),
        conc::OnRecv(local,
                     [&](std::optional<watcher::LocalEvent> ev) {
                       if (ev) {
                         handleLocalEvent(*ev);
                       } else {
                         local = {};
                       }
                     }),
        conc::OnRecv(completionQueue_,
                     [&](std::optional<Completion> completion) {
                       if (completion) handleCompletion(*completion);
                     }),
        conc::OnRecv(timer ? timer->C() : conc::Chan<conc::Clock::time_point>(), [&](auto) {
          timer.reset();
          releaseDue(conc::Clock::now());
        }));
    if (!stop && !held) held = getNextDispatchableTask();
  }
  workerQueue_.Close();
  logger_.Info("Dispatcher stopped");
  return scope.Err();
}

bool Dispatcher::ignored(const std::string& mailbox) const {
  return std::any_of(ignoreRegexes_.begin(), ignoreRegexes_.end(),
                     [&](const auto& re) { return re2::RE2::PartialMatch(mailbox, *re); });
}

PendingWork* Dispatcher::getOrCreateWork(const std::string& mailbox) {
  if (ignored(mailbox)) {
    logger_.Debug("Ignoring mailbox", {{"mailbox", mailbox}});
    return nullptr;
  }
  auto it = pendingTasks_.find(mailbox);
  if (it == pendingTasks_.end()) {
    const std::uint64_t seq = nextSeq_++;
    it = pendingTasks_.emplace(mailbox, Pending{PendingWork{}, seq}).first;
    order_.emplace(seq, mailbox);
  }
  return &it->second.work;
}

void Dispatcher::handleRemoteEvent(const notify::RemoteEvent& event) {
  if (event.Selectable) {
    unselectable_.erase(event.Mailbox);
  } else {
    unselectable_.insert(event.Mailbox);
  }
  PendingWork* work = getOrCreateWork(event.Mailbox);
  if (work == nullptr) return;
  if (!AddRemoteScan(*work, event.Status)) {
    logger_.Debug("Remote scan already queued", {{"mailbox", event.Mailbox}});
    return;
  }
  logger_.Info("Queued remote scan", {{"mailbox", event.Mailbox}});
}

void Dispatcher::handleLocalEvent(const watcher::LocalEvent& event) {
  PendingWork* work = getOrCreateWork(event.Mailbox);
  if (work == nullptr) return;
  if (event.AbsPath.empty()) {
    const std::size_t paths = work->AbsPaths.size();
    if (!AddLocalScan(*work)) {
      logger_.Debug("Local scan already pending", {{"mailbox", event.Mailbox}});
      return;
    }
    logger_.Debug("ScanLocal supersedes file syncs",
                  {{"mailbox", event.Mailbox}, {"superseded", paths}});
    logger_.Info("Queued local scan", {{"mailbox", event.Mailbox}});
    return;
  }
  switch (AddFile(*work, event.AbsPath)) {
    case FileOutcome::kDiscarded:
      logger_.Debug("File sync discarded (local scan pending)",
                    {{"mailbox", event.Mailbox}, {"absPath", event.AbsPath}});
      return;
    case FileOutcome::kDuplicate:
      logger_.Debug("Deduplicating file sync",
                    {{"mailbox", event.Mailbox}, {"absPath", event.AbsPath}});
      return;
    case FileOutcome::kQueued:
      logger_.Debug("Queued file sync", {{"mailbox", event.Mailbox},
                                         {"absPath", event.AbsPath},
                                         {"pendingCount", work->AbsPaths.size()}});
      return;
    case FileOutcome::kSquashed:
      logger_.Debug("Queued file sync", {{"mailbox", event.Mailbox},
                                         {"absPath", event.AbsPath},
                                         {"pendingCount", kMaxPendingPaths + 1}});
      logger_.Debug("Squashing file syncs to local scan",
                    {{"mailbox", event.Mailbox}, {"count", kMaxPendingPaths + 1}});
      logger_.Info("Queued local scan (squashed)", {{"mailbox", event.Mailbox}});
      return;
  }
}

void Dispatcher::markIdle(const std::string& mailbox) {
  activeMailboxes_.erase(mailbox);
  logger_.Debug("Mailbox idle", {{"mailbox", mailbox}});
}

void Dispatcher::markActive(const std::string& mailbox) { activeMailboxes_.insert(mailbox); }

void Dispatcher::handleCompletion(const Completion& completion, conc::Clock::time_point now) {
  const std::string& mailbox = completion.Mailbox;
  markIdle(mailbox);
  if (!completion.Failed) {
    if (retryDelays_.erase(mailbox) > 0) {
      logger_.Debug("Retry delay reset after a task without failure", {{"mailbox", mailbox}});
    }
  } else if (unselectable_.contains(mailbox)) {
    logger_.Info("Not retrying a mailbox the server lists as unselectable", {{"mailbox", mailbox}});
  } else {
    backoff::Backoff& retry =
        retryDelays_.try_emplace(mailbox, options_.maxRetryDelay, options_.retryUnit).first->second;
    const conc::Duration wait = retry.Step();
    logger_.Info("Scheduled retry of failed work", {{"mailbox", mailbox},
                                                    {"delay", wait},
                                                    {"absPaths", completion.Failed->AbsPaths},
                                                    {"scanLocal", completion.Failed->ScanLocal},
                                                    {"scanRemote", completion.Failed->ScanRemote}});
    delay(mailbox, *completion.Failed, now + wait);
  }
  if (completion.LookAgainAt) {
    logger_.Debug("Scheduled another local scan",
                  {{"mailbox", mailbox},
                   {"delay", std::max(conc::Duration(0), *completion.LookAgainAt - now)},
                   {"scanRemote", completion.LookAgainRemote}});
    PendingWork scan;
    scan.ScanLocal = true;
    scan.ScanRemote = completion.LookAgainRemote;
    delay(mailbox, scan, *completion.LookAgainAt);
  }
}

void Dispatcher::delay(const std::string& mailbox, const PendingWork& work,
                       conc::Clock::time_point due) {
  auto [it, made] = delayed_.try_emplace(mailbox, delayedWork{{}, due});
  delayedWork& d = it->second;
  if (!made && due < d.due) {
    dueOrder_.erase({d.due, mailbox});
    d.due = due;
  }
  dueOrder_.emplace(d.due, mailbox);
  Merge(d.work, work);
}

void Dispatcher::releaseDue(conc::Clock::time_point now) {
  while (!dueOrder_.empty() && dueOrder_.begin()->first <= now) {
    const std::string mailbox = dueOrder_.begin()->second;
    dueOrder_.erase(dueOrder_.begin());
    auto node = delayed_.extract(mailbox);
    const PendingWork& work = node.mapped().work;
    logger_.Info("Queued delayed work", {{"mailbox", mailbox},
                                         {"absPaths", work.AbsPaths},
                                         {"scanLocal", work.ScanLocal},
                                         {"scanRemote", work.ScanRemote}});
    if (PendingWork* pending = getOrCreateWork(mailbox)) Merge(*pending, work);
  }
}

std::optional<conc::Clock::time_point> Dispatcher::nextDue() const {
  if (dueOrder_.empty()) return std::nullopt;
  return dueOrder_.begin()->first;
}

std::optional<WorkerTask> Dispatcher::getNextDispatchableTask() {
  // Active mailboxes are skipped; there are at most as many as workers, so
  // the walk is short however many mailboxes wait.
  for (auto it = order_.begin(); it != order_.end(); ++it) {
    if (activeMailboxes_.contains(it->second)) continue;
    auto node = pendingTasks_.extract(it->second);
    order_.erase(it);
    PendingWork& work = node.mapped().work;
    // Work delayed for the mailbox runs now, rather than in a task of its own
    // later: a retry selects afresh, and a look ahead of time does no harm.
    if (auto later = delayed_.find(node.key()); later != delayed_.end()) {
      logger_.Debug("Delayed work joins the task", {{"mailbox", node.key()}});
      Merge(work, later->second.work);
      dueOrder_.erase({later->second.due, node.key()});
      delayed_.erase(later);
    }
    return WorkerTask{completionQueue_, std::move(node.key()), std::move(work.AbsPaths),
                      work.ScanLocal,   work.ScanRemote,       work.RemoteStatus};
  }
  return std::nullopt;
}

const PendingWork* Dispatcher::pending(const std::string& mailbox) const {
  auto it = pendingTasks_.find(mailbox);
  return it == pendingTasks_.end() ? nullptr : &it->second.work;
}

const Dispatcher::delayedWork* Dispatcher::delayed(const std::string& mailbox) const {
  auto it = delayed_.find(mailbox);
  return it == delayed_.end() ? nullptr : &it->second;
}

}  // namespace vellmoor::daemon
