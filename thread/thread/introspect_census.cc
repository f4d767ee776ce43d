// The fiber creation census: which code starts the fibers of this process.

#include <execinfo.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "thread/thread/internal/census.h"
#include "thread/thread/introspect.h"

namespace thread {
namespace {

// backtrace's first two frames lie in RecordFiberCreation and in Fiber::Start.
constexpr int kCapturedFrames = 9;
// Nine captured frames less two skipped leaves at most seven for a key, the same seven that
// ReportFiberCensus scans, so these numbers must change together.
constexpr int kSkippedFrames = 2;
constexpr size_t kReportedSites = 12;

}  // namespace

// Guards CensusCounts. Both objects are allocated once and never freed, so a fiber started during
// static destruction can still be counted.
internal::ThreadMutex& CensusMutex() {
  static auto* mu = new internal::ThreadMutex;
  return *mu;
}

absl::flat_hash_map<CensusKey, uint64_t>& CensusCounts() {
  static auto* counts = new absl::flat_hash_map<CensusKey, uint64_t>;
  return *counts;
}

bool FiberCensusRequested() {
  static const bool requested = [] {
    const char* value = std::getenv("K27_FIBER_CENSUS");
    return value != nullptr && value[0] == '1';
  }();
  return requested;
}

// Kept out of line so that it has a stack frame of its own, which kSkippedFrames counts on.
__attribute__((noinline)) void RecordFiberCreation() {
  void* frames[kCapturedFrames];
  const int n = backtrace(frames, kCapturedFrames);
  CensusKey key;
  // A shallow stack fills only part of the key: with n = 5, just frames[0] to frames[2] are
  // written.
  for (int i = kSkippedFrames; i < n; ++i) key.frames[i - kSkippedFrames] = frames[i];
  internal::ThreadMutexLock lock(&CensusMutex());
  ++CensusCounts()[key];
}

void ReportFiberCensus() {
  if (!FiberCensusRequested()) return;
  std::vector<std::pair<CensusKey, uint64_t>> sites;
  {
    internal::ThreadMutexLock lock(&CensusMutex());
    // Copying under the lock lets sorting, symbolizing and printing run without it, so fiber
    // starts wait only briefly.
    sites.assign(CensusCounts().begin(), CensusCounts().end());
  }
  std::sort(sites.begin(), sites.end(),
            [](const auto& a, const auto& b) { return a.second > b.second; });
  std::fprintf(stderr, "\n=== fiber creation census (%zu distinct sites)\n", sites.size());
  const size_t shown = std::min(sites.size(), kReportedSites);
  for (size_t s = 0; s < shown; ++s) {
    const CensusKey& key = sites[s].first;
    std::fprintf(stderr, "%8llu fibers:\n", static_cast<unsigned long long>(sites[s].second));
    int k = 0;
    while (k < 7 && key.frames[k] != nullptr) ++k;
    // The result is one malloc block, so a single free releases all the strings. On failure it is
    // null: each frame prints as "?" and free does nothing.
    char** symbols = backtrace_symbols(const_cast<void* const*>(key.frames), k);
    for (int i = 0; i < k; ++i) {
      std::fprintf(stderr, "         %s\n", symbols != nullptr ? symbols[i] : "?");
    }
    std::free(symbols);
  }
}

}  // namespace thread
