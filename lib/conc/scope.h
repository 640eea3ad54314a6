// Cancellation scopes.
//
// A Scope is a handle to a shared cancellation state with a parent and
// children: cancelling a scope cancels every scope derived from it, never its
// parent. Once ended, Done() is closed and Err() tells why ("context canceled"
// or "context deadline exceeded"). The Background scope never ends.
//
// Handles are cheap to copy; every operation is thread-safe.
#pragma once

#include <memory>
#include <optional>

#include "lib/base/error.h"
#include "lib/conc/chan.h"
#include "lib/conc/timer.h"

namespace vellmoor::conc {

// These three are never destroyed: the timer thread ends scopes, and tasks
// that nobody joins cancel them, while the process exits.
inline const Error& ErrCanceled = *new Error(Sentinel("context canceled"));
inline const Error& ErrDeadlineExceeded = *new Error(Sentinel("context deadline exceeded"));
// The failure of a send on a closed queue.
inline const Error& ErrClosed = *new Error(Sentinel("send on closed queue"));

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

// Receives a value unless the scope ends first. The scope's failure when it
// ended; otherwise the value, or nullopt when the queue is closed.
template <typename T>
std::optional<T> Recv(const Scope& scope, const Chan<T>& ch, Error* err) {
  std::optional<T> out;
  *err = Error();
  Select(OnRecv(ch, [&](std::optional<T> v) { out = std::move(v); }),
         OnRecv(scope.Done(), [&](auto) { *err = scope.Err(); }));
  return out;
}

// Waits `d` unless the scope ends first (then its failure).
Error Sleep(const Scope& scope, Duration d);

}  // namespace vellmoor::conc
