// Snapshots of 10,000 waiting fibers, as a dump or the watchdog takes them, against glibc's
// backtrace capturing the same number of stacks of the same depth:
//
//   Snapshot/<frames>   SnapshotFibers(frames) over 10,000 pool fibers blocked on a condition
//                       variable 12 calls deep (plus the frames of the fiber's start);
//   Backtrace/<frames>  10,000 backtrace(buffer, frames) calls from a stack as deep, on the
//                       benchmark's own thread: what capturing those stacks costs the platform's
//                       way.
//
// Snapshot/0 is the copy of the records alone, without stack walks. bench/ratios.py turns a JSON
// report into ratios of medians (see README.md).

#include <execinfo.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/time/clock.h"
#include "benchmark/benchmark.h"
#include "k27/logging.h"
#include "thread/thread/boost_primitives.h"
#include "thread/thread/fiber.h"
#include "thread/thread/introspect.h"

namespace {

constexpr int kFibers = 10000;
constexpr int kDepth = 12;

thread::Mutex g_mu;
thread::CondVar g_cv;
bool g_release ABSL_GUARDED_BY(g_mu) = false;
// g_fiber_frames is how many frames a walk finds on a waiting fiber's stack.
int g_fiber_frames = 0;

// Nest calls `depth` frames deep, then runs `leaf` there.
template <typename Leaf>
__attribute__((noinline)) void Nest(int depth, const Leaf& leaf) {
  if (depth == 0) {
    leaf();
  } else {
    Nest(depth - 1, leaf);
  }
  benchmark::ClobberMemory();  // keeps the call from becoming a jump
}

void WaitForRelease() {
  g_mu.Lock();
  while (!g_release) g_cv.Wait(&g_mu);
  g_mu.Unlock();
}

size_t WaitingFibers() {
  size_t waiting = 0;
  for (const thread::FiberSnapshot& s : thread::SnapshotFibers(0)) {
    if (s.kind == thread::WaitKind::CONDVAR && s.object == &g_cv) ++waiting;
  }
  return waiting;
}

void Snapshot(benchmark::State& state) {
  const size_t frames = static_cast<size_t>(state.range(0));
  size_t walked = 0;
  for (auto _ : state) {
    std::vector<thread::FiberSnapshot> snapshots = thread::SnapshotFibers(frames);
    walked = 0;
    for (const thread::FiberSnapshot& s : snapshots) walked += s.frames.size();
    benchmark::DoNotOptimize(snapshots.data());
  }
  state.counters["frames_per_fiber"] = static_cast<double>(walked) / kFibers;
}
BENCHMARK(Snapshot)->Arg(0)->Arg(24)->Arg(128)->Unit(benchmark::kMillisecond);

void Backtrace(benchmark::State& state) {
  // As many frames per stack as a snapshot finds on a fiber, so that both record the same.
  const int frames = std::min(static_cast<int>(state.range(0)), g_fiber_frames);
  void* buffer[128];
  int captured = 0;
  Nest(kDepth, [&] {
    for (auto _ : state) {
      for (int i = 0; i < kFibers; ++i) {
        captured = backtrace(buffer, frames);
        benchmark::DoNotOptimize(buffer);
      }
    }
  });
  state.counters["frames_per_stack"] = captured;
}
BENCHMARK(Backtrace)->Arg(24)->Arg(128)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  std::vector<std::unique_ptr<thread::Fiber>> fibers;
  fibers.reserve(kFibers);
  for (int i = 0; i < kFibers; ++i) {
    fibers.push_back(std::make_unique<thread::Fiber>(
        thread::Fiber::Unstarted{}, [] { Nest(kDepth, WaitForRelease); },
        thread::TreeOptions{.stack_size = 32 * 1024, .stack_kind = 0, .name = "waiter"}));
    fibers.back()->Start();
  }
  const absl::Time give_up = absl::Now() + absl::Minutes(2);
  while (WaitingFibers() < kFibers) {
    CHECK(absl::Now() < give_up) << "the fibers never all waited";
    std::this_thread::yield();
  }

  for (const thread::FiberSnapshot& s : thread::SnapshotFibers(thread::kMaxSnapshotFrames)) {
    if (s.object == &g_cv)
      g_fiber_frames = std::max(g_fiber_frames, static_cast<int>(s.frames.size()));
  }
  CHECK_GT(g_fiber_frames, kDepth);

  benchmark::RunSpecifiedBenchmarks();

  g_mu.Lock();
  g_release = true;
  g_cv.SignalAll();
  g_mu.Unlock();
  for (std::unique_ptr<thread::Fiber>& fiber : fibers) fiber->Join();
  benchmark::Shutdown();
  return 0;
}
