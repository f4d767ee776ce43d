/*
 * Counts fiber starts in one process-wide counter and renders it, with the sums of the workers'
 * counters, as a text report. The formatter works only from the pool and the start count it is
 * given, so it can be run on a pool that was never published; the reporter supplies the live ones.
 */
#include "thread/thread/internal/pool_stats.h"

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "thread/thread/internal/pool.h"
#include "thread/thread/introspect.h"

namespace thread::internal {
namespace {

std::atomic<uint64_t> g_fiber_starts{0};

}  // namespace

// Relaxed order is enough because the count is a bare tally: no other data is published through
// it.
void CountFiberStart() { g_fiber_starts.fetch_add(1, std::memory_order_relaxed); }

uint64_t FiberStarts() { return g_fiber_starts.load(std::memory_order_relaxed); }

std::string FormatPoolStatistics(const WorkerPool* pool, uint64_t fiber_starts) {
  uint64_t items = 0, parks = 0, hits = 0, misses = 0, steals = 0, signals = 0;
  size_t active = 0;
  std::vector<std::string> item_list, cpu_list;
  for (size_t i = 0; i < pool->worker_count; ++i) {
    const Worker& w = pool->workers[i];
    // Read once, so that the total, the active test and the printed list agree on this worker even
    // if it is still counting.
    const uint64_t worker_items = w.items.load();
    items += worker_items;
    parks += w.parks.load();
    hits += w.spin_hits.load();
    misses += w.spin_misses.load();
    steals += w.steals.load();
    signals += w.signals.load();
    if (worker_items != 0) ++active;
    item_list.push_back(absl::StrCat(worker_items));
    cpu_list.push_back(w.cpu < 0 ? std::string("-") : absl::StrCat(w.cpu));
  }
  auto per_item = [items](uint64_t count) {
    // A pool that served nothing would divide zero by zero; it shows 0.000 instead. With 200
    // items, 50 parks print as 0.250.
    return items == 0 ? 0.0 : static_cast<double>(count) / static_cast<double>(items);
  };
  return absl::StrFormat(
      "pool served %llu items across %zu/%zu workers: %s\npool cpus %s\npool fibers started "
      "%llu\npool parks %llu (%.3f/item) spins %llu hit / %llu miss, steals %llu (%.3f/item), "
      "signals %llu (%.3f/item)\n",
      static_cast<unsigned long long>(items), active, pool->worker_count,
      absl::StrJoin(item_list, " "), absl::StrJoin(cpu_list, " "),
      static_cast<unsigned long long>(fiber_starts), static_cast<unsigned long long>(parks),
      per_item(parks), static_cast<unsigned long long>(hits),
      static_cast<unsigned long long>(misses), static_cast<unsigned long long>(steals),
      per_item(steals), static_cast<unsigned long long>(signals), per_item(signals));
}

void ReportPoolStatistics() {
  WorkerPool* pool = ExistingWorkerPool();
  if (pool == nullptr) return;
  const std::string text = FormatPoolStatistics(pool, g_fiber_starts.load());
  // One write of the finished text keeps other threads' stdio output to stderr from landing in the
  // middle of it.
  std::fwrite(text.data(), 1, text.size(), stderr);
  ReportFiberCensus();
}

}  // namespace thread::internal
