// Bounded queues ("channels") and a wait for the first of several of them.
//
// Chan<T> is a handle to a shared first-in first-out queue with a fixed
// capacity. A send waits while the queue is full; with capacity 0 a value passes
// only directly to a receiver that is waiting for it (a hand-over). A receive
// waits while the queue is empty. Close() ends the queue: waiting and later
// receivers drain what is buffered and then see the end (nullopt); waiting and
// later senders fail. A default-constructed handle is a queue that never becomes
// ready (useful to switch a case of Select off).
//
// Select(cases...) waits until the first of its cases can proceed, performs
// exactly that one, runs its callback, and returns its index:
//
//   conc::Select(conc::OnRecv(tasks, [&](std::optional<Task> t) { ... }),
//                conc::OnRecv(scope.Done(), [&](auto) { ... }));
//
// Every function here is thread-safe; a handle may be copied freely.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "lib/base/mutex.h"

namespace vellmoor::conc {

// The value of a queue that carries no data (signals).
struct Unit {};

namespace detail {

// One waiting party: a blocked send, receive or Select. `fired` records which of
// its cases completed; whoever sets it first (under `m`) owns the completion.
//
// Lock order: a queue's `m` before any waiter's `m`. Two waiters' locks are
// taken together (MutexLockPair) when a counterpart completes a waiter.
struct Waiter {
  Mutex m;
  CondVar cv;
  int fired GUARDED_BY(m) = -1;
};

enum class Attempt { kNotReady, kDone, kPreempted };

// Per-thread pseudo-random start for Select's polling order, so that no case
// starves another.
unsigned NextRandom();

template <typename T>
struct ChanState {
  struct RecvWait {
    Waiter* w;
    int idx;
    std::optional<T>* slot;
  };
  struct SendWait {
    Waiter* w;
    int idx;
    T* value;
    bool* closed;
  };

  explicit ChanState(std::size_t capacity) : cap(capacity) {}

  Mutex m;
  const std::size_t cap;
  std::deque<T> buf GUARDED_BY(m);
  bool closed GUARDED_BY(m) = false;
  std::deque<RecvWait> recvq GUARDED_BY(m);
  std::deque<SendWait> sendq GUARDED_BY(m);

  Attempt TryRecv(Waiter* w, int idx, std::optional<T>* slot) REQUIRES(m) {
    if (!buf.empty()) {
      {
        MutexLock lk(w->m);
        if (w->fired != -1) return Attempt::kPreempted;
        *slot = std::move(buf.front());
        w->fired = idx;
      }
      buf.pop_front();
      // A sender waiting for room takes the freed place.
      while (!sendq.empty()) {
        SendWait s = sendq.front();
        sendq.pop_front();
        Waiter* sender = s.w;
        MutexLock lk(sender->m);
        if (sender->fired != -1) continue;
        buf.push_back(std::move(*s.value));
        sender->fired = s.idx;
        sender->cv.NotifyOne();
        break;
      }
      return Attempt::kDone;
    }
    for (auto it = sendq.begin(); it != sendq.end();) {
      Waiter* sender = it->w;
      if (sender == w) {
        ++it;
        continue;
      }
      MutexLockPair both(w->m, sender->m);
      if (w->fired != -1) return Attempt::kPreempted;
      if (sender->fired != -1) {
        it = sendq.erase(it);
        continue;
      }
      *slot = std::move(*it->value);
      sender->fired = it->idx;
      w->fired = idx;
      sender->cv.NotifyOne();
      sendq.erase(it);
      return Attempt::kDone;
    }
    if (closed) {
      MutexLock lk(w->m);
      if (w->fired != -1) return Attempt::kPreempted;
      slot->reset();
      w->fired = idx;
      return Attempt::kDone;
    }
    return Attempt::kNotReady;
  }

  Attempt TrySend(Waiter* w, int idx, T* value, bool* closed_out) REQUIRES(m) {
    if (closed) {
      MutexLock lk(w->m);
      if (w->fired != -1) return Attempt::kPreempted;
      *closed_out = true;
      w->fired = idx;
      return Attempt::kDone;
    }
    for (auto it = recvq.begin(); it != recvq.end();) {
      Waiter* receiver = it->w;
      if (receiver == w) {
        ++it;
        continue;
      }
      MutexLockPair both(w->m, receiver->m);
      if (w->fired != -1) return Attempt::kPreempted;
      if (receiver->fired != -1) {
        it = recvq.erase(it);
        continue;
      }
      *it->slot = std::move(*value);
      receiver->fired = it->idx;
      w->fired = idx;
      receiver->cv.NotifyOne();
      recvq.erase(it);
      return Attempt::kDone;
    }
    if (buf.size() < cap) {
      MutexLock lk(w->m);
      if (w->fired != -1) return Attempt::kPreempted;
      buf.push_back(std::move(*value));
      w->fired = idx;
      return Attempt::kDone;
    }
    return Attempt::kNotReady;
  }

  void Close() EXCLUDES(m) {
    MutexLock lk(m);
    if (closed) return;
    closed = true;
    for (RecvWait& r : recvq) {
      Waiter* receiver = r.w;
      MutexLock wl(receiver->m);
      if (receiver->fired != -1) continue;
      r.slot->reset();
      receiver->fired = r.idx;
      receiver->cv.NotifyOne();
    }
    recvq.clear();
    for (SendWait& s : sendq) {
      Waiter* sender = s.w;
      MutexLock wl(sender->m);
      if (sender->fired != -1) continue;
      *s.closed = true;
      sender->fired = s.idx;
      sender->cv.NotifyOne();
    }
    sendq.clear();
  }

  void Dequeue(Waiter* w) EXCLUDES(m) {
    MutexLock lk(m);
    std::erase_if(recvq, [w](const RecvWait& r) { return r.w == w; });
    std::erase_if(sendq, [w](const SendWait& s) { return s.w == w; });
  }

  std::size_t Len() EXCLUDES(m) {
    MutexLock lk(m);
    return buf.size();
  }
};

// The type-erased face of one Select case.
class CaseBase {
 public:
  virtual ~CaseBase() = default;
  // Tries the case; when it cannot proceed and `enqueue` is set, registers `w`
  // with the queue so that a counterpart completes it later.
  virtual Attempt Try(Waiter* w, int idx, bool enqueue) = 0;
  virtual void Dequeue(Waiter* w) = 0;
  // Runs the callback with the outcome; called once, without any lock held.
  virtual void Finish() = 0;
};

}  // namespace detail

template <typename T>
class Chan {
 public:
  // A queue that never becomes ready and cannot be closed.
  Chan() = default;
  explicit Chan(std::size_t capacity) : s_(std::make_shared<detail::ChanState<T>>(capacity)) {}

  // Waits until the value is queued or handed over. False when the queue is
  // closed (before or while waiting); the value is then dropped.
  bool Send(T value) const;

  // Waits for a value; nullopt once the queue is closed and drained.
  std::optional<T> Recv() const;

  // Queues the value only if that needs no waiting. False when full or closed.
  bool TrySend(T value) const;

  // A value only if one is there without waiting.
  std::optional<T> TryRecv() const;

  // Ends the queue (idempotent). Buffered values can still be received.
  void Close() const {
    if (s_) s_->Close();
  }

  std::size_t Len() const { return s_ ? s_->Len() : 0; }
  std::size_t Cap() const { return s_ ? s_->cap : 0; }
  bool Valid() const { return s_ != nullptr; }

  friend bool operator==(const Chan& a, const Chan& b) { return a.s_ == b.s_; }

 private:
  template <typename U, typename F>
  friend class RecvCase;
  template <typename U, typename F>
  friend class SendCase;

  std::shared_ptr<detail::ChanState<T>> s_;
};

// Select case: receive from `ch`, then call `f(std::optional<T>)` (nullopt: the
// queue is closed).
template <typename T, typename F>
class RecvCase final : public detail::CaseBase {
 public:
  RecvCase(Chan<T> ch, F f) : ch_(std::move(ch)), f_(std::move(f)) {}

  detail::Attempt Try(detail::Waiter* w, int idx, bool enqueue) override {
    auto* s = ch_.s_.get();
    if (s == nullptr) return detail::Attempt::kNotReady;
    MutexLock lk(s->m);
    detail::Attempt a = s->TryRecv(w, idx, &slot_);
    if (a == detail::Attempt::kNotReady && enqueue) s->recvq.push_back({w, idx, &slot_});
    return a;
  }
  void Dequeue(detail::Waiter* w) override {
    if (ch_.s_) ch_.s_->Dequeue(w);
  }
  void Finish() override { f_(std::move(slot_)); }

 private:
  Chan<T> ch_;
  F f_;
  std::optional<T> slot_;
};

// Select case: send `value` on `ch`, then call `f(bool sent)` (false: the queue
// is closed). The case owns the value: when Select takes another case, the
// value is dropped with the case, so pass a copy of what must be kept.
template <typename T, typename F>
class SendCase final : public detail::CaseBase {
 public:
  SendCase(Chan<T> ch, T value, F f)
      : ch_(std::move(ch)), value_(std::move(value)), f_(std::move(f)) {}

  detail::Attempt Try(detail::Waiter* w, int idx, bool enqueue) override {
    auto* s = ch_.s_.get();
    if (s == nullptr) return detail::Attempt::kNotReady;
    MutexLock lk(s->m);
    detail::Attempt a = s->TrySend(w, idx, &value_, &closed_);
    if (a == detail::Attempt::kNotReady && enqueue) s->sendq.push_back({w, idx, &value_, &closed_});
    return a;
  }
  void Dequeue(detail::Waiter* w) override {
    if (ch_.s_) ch_.s_->Dequeue(w);
  }
  void Finish() override { f_(!closed_); }

 private:
  Chan<T> ch_;
  T value_;
  bool closed_ = false;
  F f_;
};

template <typename T, typename F>
RecvCase<T, F> OnRecv(const Chan<T>& ch, F f) {
  return RecvCase<T, F>(ch, std::move(f));
}

template <typename T, typename F>
SendCase<T, F> OnSend(const Chan<T>& ch, T value, F f) {
  return SendCase<T, F>(ch, std::move(value), std::move(f));
}

// A receive case without a callback.
template <typename T>
auto OnRecv(const Chan<T>& ch) {
  return OnRecv(ch, [](std::optional<T>) {});
}

namespace detail {

int SelectImpl(CaseBase** cases, int n, bool block);

}  // namespace detail

// Waits for the first case that can proceed, performs it, runs its callback and
// returns its index. Cases that are ready at once are chosen among in a random
// order.
template <typename... Cases>
int Select(Cases&&... cases) {
  std::array<detail::CaseBase*, sizeof...(Cases)> all{&cases...};
  return detail::SelectImpl(all.data(), static_cast<int>(all.size()), true);
}

// Like Select, but returns -1 at once when no case is ready.
template <typename... Cases>
int TrySelect(Cases&&... cases) {
  std::array<detail::CaseBase*, sizeof...(Cases)> all{&cases...};
  return detail::SelectImpl(all.data(), static_cast<int>(all.size()), false);
}

template <typename T>
bool Chan<T>::Send(T value) const {
  bool sent = false;
  Select(OnSend(*this, std::move(value), [&](bool ok) { sent = ok; }));
  return sent;
}

template <typename T>
std::optional<T> Chan<T>::Recv() const {
  std::optional<T> out;
  Select(OnRecv(*this, [&](std::optional<T> v) { out = std::move(v); }));
  return out;
}

template <typename T>
bool Chan<T>::TrySend(T value) const {
  bool sent = false;
  TrySelect(OnSend(*this, std::move(value), [&](bool ok) { sent = ok; }));
  return sent;
}

template <typename T>
std::optional<T> Chan<T>::TryRecv() const {
  std::optional<T> out;
  TrySelect(OnRecv(*this, [&](std::optional<T> v) { out = std::move(v); }));
  return out;
}

}  // namespace vellmoor::conc
