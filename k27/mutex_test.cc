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
  Mutex mu;
  std::condition_variable cv;
  int stage = 0;  // guarded by mu
  std::thread notifier([&] {
    MutexLock lock(&mu);
    stage = 1;
    cv.notify_all();
    while (stage != 2) mu.Wait(cv);
    stage = 3;
    cv.notify_all();
  });
  {
    MutexLock lock(&mu);
    while (stage != 1) mu.Wait(cv);
    stage = 2;
    cv.notify_all();
    while (stage != 3) mu.Wait(cv);
    EXPECT_EQ(stage, 3);
  }
  notifier.join();
}

// Many threads add under the lock; a lost update means the lock did not exclude.
TEST(MutexTest, MutexLockExcludes) {
  Mutex mu;
  long total = 0;  // guarded by mu
  constexpr int kThreads = 4;
  constexpr int kAdds = 100000;
  std::thread threads[kThreads];
  for (std::thread& t : threads) {
    t = std::thread([&] {
      for (int i = 0; i < kAdds; ++i) {
        MutexLock lock(&mu);
        ++total;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  MutexLock lock(&mu);
  EXPECT_EQ(total, long{kThreads} * kAdds);
}

}  // namespace
}  // namespace k27
