// Runs a batch of renders N at once, each on a fiber of the toolkit's worker pool, and turns
// Ctrl-C (SIGINT, also SIGTERM and SIGHUP) into an orderly stop: no new render starts, the running
// ones are cancelled through their fibers (the render client then kills their helpers), and the
// batch returns with what was done.
//
//   BlockInterrupts();                 // first thing in main, before any thread exists
//   Runner runner(jobs);
//   bool interrupted = runner.Run(count, [&](size_t i) { Render(i); });
//
// The renders wait for their helpers without holding a worker thread, so a pool of any size runs
// all N of them at once.
//
// Thread-safety: `Run` is called by one thread, which must not be a pool worker; `interrupted`
// may be called from any thread or fiber.

#ifndef TOOLS_WEB_RENDER_RUNNER_H_
#define TOOLS_WEB_RENDER_RUNNER_H_

#include <atomic>
#include <cstddef>
#include <functional>

namespace k27::tools::web_render {

// BlockInterrupts blocks SIGINT, SIGTERM and SIGHUP in the calling thread and so in every thread
// it starts later (the worker pool's among them); `Runner::Run` takes them from there. Call it
// before any thread is started.
void BlockInterrupts();

class Runner {
 public:
  explicit Runner(int jobs) : jobs_(jobs < 1 ? 1 : jobs) {}

  // Run calls `page(i)` once for each i below `count`, in order of i, each call on a fiber of the
  // pool and at most `jobs` at once, and returns whether an interruption stopped the batch. On an
  // interruption the fibers are cancelled: a `page` that is running sees that through the fiber
  // runtime's cancellation (the render client ends its render with CANCELLED), and no further
  // `page` is started.
  bool Run(size_t count, const std::function<void(size_t)>& page);

  // interrupted tells a page whether the batch is being stopped.
  bool interrupted() const { return interrupted_.load(std::memory_order_acquire); }

  // Stop starts no further `page`; those running go on to their end, and `Run` returns then.
  // Any thread or fiber may call it, a `page` too.
  void Stop() { stopped_.store(true, std::memory_order_release); }

  // started is how many pages `Run` started: those of i below it, since they start in order.
  size_t started() const { return started_.load(std::memory_order_acquire); }

 private:
  const int jobs_;
  std::atomic<bool> interrupted_{false};
  std::atomic<bool> stopped_{false};
  std::atomic<size_t> started_{0};
};

}  // namespace k27::tools::web_render

#endif  // TOOLS_WEB_RENDER_RUNNER_H_
