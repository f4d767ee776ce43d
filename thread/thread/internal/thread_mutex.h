// ThreadMutex: a plain thread lock (std::mutex) that carries clang's thread-safety attributes, for
// the runtime's locks that must not be its own fiber-aware `Mutex`.
//
// These locks are taken inside the scheduling algorithms' hooks (`suspend_until`, `notify`), by
// wakers on any thread, and by code that must not suspend (the registry walked by the
// diagnostics, the work queues' overflow): a fiber-aware lock there would re-enter the scheduler
// it is part of. They are std::mutex rather than absl::Mutex because ThreadSanitizer sees
// std::mutex through its pthread interceptors, while Debian's Abseil is not built with the
// sanitizer and its hand-offs would be invisible; and because the idle waits need a
// std::condition_variable.
//
//   internal::ThreadMutex mu;
//   int count ABSL_GUARDED_BY(mu) = 0;
//   {
//     internal::ThreadMutexLock lock(&mu);
//     ++count;
//   }
//
// Thread-safety: as std::mutex. Never hold one across a fiber switch.

#ifndef THREAD_THREAD_INTERNAL_THREAD_MUTEX_H_
#define THREAD_THREAD_INTERNAL_THREAD_MUTEX_H_

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "absl/base/thread_annotations.h"

namespace thread::internal {

class ABSL_LOCKABLE ThreadMutex {
 public:
  ThreadMutex() = default;
  ThreadMutex(const ThreadMutex&) = delete;
  ThreadMutex& operator=(const ThreadMutex&) = delete;

  void Lock() ABSL_EXCLUSIVE_LOCK_FUNCTION() { mu_.lock(); }
  void Unlock() ABSL_UNLOCK_FUNCTION() { mu_.unlock(); }
  // TryLock takes the lock only if it is free at once; true when taken.
  bool TryLock() ABSL_EXCLUSIVE_TRYLOCK_FUNCTION(true) { return mu_.try_lock(); }

  // WaitUntil waits on `cv` until notified or `until`, releasing the lock meanwhile; it returns
  // holding it, and may wake spuriously.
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

// ThreadMutexLock holds a ThreadMutex for its scope.
class ABSL_SCOPED_LOCKABLE ThreadMutexLock {
 public:
  explicit ThreadMutexLock(ThreadMutex* mu) ABSL_EXCLUSIVE_LOCK_FUNCTION(mu) : mu_(mu) {
    mu_->Lock();
  }
  ThreadMutexLock(const ThreadMutexLock&) = delete;
  ThreadMutexLock& operator=(const ThreadMutexLock&) = delete;
  ~ThreadMutexLock() ABSL_UNLOCK_FUNCTION() { mu_->Unlock(); }

 private:
  ThreadMutex* const mu_;
};

}  // namespace thread::internal

#endif  // THREAD_THREAD_INTERNAL_THREAD_MUTEX_H_
