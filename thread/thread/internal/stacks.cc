#include "thread/thread/internal/stacks.h"

#include <algorithm>
#include <atomic>
#include <boost/context/fiber.hpp>
#include <boost/fiber/context.hpp>
#include <boost/fiber/type.hpp>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "thread/thread/fiber.h"
#include "thread/thread/internal/pool.h"
#include "thread/thread/internal/sanitizer.h"

namespace thread {
namespace internal {
namespace {

constexpr size_t kMinStackSize = 32 * 1024;
constexpr size_t kDefaultStackSize = 512 * 1024;

using boost::fibers::context;

// StackClass is the cache of one stack size. A slot holds the start of a free block rather than
// its top, which is the same stack: a pointer one past the end would not keep the block reachable
// for a leak checker.
struct StackClass {
  size_t size;
  size_t slot_count;
  std::atomic<void*>* slots;
};

template <size_t kSize, size_t kSlots>
StackClass MakeStackClass() {
  static std::atomic<void*> slots[kSlots];
  return StackClass{kSize, kSlots, slots};
}

// Every class up to 64 KiB holds at most 4 MiB of stacks; 512 KiB, the default fiber stack, 32.
StackClass* FindStackClass(size_t size) {
  static StackClass classes[] = {
      MakeStackClass<128, 32768>(), MakeStackClass<256, 16384>(), MakeStackClass<512, 8192>(),
      MakeStackClass<1024, 4096>(), MakeStackClass<2048, 2048>(), MakeStackClass<4096, 1024>(),
      MakeStackClass<8192, 512>(),  MakeStackClass<16384, 256>(), MakeStackClass<32768, 128>(),
      MakeStackClass<65536, 64>(),  MakeStackClass<524288, 32>(),
  };
  for (StackClass& c : classes) {
    if (c.size == size) return &c;
  }
  return nullptr;
}

// A pool worker keeps up to kWorkerStacks free stacks of one small size (at most kWorkerStackMax
// bytes) to itself, in front of the shared classes: a worker that ends fibers and starts new ones,
// as a tree's workers do all the time, then takes no shared slot, whose lines every worker's scan
// of the class would otherwise pass around. The size is the first one the worker frees a stack of
// while it holds none.
constexpr size_t kWorkerStacks = 16;
constexpr size_t kWorkerStackMax = 64 * 1024;

struct WorkerStacks {
  size_t size = 0;
  size_t count = 0;
  void* blocks[kWorkerStacks] = {};
};

// Only pool workers have one; the worker's own thread alone uses it.
WorkerStacks* ThisWorkerStacks(size_t size) {
  thread_local WorkerStacks stacks;
  if (t_worker_index < 0 || size > kWorkerStackMax) return nullptr;
  if (stacks.size != size) {
    if (stacks.count != 0) return nullptr;
    stacks.size = size;
  }
  return &stacks;
}

// CachedStackAllocator gives the stack back to the cache when Boost.Context releases a context.
struct CachedStackAllocator {
  size_t size;

  void deallocate(boost::context::stack_context& sctx) noexcept {
    ReleaseStack(sctx.size, sctx.sp);
  }
};

}  // namespace

// FiberEntry is the function of a fiber's Boost.Fiber context.
struct FiberEntry {
  Fiber* fiber;
  size_t stack_size;

  void operator()() const noexcept { fiber->RunBody(stack_size); }
};

using FiberContext = boost::fibers::worker_context<FiberEntry>;

// MakeFiberContext builds the worker context at the top of a fresh stack of `size` bytes, the way
// Boost.Fiber places its own.
context* MakeFiberContext(Fiber* fiber, size_t size) {
  boost::context::stack_context sctx;
  sctx.size = size;
  sctx.sp = AllocateStack(size);
  void* storage = reinterpret_cast<void*>(
      (reinterpret_cast<uintptr_t>(sctx.sp) - static_cast<uintptr_t>(sizeof(FiberContext))) &
      ~static_cast<uintptr_t>(0xff));
  void* stack_bottom = static_cast<char*>(sctx.sp) - size;
  const size_t usable =
      reinterpret_cast<uintptr_t>(storage) - reinterpret_cast<uintptr_t>(stack_bottom);
  return new (storage)
      FiberContext(boost::fibers::launch::post, boost::context::preallocated(storage, usable, sctx),
                   CachedStackAllocator{size}, FiberEntry{fiber, size});
}

void* AllocateStack(size_t size) {
  if (WorkerStacks* own = ThisWorkerStacks(size); own != nullptr && own->count != 0) {
    void* block = own->blocks[--own->count];
    ForgetStackHistory(block, size);
    return static_cast<char*>(block) + size;
  }
  if (StackClass* c = FindStackClass(size)) {
    for (size_t i = 0; i < c->slot_count; ++i) {
      if (c->slots[i].load(std::memory_order_relaxed) == nullptr) continue;
      if (void* block = c->slots[i].exchange(nullptr, std::memory_order_acquire)) {
        ForgetStackHistory(block, size);
        return static_cast<char*>(block) + size;
      }
    }
  }
  void* block = std::malloc(size);
  if (block == nullptr) throw std::bad_alloc();
  return static_cast<char*>(block) + size;
}

void ReleaseStack(size_t size, void* top) {
  void* block = static_cast<char*>(top) - size;
  if (StackClass* c = FindStackClass(size)) {
    if (WorkerStacks* own = ThisWorkerStacks(size); own != nullptr && own->count < kWorkerStacks) {
      own->blocks[own->count++] = block;
      return;
    }
    for (size_t i = 0; i < c->slot_count; ++i) {
      void* expected = nullptr;
      if (c->slots[i].load(std::memory_order_relaxed) != nullptr) continue;
      if (c->slots[i].compare_exchange_strong(expected, block, std::memory_order_release)) return;
    }
  }
  std::free(block);
}

size_t CachedStackCount(size_t size) {
  StackClass* c = FindStackClass(size);
  if (c == nullptr) return 0;
  size_t count = 0;
  for (size_t i = 0; i < c->slot_count; ++i) {
    if (c->slots[i].load(std::memory_order_relaxed) != nullptr) ++count;
  }
  return count;
}

size_t CachedStackCapacity(size_t size) {
  StackClass* c = FindStackClass(size);
  return c == nullptr ? 0 : c->slot_count;
}

size_t FiberStackSize(size_t requested) {
  if (requested == 0) return kDefaultStackSize;
  return std::max(requested, kMinStackSize);
}

}  // namespace internal
}  // namespace thread
