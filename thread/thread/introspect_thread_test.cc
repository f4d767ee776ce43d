// The introspection thread itself: the installers, the dump signal and the watchdog as a program
// meets them. What must start in a process where no introspection thread has run yet runs in a
// death-test child (a fresh process); a child ends with status 0 once every check in it held, and
// a failed check aborts it with its message.

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "k27/logging.h"
#include "thread/thread/boost_primitives.h"
#include "thread/thread/fiber.h"
#include "thread/thread/internal/introspect_testing.h"
#include "thread/thread/internal/test_support.h"
#include "thread/thread/internal/triggers.h"
#include "thread/thread/introspect.h"

namespace thread {
namespace {

using ::testing::ExitedWithCode;
using ::testing::HasSubstr;
using ::testing::SizeIs;
using ::thread::testing::CapturingSink;
using ::thread::testing::FakeFiber;

// Death-test children re-execute the binary (test_support.h): they start from fresh
// process-wide state, and no thread of the parent is forked mid-step.
using FreshProcessTest = ::testing::Test;

// Generous: the loop serves a request within about a quarter of a second.
constexpr absl::Duration kPatience = absl::Seconds(30);

internal::IntrospectionState& State() { return internal::GetIntrospectionState(); }

bool HandlerInstalled(int signal) {
  struct sigaction action;
  CHECK_EQ(sigaction(signal, nullptr, &action), 0);
  return action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN &&
         (action.sa_flags & SA_RESTART) != 0;
}

// AwaitRounds returns once the loop has completed `n` more rounds.
void AwaitRounds(uint64_t n) {
  const uint64_t target = State().rounds.load() + n;
  const absl::Time give_up = absl::Now() + kPatience;
  while (State().rounds.load() < target) {
    CHECK(absl::Now() < give_up) << "the introspection loop stopped";
    std::this_thread::yield();
  }
}

[[noreturn]] void Pass() { _exit(0); }

using IntrospectionThreadTest = FreshProcessTest;
using IntrospectionThreadDeathTest = FreshProcessTest;

TEST_F(IntrospectionThreadTest, ARequestBeforeAnyInstallerWaitsForTheThread) {
  EXPECT_EXIT(
      {
        FakeFiber fiber("early");
        CapturingSink sink;
        RequestFiberDump();
        CHECK(State().dump_requested.load());
        CHECK(!State().thread_started.load());
        InstallFiberWatchdog(absl::ZeroDuration(), false);
        CHECK(State().thread_started.load());
        CHECK(sink.WaitForReports(1, kPatience));
        CHECK(sink.Reports()[0].find(absl::StrCat("F#", fiber.id(), " \"early\"")) !=
              std::string::npos);
        Pass();
      },
      ExitedWithCode(0), "");
}

TEST_F(IntrospectionThreadTest, DefaultDumpSignalIsSigusr2) {
  EXPECT_EXIT(
      {
        unsetenv("K27_FIBER_DUMP_SIGNAL");
        CapturingSink sink;
        CHECK(InstallFiberDumpSignalHandler(0));
        CHECK(HandlerInstalled(SIGUSR2));
        CHECK_EQ(kill(getpid(), SIGUSR2), 0);
        CHECK(sink.WaitForReports(1, kPatience));
        Pass();
      },
      ExitedWithCode(0), "");
}

TEST_F(IntrospectionThreadTest, UnusableDumpSignalVariableStartsNothing) {
  EXPECT_EXIT(
      {
        for (const char* value : {"abc", "0", "-3", ""}) {
          setenv("K27_FIBER_DUMP_SIGNAL", value, 1);
          CHECK(!InstallFiberDumpSignalHandler(0)) << value;
        }
        CHECK(!State().thread_started.load());
        CHECK(!HandlerInstalled(SIGUSR2));
        Pass();
      },
      ExitedWithCode(0), "");
}

TEST_F(IntrospectionThreadTest, InvalidSignalNumberFailsAfterStartingTheThread) {
  EXPECT_EXIT(
      {
        CHECK(!InstallFiberDumpSignalHandler(100000));
        CHECK(State().thread_started.load());
        Pass();
      },
      ExitedWithCode(0), "");
}

TEST_F(IntrospectionThreadTest, EnvironmentInstallsTheDumpSignal) {
  EXPECT_EXIT(
      {
        unsetenv("K27_FIBER_WATCHDOG");
        setenv("K27_FIBER_DUMP_SIGNAL", "10", 1);
        CapturingSink sink;
        InstallFiberDiagnosticsFromEnvironment();
        CHECK(State().thread_started.load());
        CHECK(HandlerInstalled(SIGUSR1));
        CHECK(!HandlerInstalled(SIGUSR2));
        CHECK_EQ(State().watchdog_period_ns.load(), 0);
        CHECK_EQ(kill(getpid(), SIGUSR1), 0);
        CHECK(sink.WaitForReports(1, kPatience));
        Pass();
      },
      ExitedWithCode(0), "");
}

TEST_F(IntrospectionThreadTest, EmptyEnvironmentInstallsNothing) {
  EXPECT_EXIT(
      {
        unsetenv("K27_FIBER_WATCHDOG");
        unsetenv("K27_FIBER_DUMP_SIGNAL");
        InstallFiberDiagnosticsFromEnvironment();
        CHECK(!State().thread_started.load());
        CHECK(!HandlerInstalled(SIGUSR2));
        Pass();
      },
      ExitedWithCode(0), "");
}

TEST_F(IntrospectionThreadTest, WatchdogAbortZeroOnlyReports) {
  EXPECT_EXIT(
      {
        setenv("K27_FIBER_WATCHDOG", "0.1", 1);
        setenv("K27_FIBER_WATCHDOG_ABORT", "0", 1);
        FakeFiber fiber("stuck");
        fiber.Wait(WaitKind::CONDVAR, &fiber, absl::Seconds(1));
        CapturingSink sink;
        InstallFiberDiagnosticsFromEnvironment();
        CHECK_EQ(State().watchdog_period_ns.load(), 100000000);
        CHECK(sink.WaitForReports(1, kPatience));
        AwaitRounds(2);  // alive, and the same episode is not reported again
        CHECK_EQ(sink.Reports().size(), 1u);
        Pass();
      },
      ExitedWithCode(0), "");
}

TEST_F(IntrospectionThreadDeathTest, WatchdogAbortEndsTheProcessAfterTheReport) {
  for (const char* abort_value : {"1", ""}) {
    SCOPED_TRACE(abort_value);
    EXPECT_DEATH(
        {
          setenv("K27_FIBER_WATCHDOG", "0.1", 1);
          setenv("K27_FIBER_WATCHDOG_ABORT", abort_value, 1);
          FakeFiber fiber("stuck");
          fiber.Wait(WaitKind::SLEEP, nullptr, absl::Seconds(1));
          InstallFiberDiagnosticsFromEnvironment();
          for (;;) pause();
        },
        "=== K27 fiber dump: .*\n--- 1 fibers waiting at least 100ms ---\n.*F#[0-9]+ "
        "\"stuck\".*K27_FIBER_WATCHDOG_ABORT: fibers stalled for 100ms");
  }
}

TEST_F(IntrospectionThreadDeathTest, ThePoolsFirstUseInstallsTheWatchdogFromTheEnvironment) {
  EXPECT_DEATH(
      {
        setenv("K27_FIBER_WATCHDOG", "0.1", 1);
        setenv("K27_FIBER_WATCHDOG_ABORT", "1", 1);
        CHECK(!State().thread_started.load());
        Fiber sleeper(
            Fiber::Unstarted{}, [] { thread::SleepFor(absl::InfiniteDuration()); },
            TreeOptions{.name = "sleeper"});
        sleeper.Start();
        for (;;) pause();
      },
      "--- 1 fibers waiting at least 100ms ---\n"
      "F#[0-9]+ \"sleeper\"  created-at [^\n]*\n"
      "     sleep waited=[^\n]*\n"
      "     #0  .*K27_FIBER_WATCHDOG_ABORT: fibers stalled for 100ms");
}

// Waiter is an OS thread, adopted as a root fiber, that waits on a fiber condition variable (a
// recorded wait) or on a standard one (not recorded: its record is at rest meanwhile), as the test
// tells it.
class Waiter {
 public:
  Waiter() {
    thread_ = std::thread([this] {
      FiberDiagnostics* record = Fiber::Current()->diagnostics();
      record_.store(record);
      for (int phase = 1; phase <= 2; ++phase) {
        mu_.Lock();
        while (released_phase_ < phase) cv_.Wait(&mu_);
        mu_.Unlock();
        std::unique_lock<std::mutex> lock(plain_mu_);
        plain_cv_.wait(lock, [&] { return resumed_phase_ >= phase; });
      }
    });
  }
  ~Waiter() {
    Release(2);
    Resume(2);
    thread_.join();
  }

  uint64_t id() { return record()->id; }

  // Release ends the recorded wait of `phase`.
  void Release(int phase) {
    mu_.Lock();
    released_phase_ = std::max(released_phase_, phase);
    cv_.SignalAll();
    mu_.Unlock();
  }
  // Resume ends the unrecorded wait of `phase`.
  void Resume(int phase) {
    std::lock_guard<std::mutex> lock(plain_mu_);
    resumed_phase_ = std::max(resumed_phase_, phase);
    plain_cv_.notify_all();
  }

  // AwaitKind returns once a snapshot shows the thread's record in `kind`, with the start of the
  // wait recorded.
  absl::Time AwaitKind(WaitKind kind) {
    const absl::Time give_up = absl::Now() + kPatience;
    for (;;) {
      for (const FiberSnapshot& s : SnapshotFibers(0)) {
        if (s.id == id() && s.kind == kind) {
          return absl::FromUnixNanos(record()->wait_start_ns.load());
        }
      }
      CHECK(absl::Now() < give_up) << "the waiter never reached " << WaitKindName(kind);
      std::this_thread::yield();
    }
  }

 private:
  FiberDiagnostics* record() {
    while (record_.load() == nullptr) std::this_thread::yield();
    return record_.load();
  }

  std::atomic<FiberDiagnostics*> record_{nullptr};
  Mutex mu_;
  CondVar cv_;
  int released_phase_ = 0;  // guarded by mu_
  std::mutex plain_mu_;
  std::condition_variable plain_cv_;
  int resumed_phase_ = 0;  // guarded by plain_mu_
  std::thread thread_;
};

TEST_F(IntrospectionThreadTest, WatchdogReportsEachStallEpisodeOnce) {
  constexpr absl::Duration kPeriod = absl::Milliseconds(300);
  CapturingSink sink;
  Waiter waiter;
  const std::string listed = absl::StrCat("\nF#", waiter.id(), "\n     condvar(");
  const absl::Time first_start = waiter.AwaitKind(WaitKind::CONDVAR);
  InstallFiberWatchdog(kPeriod, false);

  ASSERT_TRUE(sink.WaitForReports(1, kPatience));
  EXPECT_GE(absl::Now() - first_start, kPeriod);
  std::vector<std::string> reports = sink.Reports();
  ASSERT_THAT(reports, SizeIs(1));
  EXPECT_THAT(reports[0], HasSubstr("\n--- 1 fibers waiting at least 300ms ---\n"));
  EXPECT_THAT(reports[0], HasSubstr(listed));

  // Awake (its record at rest) for two whole rounds: the episode is over.
  waiter.Release(1);
  waiter.AwaitKind(WaitKind::OS_THREAD);
  AwaitRounds(2);
  EXPECT_THAT(sink.Reports(), SizeIs(1));

  waiter.Resume(1);
  const absl::Time second_start = waiter.AwaitKind(WaitKind::CONDVAR);
  ASSERT_TRUE(sink.WaitForReports(2, kPatience));
  EXPECT_GE(absl::Now() - second_start, kPeriod);
  reports = sink.Reports();
  ASSERT_THAT(reports, SizeIs(2));
  EXPECT_THAT(reports[1], HasSubstr(listed));

  InstallFiberWatchdog(absl::ZeroDuration(), false);
}

}  // namespace
}  // namespace thread
