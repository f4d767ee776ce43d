// The worker pool's configuration from the environment (K27_POOL_*), and the pinning of a worker
// thread to its CPU.
//
// Thread-safety: `ReadPoolConfiguration` and `ConfiguredWorkerCount` run once, while the pool is
// made; `SpinTime` may be called from any thread (it reads the environment at its first call).

#ifndef THREAD_THREAD_INTERNAL_POOL_CONFIG_H_
#define THREAD_THREAD_INTERNAL_POOL_CONFIG_H_

#include <cstddef>
#include <vector>

#include "absl/strings/string_view.h"
#include "absl/time/time.h"
#include "thread/thread/internal/pool.h"

namespace thread::internal {

// kMaxWorkers is the most workers a pool has: `parked_mask` has one bit per worker.
inline constexpr size_t kMaxWorkers = 64;

// ParseWholeInt reads the entire text as a base-10 int; anything else (null included) gives false.
bool ParseWholeInt(const char* text, int* out);

// FalseLike tells whether `text` is empty or a word for "no"; TrueLike whether it is one for "all".
bool FalseLike(absl::string_view text);
bool TrueLike(absl::string_view text);

// ConfiguredWorkerCount is K27_POOL_THREADS (else one per hardware thread), at least 1 and at most
// `kMaxWorkers`, warning when it clamps.
size_t ConfiguredWorkerCount();

// ReadPoolConfiguration sets `pool`'s tuning from the environment, before the workers start.
void ReadPoolConfiguration(WorkerPool* pool);

// SpinTime is how long an idle worker spins: K27_POOL_SPIN_US, read at the first call.
absl::Duration SpinTime();

// ParseAffinitySpec and AllowedCpus are what `ParsePoolAffinitySpec` and `ProcessAllowedCpus`
// (thread_pool.h) return, here for the reading of K27_POOL_PIN, which the public unit sits above.
std::vector<int> ParseAffinitySpec(const char* spec, const std::vector<int>& allowed);
std::vector<int> AllowedCpus();

// PinThisThread pins the calling thread to `cpu`, warning when it cannot.
void PinThisThread(int cpu);

}  // namespace thread::internal

#endif  // THREAD_THREAD_INTERNAL_POOL_CONFIG_H_
