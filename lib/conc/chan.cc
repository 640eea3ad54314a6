#include "lib/conc/chan.h"

#include <functional>
#include <thread>

namespace vellmoor::conc::detail {

unsigned NextRandom() {
  thread_local std::uint32_t state =
      static_cast<std::uint32_t>(std::hash<std::thread::id>()(std::this_thread::get_id())) | 1u;
  state ^= state << 13;
  state ^= state >> 17;
  state ^= state << 5;
  return state;
}

int SelectImpl(CaseBase** cases, int n, bool block) {
  Waiter w;
  const int start = n > 1 ? static_cast<int>(NextRandom() % static_cast<unsigned>(n)) : 0;

  // Nobody knows the waiter yet, so a case either completes or is not ready.
  for (int k = 0; k < n; ++k) {
    const int i = (start + k) % n;
    if (cases[i]->Try(&w, i, false) == Attempt::kDone) {
      cases[i]->Finish();
      return i;
    }
  }
  if (!block) return -1;

  // Register with every queue, re-trying each on the way: a counterpart may
  // complete one of the cases already registered, which preempts the rest.
  int registered = 0;
  while (registered < n) {
    const int i = (start + registered) % n;
    ++registered;
    if (cases[i]->Try(&w, i, true) != Attempt::kNotReady) break;
  }

  int fired;
  {
    MutexLock lk(w.m);
    while (w.fired == -1) w.cv.Wait(w.m);
    fired = w.fired;
  }
  // Leaving every queue takes each queue's lock, so no counterpart still holds
  // a pointer to the waiter once this loop is done.
  for (int k = 0; k < registered; ++k) cases[(start + k) % n]->Dequeue(&w);
  cases[fired]->Finish();
  return fired;
}

}  // namespace vellmoor::conc::detail
