/*
 * Feeds a fresh ServiceMetrics three renders and one rejection, then checks the lines of the
 * exposition as substrings, so their order and the help text are left free.
 */
#include "tools/web_render/serve/metrics.h"

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace k27::tools::web_render {
namespace {

using ::testing::HasSubstr;

TEST(ServiceMetrics, ExpositionCountsAndCumulativeBuckets) {
  ServiceMetrics metrics;
  // 0.3 s is over 0.25 and so belongs to the bucket of 0.5; the 3 s render below belongs to that
  // of 4.
  metrics.RecordRender(absl::StatusCode::kOk, absl::Milliseconds(300), 0, 1000);
  metrics.RecordRender(absl::StatusCode::kOk, absl::Seconds(3), 0, 3000);
  // 500 s exceeds every finite bound, signal 9 gives the signal series its only line, and the peak
  // of 0 must not lower the 3000 already held.
  metrics.RecordRender(absl::StatusCode::kDeadlineExceeded, absl::Seconds(500), 9, 0);
  metrics.RecordRejected("queue_full");
  const std::string text = metrics.Exposition(/*in_flight=*/2, /*queued=*/5);
  EXPECT_THAT(text, HasSubstr("web_render_renders_total{code=\"OK\"} 2\n"));
  EXPECT_THAT(text, HasSubstr("web_render_renders_total{code=\"DEADLINE_EXCEEDED\"} 1\n"));
  EXPECT_THAT(text, HasSubstr("web_render_in_flight 2\n"));
  EXPECT_THAT(text, HasSubstr("web_render_queued 5\n"));
  EXPECT_THAT(text, HasSubstr("web_render_rejected_total{reason=\"queue_full\"} 1\n"));
  EXPECT_THAT(text, HasSubstr("web_render_render_duration_seconds_bucket{le=\"0.25\"} 0\n"));
  EXPECT_THAT(text, HasSubstr("web_render_render_duration_seconds_bucket{le=\"0.5\"} 1\n"));
  EXPECT_THAT(text, HasSubstr("web_render_render_duration_seconds_bucket{le=\"4\"} 2\n"));
  // Still 2, because the 500 s render appears only in the +Inf bucket, which must equal the count
  // of 3.
  EXPECT_THAT(text, HasSubstr("web_render_render_duration_seconds_bucket{le=\"120\"} 2\n"));
  EXPECT_THAT(text, HasSubstr("web_render_render_duration_seconds_bucket{le=\"+Inf\"} 3\n"));
  EXPECT_THAT(text, HasSubstr("web_render_render_duration_seconds_count 3\n"));
  EXPECT_THAT(text, HasSubstr("web_render_helper_exits_by_signal_total{signal=\"9\"} 1\n"));
  // The larger peak, 3000 KiB, times 1024.
  EXPECT_THAT(text, HasSubstr("web_render_helper_peak_rss_bytes 3072000\n"));
}

}  // namespace
}  // namespace k27::tools::web_render
