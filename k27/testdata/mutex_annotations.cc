// Compiled by CTest with clang, -Wthread-safety -Werror: as it is it must compile (the lock
// functions, the scoped lock and Wait are annotated as what they do); with K27_UNGUARDED_ACCESS or
// K27_WAIT_UNLOCKED it must not (the analysis sees guarded state touched, or Wait called, without
// the lock).
#include <condition_variable>

#include "k27/mutex.h"

namespace {

struct Counter {
  k27::Mutex mu;
  std::condition_variable cv;
  int value ABSL_GUARDED_BY(mu) = 0;
};

}  // namespace

int Scoped(Counter& counter) {
  k27::MutexLock lock(&counter.mu);
  while (counter.value == 0) counter.mu.Wait(counter.cv);
  return ++counter.value;
}

int ByHand(Counter& counter) {
  counter.mu.Lock();
  int value = ++counter.value;
  counter.mu.Unlock();
  return value;
}

#ifdef K27_UNGUARDED_ACCESS
int Unguarded(Counter& counter) { return ++counter.value; }
#endif

#ifdef K27_WAIT_UNLOCKED
void WaitUnlocked(Counter& counter) { counter.mu.Wait(counter.cv); }
#endif
