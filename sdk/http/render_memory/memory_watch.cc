/*
 * Polls a process tree's memory and acts once on the first reading above the cap. Run alternates
 * Read with a timed wait that Stop can cut short. Stop joins the thread before its own last Read,
 * so readings never overlap and the peak needs no compare-and-swap.
 */
#include "sdk/http/render_memory/memory_watch.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <utility>

namespace k27::sdk::http::render_memory {

void KillTree(const TreeMemory& tree) {
  if (tree.pids.empty()) return;
  const pid_t group = getpgid(tree.pids.front());
  // A failed getpgid gives -1, and negating group 1 would make kill signal every process the
  // caller may signal; the first test excludes both.
  if (group > 1 && group != getpgrp()) kill(-group, SIGKILL);
  for (pid_t pid : tree.pids) kill(pid, SIGKILL);
}

MemoryWatch::MemoryWatch(pid_t root, Options options)
    : root_(root),
      cap_bytes_(std::max<int64_t>(options.cap_bytes, 1)),
      interval_(options.interval > absl::ZeroDuration() ? options.interval : kDefaultInterval),
      proc_root_(std::move(options.proc_root)),
      on_exceeded_(std::move(options.on_exceeded)) {}

std::unique_ptr<MemoryWatch> MemoryWatch::Start(pid_t root, Options options) {
  std::unique_ptr<MemoryWatch> watch(new MemoryWatch(root, std::move(options)));
  watch->thread_ = std::thread([raw = watch.get()] { raw->Run(); });
  return watch;
}

MemoryWatch::~MemoryWatch() { Stop(); }

void MemoryWatch::Stop() {
  if (stopped_) return;
  {
    k27::MutexLock lock(&mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // Joined with mutex_ released, because Run must take it to see stopping_.
  thread_.join();
  Read();
  stopped_ = true;
}

void MemoryWatch::Run() {
  const auto interval = absl::ToChronoNanoseconds(interval_);
  for (;;) {
    Read();
    k27::MutexLock lock(&mutex_);
    // The deadline is fixed before the loop, so a spurious wakeup doesn't lengthen the pause.
    const auto next = std::chrono::steady_clock::now() + interval;
    while (!stopping_) {
      if (mutex_.WaitUntil(wake_, next) == std::cv_status::timeout) break;
    }
    if (stopping_) return;
  }
}

void MemoryWatch::Read() {
  TreeMemory tree = ReadTreeMemory(root_, proc_root_);
  if (tree.bytes > peak_bytes_.load(std::memory_order_relaxed)) {
    peak_bytes_.store(tree.bytes, std::memory_order_relaxed);
  }
  if (tree.bytes <= cap_bytes_ || exceeded()) return;
  // Set before the action, so later readings above the cap return early.
  exceeded_.store(true, std::memory_order_release);
  if (on_exceeded_) {
    on_exceeded_(tree);
  } else {
    KillTree(tree);
  }
}

}  // namespace k27::sdk::http::render_memory
