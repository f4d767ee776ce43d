/*
 * The calling thread polls two descriptors while a root fiber starts the job fibers and joins
 * them. The jobs draw page indexes from one shared atomic counter until it reaches the count or a
 * stop shows. The root then writes to an eventfd, which ends the polling; a signal read from the
 * signalfd cancels the root instead, and the polling goes on until the jobs have ended.
 */
#include "tools/web_render/runner.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "thread/thread/fiber.h"

namespace k27::tools::web_render {
namespace {

// The blocked mask and the signalfd share this set: a signal left unblocked would take its default
// action instead of waiting to be read.
sigset_t InterruptSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

void BlockInterrupts() {
  sigset_t set = InterruptSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool Runner::Run(size_t count, const std::function<void(size_t)>& page) {
  sigset_t signals = InterruptSignals();
  int signal_fd = signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
  int done_fd = eventfd(0, EFD_CLOEXEC);
  if (signal_fd < 0 || done_fd < 0) {
    // Without a way to take the signals in order, let them end the process as they would have.
    pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
  }

  auto work = [&] {
    for (;;) {
      if (interrupted() || stopped_.load(std::memory_order_acquire) ||
          thread::IsFiberCancelled(thread::Fiber::Current())) {
        return;
      }
      // The next page is taken only while one is left, so that `started` counts pages.
      size_t i = started_.load(std::memory_order_relaxed);
      // A failed exchange reloads `i`, so the bound is checked again; a plain increment by 3 jobs
      // could take a count of 5 to 8.
      do {
        if (i >= count) return;
      } while (!started_.compare_exchange_weak(i, i + 1, std::memory_order_acq_rel));
      page(i);
    }
  };
  // One root fiber with a child per job: cancelling the root reaches every running render.
  thread::TreeOptions options;
  options.name = "web-render";
  thread::Fiber root(
      thread::Fiber::Unstarted{},
      [&] {
        std::vector<std::unique_ptr<thread::Fiber>> jobs;
        // 8 jobs for 4 pages make 4 fibers; no pages make none.
        size_t n = std::min<size_t>(static_cast<size_t>(jobs_), count);
        for (size_t i = 0; i < n; ++i) {
          jobs.push_back(std::make_unique<thread::Fiber>(thread::Fiber::Unstarted{}, work,
                                                         thread::Fiber::Current()));
        }
        for (auto& job : jobs) job->Start();
        for (auto& job : jobs) job->Join();
        uint64_t one = 1;
        while (done_fd >= 0 && write(done_fd, &one, sizeof(one)) < 0 && errno == EINTR) {
        }
      },
      options);
  root.Start();

  bool done = done_fd < 0 || signal_fd < 0;
  while (!done) {
    pollfd entries[2] = {{done_fd, POLLIN, 0}, {signal_fd, POLLIN, 0}};
    if (poll(entries, 2, -1) < 0) continue;  // EINTR
    if (entries[1].revents != 0) {
      signalfd_siginfo info;
      // Drained until the non-blocking read fails, or poll would keep returning at once.
      while (read(signal_fd, &info, sizeof(info)) == sizeof(info)) {
      }
      // The flag is set before the cancel, so a page cancelled here already finds `interrupted()`
      // true; repeated signals cancel nothing more.
      if (!interrupted_.exchange(true, std::memory_order_acq_rel)) root.Cancel();
    }
    done = entries[0].revents != 0;
  }
  // The fibers use this frame's locals and `done_fd`, so they must end before the closes and the
  // return.
  root.Join();
  if (done_fd >= 0) close(done_fd);
  if (signal_fd >= 0) close(signal_fd);
  return interrupted();
}

}  // namespace k27::tools::web_render
