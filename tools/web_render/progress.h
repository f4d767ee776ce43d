// Progress of a `web-render` run on standard error: on a terminal one live line (done/total, the
// renders in flight, failures, elapsed time, pages per second, time left), redrawn as pages start
// and end and once a second in between; otherwise one plain line per page. A summary at the end
// lists every failure with its code, message and hint.
//
//   Progress progress(stderr, pages.size(), isatty(2) == 1, quiet);
//   progress.StartTicking(absl::Seconds(1));
//   ... progress.PageStarted(); ... progress.PageDone(name, url, status, hint, 200, took);
//   progress.Summary(out_dir, interrupted);       // also stops the ticking
//
// Thread-safety: every method may be called from any thread or fiber; lines never interleave.

#ifndef TOOLS_WEB_RENDER_PROGRESS_H_
#define TOOLS_WEB_RENDER_PROGRESS_H_

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/time/time.h"
#include "thread/thread/boost_primitives.h"
#include "thread/thread/fiber.h"

namespace k27::tools::web_render {

class Progress {
 public:
  // `out` receives the text; `live` chooses the live line; `quiet` keeps only failures. `now` is
  // the clock the times are read from.
  Progress(
      FILE* out, size_t total, bool live, bool quiet,
      std::function<absl::Time()> now = [] { return absl::Now(); });
  ~Progress();

  // StartTicking redraws the live line every `period` on a fiber of the pool until `Summary`, so
  // that the elapsed time moves while no page starts or ends. Nothing happens without a live
  // line. Call it at most once.
  void StartTicking(absl::Duration period);

  // PageStarted reports that one more render is in flight.
  void PageStarted();

  // PageDone reports one finished page (which `PageStarted` announced); `hint` goes with a
  // failure.
  void PageDone(const std::string& name, const std::string& url, const absl::Status& status,
                const std::string& hint, int64_t http_status, absl::Duration took);

  // NotStarted reports that `count` pages were never started because the run stopped for
  // `why`; the summary says so, with `hint`.
  void NotStarted(size_t count, const absl::Status& why, const std::string& hint);

  // Tick redraws the live line (what the ticking does once a period).
  void Tick();

  // Summary writes the closing lines; `interrupted` says the run was stopped by a signal.
  void Summary(const std::string& out_dir, bool interrupted);

  size_t failures() const;

 private:
  std::string LiveLine() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void DrawLiveLine() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void StopTicking() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  FILE* const out_;
  const size_t total_;
  const bool live_;
  const bool quiet_;
  const std::function<absl::Time()> now_;
  const absl::Time start_;
  // mu_ guards the counts, the failures (in the order they came) and the ticking. A fiber lock:
  // pages report from fibers of the pool, and a contended lock then parks the fiber, not its
  // worker; the ticking thread takes it as a plain thread.
  mutable thread::Mutex mu_;
  thread::CondVar stop_cv_;
  size_t done_ ABSL_GUARDED_BY(mu_) = 0;
  size_t rendering_ ABSL_GUARDED_BY(mu_) = 0;
  std::vector<std::string> failures_ ABSL_GUARDED_BY(mu_);
  size_t not_started_ ABSL_GUARDED_BY(mu_) = 0;
  absl::Status stopped_because_ ABSL_GUARDED_BY(mu_);
  std::string stop_hint_ ABSL_GUARDED_BY(mu_);
  bool stop_ticking_ ABSL_GUARDED_BY(mu_) = false;
  // ticker_ is a fiber, not a thread of its own: a plain thread that waits on the pool's CondVar
  // and then ends can free its scheduler while the waker is still notifying it.
  std::unique_ptr<thread::Fiber> ticker_;
};

}  // namespace k27::tools::web_render

#endif  // TOOLS_WEB_RENDER_PROGRESS_H_
