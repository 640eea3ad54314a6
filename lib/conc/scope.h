// Cancellation scopes.
//
// A Scope is a handle to a shared cancellation state with a parent and
// children: cancelling a scope cancels every scope derived from it, never its
// parent. Once ended, Done() is closed, StopToken() reports a stop, and Err()
// tells why ("context canceled" or "context deadline exceeded"). The
// Background scope never ends.
//
// Handles are cheap to copy; every operation is thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>

#include "lib/base/error.h"
#include "lib/base/result.h"
#include "lib/conc/chan.h"
#include "lib/conc/timer.h"

namespace vellmoor::conc {

// The failures of an ended scope, and of a send on a closed queue. They live
// until the program's static objects are destroyed, after the timer service
// (which ends scopes from its thread) has stopped.
inline const Error ErrCanceled = Sentinel("context canceled");
inline const Error ErrDeadlineExceeded = Sentinel("context deadline exceeded");
inline const Error ErrClosed = Sentinel("send on closed queue");

class Scope {
 public:
  // A scope that is never cancelled.
  static Scope Background();

  // A child that ends when this scope ends or when it is cancelled itself.
  Scope Child() const;

  // A child that also ends, with ErrDeadlineExceeded, once `d` has passed.
  Scope WithTimeout(Duration d) const;

  // Ends this scope and its descendants with ErrCanceled (no effect once ended,
  // and none on Background).
  void Cancel() const;

  // Closed once the scope has ended.
  const Chan<Unit>& Done() const;

  // Reports a stop once the scope has ended, for std::stop_callback: a
  // callback registered with it runs on the thread that ends the scope (a
  // canceller, or the timer thread for a deadline), or at once when the scope
  // has already ended. Such a callback must be short and must not block. The
  // Background scope's token never stops.
  std::stop_token StopToken() const;

  // Success while the scope lives; then why it ended.
  Error Err() const;
  bool Ended() const { return !Err().ok(); }

 private:
  struct State;
  explicit Scope(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// Sends `value` unless the scope ends first: success, the scope's failure, or
// ErrClosed.
template <typename T>
Error Send(const Scope& scope, const Chan<T>& ch, T value) {
  Error err;
  Select(OnSend(ch, std::move(value), [&](bool sent) { err = sent ? Error() : ErrClosed; }),
         OnRecv(scope.Done(), [&](auto) { err = scope.Err(); }));
  return err;
}

// Receives a value unless the scope ends first: the value, nullopt when the
// queue is closed (and drained), or the scope's failure.
template <typename T>
Result<std::optional<T>> Recv(const Scope& scope, const Chan<T>& ch) {
  Result<std::optional<T>> out;
  Select(OnRecv(ch, [&](std::optional<T> v) { out = std::move(v); }),
         OnRecv(scope.Done(), [&](auto) { out = Fail(scope.Err()); }));
  return out;
}

// Waits `d` unless the scope ends first (then its failure).
Error Sleep(const Scope& scope, Duration d);

// While it lives, runs `close` (once, on a thread of its own) if `scope`
// ends: for an owner whose blocking calls do not watch the scope and must end
// with it, such as the commands on a network connection, which closing the
// connection makes fail. `close` may block; the destructor waits for it when
// it has begun, and otherwise makes sure it never runs.
//
//   conc::CloseOnCancel guard(scope, [&conn] { conn.Close(); });
class CloseOnCancel {
 public:
  CloseOnCancel(const Scope& scope, std::function<void()> close);
  ~CloseOnCancel();
  CloseOnCancel(const CloseOnCancel&) = delete;
  CloseOnCancel& operator=(const CloseOnCancel&) = delete;

 private:
  Chan<Unit> finished_{0};
  std::jthread thread_;
};

}  // namespace vellmoor::conc
