#include "lib/conc/scope.h"

#include <mutex>
#include <vector>

namespace vellmoor::conc {

struct Scope::State {
  std::mutex m;
  Error err;
  Chan<Unit> done{0};
  std::vector<std::weak_ptr<State>> children;
  std::unique_ptr<TimerFunc> deadline;
  bool cancellable = true;

  void End(const Error& why) {
    std::vector<std::weak_ptr<State>> kids;
    std::unique_ptr<TimerFunc> timer;
    {
      std::lock_guard lk(m);
      if (!cancellable || err) return;
      err = why;
      kids.swap(children);
      timer = std::move(deadline);
    }
    done.Close();
    if (timer) timer->Stop();
    for (auto& weak : kids) {
      if (auto kid = weak.lock()) kid->End(why);
    }
  }
};

Scope Scope::Background() {
  // Never destroyed, like the timer service: exit handlers and tasks that
  // nobody joins may still use it while the process exits.
  static const std::shared_ptr<State>* const background = [] {
    auto s = std::make_shared<State>();
    s->cancellable = false;
    return new std::shared_ptr<State>(std::move(s));
  }();
  return Scope(*background);
}

Scope Scope::Child() const {
  auto child = std::make_shared<State>();
  Error parent_err;
  {
    std::lock_guard lk(s_->m);
    parent_err = s_->err;
    if (!parent_err && s_->cancellable) {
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
  std::lock_guard lk(child.s_->m);
  if (!child.s_->err) child.s_->deadline = std::move(timer);
  return child;
}

void Scope::Cancel() const { s_->End(ErrCanceled); }

const Chan<Unit>& Scope::Done() const { return s_->done; }

Error Scope::Err() const {
  std::lock_guard lk(s_->m);
  return s_->err;
}

Error Sleep(const Scope& scope, Duration d) {
  Timer t(d);
  Error err;
  Select(OnRecv(t.C()), OnRecv(scope.Done(), [&](auto) { err = scope.Err(); }));
  return err;
}

}  // namespace vellmoor::conc
