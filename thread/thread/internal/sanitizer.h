// Happens-before annotations for ThreadSanitizer, empty in other builds.
//
// Boost.Fiber's library is not instrumented, so the hand-offs inside its mutex and condition
// variable are invisible to ThreadSanitizer; the runtime's primitives announce them itself.
//
// Thread-safety: callable from any thread.

#ifndef THREAD_THREAD_INTERNAL_SANITIZER_H_
#define THREAD_THREAD_INTERNAL_SANITIZER_H_

#include <cstddef>

#if defined(__SANITIZE_THREAD__)
#define K27_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define K27_TSAN 1
#endif
#endif

#if defined(__SANITIZE_ADDRESS__)
#define K27_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define K27_ASAN 1
#endif
#endif

#if defined(K27_TSAN)
extern "C" {
void __tsan_acquire(void* addr);
void __tsan_release(void* addr);
void* __tsan_get_current_fiber(void);
void* __tsan_create_fiber(unsigned flags);
void __tsan_destroy_fiber(void* fiber);
void __tsan_switch_to_fiber(void* fiber, unsigned flags);
void AnnotateNewMemory(const char* file, int line, const volatile void* mem, size_t size);
}
#endif
#if defined(K27_ASAN)
extern "C" {
void __asan_unpoison_memory_region(const volatile void* addr, size_t size);
}
#endif

namespace thread::internal {

// TsanAcquire makes what was released on `addr` visible to the caller.
inline void TsanAcquire(const void* addr) {
#if defined(K27_TSAN)
  __tsan_acquire(const_cast<void*>(addr));
#else
  (void)addr;
#endif
}

// TsanRelease publishes the caller's writes to whoever later acquires `addr`.
inline void TsanRelease(const void* addr) {
#if defined(K27_TSAN)
  __tsan_release(const_cast<void*>(addr));
#else
  (void)addr;
#endif
}

// ForgetStackHistory tells the sanitizers that a reused stack block holds nothing of its previous
// fiber: no poisoned frames (AddressSanitizer), no earlier accesses (ThreadSanitizer).
inline void ForgetStackHistory(const void* block, size_t size) {
#if defined(K27_TSAN)
  AnnotateNewMemory(__FILE__, __LINE__, block, size);
#endif
#if defined(K27_ASAN)
  __asan_unpoison_memory_region(block, size);
#endif
  (void)block;
  (void)size;
}

#if defined(K27_TSAN)
inline void* TsanCreateFiber() { return __tsan_create_fiber(0); }
inline void TsanDestroyFiber(void* fiber) {
  if (fiber != nullptr) __tsan_destroy_fiber(fiber);
}
// TsanSwitchToFiber tells ThreadSanitizer that the thread is about to run `fiber`; what the thread
// did before is ordered before what `fiber` does next.
inline void TsanSwitchToFiber(void* fiber) {
  if (fiber != nullptr && fiber != __tsan_get_current_fiber()) __tsan_switch_to_fiber(fiber, 0);
}
inline void* TsanCurrentFiber() { return __tsan_get_current_fiber(); }
#endif

}  // namespace thread::internal

#endif  // THREAD_THREAD_INTERNAL_SANITIZER_H_
