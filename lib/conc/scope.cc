/*
 * Scopes share a State whose End records the first failure, closes done, requests a stop, stops
 * any deadline timer and ends each live child with the same failure. Children are held weakly, so
 * a parent never keeps them alive, and a child made after its parent ended is ended at once.
 */
#include "lib/conc/scope.h"

#include <vector>

#include "lib/base/mutex.h"

namespace vellmoor::conc {

struct Scope::State {
  explicit State(bool can_end) : cancellable(can_end) {}

  // False for Background only.
  const bool cancellable;
  Chan<Unit> done{0};
  // Stopped when the scope ends, after `done` is closed and `err` is set.
  std::stop_source stop;

  Mutex mu;
  Error err GUARDED_BY(mu);
  std::vector<std::weak_ptr<State>> children GUARDED_BY(mu);
  std::unique_ptr<TimerFunc> deadline GUARDED_BY(mu);

  void End(const Error& why) EXCLUDES(mu) {
    std::vector<std::weak_ptr<State>> kids;
    std::unique_ptr<TimerFunc> timer;
    {
      MutexLock lock(mu);
      // Only the first End takes effect; Background and later calls return here.
      if (!cancellable || err) return;
      err = why;
      // Children and the timer are taken out under the lock and handled after it, so a child's End
      // never runs with the parent's mutex held.
      kids.swap(children);
      timer = std::move(deadline);
    }
    done.Close();
    stop.request_stop();
    if (timer) timer->Stop();
    for (auto& weak : kids) {
      if (auto kid = weak.lock()) kid->End(why);
    }
  }
};

Scope Scope::Background() {
  // Destroyed at exit; tasks that still hold a copy keep the state alive.
  static const std::shared_ptr<State> background = std::make_shared<State>(false);
  return Scope(background);
}

Scope Scope::Child() const {
  auto child = std::make_shared<State>(true);
  Error parent_err;
  {
    MutexLock lock(s_->mu);
    parent_err = s_->err;
    if (!parent_err && s_->cancellable) {
      // Expired children are pruned on each new child, so the list does not grow with dead scopes.
      std::erase_if(s_->children, [](const std::weak_ptr<State>& w) { return w.expired(); });
      s_->children.push_back(child);
    }
  }
  if (parent_err) child->End(parent_err);
  return Scope(child);
}

Scope Scope::WithTimeout(Duration d) const {
  Scope child = Child();
  std::weak_ptr<State> weak = child.s_;
  auto timer = std::make_unique<TimerFunc>(d, [weak] {
    if (auto s = weak.lock()) s->End(ErrDeadlineExceeded);
  });
  MutexLock lock(child.s_->mu);
  // If the scope has already ended, the timer is not kept, and its destructor stops it on return.
  if (!child.s_->err) child.s_->deadline = std::move(timer);
  return child;
}

void Scope::Cancel() const { s_->End(ErrCanceled); }

const Chan<Unit>& Scope::Done() const { return s_->done; }

std::stop_token Scope::StopToken() const {
  if (!s_->cancellable) return std::stop_token();
  return s_->stop.get_token();
}

Error Scope::Err() const {
  MutexLock lock(s_->mu);
  return s_->err;
}

Error Sleep(const Scope& scope, Duration d) {
  Timer t(d);
  Error err;
  Select(OnRecv(t.C()), OnRecv(scope.Done(), [&](auto) { err = scope.Err(); }));
  return err;
}

CloseOnCancel::CloseOnCancel(const Scope& scope, std::function<void()> close)
    : thread_([scope, close = std::move(close), finished = finished_] {
        // Whichever comes first wins: the scope ending runs close, and the destructor closing
        // finished_ ends the thread instead.
        Select(OnRecv(scope.Done(), [&](auto) { close(); }), OnRecv(finished));
      }) {}

CloseOnCancel::~CloseOnCancel() {
  finished_.Close();
  thread_.join();
}

}  // namespace vellmoor::conc
