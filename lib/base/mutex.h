// Mutexes that clang's thread-safety analysis understands.
//
// libstdc++'s std::mutex carries no capability attributes, so a field marked
// GUARDED_BY(mu_) could be read without the lock and no compiler would say so.
// These thin wrappers add the attributes; with clang and -Wthread-safety a
// missing lock is a compile error, with g++ the attributes vanish.
//
//   Mutex mu_;
//   int count_ GUARDED_BY(mu_) = 0;
//
//   void Add() {
//     MutexLock lock(mu_);
//     ++count_;
//   }
//
// Waiting on a condition: write the loop out, so the analysis sees the lock
// held around every read of guarded state (it cannot see into a predicate
// lambda):
//
//   MutexLock lock(mu_);
//   while (!ready_) cv_.Wait(mu_);
//
// Thread-safety: all of them are what their names say.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define VELLMOOR_TSA(x) __attribute__((x))
#else
#define VELLMOOR_TSA(x)
#endif

#define CAPABILITY(x) VELLMOOR_TSA(capability(x))
#define SCOPED_CAPABILITY VELLMOOR_TSA(scoped_lockable)
#define GUARDED_BY(x) VELLMOOR_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) VELLMOOR_TSA(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) VELLMOOR_TSA(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) VELLMOOR_TSA(acquired_after(__VA_ARGS__))
#define REQUIRES(...) VELLMOOR_TSA(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) VELLMOOR_TSA(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) VELLMOOR_TSA(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) VELLMOOR_TSA(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) VELLMOOR_TSA(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) VELLMOOR_TSA(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) VELLMOOR_TSA(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) VELLMOOR_TSA(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) VELLMOOR_TSA(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) VELLMOOR_TSA(assert_capability(x))
#define RETURN_CAPABILITY(x) VELLMOOR_TSA(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS VELLMOOR_TSA(no_thread_safety_analysis)

namespace vellmoor {

class CondVar;

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { m_.lock(); }
  void Unlock() RELEASE() { m_.unlock(); }
  bool TryLock() TRY_ACQUIRE(true) { return m_.try_lock(); }

  // Tells the analysis that the calling thread holds the lock (for code it
  // cannot follow, such as a callback run under the lock).
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

  // Lockable, for std::lock over several mutexes at once (MutexLockPair).
  void lock() ACQUIRE() { m_.lock(); }
  void unlock() RELEASE() { m_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return m_.try_lock(); }

 private:
  friend class CondVar;
  std::mutex m_;
};

// A reader/writer lock.
class CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void Lock() ACQUIRE() { m_.lock(); }
  void Unlock() RELEASE() { m_.unlock(); }
  void LockShared() ACQUIRE_SHARED() { m_.lock_shared(); }
  void UnlockShared() RELEASE_SHARED() { m_.unlock_shared(); }

 private:
  std::shared_mutex m_;
};

// Holds a Mutex for its lifetime.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() RELEASE() { mu_.Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// Holds two Mutexes for its lifetime. They are taken with std::lock, so two
// threads that lock the same pair in opposite orders do not deadlock.
// REQUIRES: `a` and `b` are different mutexes.
class SCOPED_CAPABILITY MutexLockPair {
 public:
  MutexLockPair(Mutex& a, Mutex& b) ACQUIRE(a, b) : a_(a), b_(b) { std::lock(a_, b_); }
  ~MutexLockPair() RELEASE() {
    b_.unlock();
    a_.unlock();
  }
  MutexLockPair(const MutexLockPair&) = delete;
  MutexLockPair& operator=(const MutexLockPair&) = delete;

 private:
  Mutex& a_;
  Mutex& b_;
};

// Holds a SharedMutex for writing for its lifetime.
class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~WriterLock() RELEASE() { mu_.Unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds a SharedMutex for reading for its lifetime.
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.LockShared(); }
  ~ReaderLock() RELEASE() { mu_.UnlockShared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

// A condition variable used with Mutex. Every wait may also wake spuriously:
// call it in a loop that tests the condition.
class CondVar {
 public:
  // Releases `mu`, waits for a notification, takes `mu` again.
  void Wait(Mutex& mu) REQUIRES(mu) {
    std::unique_lock<std::mutex> lk(mu.m_, std::adopt_lock);
    cv_.wait(lk);
    lk.release();
  }

  // Like Wait, but gives up at `deadline`. False when the deadline passed.
  template <typename Clock, typename Dur>
  bool WaitUntil(Mutex& mu, std::chrono::time_point<Clock, Dur> deadline) REQUIRES(mu) {
    std::unique_lock<std::mutex> lk(mu.m_, std::adopt_lock);
    std::cv_status st = cv_.wait_until(lk, deadline);
    lk.release();
    return st == std::cv_status::no_timeout;
  }

  template <typename Rep, typename Period>
  bool WaitFor(Mutex& mu, std::chrono::duration<Rep, Period> d) REQUIRES(mu) {
    return WaitUntil(mu, std::chrono::steady_clock::now() + d);
  }

  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace vellmoor
