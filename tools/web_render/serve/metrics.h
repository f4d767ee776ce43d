// The service's counters, in Prometheus's text exposition format: renders by result code, the
// renders in flight and queued (read from `RenderSlots` when the page is made), requests turned
// away, a histogram of render durations, helper exits by signal, and the largest helper's peak
// resident set.
//
//   metrics.RecordRender(result.status.code(), elapsed, result.exit.signal,
//                        result.exit.max_rss_kib);
//   std::string page = metrics.Exposition(slots.running(), slots.waiting());
//
// Thread-safety: every member may be called from any thread.

#ifndef TOOLS_WEB_RENDER_SERVE_METRICS_H_
#define TOOLS_WEB_RENDER_SERVE_METRICS_H_

#include <array>
#include <cstdint>
#include <map>
#include <string>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/strings/string_view.h"
#include "absl/time/time.h"
#include "k27/mutex.h"

namespace k27::tools::web_render {

// kDurationBuckets are the upper bounds, in seconds, of the render-duration histogram.
inline constexpr std::array<double, 10> kDurationBuckets = {0.25, 0.5, 1, 2, 4, 8, 15, 30, 60, 120};

class ServiceMetrics {
 public:
  // RecordRender counts one render that ended with `code` after `elapsed`, whose helper ended by
  // `signal` (0 for an exit) with a peak resident set of `max_rss_kib` (0: unknown).
  void RecordRender(absl::StatusCode code, absl::Duration elapsed, int signal, int64_t max_rss_kib)
      ABSL_LOCKS_EXCLUDED(mu_);
  // RecordRejected counts a request turned away, `reason` "queue_full" or "shutting_down".
  void RecordRejected(absl::string_view reason) ABSL_LOCKS_EXCLUDED(mu_);

  // Exposition is the text of /metrics.
  std::string Exposition(int in_flight, int queued) const ABSL_LOCKS_EXCLUDED(mu_);

 private:
  mutable k27::Mutex mu_;
  std::map<std::string, uint64_t> renders_ ABSL_GUARDED_BY(mu_);
  std::map<std::string, uint64_t> rejected_ ABSL_GUARDED_BY(mu_);
  std::map<int, uint64_t> helper_signals_ ABSL_GUARDED_BY(mu_);
  // buckets_[i] counts renders of at most kDurationBuckets[i] seconds (not cumulative here).
  std::array<uint64_t, kDurationBuckets.size()> buckets_ ABSL_GUARDED_BY(mu_) = {};
  uint64_t count_ ABSL_GUARDED_BY(mu_) = 0;
  double sum_seconds_ ABSL_GUARDED_BY(mu_) = 0;
  int64_t peak_rss_kib_ ABSL_GUARDED_BY(mu_) = 0;
};

}  // namespace k27::tools::web_render

#endif  // TOOLS_WEB_RENDER_SERVE_METRICS_H_
