/*
 * Reports a batch's progress to one stream as a line redrawn in place, as a line for each finished
 * page, or, when quiet, as failures and an early stop only. Counts and failure texts gather under
 * mu_ as pages start and finish, and both the drawing and the final summary read them from there.
 * An optional fiber redraws the live line between page events. It needs mu_ to wake and see the
 * stop flag, so whoever ends it sets the flag under the lock and joins with the lock released.
 */
#include "tools/web_render/progress.h"

#include <cmath>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "tools/web_render/output.h"

namespace k27::tools::web_render {

// Quiet wins over live, so the live_ branches below need not test quiet_.
Progress::Progress(FILE* out, size_t total, bool live, bool quiet, std::function<absl::Time()> now)
    : out_(out),
      total_(total),
      live_(live && !quiet),
      quiet_(quiet),
      now_(std::move(now)),
      start_(now_()) {}

Progress::~Progress() {
  {
    thread::MutexLock lock(&mu_);
    StopTicking();
  }
  // Joining under mu_ would deadlock, since the fiber must take mu_ again to leave its wait. After
  // Summary the pointer is already null and this is skipped.
  if (ticker_ != nullptr) {
    ticker_->Join();
    ticker_.reset();
  }
}

void Progress::StartTicking(absl::Duration period) {
  if (!live_) return;
  ticker_ = std::make_unique<thread::Fiber>(
      thread::Fiber::Unstarted{},
      [this, period] {
        thread::MutexLock lock(&mu_);
        absl::Time next = absl::Now() + period;
        while (!stop_ticking_) {
          // The deadline is the wall clock's: the ticking paces the drawing, `now_` what is drawn.
          if (stop_cv_.WaitWithDeadline(&mu_, next)) {
            // Stepping from the previous deadline, not from the current time, keeps the time spent
            // drawing from adding up as drift.
            next += period;
            if (!stop_ticking_) DrawLiveLine();
          }
        }
      },
      thread::TreeOptions{.stack_size = 0, .stack_kind = 0, .name = "progress"});
  ticker_->Start();
}

// The caller holds mu_.
void Progress::StopTicking() {
  stop_ticking_ = true;
  stop_cv_.SignalAll();
}

// The caller holds mu_. With 5 of 20 pages done after 10 s and 2 rendering, the rate is 0.5 and
// the rest takes 15 / 0.5 = 30, giving "5/20 done, 2 rendering, 10 s, 0.5 pages/s, ~30 s left".
// Until a page is done the rate is 0, which also keeps the division from running.
std::string Progress::LiveLine() const {
  double seconds = absl::ToDoubleSeconds(now_() - start_);
  double rate = seconds > 0 ? static_cast<double>(done_) / seconds : 0;
  std::string line = absl::StrFormat("%zu/%zu done, %zu rendering", done_, total_, rendering_);
  if (!failures_.empty()) absl::StrAppendFormat(&line, ", %zu failed", failures_.size());
  // Without floor, %.0f would round 9.7 up and show 10 s early.
  absl::StrAppendFormat(&line, ", %.0f s", std::floor(seconds));
  if (rate > 0) {
    absl::StrAppendFormat(&line, ", %.1f pages/s", rate);
    if (done_ < total_) {
      absl::StrAppendFormat(&line, ", ~%.0f s left", static_cast<double>(total_ - done_) / rate);
    }
  }
  return line;
}

void Progress::DrawLiveLine() {
  if (!live_) return;
  // Erasing to the end of the line keeps the tail of a longer earlier text from showing.
  std::string text = absl::StrCat("\r\x1b[K", LiveLine());
  fputs(text.c_str(), out_);
  fflush(out_);
}

void Progress::PageStarted() {
  thread::MutexLock lock(&mu_);
  ++rendering_;
  DrawLiveLine();
}

void Progress::Tick() {
  thread::MutexLock lock(&mu_);
  DrawLiveLine();
}

void Progress::PageDone(const std::string& name, const std::string& url, const absl::Status& status,
                        const std::string& hint, int64_t http_status, absl::Duration took) {
  thread::MutexLock lock(&mu_);
  ++done_;
  // A page reported done without a start leaves the count at 0 instead of wrapping below it.
  if (rendering_ > 0) --rendering_;
  std::string failure;
  if (!status.ok()) {
    failure = absl::StrCat(name, " (", ShownUrl(url),
                           "): ", absl::StatusCodeToString(status.code()), ": ", status.message());
    if (!hint.empty()) absl::StrAppend(&failure, "; hint: ", hint);
    failures_.push_back(failure);
  }
  std::string text;
  if (live_) {
    // Failures scroll above the live line; the live line is redrawn in place.
    if (!failure.empty()) absl::StrAppend(&text, "\r\x1b[K", "FAIL ", failure, "\n");
    // The failure and the new live line go out in one write.
    absl::StrAppend(&text, "\r\x1b[K", LiveLine());
  } else if (!quiet_) {
    if (status.ok()) {
      text = absl::StrFormat("[%zu/%zu] ok   %s  %s  %d  %.2fs\n", done_, total_, name,
                             ShownUrl(url), http_status, absl::ToDoubleSeconds(took));
    } else {
      text = absl::StrFormat("[%zu/%zu] FAIL %s\n", done_, total_, failure);
    }
  } else if (!failure.empty()) {
    text = absl::StrCat("FAIL ", failure, "\n");
  }
  fputs(text.c_str(), out_);
  fflush(out_);
}

void Progress::NotStarted(size_t count, const absl::Status& why, const std::string& hint) {
  thread::MutexLock lock(&mu_);
  not_started_ += count;
  // Counts add up over calls, but the last reason and hint replace earlier ones.
  stopped_because_ = why;
  stop_hint_ = hint;
}

void Progress::Summary(const std::string& out_dir, bool interrupted) {
  {
    thread::MutexLock lock(&mu_);
    // The ticker ends before anything is printed, so no tick can draw a live line over the
    // summary.
    StopTicking();
  }
  if (ticker_ != nullptr) {
    ticker_->Join();
    ticker_.reset();
  }
  thread::MutexLock lock(&mu_);
  std::string text;
  if (live_) text = "\r\x1b[K";
  if (!quiet_) {
    double seconds = absl::ToDoubleSeconds(now_() - start_);
    absl::StrAppendFormat(&text, "web-render: %zu of %zu pages done, %zu failed in %.1fs", done_,
                          total_, failures_.size(), seconds);
    if (seconds > 0 && done_ > 0) {
      absl::StrAppendFormat(&text, " (%.2f pages/s)", static_cast<double>(done_) / seconds);
    }
    absl::StrAppend(&text, interrupted ? "; interrupted" : "", "; files in ", out_dir, "/\n");
    // However they scrolled by, the failures are listed together at the end.
    if (!failures_.empty()) {
      for (const std::string& f : failures_) absl::StrAppend(&text, "  FAILED ", f, "\n");
    }
  }
  // Why the run ended early is said even when quiet: it is a failure of every page not started.
  if (!stopped_because_.ok()) {
    absl::StrAppendFormat(&text, "web-render: stopped, %zu pages not started: %s: %s%s%s\n",
                          not_started_, absl::StatusCodeToString(stopped_because_.code()),
                          stopped_because_.message(),
                          stop_hint_.empty() ? "" : "; hint: ", stop_hint_);
  }
  fputs(text.c_str(), out_);
  fflush(out_);
}

size_t Progress::failures() const {
  thread::MutexLock lock(&mu_);
  return failures_.size();
}

}  // namespace k27::tools::web_render
