// ThreadMutex: a plain thread lock for the runtime's locks that must not be its own fiber-aware
// `Mutex`. It is the toolkit's annotated std::mutex (k27/mutex.h) under the runtime's name.
//
// These locks are taken inside the scheduling algorithms' hooks (`suspend_until`, `notify`), by
// wakers on any thread, and by code that must not suspend (the registry walked by the
// diagnostics, the work queues' overflow): a fiber-aware lock there would re-enter the scheduler
// it is part of. A std::mutex, because ThreadSanitizer sees it through its pthread interceptors,
// and because the idle waits need a std::condition_variable.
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

#include "k27/mutex.h"

namespace thread::internal {

using ThreadMutex = ::k27::Mutex;
using ThreadMutexLock = ::k27::MutexLock;

}  // namespace thread::internal

#endif  // THREAD_THREAD_INTERNAL_THREAD_MUTEX_H_
