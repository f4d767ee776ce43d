#include "k27/mutex.h"

#include <condition_variable>
#include <thread>

#include "gtest/gtest.h"

namespace k27 {
namespace {

// A waiter and a notifier share a flag under the lock: Wait must give the lock up while it waits
// (or the notifier could never set the flag) and hold it again when it returns (the waiter reads
// and writes the guarded state after it).
TEST(MutexTest, WaitReleasesTheLockAndRetakesIt) {
  struct {
    Mutex mu;
    std::condition_variable cv;
    int stage ABSL_GUARDED_BY(mu) = 0;
  } s;
  std::thread notifier([&s] {
    MutexLock lock(&s.mu);
    s.stage = 1;
    s.cv.notify_all();
    while (s.stage != 2) s.mu.Wait(s.cv);
    s.stage = 3;
    s.cv.notify_all();
  });
  {
    MutexLock lock(&s.mu);
    while (s.stage != 1) s.mu.Wait(s.cv);
    s.stage = 2;
    s.cv.notify_all();
    while (s.stage != 3) s.mu.Wait(s.cv);
    EXPECT_EQ(s.stage, 3);
  }
  notifier.join();
}

// Many threads add under the lock; a lost update means the lock did not exclude.
TEST(MutexTest, MutexLockExcludes) {
  struct {
    Mutex mu;
    long total ABSL_GUARDED_BY(mu) = 0;
  } s;
  constexpr int kThreads = 4;
  constexpr int kAdds = 100000;
  std::thread threads[kThreads];
  for (std::thread& t : threads) {
    t = std::thread([&s] {
      for (int i = 0; i < kAdds; ++i) {
        MutexLock lock(&s.mu);
        ++s.total;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  MutexLock lock(&s.mu);
  EXPECT_EQ(s.total, long{kThreads} * kAdds);
}

}  // namespace
}  // namespace k27
