// The worker pool's statistics report (K27_POOL_STATS), printed at exit.
//
// Thread-safety: `CountFiberStart` and `FiberStarts` may be called from any thread; the report
// reads the workers' counters without stopping them, so its figures may be a moment apart.

#ifndef THREAD_THREAD_INTERNAL_POOL_STATS_H_
#define THREAD_THREAD_INTERNAL_POOL_STATS_H_

#include <cstdint>
#include <string>

#include "thread/thread/internal/pool.h"

namespace thread::internal {

// CountFiberStart counts one `Fiber::Start`; FiberStarts is the count so far.
void CountFiberStart();
uint64_t FiberStarts();

// FormatPoolStatistics is the text of the statistics report printed at exit.
std::string FormatPoolStatistics(const WorkerPool* pool, uint64_t fiber_starts);

// ReportPoolStatistics writes the report of the process's pool, and the fiber census, to standard
// error; nothing when there is no pool. Registered with atexit when statistics are on.
void ReportPoolStatistics();

}  // namespace thread::internal

#endif  // THREAD_THREAD_INTERNAL_POOL_STATS_H_
