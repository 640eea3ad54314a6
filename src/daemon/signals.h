// SIGINT and SIGTERM as a task's input.
//
// The first ShutdownSignals made in the process installs handlers for both
// signals that write the signal's number into a pipe; they are never removed,
// so from then on neither signal ends the process by its default action. A
// ShutdownSignals runs a task that reads that pipe: at the first signal it
// logs INFO "Received shutdown signal" {signal: "interrupt" or "terminated"}
// and cancels its scope; later signals change nothing. The task ends when the
// object goes.
//
// Thread-safety: one ShutdownSignals at a time per process receives the
// signals; signals that arrived after the first one has gone are dropped when
// the next one is made.
#pragma once

#include <memory>
#include <thread>
#include <utility>

#include "lib/base/error.h"
#include "lib/base/fd.h"
#include "lib/base/result.h"
#include "lib/conc/scope.h"
#include "lib/log/log.h"

namespace vellmoor::daemon {

class ShutdownSignals {
 public:
  // Subscribes (once per process) and starts the task. Failure: "failed to
  // subscribe to signals: %w" (no pipe could be made).
  static Result<std::unique_ptr<ShutdownSignals>> Start(conc::Scope scope, log::Logger logger);

  // Stops the task and waits for it.
  ~ShutdownSignals();
  ShutdownSignals(const ShutdownSignals&) = delete;
  ShutdownSignals& operator=(const ShutdownSignals&) = delete;

 private:
  explicit ShutdownSignals(WakePipe stop) : stop_(std::move(stop)) {}
  void loop(const conc::Scope& scope, const log::Logger& logger);

  // Woken when the object goes: the task ends.
  const WakePipe stop_;
  std::thread thread_;
};

// The name the log gives a signal: "interrupt", "terminated", or "signal N".
std::string SignalName(int sig);

}  // namespace vellmoor::daemon
