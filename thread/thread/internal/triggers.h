// The state of the dump triggers and the watchdog, and one round of the introspection loop, so
// that the loop's decisions can be driven round by round without its thread.
//
// Thread-safety: the state is process-wide and made of atomics; `RunIntrospectionRound` is run by
// one thread at a time (the introspection thread, or a test that never starts it).

#ifndef THREAD_THREAD_INTERNAL_TRIGGERS_H_
#define THREAD_THREAD_INTERNAL_TRIGGERS_H_

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

#include "absl/time/time.h"

namespace thread::internal {

// kIntrospectionPeriod is the introspection thread's sleep between rounds.
inline constexpr absl::Duration kIntrospectionPeriod = absl::Milliseconds(250);

// IntrospectionState is the process-wide state of the triggers. It is constant-initialised and
// trivially destructible, so that a signal handler may touch it at any moment, even before any
// installer ran or while the process exits.
struct IntrospectionState {
  // start_mu serialises starting the thread.
  std::mutex start_mu;
  // thread_started is true once the introspection thread exists (or is being created).
  std::atomic<bool> thread_started{false};
  // watchdog_period_ns is the watchdog period; 0 or less means no watchdog.
  std::atomic<int64_t> watchdog_period_ns{0};
  // watchdog_abort makes a stall end the process after its report.
  std::atomic<bool> watchdog_abort{false};
  // dump_requested is set by a dump request and cleared when the loop takes it.
  std::atomic<bool> dump_requested{false};
  // rounds counts the rounds the introspection thread has completed, so that a waiter can tell
  // that the loop has looked at the fibers since some moment.
  std::atomic<uint64_t> rounds{0};
};

// GetIntrospectionState returns the process-wide state.
IntrospectionState& GetIntrospectionState();

// RunIntrospectionRound does what the loop does after each sleep: serves a pending dump request
// (and nothing else that round), or else examines the watchdog. `reported` is the loop's memory
// that the current stall episode has been reported; a round that finds no stalled fiber clears
// it. Logs FATAL (ending the process) after a stall's report when `watchdog_abort` is set.
void RunIntrospectionRound(IntrospectionState& state, bool* reported);

// InstallDumpSignalAction points `signal` at the handler that requests a dump, with SA_RESTART and
// no extra signals blocked. Returns whether sigaction accepted it. Starts nothing.
bool InstallDumpSignalAction(int signal);

// DiagnosticsEnvironment is what K27_FIBER_WATCHDOG, K27_FIBER_WATCHDOG_ABORT and
// K27_FIBER_DUMP_SIGNAL ask for; an unset or unusable variable leaves its field empty.
struct DiagnosticsEnvironment {
  std::optional<absl::Duration> watchdog_period;  // above zero when set
  bool watchdog_abort = false;                    // read only with a watchdog period
  std::optional<int> dump_signal;                 // above zero when set
};

// ReadDiagnosticsEnvironment reads the three variables now.
DiagnosticsEnvironment ReadDiagnosticsEnvironment();

}  // namespace thread::internal

#endif  // THREAD_THREAD_INTERNAL_TRIGGERS_H_
