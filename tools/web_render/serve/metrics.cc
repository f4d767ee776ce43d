/*
 * Keeps running totals of render outcomes behind one mutex and prints them as Prometheus text on
 * request. The two recording methods only add to counters or raise a maximum, so nothing here ever
 * goes down. Exposition holds the same lock while it builds the whole text, so its series agree
 * with one another. The in-flight and queued numbers arrive as arguments and lie outside that
 * snapshot.
 */
#include "tools/web_render/serve/metrics.h"

#include <algorithm>

#include "absl/strings/str_cat.h"

namespace k27::tools::web_render {

void ServiceMetrics::RecordRender(absl::StatusCode code, absl::Duration elapsed, int signal,
                                  int64_t max_rss_kib) {
  const double seconds = absl::ToDoubleSeconds(elapsed);
  k27::MutexLock lock(&mu_);
  // Being a maximum, an unknown peak passed as 0 leaves the earlier one in place.
  peak_rss_kib_ = std::max(peak_rss_kib_, max_rss_kib);
  ++renders_[absl::StatusCodeToString(code)];
  if (signal != 0) ++helper_signals_[signal];
  // Bounds are inclusive and only the first that fits is counted: 3 s fails 0.25, 0.5, 1 and 2 and
  // lands in the bucket of 4. A render over 120 s lands in none and shows only in count_ and the
  // sum.
  for (size_t i = 0; i < kDurationBuckets.size(); ++i) {
    if (seconds <= kDurationBuckets[i]) {
      ++buckets_[i];
      break;
    }
  }
  ++count_;
  sum_seconds_ += seconds;
}

void ServiceMetrics::RecordRejected(absl::string_view reason) {
  k27::MutexLock lock(&mu_);
  ++rejected_[std::string(reason)];
}

std::string ServiceMetrics::Exposition(int in_flight, int queued) const {
  k27::MutexLock lock(&mu_);
  std::string out;
  absl::StrAppend(&out,
                  "# HELP web_render_renders_total Renders that ended, by result code.\n"
                  "# TYPE web_render_renders_total counter\n");
  // A code has no line until its first render; the map keeps the lines sorted by code.
  for (const auto& [code, n] : renders_) {
    absl::StrAppend(&out, "web_render_renders_total{code=\"", code, "\"} ", n, "\n");
  }
  absl::StrAppend(&out,
                  "# HELP web_render_in_flight Renders running now.\n"
                  "# TYPE web_render_in_flight gauge\nweb_render_in_flight ",
                  in_flight,
                  "\n# HELP web_render_queued Requests waiting for a render slot.\n"
                  "# TYPE web_render_queued gauge\nweb_render_queued ",
                  queued,
                  "\n# HELP web_render_rejected_total Requests answered 503 without a render.\n"
                  "# TYPE web_render_rejected_total counter\n");
  for (const auto& [reason, n] : rejected_) {
    absl::StrAppend(&out, "web_render_rejected_total{reason=\"", reason, "\"} ", n, "\n");
  }
  absl::StrAppend(&out,
                  "# HELP web_render_render_duration_seconds Time from a render's admission to "
                  "its helper's exit.\n"
                  "# TYPE web_render_render_duration_seconds histogram\n");
  // The format wants each bucket to include all smaller ones, so the separate counts are summed
  // here.
  uint64_t cumulative = 0;
  for (size_t i = 0; i < kDurationBuckets.size(); ++i) {
    cumulative += buckets_[i];
    absl::StrAppend(&out, "web_render_render_duration_seconds_bucket{le=\"", kDurationBuckets[i],
                    "\"} ", cumulative, "\n");
  }
  // Taken from count_, since the running sum misses renders beyond the last bound.
  absl::StrAppend(&out, "web_render_render_duration_seconds_bucket{le=\"+Inf\"} ", count_,
                  "\nweb_render_render_duration_seconds_sum ", sum_seconds_,
                  "\nweb_render_render_duration_seconds_count ", count_, "\n");
  absl::StrAppend(&out,
                  "# HELP web_render_helper_exits_by_signal_total Helpers that a signal ended "
                  "(killed at a time-out, a cancellation, or a crash).\n"
                  "# TYPE web_render_helper_exits_by_signal_total counter\n");
  for (const auto& [signal, n] : helper_signals_) {
    absl::StrAppend(&out, "web_render_helper_exits_by_signal_total{signal=\"", signal, "\"} ", n,
                    "\n");
  }
  absl::StrAppend(
      &out,
      "# HELP web_render_helper_peak_rss_bytes The largest peak resident set of a "
      "helper process so far (with the engine processes it waited for).\n"
      "# TYPE web_render_helper_peak_rss_bytes gauge\nweb_render_helper_peak_rss_bytes ",
      peak_rss_kib_ * 1024, "\n");
  return out;
}

}  // namespace k27::tools::web_render
