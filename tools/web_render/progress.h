// Progress of a `web-render` run on standard error: on a terminal one live line (done/total,
// failures, pages per second, time left), otherwise one plain line per page; a summary at the
// end with every failure and its code and message.
//
// Thread-safety: every method may be called from any thread or fiber; lines never interleave.

#ifndef TOOLS_WEB_RENDER_PROGRESS_H_
#define TOOLS_WEB_RENDER_PROGRESS_H_

#include <cstdio>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/time/time.h"
#include "thread/thread/boost_primitives.h"

namespace k27::tools::web_render {

class Progress {
 public:
  // `out` receives the text; `live` chooses the live line; `quiet` keeps only failures.
  Progress(FILE* out, size_t total, bool live, bool quiet);

  // PageDone reports one finished page.
  void PageDone(const std::string& name, const std::string& url, const absl::Status& status,
                int64_t http_status, absl::Duration took);

  // Summary writes the closing lines; `interrupted` says the run was stopped by a signal.
  void Summary(const std::string& out_dir, bool interrupted);

  size_t failures() const;

 private:
  std::string LiveLine() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  FILE* const out_;
  const size_t total_;
  const bool live_;
  const bool quiet_;
  const absl::Time start_ = absl::Now();
  // mu_ guards the count and the failures (in the order they came). A fiber lock: pages report
  // from fibers of the pool, and a contended lock then parks the fiber, not its worker.
  mutable thread::Mutex mu_;
  size_t done_ ABSL_GUARDED_BY(mu_) = 0;
  std::vector<std::string> failures_ ABSL_GUARDED_BY(mu_);
};

}  // namespace k27::tools::web_render

#endif  // TOOLS_WEB_RENDER_PROGRESS_H_
