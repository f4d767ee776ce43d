// Dump triggers and the watchdog: the introspection thread, the dump signal, and the installers
// that the environment drives.

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "absl/time/time.h"
#include "k27/logging.h"
#include "thread/thread/internal/report.h"
#include "thread/thread/internal/triggers.h"
#include "thread/thread/introspect.h"

namespace thread {
namespace {

constexpr size_t kReportFrames = 24;

// Constant initialization makes this usable before any dynamic initializer runs. The signal
// handler, the installers and the loop all share it.
constinit internal::IntrospectionState g_state;

// Runs in signal context, so it only sets a flag and leaves the report to the introspection
// thread. Signals that arrive before the next round merge into one dump.
extern "C" void HandleFiberDumpSignal(int) {
  g_state.dump_requested.store(true, std::memory_order_relaxed);
}

// ParseSignal reads a signal number the way atoi does, but clamps what does not fit an int
// instead of letting it wrap around into some other signal's number.
int ParseSignal(const char* text) {
  // Text without a leading number gives 0, which callers reject along with negative values.
  const long value = std::strtol(text, nullptr, 10);
  // With a 64-bit long, 4294967306 would otherwise wrap to signal 10.
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

void SetWatchdog(absl::Duration period, bool abort_on_stall) {
  // The flag goes first and the period is released after it, so a round that acquires the new
  // period also sees its flag.
  g_state.watchdog_abort.store(abort_on_stall, std::memory_order_relaxed);
  g_state.watchdog_period_ns.store(absl::ToInt64Nanoseconds(period), std::memory_order_release);
}

[[noreturn]] void IntrospectionLoop() {
  // Linux allows 15 characters in a thread name; a longer one is refused.
  pthread_setname_np(pthread_self(), "k27-introspect");
  bool reported = false;
  for (;;) {
    std::this_thread::sleep_for(absl::ToChronoMilliseconds(internal::kIntrospectionPeriod));
    internal::RunIntrospectionRound(g_state, &reported);
    // Counted after the round, so whoever sees the new value knows the round's work is done.
    g_state.rounds.fetch_add(1, std::memory_order_release);
  }
}

}  // namespace

namespace internal {

IntrospectionState& GetIntrospectionState() { return g_state; }

void RunIntrospectionRound(IntrospectionState& state, bool* reported) {
  const int64_t period_ns = state.watchdog_period_ns.load(std::memory_order_acquire);
  // Clearing the flag before dumping keeps a request that arrives during the dump for the next
  // round. A dump takes the whole round; the stall check waits for the next one.
  if (state.dump_requested.exchange(false, std::memory_order_acq_rel)) {
    DumpFiberReport(
        {.min_wait = absl::ZeroDuration(), .max_frames = kReportFrames, .include_running = true});
    return;
  }
  const absl::Duration period = absl::Nanoseconds(period_ns);
  if (period <= absl::ZeroDuration()) return;
  bool stalled = false;
  for (const FiberSnapshot& s : SnapshotFibers(0)) {
    // Running fibers and OS threads at rest are not waiting, however long they have been so.
    if (s.kind != WaitKind::RUNNING && s.kind != WaitKind::OS_THREAD && s.waited >= period) {
      stalled = true;
      break;
    }
  }
  // An episode covers all fibers together: it ends only with a round that finds none stalled, so a
  // second fiber stalling meanwhile brings no new report.
  if (!stalled) {
    *reported = false;
    return;
  }
  if (*reported) return;  // one report per stall episode
  DumpFiberReport({.min_wait = period, .max_frames = kReportFrames, .include_running = false});
  if (state.watchdog_abort.load(std::memory_order_relaxed)) {
    // Ends the process, so the report has to be written before this.
    LOG(FATAL).AtLocation(kReportLogFile, __LINE__)
        << "K27_FIBER_WATCHDOG_ABORT: fibers stalled for " << absl::FormatDuration(period);
  }
  *reported = true;
}

bool InstallDumpSignalAction(int signal) {
  struct sigaction action;
  std::memset(&action, 0, sizeof(action));
  action.sa_handler = HandleFiberDumpSignal;
  sigemptyset(&action.sa_mask);
  // System calls that the signal interrupts resume where they can, instead of failing with EINTR.
  action.sa_flags = SA_RESTART;
  return sigaction(signal, &action, nullptr) == 0;
}

DiagnosticsEnvironment ReadDiagnosticsEnvironment() {
  DiagnosticsEnvironment env;
  if (const char* watchdog = std::getenv("K27_FIBER_WATCHDOG")) {
    const double seconds = std::atof(watchdog);
    // Text that is no number reads as 0 and leaves the watchdog unset; "0.1" gives 100ms. The
    // abort variable counts only alongside a usable period, and any value but "0" turns it on,
    // even an empty one.
    if (seconds > 0) {
      env.watchdog_period = absl::Seconds(seconds);
      const char* abort_on_stall = std::getenv("K27_FIBER_WATCHDOG_ABORT");
      env.watchdog_abort = abort_on_stall != nullptr && std::strcmp(abort_on_stall, "0") != 0;
    }
  }
  if (const char* signal = std::getenv("K27_FIBER_DUMP_SIGNAL")) {
    const int number = ParseSignal(signal);
    if (number > 0) env.dump_signal = number;
  }
  return env;
}

}  // namespace internal

void EnsureIntrospectionThread() {
  // Held across the thread's creation, so a concurrent caller returns only once the thread exists,
  // or makes its own attempt after a failure.
  std::lock_guard<std::mutex> lock(g_state.start_mu);
  if (g_state.thread_started.exchange(true, std::memory_order_acq_rel)) return;
  try {
    std::thread(IntrospectionLoop).detach();
  } catch (...) {
    // Leave the way open for a later installer to try again.
    g_state.thread_started.store(false, std::memory_order_release);
    throw;
  }
}

void RequestFiberDump() { g_state.dump_requested.store(true, std::memory_order_relaxed); }

bool InstallFiberDumpSignalHandler(int signal) {
  if (signal == 0) {
    const char* value = std::getenv("K27_FIBER_DUMP_SIGNAL");
    signal = value == nullptr ? SIGUSR2 : ParseSignal(value);
    // An unusable variable fails before anything is started, while an unset one falls back to
    // SIGUSR2.
    if (signal <= 0) return false;
  }
  // Started before the handler goes in, so a signal finds a thread to serve it. The thread
  // therefore stays even if the action is then refused.
  EnsureIntrospectionThread();
  return internal::InstallDumpSignalAction(signal);
}

void InstallFiberWatchdog(absl::Duration period, bool abort_on_stall) {
  // Set before the thread starts, so its first round sees them. Later calls only change the
  // settings; a zero period stops the checks but not the thread.
  SetWatchdog(period, abort_on_stall);
  EnsureIntrospectionThread();
}

void InstallFiberDiagnosticsFromEnvironment() {
  const internal::DiagnosticsEnvironment env = internal::ReadDiagnosticsEnvironment();
  if (env.watchdog_period.has_value()) {
    InstallFiberWatchdog(*env.watchdog_period, env.watchdog_abort);
  }
  // Unlike InstallFiberDumpSignalHandler(0), an unset variable installs nothing here.
  if (env.dump_signal.has_value()) {
    EnsureIntrospectionThread();
    internal::InstallDumpSignalAction(*env.dump_signal);
  }
}

}  // namespace thread
