// Fiber stacks and the Boost.Fiber contexts placed on them.
//
// Stacks are blocks of exactly `size` bytes identified by their top (block start plus size). Sizes
// with a cache class are reused lock-free; a class that is full, or a size without a class, goes
// back to the system. A fiber's context is built at the top of its own stack, the way Boost.Fiber
// places its own, and gives the stack back to the cache when Boost.Context releases it.
//
// Thread-safety: every function may be called from any thread.

#ifndef THREAD_THREAD_INTERNAL_STACKS_H_
#define THREAD_THREAD_INTERNAL_STACKS_H_

#include <cstddef>

namespace boost::fibers {
class context;
}  // namespace boost::fibers

namespace thread {
class Fiber;

namespace internal {

void* AllocateStack(size_t size);  // throws std::bad_alloc
void ReleaseStack(size_t size, void* top);
// CachedStackCount is the number of free stacks of `size` held by the cache's shared slots (0
// without a class), not those a pool worker keeps to itself (at most 16 of one size up to 64 KiB).
size_t CachedStackCount(size_t size);
// CachedStackCapacity is the number of slots of `size`'s class, 0 without a class.
size_t CachedStackCapacity(size_t size);
// FiberStackSize is the stack a fiber with `requested` bytes in its options gets.
size_t FiberStackSize(size_t requested);

// MakeFiberContext builds the context that runs `fiber`'s body on a fresh stack of `size` bytes
// (throws std::bad_alloc). The context is not yet scheduled.
boost::fibers::context* MakeFiberContext(Fiber* fiber, size_t size);

}  // namespace internal
}  // namespace thread

#endif  // THREAD_THREAD_INTERNAL_STACKS_H_
