// The fiber creation census table: fiber starts counted by the call stack that made them.
//
// Thread-safety: `CensusCounts()` is guarded by `CensusMutex()`.

#ifndef THREAD_THREAD_INTERNAL_CENSUS_H_
#define THREAD_THREAD_INTERNAL_CENSUS_H_

#include <cstdint>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "absl/hash/hash.h"
#include "thread/thread/internal/thread_mutex.h"

namespace thread {

// CensusKey is a creation site: seven code addresses, innermost first, null-padded.
struct CensusKey {
  const void* frames[7] = {};

  friend bool operator==(const CensusKey& a, const CensusKey& b) {
    for (int i = 0; i < 7; ++i) {
      if (a.frames[i] != b.frames[i]) return false;
    }
    return true;
  }
  template <typename H>
  friend H AbslHashValue(H h, const CensusKey& key) {
    for (const void* frame : key.frames) h = H::combine(std::move(h), frame);
    return h;
  }
};

// CensusMutex guards `CensusCounts()`; both are created on first use and never destroyed.
internal::ThreadMutex& CensusMutex();
absl::flat_hash_map<CensusKey, uint64_t>& CensusCounts()
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(CensusMutex());

}  // namespace thread

#endif  // THREAD_THREAD_INTERNAL_CENSUS_H_
