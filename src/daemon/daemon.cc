#include "src/daemon/daemon.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "src/daemon/dispatcher.h"
#include "src/daemon/signals.h"
#include "src/ready/ready.h"
#include "src/status/account.h"
#include "src/status/status.h"

namespace vellmoor::daemon {

Daemon::Daemon(config::Config config, log::Logger logger, Options options)
    : config_(std::move(config)), logger_(std::move(logger)), options_(std::move(options)) {}

Error Daemon::Run(const conc::Scope& scope) {
  const std::size_t accounts = config_.Accounts.size();
  logger_.Info("Starting Vellmoor daemon", {{"accounts", accounts}});
  const conc::Scope daemonScope = scope.Child();

  auto signals = ShutdownSignals::Start(daemonScope, logger_);
  if (!signals) {
    daemonScope.Cancel();
    logger_.Info("Daemon stopped");
    return signals.error();
  }

  // One place per account: reporting a failure never waits.
  const conc::Chan<Error> failures(accounts);
  {
    std::vector<std::jthread> runners;
    runners.reserve(accounts);
    for (const config::Account& account : config_.Accounts) {
      runners.emplace_back([this, daemonScope, failures, account] {
        Error err = runAccount(daemonScope, account);
        // After the daemon began to stop, every account ends with the
        // cancellation: that is no failure to report.
        if (!err || daemonScope.Ended()) return;
        logger_.Error("Account error", {{"account", account.Name}, {"error", err}});
        failures.TrySend(Wrapf(err, "account {}", account.Name));  // never full
      });
    }
  }  // every runner has ended

  failures.Close();
  std::vector<Error> reported;
  while (std::optional<Error> err = failures.TryRecv()) reported.push_back(std::move(*err));
  daemonScope.Cancel();
  signals->reset();  // the signal task ends; later signals are dropped
  logger_.Info("Daemon stopped");
  return Join(reported);
}

namespace {

// The tasks of one account: each is registered in the readiness group just
// before it starts, reports ready and ended to it, and is joined before the
// account's queues and repository are released, whatever the group's signals
// said.
class TaskSet {
 public:
  explicit TaskSet(ready::ReadyGroup& group) : group_(group) {}
  ~TaskSet() { JoinAll(); }

  // Starts `body`; `readyAtStart` reports the task ready first thing (the
  // dispatcher and the workers); `end` runs with the body's failure when it
  // returns. The task counts itself ended on every way out.
  void Go(bool readyAtStart, std::function<Error()> body, std::function<void(Error)> end) {
    group_.Add();
    threads_.emplace_back([this, readyAtStart, body = std::move(body), end = std::move(end)] {
      struct Ended {
        ready::ReadyGroup& group;
        ~Ended() { group.Done(); }
      } ended{group_};
      if (readyAtStart) group_.Ready();
      end(body());
    });
  }

  void JoinAll() {
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  ready::ReadyGroup& group_;
  std::vector<std::thread> threads_;
};

}  // namespace

Error Daemon::runAccount(const conc::Scope& scope, config::Account account) {
  const log::Logger logger = logger_.With({{"account", account.Name}});
  logger.Info("Starting account sync");

  // Another process on the same account would race on its status rows and
  // copy messages twice: the lock is held until the repository is closed.
  auto opened = status::OpenAccount::Open(account.Name, account.StateDir, logger);
  if (!opened) return opened.error();
  status::Repository& repo = opened->repo();

  // From here every way out closes the queues that were made, and then
  // `opened` closes the repository and releases the lock.
  conc::Chan<watcher::LocalEvent> localQueue;
  conc::Chan<notify::RemoteEvent> remoteQueue;
  struct CloseQueues {
    conc::Chan<notify::RemoteEvent>& remote;
    conc::Chan<watcher::LocalEvent>& local;
    ~CloseQueues() {
      remote.Close();
      local.Close();
    }
  } closeQueues{remoteQueue, localQueue};

  auto version = repo.GetVersion();
  if (!version) return Wrap(version.error(), "failed to get status repository version");
  if (*version != 3) {
    return NewError("status repository schema is out of date, use `vellmoor -m` to migrate");
  }

  if (Error err = account.ResolveServer(scope)) return Wrap(err, "failed to resolve server");
  if (Error err = account.ResolvePassword(scope)) return Wrap(err, "failed to resolve password");

  localQueue = conc::Chan<watcher::LocalEvent>(kEventQueueCapacity);
  remoteQueue = conc::Chan<notify::RemoteEvent>(kEventQueueCapacity);
  notify::Listener listener = notify::NewListener(account, logger, options_.listener);
  auto ignore = account.IgnoreRegexes();
  if (!ignore) return ignore.error();

  const conc::Scope accountScope = scope.Child();
  const std::shared_ptr<ready::ReadyGroup> group = ready::NewReadyGroup();
  Dispatcher dispatcher =
      NewDispatcher(remoteQueue, localQueue, logger, std::move(*ignore), options_.dispatcher);
  std::unique_ptr<watcher::Watcher> watcher;
  std::vector<std::unique_ptr<Worker>> workers;

  TaskSet tasks(*group);
  tasks.Go(
      true, [&] { return dispatcher.Run(accountScope); },
      [&](Error err) {
        logger.Error("Dispatcher stopped", {{"error", err}});
      });
  tasks.Go(
      false, [&] { return listener.Run(accountScope, remoteQueue, *group); },
      [&](Error err) {
        logger.Error("Listener stopped", {{"error", err}});
        accountScope.Cancel();
      });
  watcher = std::make_unique<watcher::Watcher>(
      watcher::New(account.LocalPath, localQueue, logger, options_.watcher));
  tasks.Go(
      false, [&] { return watcher->Run(accountScope, *group); },
      [&](Error err) {
        logger.Error("Watcher stopped", {{"error", err}});
        accountScope.Cancel();
      });
  logger.Info("Listener and watcher started, starting workers.");
  // Load keeps the count small; an account built otherwise gets no more.
  const std::int64_t connections =
      std::clamp<std::int64_t>(account.MaxConnections, 0, config::kMaxConnectionsLimit);
  const int workerCount = static_cast<int>(connections) - 1;
  for (int i = 0; i < workerCount; ++i) {
    Worker* w = workers.emplace_back(NewWorker(i, account, &repo, logger, options_.worker)).get();
    tasks.Go(
        true, [&, w] { return w->Run(accountScope, dispatcher.WorkerQueue()); },
        [&](Error err) {
          logger.Error("Worker stopped", {{"error", err}});
        });
  }

  bool allEnded = false;
  conc::Select(conc::OnRecv(accountScope.Done()), conc::OnRecv(group->WaitReady()),
               conc::OnRecv(group->WaitDone(), [&](auto) { allEnded = true; }));
  Error result;
  if (allEnded) {
    accountScope.Cancel();
    result = NewError("failed to reach ready state");
  } else {
    group->WaitDone().Recv();
    result = accountScope.Err();
  }
  // The group counts only the tasks registered when a report came: a stop
  // during the start-up can give the all-ended signal while later tasks still
  // run. Nothing is released before every task has returned.
  tasks.JoinAll();
  if (!allEnded) logger.Info("Account sync stopped");
  return result;
}

}  // namespace vellmoor::daemon
