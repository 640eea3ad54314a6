#include "src/daemon/dispatcher.h"

#include <re2/re2.h>

#include <algorithm>
#include <utility>

namespace vellmoor::daemon {

Dispatcher::Dispatcher(conc::Chan<notify::RemoteEvent> remoteQueue,
                       conc::Chan<watcher::LocalEvent> localQueue, log::Logger logger,
                       config::Regexes ignore)
    : remoteQueue_(std::move(remoteQueue)),
      localQueue_(std::move(localQueue)),
      workerQueue_(0),
      completionQueue_(kCompletionQueueCapacity),
      logger_(std::move(logger)),
      ignoreRegexes_(std::move(ignore)) {}

Dispatcher NewDispatcher(conc::Chan<notify::RemoteEvent> remoteQueue,
                         conc::Chan<watcher::LocalEvent> localQueue, log::Logger logger,
                         config::Regexes ignore) {
  return Dispatcher(std::move(remoteQueue), std::move(localQueue), std::move(logger),
                    std::move(ignore));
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
  bool stop = false;
  while (!stop) {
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
        conc::OnRecv(completionQueue_, [&](std::optional<std::string> mailbox) {
          if (mailbox) markIdle(*mailbox);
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
  PendingWork* work = getOrCreateWork(event.Mailbox);
  if (work == nullptr) return;
  work->RemoteStatus = event.Status;
  if (work->ScanRemote) {
    logger_.Debug("Remote scan already queued", {{"mailbox", event.Mailbox}});
    return;
  }
  work->ScanRemote = true;
  logger_.Info("Queued remote scan", {{"mailbox", event.Mailbox}});
}

void Dispatcher::handleLocalEvent(const watcher::LocalEvent& event) {
  PendingWork* work = getOrCreateWork(event.Mailbox);
  if (work == nullptr) return;
  if (event.AbsPath.empty()) {
    if (work->ScanLocal) {
      logger_.Debug("Local scan already pending", {{"mailbox", event.Mailbox}});
      return;
    }
    logger_.Debug("ScanLocal supersedes file syncs",
                  {{"mailbox", event.Mailbox}, {"superseded", work->AbsPaths.size()}});
    work->ScanLocal = true;
    work->AbsPaths.clear();
    logger_.Info("Queued local scan", {{"mailbox", event.Mailbox}});
    return;
  }
  if (work->ScanLocal) {
    logger_.Debug("File sync discarded (local scan pending)",
                  {{"mailbox", event.Mailbox}, {"absPath", event.AbsPath}});
    return;
  }
  if (std::find(work->AbsPaths.begin(), work->AbsPaths.end(), event.AbsPath) !=
      work->AbsPaths.end()) {
    logger_.Debug("Deduplicating file sync",
                  {{"mailbox", event.Mailbox}, {"absPath", event.AbsPath}});
    return;
  }
  work->AbsPaths.push_back(event.AbsPath);
  logger_.Debug("Queued file sync", {{"mailbox", event.Mailbox},
                                     {"absPath", event.AbsPath},
                                     {"pendingCount", work->AbsPaths.size()}});
  if (work->AbsPaths.size() > kMaxPendingPaths) {
    logger_.Debug("Squashing file syncs to local scan",
                  {{"mailbox", event.Mailbox}, {"count", work->AbsPaths.size()}});
    work->ScanLocal = true;
    work->AbsPaths.clear();
    logger_.Info("Queued local scan (squashed)", {{"mailbox", event.Mailbox}});
  }
}

void Dispatcher::markIdle(const std::string& mailbox) {
  activeMailboxes_.erase(mailbox);
  logger_.Debug("Mailbox idle", {{"mailbox", mailbox}});
}

void Dispatcher::markActive(const std::string& mailbox) { activeMailboxes_.insert(mailbox); }

std::optional<WorkerTask> Dispatcher::getNextDispatchableTask() {
  // Active mailboxes are skipped; there are at most as many as workers, so
  // the walk is short however many mailboxes wait.
  for (auto it = order_.begin(); it != order_.end(); ++it) {
    if (activeMailboxes_.contains(it->second)) continue;
    auto node = pendingTasks_.extract(it->second);
    order_.erase(it);
    PendingWork& work = node.mapped().work;
    return WorkerTask{completionQueue_, std::move(node.key()), std::move(work.AbsPaths),
                      work.ScanLocal,   work.ScanRemote,       work.RemoteStatus};
  }
  return std::nullopt;
}

const PendingWork* Dispatcher::pending(const std::string& mailbox) const {
  auto it = pendingTasks_.find(mailbox);
  return it == pendingTasks_.end() ? nullptr : &it->second.work;
}

}  // namespace vellmoor::daemon
