// Keeps a process tree under a memory cap: a thread of its own reads the tree (tree_memory.h)
// every few milliseconds, keeps the largest reading and, the first time the tree holds more than
// the cap, ends it. A page that allocates without end (strings, typed arrays, canvases,
// WebAssembly memory) is stopped there, also one whose script never yields to the engine's own
// memory checks, which run on the page's thread.
//
//   MemoryWatch::Options options;
//   options.cap_bytes = int64_t{2048} << 20;
//   std::unique_ptr<MemoryWatch> watch = MemoryWatch::Start(helper_pid, std::move(options));
//   ... the render ...
//   watch->Stop();  // before the helper is reaped
//   if (watch->exceeded()) ...;
//
// Measured on pages allocating about 2 GB/s, a tree read every 20 ms was stopped 1 to 4 % above a
// 2 GiB cap and its processes were gone 0.2 s later (bench/render/README.md, "The memory cap").
//
// Thread-safety: `Start`, `Stop` and the destructor belong to the owner; the accessors may be
// called from any thread. `on_exceeded` runs on the watch's thread, or in `Stop`.

#ifndef SDK_HTTP_RENDER_MEMORY_MEMORY_WATCH_H_
#define SDK_HTTP_RENDER_MEMORY_MEMORY_WATCH_H_

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "absl/base/thread_annotations.h"
#include "absl/functional/any_invocable.h"
#include "absl/time/time.h"
#include "k27/mutex.h"
#include "sdk/http/render_memory/tree_memory.h"

namespace k27::sdk::http::render_memory {

class MemoryWatch {
 public:
  // kDefaultInterval is the pause between two readings: at 2 GB/s a tree grows 40 MB in it.
  static constexpr absl::Duration kDefaultInterval = absl::Milliseconds(20);

  struct Options {
    // cap_bytes is the most the tree may hold; above it, the tree is ended. At least 1.
    int64_t cap_bytes = 0;
    absl::Duration interval = kDefaultInterval;
    // on_exceeded is called once, with the reading above the cap. When empty, the tree is
    // killed (KillTree).
    absl::AnyInvocable<void(const TreeMemory&)> on_exceeded;
    // proc_root is where the proc file system is mounted.
    std::string proc_root = "/proc";
  };

  // Start reads the tree of `root` at once and then every `options.interval` until `Stop`.
  // `root` must stay unreaped until `Stop` returns: a reaped process id may name another process.
  static std::unique_ptr<MemoryWatch> Start(pid_t root, Options options);

  MemoryWatch(const MemoryWatch&) = delete;
  MemoryWatch& operator=(const MemoryWatch&) = delete;

  // The destructor stops the watch, as `Stop` does.
  ~MemoryWatch();

  // Stop ends the readings, takes one last reading (so that what the tree holds when its owner
  // stops looking counts too) and returns once the thread has ended. Later calls do nothing.
  void Stop();

  // exceeded tells whether a reading was above the cap (and the tree was ended for it).
  bool exceeded() const { return exceeded_.load(std::memory_order_acquire); }
  // peak_bytes is the largest reading so far.
  int64_t peak_bytes() const { return peak_bytes_.load(std::memory_order_relaxed); }
  int64_t cap_bytes() const { return cap_bytes_; }

 private:
  MemoryWatch(pid_t root, Options options);

  void Run();
  // Read takes one reading; called by the thread, or by `Stop` once the thread has ended.
  void Read();

  const pid_t root_;
  const int64_t cap_bytes_;
  const absl::Duration interval_;
  const std::string proc_root_;
  absl::AnyInvocable<void(const TreeMemory&)> on_exceeded_;
  std::atomic<bool> exceeded_{false};
  std::atomic<int64_t> peak_bytes_{0};

  // mutex_ is a k27::Mutex, which a ThreadSanitizer build sees, unlike Debian's Abseil; wake_ is
  // notified when `stopping_` is set.
  k27::Mutex mutex_;
  std::condition_variable wake_;
  // stopping_ tells the thread to end.
  bool stopping_ ABSL_GUARDED_BY(mutex_) = false;
  bool stopped_ = false;  // the owner's only
  std::thread thread_;
};

// KillTree sends SIGKILL to every process of `tree` and to its root's process group, unless that
// group is the caller's own: a process that left the tree (a double fork) but kept the group is
// ended too.
void KillTree(const TreeMemory& tree);

}  // namespace k27::sdk::http::render_memory

#endif  // SDK_HTTP_RENDER_MEMORY_MEMORY_WATCH_H_
