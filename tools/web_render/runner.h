// Runs a batch of renders N at once and turns Ctrl-C (SIGINT, also SIGTERM and SIGHUP) into an
// orderly stop: no new render starts, the running helpers are ended, and the batch returns with
// what was done.
//
//   BlockInterrupts();                 // first thing in main, before any thread exists
//   Runner runner(jobs);
//   bool interrupted = runner.Run(count, [&](size_t i) { Render(i); return true; });
//
// Thread-safety: `Run` is called by one thread; `interrupted` from any.

#ifndef TOOLS_WEB_RENDER_RUNNER_H_
#define TOOLS_WEB_RENDER_RUNNER_H_

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <functional>

namespace k27::tools::web_render {

// BlockInterrupts blocks SIGINT, SIGTERM and SIGHUP in the calling thread and so in every thread
// it starts later; `Runner::Run` takes them from there. Call it before starting any thread.
void BlockInterrupts();

class Runner {
 public:
  explicit Runner(int jobs) : jobs_(jobs < 1 ? 1 : jobs) {}

  // spare names a child process (the shared display) that an interruption must not end.
  void set_spare(pid_t pid) { spare_ = pid; }

  // Run calls `page(i)` once for each i below `count`, at most `jobs` at once, and returns
  // whether an interruption stopped the batch.
  bool Run(size_t count, const std::function<bool(size_t)>& page);

  // interrupted tells a page whether the batch is being stopped.
  bool interrupted() const { return interrupted_.load(std::memory_order_acquire); }

 private:
  void EndRunningHelpers() const;

  const int jobs_;
  pid_t spare_ = -1;
  std::atomic<bool> interrupted_{false};
};

}  // namespace k27::tools::web_render

#endif  // TOOLS_WEB_RENDER_RUNNER_H_
