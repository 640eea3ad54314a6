// The daemon: the system's default mode. It runs one account runner per
// configured account, all at once, until SIGINT or SIGTERM arrives or until
// every account has stopped by itself, and then returns the failures of the
// accounts that stopped on their own.
//
// An account runner owns everything of one account: it takes the account's
// lock (so that no other vellmoor process works on the account meanwhile),
// opens its status repository, resolves the server and the password, makes
// the two event queues, and runs the dispatcher, the NOTIFY listener, the
// Maildir watcher and max-connections - 1 workers, each as a task of its own.
// It returns once every one of those tasks has ended, and only then closes the
// queues and the repository. One account's failure never stops another, and an
// account that has stopped is not started again.
//
//   daemon::Daemon d = daemon::New(config, logger);
//   Error err = d.Run(conc::Scope::Background());  // until a signal
//
// Signals: the first SIGINT or SIGTERM during Run cancels everything; later
// ones change nothing. Once Run has been called, neither signal ends the
// process by its default action any more; a signal that arrives while no Run
// is running is dropped.
//
// Thread-safety: one Run at a time per process (a signal reaches only one).
// The Daemon must outlive its Run.
#pragma once

#include <string>

#include "lib/base/error.h"
#include "lib/conc/scope.h"
#include "lib/log/log.h"
#include "src/config/config.h"
#include "src/daemon/worker.h"
#include "src/notify/notify.h"
#include "src/watcher/watcher.h"

namespace vellmoor::daemon {

// The capacity of each event queue of an account.
inline constexpr std::size_t kEventQueueCapacity = 100;

// Limits of the account's components that tests and benchmarks change; the
// defaults are the production values.
struct Options {
  notify::Options listener;
  watcher::Options watcher;
  DispatcherOptions dispatcher;
  WorkerOptions worker;
};

class Daemon {
 public:
  // Stores the values only.
  Daemon(config::Config config, log::Logger logger, Options options = {});

  // Runs every account until `scope` ends, a signal arrives, or every account
  // has stopped (see the file comment). Logs "Starting Vellmoor daemon" first
  // and "Daemon stopped" last. Returns success when no account failed before
  // the daemon began to stop; otherwise the failures "account <name>: <cause>"
  // in the order they were reported, one per line.
  Error Run(const conc::Scope& scope);

  // Runs one account from its set-up to its end, with `scope` as the daemon's
  // scope. Always fails: with a set-up failure ("account <name> is in use by
  // another vellmoor process ...", "failed to initialize status repository:
  // %w", "failed to get status repository version: %w", "status repository
  // schema is out of date, use `vellmoor -m` to migrate", "failed to resolve
  // server: %w", "failed to resolve password: %w", "failed to parse ignore
  // regex: ..."), with "failed to reach ready state", or with the account
  // scope's failure ("context canceled") once its tasks have ended.
  Error runAccount(const conc::Scope& scope, config::Account account);

 private:
  const config::Config config_;
  const log::Logger logger_;
  const Options options_;
};

// See Daemon's constructor.
inline Daemon New(config::Config config, log::Logger logger, Options options = {}) {
  return Daemon(std::move(config), std::move(logger), std::move(options));
}

}  // namespace vellmoor::daemon
