// How the threads of a ring of blocks wait for one another: a waiter looks again for a while
// where a processor is free for it (a block takes about a tenth of a millisecond, and waking a
// sleeping thread costs as much on the virtual machines we run on), then sleeps on the
// condition of its kind; a change is announced only where someone sleeps.
#pragma once

#include <pthread.h>

#include <atomic>

namespace zaltrin {

constexpr int kSpinLooks = 20000;

struct Waiting {
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  std::atomic<bool> stop{false};   // the run ends: every waiter returns
  std::atomic<int> sleepers{0};    // threads asleep on a condition, or about to be
};

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Waits until done() holds or w.stop is set, looking `spinLooks` times before sleeping.
template <typename Done>
void waitUntil(Waiting& w, pthread_cond_t* changed, int spinLooks, Done done) {
  for (int i = 0; i < spinLooks; ++i) {
    if (done() || w.stop.load(std::memory_order_acquire)) return;
    cpuRelax();
  }
  // Counted before the last look under the lock: a change stored after that look sees the
  // count and wakes this thread (both are sequentially consistent).
  w.sleepers.fetch_add(1);
  pthread_mutex_lock(&w.lock);
  while (!done() && !w.stop.load()) pthread_cond_wait(changed, &w.lock);
  pthread_mutex_unlock(&w.lock);
  w.sleepers.fetch_sub(1);
}

// Wakes the sleepers on `changed` after a change was stored.
inline void announce(Waiting& w, pthread_cond_t* changed) {
  if (w.sleepers.load() == 0) return;
  pthread_mutex_lock(&w.lock);
  pthread_cond_broadcast(changed);
  pthread_mutex_unlock(&w.lock);
}

}  // namespace zaltrin
