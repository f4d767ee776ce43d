// A std::mutex that clang's thread-safety analysis can check, for code that runs on OS threads.
//
// absl::Mutex carries the annotations itself, but Debian's Abseil is not built with
// ThreadSanitizer, so the synchronisation inside it is invisible to a TSan build and every access
// it guards would be reported as a race. std::mutex goes through the pthread calls that TSan
// intercepts. This wrapper keeps that and adds the annotations:
//
//   k27::Mutex mu_;
//   std::vector<Item> items_ ABSL_GUARDED_BY(mu_);
//   void Add(Item item) {
//     k27::MutexLock lock(&mu_);
//     items_.push_back(std::move(item));
//   }
//
// It blocks the calling thread: a fiber that contends for it holds its worker, so fiber code that
// waits long under a lock wants thread::Mutex instead.
//
// Thread-safety: as std::mutex; `Wait` follows std::condition_variable's rules.

#ifndef K27_MUTEX_H_
#define K27_MUTEX_H_

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "absl/base/thread_annotations.h"

namespace k27 {

class ABSL_LOCKABLE Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ABSL_EXCLUSIVE_LOCK_FUNCTION() { mu_.lock(); }
  void Unlock() ABSL_UNLOCK_FUNCTION() { mu_.unlock(); }
  // TryLock takes the lock only if it is free at once; true when taken.
  bool TryLock() ABSL_EXCLUSIVE_TRYLOCK_FUNCTION(true) { return mu_.try_lock(); }

  // Wait releases the lock, which the caller holds, until `cv` is notified (or wakes spuriously)
  // and takes it again before it returns. Callers loop on their condition.
  void Wait(std::condition_variable& cv) ABSL_EXCLUSIVE_LOCKS_REQUIRED(this) {
    std::unique_lock<std::mutex> lock(mu_, std::adopt_lock);
    cv.wait(lock);
    lock.release();
  }

  // WaitUntil is `Wait` that also returns at `until`; it tells which happened.
  template <typename Clock, typename Duration>
  std::cv_status WaitUntil(std::condition_variable& cv,
                           const std::chrono::time_point<Clock, Duration>& until)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(this) {
    std::unique_lock<std::mutex> lock(mu_, std::adopt_lock);
    const std::cv_status status = cv.wait_until(lock, until);
    lock.release();
    return status;
  }

 private:
  std::mutex mu_;
};

// MutexLock holds `mu` for its scope.
class ABSL_SCOPED_LOCKABLE MutexLock {
 public:
  explicit MutexLock(Mutex* mu) ABSL_EXCLUSIVE_LOCK_FUNCTION(mu) : mu_(mu) { mu_->Lock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;
  ~MutexLock() ABSL_UNLOCK_FUNCTION() { mu_->Unlock(); }

 private:
  Mutex* const mu_;
};

}  // namespace k27

#endif  // K27_MUTEX_H_
