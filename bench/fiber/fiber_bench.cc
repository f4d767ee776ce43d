// One figure of the fiber runtime or of its peer, Boost.Fiber's own work_stealing scheduler
// (spinning or suspending), in one process: neither pool can be restarted inside a process, so
// run.sh starts one process per runtime, figure and worker count, interleaved, and takes medians.
//
//   fiber_bench --runtime=k27|boost-spin|boost-suspend --figure=FIGURE --workers=N
//
// Figures: idle (CPU time of an idle pool), skynet (a million leaves, ten children each),
// spawn (start and join one child, serially), pingpong-cv and pingpong-select (a token handed
// between two fibers), post (a million callbacks from one outside thread), post-latency (one
// callback into an idle pool). Both runtimes use the same stack sizes and glibc's allocator.
// Prints one line of key=value pairs; with --stats, the fiber runtime's pool statistics follow on
// standard error.

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <boost/fiber/algo/work_stealing.hpp>
#include <boost/fiber/all.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/time/clock.h"
#include "thread/thread/boost_primitives.h"
#include "thread/thread/fiber.h"
#include "thread/thread/internal/pool.h"
#include "thread/thread/internal/pool_stats.h"
#include "thread/thread/internal/worker.h"
#include "thread/thread/select.h"
#include "thread/thread/thread_pool.h"

namespace {

using Clock = std::chrono::steady_clock;
// Bounds the root fiber of the skynet, spawn and ping-pong figures, and each Boost child. The K27
// children are given only the current fiber as parent, with no size at the call.
constexpr size_t kSkynetStack = 32 * 1024;

struct Options {
  std::string runtime = "k27";
  std::string figure = "spawn";
  int workers = 1;
  // Leaves for skynet, callbacks for post, and pairs for spawn, which caps it at 200000. For
  // skynet it must be a power of ten: each level divides by 10 and the recursion ends only at
  // exactly 1.
  long size = 1000000;
  // Length of the measured sleep; only the idle figure reads it.
  double seconds = 10;
  bool stats = false;  // --stats: the fiber runtime's pool statistics on standard error
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// User plus system time of all threads of the process so far, so callers subtract two readings.
// For example, 1 s + 2 s with 300000 us + 200000 us gives 3.5.
double CpuSeconds() {
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Linux reports ru_maxrss in KiB, hence the division. It is a high-water mark that never falls, so
// it covers the whole life of the process and not only the figure.
long PeakRssMiB() {
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024;
}

// Takes its own copy to sort, so the caller's samples keep their order. The index is rounded down:
// with 200 samples and p = 0.99, 0.99 * 199 = 197.01 picks v[197]. `v` must not be empty, or
// size() - 1 wraps around.
double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * (v.size() - 1))];
}

// Runtime is what a figure needs from a fiber runtime.
class Runtime {
 public:
  virtual ~Runtime() = default;
  // Run runs `fn` on a fiber of the pool with `stack` bytes of stack and waits for it.
  virtual void Run(std::function<void()> fn, size_t stack) = 0;
  // Post runs `fn(arg)` on the pool from an outside thread. A plain function and its argument,
  // so that neither runtime's callback wrapper allocates: both store two pointers inline.
  virtual void Post(void (*fn)(void*), void* arg) = 0;
  // Pause lets the pool run for a moment. Boost's pool includes the main thread, which must wait
  // as a fiber; the fiber runtime's main thread is outside its pool.
  virtual void Pause() = 0;
  // Sleep waits for `d` on the main thread the same way.
  virtual void Sleep(std::chrono::duration<double> d) = 0;
  // Goes into the runtime= field of the output line, spelled as --runtime takes it.
  virtual std::string name() const = 0;
};

// ---- k27 ----------------------------------------------------------------------------------------

class K27Runtime final : public Runtime {
 public:
  // The worker count enters the environment before this program's first call into the thread
  // library. The final 1 lets --workers replace an inherited value.
  explicit K27Runtime(int workers) {
    setenv("K27_POOL_THREADS", std::to_string(workers).c_str(), 1);
    thread::PoolWorkerCount();
  }
  // The fiber gets TreeOptions and not a parent, since the caller is the main thread and not a
  // fiber. Joining before returning lets `fn` hold references to the caller's locals.
  void Run(std::function<void()> fn, size_t stack) override {
    thread::Fiber fiber(thread::Fiber::Unstarted{}, std::move(fn),
                        thread::TreeOptions{.stack_size = stack, .stack_kind = 0, .name = {}});
    fiber.Start();
    fiber.Join();
  }
  void Post(void (*fn)(void*), void* arg) override {
    thread::Post([fn, arg] { fn(arg); });
  }
  void Pause() override { std::this_thread::yield(); }
  void Sleep(std::chrono::duration<double> d) override { std::this_thread::sleep_for(d); }
  std::string name() const override { return "k27"; }
};

// Returns the sum of the leaf numbers num to num + size - 1, with one fiber per node of the tree.
// From num 0, size 100 and div 10, child 3 gets sub 30 and size 10, and returns 30 + ... + 39 =
// 345.
long K27Skynet(long num, long size, int div) {
  if (size == 1) return num;
  std::vector<std::unique_ptr<thread::Fiber>> children;
  children.reserve(div);
  // Sized before any child starts, so each child writes its own slot without a lock and no slot
  // moves. The children hold a reference to it, so all must be joined before this frame ends.
  std::vector<long> sums(div);
  for (int i = 0; i < div; ++i) {
    const long sub = num + i * (size / div);
    children.push_back(std::make_unique<thread::Fiber>(
        thread::Fiber::Unstarted{},
        [&sums, i, sub, size, div] { sums[i] = K27Skynet(sub, size / div, div); },
        thread::Fiber::Current()));
    children.back()->Start();
  }
  long total = 0;
  // A slot is read only after its child's Join, which orders the child's write before the read.
  for (int i = 0; i < div; ++i) {
    children[i]->Join();
    total += sums[i];
  }
  return total;
}

// ---- Boost.Fiber work_stealing ----------------------------------------------------------------

class BoostRuntime final : public Runtime {
 public:
  // Builds a pool of `workers` threads: workers - 1 new ones and the calling main thread. With one
  // worker the loop starts nothing and the barrier opens at once.
  BoostRuntime(int workers, bool suspend) : suspend_(suspend), channel_(1024) {
    std::barrier ready(workers);
    for (int i = 1; i < workers; ++i) {
      // Each thread must install the scheduler itself, because the algorithm is set per thread.
      // The barrier then holds everyone until all have done so, so no fiber work begins with a
      // partly built pool.
      threads_.emplace_back([this, workers, suspend, &ready] {
        boost::fibers::use_scheduling_algorithm<boost::fibers::algo::work_stealing>(workers,
                                                                                    suspend);
        ready.arrive_and_wait();
        // The mutex and condition variable are the fiber kind: waiting suspends only this thread's
        // main fiber, and the thread's scheduler stays free to run and steal other fibers.
        std::unique_lock<boost::fibers::mutex> lock(mu_);
        cv_.wait(lock, [] { return false; });  // serves the pool until the process ends
      });
    }
    boost::fibers::use_scheduling_algorithm<boost::fibers::algo::work_stealing>(workers, suspend);
    ready.arrive_and_wait();
    // One consumer fiber per worker stands in for the pool's callback queue.
    for (int i = 0; i < workers; ++i) {
      // An empty channel suspends the consumer fiber, not its thread. Nothing closes the channel,
      // so the loop lasts as long as the process. Each consumer runs its callbacks inline, one at
      // a time.
      boost::fibers::fiber([this] {
        std::function<void()> fn;
        while (channel_.pop(fn) == boost::fibers::channel_op_status::success) fn();
      }).detach();
    }
  }
  // Joining suspends the main fiber, so the main thread works as one of the pool's workers while
  // `fn` runs.
  void Run(std::function<void()> fn, size_t stack) override {
    boost::fibers::fiber fiber(std::allocator_arg, boost::fibers::fixedsize_stack(stack),
                               std::move(fn));
    fiber.join();
  }
  // Push waits while the channel is full, so a poster that outruns the consumers is held back
  // here, and that wait counts in the post-only rate.
  void Post(void (*fn)(void*), void* arg) override {
    channel_.push([fn, arg] { fn(arg); });
  }
  void Pause() override { boost::this_fiber::yield(); }
  // The cast cuts the floating-point duration to whole nanoseconds, the integer ticks that Boost's
  // clock arithmetic needs.
  void Sleep(std::chrono::duration<double> d) override {
    boost::this_fiber::sleep_for(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
  }
  std::string name() const override { return suspend_ ? "boost-suspend" : "boost-spin"; }

 private:
  bool suspend_;
  // The capacity of 1024 given in the constructor is a power of two, as buffered_channel requires.
  boost::fibers::buffered_channel<std::function<void()>> channel_;
  boost::fibers::mutex mu_;
  boost::fibers::condition_variable cv_;
  std::vector<std::thread> threads_;
};

// Same tree and result as K27Skynet, so the two timings compare. A Boost fiber is launched by its
// constructor, so there is no separate start, and the stack size is passed at every level.
long BoostSkynet(long num, long size, int div) {
  if (size == 1) return num;
  std::vector<boost::fibers::fiber> children;
  children.reserve(div);
  std::vector<long> sums(div);
  for (int i = 0; i < div; ++i) {
    const long sub = num + i * (size / div);
    children.emplace_back(
        std::allocator_arg, boost::fibers::fixedsize_stack(kSkynetStack),
        [&sums, i, sub, size, div] { sums[i] = BoostSkynet(sub, size / div, div); });
  }
  long total = 0;
  for (int i = 0; i < div; ++i) {
    children[i].join();
    total += sums[i];
  }
  return total;
}

// ---- figures ----------------------------------------------------------------------------------

void Idle(Runtime& rt, const Options& o) {
  rt.Sleep(std::chrono::seconds(1));  // let the pool settle
  // CPU and wall time are read around the same sleep, after the settling second, so startup work
  // is left out.
  const double cpu0 = CpuSeconds();
  const auto t0 = Clock::now();
  rt.Sleep(std::chrono::duration<double>(o.seconds));
  const double cpu = CpuSeconds() - cpu0;
  const double wall = Seconds(Clock::now() - t0);
  // The base is one core: 0.05 s of CPU over 10 s prints 0.500, while four workers spinning all
  // the time would print about 400.
  std::printf("cpu_percent_of_one_core=%.3f wall_s=%.2f\n", 100 * cpu / wall, wall);
}

// `boost` must agree with the kind of `rt`, because the tree creates its children through the
// runtime's own API and not through Runtime.
void Skynet(Runtime& rt, const Options& o, bool boost) {
  long sum = 0;
  const auto t0 = Clock::now();
  rt.Run([&] { sum = boost ? BoostSkynet(0, o.size, 10) : K27Skynet(0, o.size, 10); },
         kSkynetStack);
  const double ms = 1e3 * Seconds(Clock::now() - t0);
  // The leaves are 0 to size - 1, so a million of them must sum to 499999500000. ok=0 means that a
  // child's result was lost or wrong.
  const long expected = o.size * (o.size - 1) / 2;
  std::printf("ms=%.1f peak_rss_mib=%ld ok=%d\n", ms, PeakRssMiB(), sum == expected);
}

void Spawn(Runtime& rt, const Options& o, bool boost) {
  // The default size of 1000000 is therefore cut to 200000 pairs.
  const long n = std::min(o.size, 200000L);
  double us = 0;
  rt.Run(
      [&] {
        // One serial pair: the child has an empty body and is joined before the next one starts,
        // so at most one child exists at a time.
        auto spawn_and_join = [boost] {
          if (boost) {
            boost::fibers::fiber(std::allocator_arg, boost::fibers::fixedsize_stack(kSkynetStack),
                                 [] {})
                .join();
          } else {
            thread::Fiber child(
                thread::Fiber::Unstarted{}, [] {}, thread::Fiber::Current());
            child.Start();
            child.Join();
          }
        };
        // A thousand pairs run before the clock starts, which keeps first-use costs out of the
        // average.
        for (int warm = 0; warm < 1000; ++warm) spawn_and_join();
        const auto t0 = Clock::now();
        for (long i = 0; i < n; ++i) spawn_and_join();
        us = 1e6 * Seconds(Clock::now() - t0) / n;
      },
      kSkynetStack);
  std::printf("us_per_spawn_join=%.3f\n", us);
}

// Two fibers pass `turn` back and forth under one mutex: the outer one sets it to 1 and waits for
// 0, B does the reverse. The adapters hide the API differences; `lock` takes true to acquire and
// false to release.
template <typename Mutex, typename CondVar, typename Lock, typename Wait, typename Signal>
void PingPongWith(Runtime& rt, Lock lock, Wait wait, Signal signal) {
  const int rounds = 20000;
  Mutex mu;
  CondVar cv;
  // Guarded by `mu`. It also remembers a signal sent before the other side waits: if the outer
  // fiber signals before B first runs, B finds 1 and does not wait.
  int turn = 0;
  std::vector<double> half_rtt_us;
  half_rtt_us.reserve(rounds);
  std::atomic<std::thread::id> b_thread;
  long crossed = 0;
  std::atomic<bool> b_started{false};
  rt.Run(
      [&] {
        auto b_fn = [&] {
          for (int i = 0; i < rounds; ++i) {
            lock(mu, true);
            while (turn != 1) wait(cv, mu);
            turn = 0;
            // Written under the lock before the signal. B cannot write it again until the next
            // round's turn = 1, so the outer fiber reads this round's value.
            b_thread = std::this_thread::get_id();
            signal(cv);
            lock(mu, false);
          }
        };
        // Hides the two fiber types behind one call. The shared_ptr is there because std::function
        // needs a copyable callable and fibers cannot be copied.
        std::function<void()> join_b;
        if constexpr (std::is_same_v<Mutex, thread::Mutex>) {
          auto b = std::make_shared<thread::Fiber>(thread::Fiber::Unstarted{}, b_fn,
                                                   thread::Fiber::Current());
          b->Start();
          join_b = [b] { b->Join(); };
        } else {
          auto b = std::make_shared<boost::fibers::fiber>(
              std::allocator_arg, boost::fibers::fixedsize_stack(kSkynetStack), b_fn);
          join_b = [b] { b->join(); };
        }
        b_started = true;
        for (int i = 0; i < rounds; ++i) {
          // The clock starts before the lock is taken, so waiting for the mutex counts. Half of
          // the round trip stands for one handoff.
          const auto t0 = Clock::now();
          lock(mu, true);
          turn = 1;
          signal(cv);
          while (turn != 0) wait(cv, mu);
          lock(mu, false);
          half_rtt_us.push_back(1e6 * Seconds(Clock::now() - t0) / 2);
          // Counts rounds in which B last ran on another thread than the one this fiber is on now;
          // 5000 of 20000 prints 0.25.
          if (b_thread.load() != std::this_thread::get_id()) ++crossed;
        }
        // B refers to the mutex, the condition variable and `turn` of this call, so it must end
        // before they do.
        join_b();
      },
      kSkynetStack);
  std::printf("p50_us=%.3f p99_us=%.3f crossed_fraction=%.2f\n", Percentile(half_rtt_us, 0.5),
              Percentile(half_rtt_us, 0.99), static_cast<double>(crossed) / rounds);
}

// The Boost side uses condition_variable_any because the adapter waits on the bare mutex, while
// condition_variable accepts only a unique_lock.
void PingPongCv(Runtime& rt, bool boost) {
  if (boost) {
    PingPongWith<boost::fibers::mutex, boost::fibers::condition_variable_any>(
        rt, [](boost::fibers::mutex& mu, bool l) { l ? mu.lock() : mu.unlock(); },
        [](boost::fibers::condition_variable_any& cv, boost::fibers::mutex& mu) { cv.wait(mu); },
        [](boost::fibers::condition_variable_any& cv) { cv.notify_one(); });
  } else {
    // The adapters take and release the lock on behalf of PingPongWith, which pairs them; the
    // analysis sees each lambda alone and cannot follow that.
    PingPongWith<thread::Mutex, thread::CondVar>(
        rt,
        [](thread::Mutex& mu, bool l)
            ABSL_NO_THREAD_SAFETY_ANALYSIS { l ? mu.Lock() : mu.Unlock(); },
        [](thread::CondVar& cv, thread::Mutex& mu) ABSL_NO_THREAD_SAFETY_ANALYSIS { cv.Wait(&mu); },
        [](thread::CondVar& cv) { cv.Signal(); });
  }
}

void PingPongSelect(Runtime& rt) {
  const int rounds = 20000;
  // Each event serves a single round, so there is one pair per round. All are made before the
  // first round, which keeps their allocation out of the samples.
  std::vector<std::unique_ptr<thread::PermanentEvent>> ping(rounds), pong(rounds);
  for (int i = 0; i < rounds; ++i) {
    ping[i] = std::make_unique<thread::PermanentEvent>();
    pong[i] = std::make_unique<thread::PermanentEvent>();
  }
  std::vector<double> half_rtt_us;
  half_rtt_us.reserve(rounds);
  std::atomic<std::thread::id> b_thread;
  long crossed = 0;
  rt.Run(
      [&] {
        thread::Fiber b(
            thread::Fiber::Unstarted{},
            [&] {
              for (int i = 0; i < rounds; ++i) {
                // A select with one case and no deadline, so it returns only once this round's
                // ping is notified.
                thread::SelectUntil(absl::InfiniteFuture(), {{ping[i].get()}});
                // Stored before the pong, so the other fiber, woken by that pong, sees the thread
                // of this round.
                b_thread = std::this_thread::get_id();
                pong[i]->Notify();
              }
            },
            thread::Fiber::Current());
        b.Start();
        for (int i = 0; i < rounds; ++i) {
          const auto t0 = Clock::now();
          ping[i]->Notify();
          thread::SelectUntil(absl::InfiniteFuture(), {{pong[i].get()}});
          half_rtt_us.push_back(1e6 * Seconds(Clock::now() - t0) / 2);
          if (b_thread.load() != std::this_thread::get_id()) ++crossed;
        }
        b.Join();
      },
      kSkynetStack);
  std::printf("p50_us=%.3f p99_us=%.3f crossed_fraction=%.2f\n", Percentile(half_rtt_us, 0.5),
              Percentile(half_rtt_us, 0.99), static_cast<double>(crossed) / rounds);
}

void PostThroughput(Runtime& rt, const Options& o) {
  const long n = o.size;
  std::atomic<long> done{0};
  // Taken before the poster thread exists, so both printed rates include starting that thread.
  const auto t0 = Clock::now();
  // The posting thread is outside the pool in both runtimes.
  std::atomic<bool> posted{false};
  std::atomic<double> post_s{0};
  std::thread poster([&] {
    auto count = [](void* done) {
      // Relaxed order is enough: the counter publishes no other data, and only its total matters.
      static_cast<std::atomic<long>*>(done)->fetch_add(1, std::memory_order_relaxed);
    };
    for (long i = 0; i < n; ++i) rt.Post(count, &done);
    // Stored before `posted`, so the main thread's loop cannot end with this time unset. The loop
    // also waits for all n callbacks, which hold a pointer to the local `done`.
    post_s = Seconds(Clock::now() - t0);
    posted = true;
  });
  while (!posted.load() || done.load() < n) rt.Pause();
  poster.join();
  const double s = Seconds(Clock::now() - t0);
  // Millions of callbacks per second: 1000000 finished in 0.25 s prints 4.00. The second rate
  // stops the clock at the last Post, whether or not the callbacks have run.
  std::printf("mops_per_s=%.2f post_only_mops_per_s=%.2f\n", n / s / 1e6, n / post_s.load() / 1e6);
}

void PostLatency(Runtime& rt) {
  const int samples = 200;
  std::vector<double> us;
  std::atomic<bool> finished{false};
  std::thread poster([&] {
    for (int i = 0; i < samples; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the pool goes idle
      // Lives on the poster's stack for one iteration, so the poster must see `ran` before it
      // leaves the loop body and the callback's pointer goes stale.
      struct Sample {
        std::atomic<bool> ran{false};
        Clock::time_point at;
      } sample;
      const auto t0 = Clock::now();
      rt.Post(
          [](void* arg) {
            auto* s = static_cast<Sample*>(arg);
            s->at = Clock::now();
            // The release store pairs with the poster's acquire load, which makes the plain field
            // `at` visible to it.
            s->ran.store(true, std::memory_order_release);
          },
          &sample);
      while (!sample.ran.load(std::memory_order_acquire)) std::this_thread::yield();
      // Measured up to the time the callback noted itself, so a delay in the poster noticing `ran`
      // does not count.
      us.push_back(1e6 * Seconds(sample.at - t0));
    }
    finished = true;
  });
  while (!finished.load()) rt.Sleep(std::chrono::milliseconds(1));
  // Only the poster writes `us`; after this join the main thread can read it.
  poster.join();
  std::printf("p50_us=%.1f p99_us=%.1f\n", Percentile(us, 0.5), Percentile(us, 0.99));
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Returns the text after `key`, or null if the argument does not start with it: "--workers=4"
    // yields "4". Arguments that match nothing are ignored, and a repeated option keeps its last
    // value.
    auto value = [&](const char* key) -> const char* {
      const size_t n = std::strlen(key);
      return arg.compare(0, n, key) == 0 ? arg.c_str() + n : nullptr;
    };
    if (const char* v = value("--runtime=")) o.runtime = v;
    if (const char* v = value("--figure=")) o.figure = v;
    if (const char* v = value("--workers=")) o.workers = std::atoi(v);
    if (const char* v = value("--size=")) o.size = std::atol(v);
    if (const char* v = value("--seconds=")) o.seconds = std::atof(v);
    if (arg == "--stats") o.stats = true;
  }
  std::unique_ptr<Runtime> rt;
  // True for any name but k27; an unknown one is turned away below before this is used.
  const bool boost = o.runtime != "k27";
  if (o.runtime == "k27") {
    rt = std::make_unique<K27Runtime>(o.workers);
  } else if (o.runtime == "boost-spin" || o.runtime == "boost-suspend") {
    rt = std::make_unique<BoostRuntime>(o.workers, o.runtime == "boost-suspend");
  } else {
    std::fprintf(stderr, "unknown runtime %s\n", o.runtime.c_str());
    return 2;
  }
  // Printed without a newline, so that the figure's own fields complete the same line.
  std::printf("figure=%s runtime=%s workers=%d ", o.figure.c_str(), rt->name().c_str(), o.workers);
  if (o.figure == "idle") {
    Idle(*rt, o);
  } else if (o.figure == "skynet") {
    Skynet(*rt, o, boost);
  } else if (o.figure == "spawn") {
    Spawn(*rt, o, boost);
  } else if (o.figure == "pingpong-cv") {
    PingPongCv(*rt, boost);
  } else if (o.figure == "pingpong-select") {
    if (boost) {
      // Keeps the key=value form, so a reader of the output can tell a skipped figure from a
      // failed run.
      std::printf("unsupported=1\n");
    } else {
      PingPongSelect(*rt);
    }
  } else if (o.figure == "post") {
    PostThroughput(*rt, o);
  } else if (o.figure == "post-latency") {
    PostLatency(*rt);
  } else {
    std::printf("unknown figure\n");
    return 2;
  }
  // _exit does not flush stdio, so a result still buffered for a pipe or file would be lost
  // without this.
  std::fflush(stdout);
  // The statistics come from the fiber runtime's own pool, so --stats has no effect with Boost.
  if (o.stats && !boost) {
    const std::string stats = thread::internal::FormatPoolStatistics(
        thread::internal::GetWorkerPool(), thread::FiberStartCount());
    std::fputs(stats.c_str(), stderr);
  }
  _exit(0);  // neither pool can be torn down
}
