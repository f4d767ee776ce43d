// The decisions of the introspection loop, driven round by round; no introspection thread is ever
// started in this binary.

#include <signal.h>
#include <stdlib.h>

#include <climits>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "thread/thread/internal/introspect_testing.h"
#include "thread/thread/internal/test_support.h"
#include "thread/thread/internal/triggers.h"
#include "thread/thread/introspect.h"

namespace thread {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::SizeIs;
using ::thread::testing::CapturingSink;
using ::thread::testing::FakeFiber;

// Death-test children re-execute the binary (test_support.h): they start from fresh
// process-wide state, and no thread of the parent is forked mid-step.
using FreshProcessTest = ::testing::Test;

// Gives the start of a fiber's line in a report, up to the opening quote of its name. The space
// after the id matters: without it "F#1" would also match inside the line of fiber 12.
std::string Listed(const FakeFiber& fiber) { return absl::StrCat("F#", fiber.id(), " \""); }

// A state of its own, as the loop keeps it, with a watchdog of `period`.
struct Loop {
  // The period is stored as given, zero and negative included, which the test of non-positive
  // periods relies on.
  explicit Loop(absl::Duration period, bool abort_on_stall = false) {
    state.watchdog_period_ns.store(absl::ToInt64Nanoseconds(period));
    state.watchdog_abort.store(abort_on_stall);
  }
  // Round runs one round and returns the reports it wrote.
  std::vector<std::string> Round() {
    // A fresh sink for each round keeps one round's reports from being counted in the next.
    CapturingSink sink;
    internal::RunIntrospectionRound(state, &reported);
    return sink.Reports();
  }
  internal::IntrospectionState state;
  // Outlives the single round, because a stall goes on over several rounds and must be known as
  // already reported.
  bool reported = false;
};

// The signal action is observed through the process-wide state here, where the other tests drive a
// Loop of their own.
TEST(IntrospectionRound, DumpSignalsBeforeARoundGiveOneReport) {
  ASSERT_TRUE(internal::InstallDumpSignalAction(SIGUSR2));
  internal::IntrospectionState& state = internal::GetIntrospectionState();
  bool reported = false;
  FakeFiber running("running");
  // The order matters: "none" follows "two signals" to show that the second signal was merged into
  // the first report and not saved up for a later round.
  const struct {
    const char* name;
    int signals;
    size_t reports;
  } cases[] = {{"two signals", 2, 1}, {"none", 0, 0}, {"one signal", 1, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // raise returns after the handler has run in this thread, so each request is in place before
    // the round starts.
    for (int i = 0; i < c.signals; ++i) ASSERT_EQ(raise(SIGUSR2), 0);
    CapturingSink sink;
    internal::RunIntrospectionRound(state, &reported);
    const std::vector<std::string> reports = sink.Reports();
    ASSERT_THAT(reports, SizeIs(c.reports));
    // A dump lists every fiber, running ones included.
    if (c.reports > 0) {
      EXPECT_THAT(reports[0], HasSubstr("\n" + Listed(running)));
    }
  }
  // The signal's disposition belongs to the whole process, so it is put back for the tests that
  // follow.
  signal(SIGUSR2, SIG_DFL);
}

TEST(IntrospectionRound, ADumpRequestedDuringAStallComesFirst) {
  Loop loop(absl::Milliseconds(100));
  FakeFiber stuck("stuck"), running("running");
  // One second is ten periods, so the first round has both a dump and a stall to deal with. The
  // address of `loop` serves just as the object waited for.
  stuck.Wait(WaitKind::CONDVAR, &loop, absl::Seconds(1));
  loop.state.dump_requested.store(true);

  std::vector<std::string> reports = loop.Round();
  ASSERT_THAT(reports, SizeIs(1));
  // The dump's threshold is 0, which takes in both fibers; the stall report below has the period,
  // 100ms, and counts one.
  EXPECT_THAT(reports[0], HasSubstr("\n--- 2 fibers waiting at least 0 ---\n"));
  // The round must use up the request, or the next one would dump again and the stall would stay
  // hidden behind it.
  EXPECT_FALSE(loop.state.dump_requested.load());

  // The stall that gave way to the dump is postponed, not lost: the dump must not mark it as
  // reported.
  reports = loop.Round();
  ASSERT_THAT(reports, SizeIs(1));
  EXPECT_THAT(reports[0], HasSubstr("\n--- 1 fibers waiting at least 100ms ---\n"));
  EXPECT_THAT(reports[0], HasSubstr("\n" + Listed(stuck)));
  EXPECT_THAT(reports[0], Not(HasSubstr(Listed(running))));
}

TEST(IntrospectionRound, AStallIsReportedOncePerEpisode) {
  Loop loop(absl::Milliseconds(100));
  FakeFiber fiber("waiter");
  int cv = 0;
  // The rows are one history, not separate cases: they share the loop and the fiber, so each
  // expected count depends on the rows before it. The round at "woke" finds nothing stalled, and
  // that is what lets the same fiber be reported a second time.
  const struct {
    const char* step;
    std::optional<absl::Duration> waiting_since;  // empty: at rest
    size_t reports;
  } steps[] = {
      {"running", std::nullopt, 0},
      {"waiting, not yet for a period", absl::Milliseconds(10), 0},
      {"stalled", absl::Seconds(1), 1},
      {"still stalled", absl::Seconds(2), 0},
      {"woke", std::nullopt, 0},
      {"stalled anew", absl::Seconds(1), 1},
      {"still stalled again", absl::Seconds(2), 0},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.step);
    if (s.waiting_since.has_value()) {
      // The wait is set anew at every waiting step, with its start moved back. Going from 1s to 2s
      // must still count as the same stall.
      fiber.Wait(WaitKind::CONDVAR, &cv, *s.waiting_since);
    } else {
      fiber.Rest();
    }
    const std::vector<std::string> reports = loop.Round();
    ASSERT_THAT(reports, SizeIs(s.reports));
    if (s.reports > 0) {
      EXPECT_THAT(reports[0], HasSubstr("\n" + Listed(fiber)));
    }
  }
}

TEST(IntrospectionRound, WhatCountsAsStalled) {
  int object = 0;
  const struct {
    WaitKind kind;
    bool stalled;
  } cases[] = {
      {WaitKind::CONDVAR, true},    {WaitKind::MUTEX, true}, {WaitKind::SELECT, true},
      {WaitKind::SLEEP, true},      {WaitKind::JOIN, true},  {WaitKind::RUNNING, false},
      {WaitKind::OS_THREAD, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(WaitKindName(c.kind));
    // A new Loop for each case, since a `reported` left true by one stalled kind would silence the
    // next.
    Loop loop(absl::Milliseconds(100));
    FakeFiber fiber;
    // Every case first gets a wait of 5s, fifty periods. Without it the two resting kinds would
    // have no old start to be misled by, and their cases would prove nothing.
    fiber.Wait(WaitKind::CONDVAR, &object, absl::Seconds(5));
    // At rest, a record keeps the start of its last wait; that is no stall.
    if (c.kind == WaitKind::RUNNING || c.kind == WaitKind::OS_THREAD) {
      fiber.Rest(c.kind);
    } else {
      fiber.Wait(c.kind, &object, absl::Seconds(5));
    }
    EXPECT_THAT(loop.Round(), SizeIs(c.stalled ? 1 : 0));
  }
}

TEST(IntrospectionRound, NoWatchdogWithoutAPositivePeriod) {
  FakeFiber fiber;
  fiber.Wait(WaitKind::SLEEP, nullptr, absl::Seconds(5));
  // The negative period is the sharper case: a wait of 5s is longer than -1s, so a bare comparison
  // of the two would report a stall. The period itself has to be ruled out first.
  for (const absl::Duration period : {absl::ZeroDuration(), absl::Seconds(-1)}) {
    SCOPED_TRACE(period);
    Loop loop(period);
    EXPECT_THAT(loop.Round(), SizeIs(0));
  }
}

using IntrospectionRoundDeathTest = FreshProcessTest;

TEST_F(IntrospectionRoundDeathTest, AbortEndsTheProcessAfterTheReport) {
  // Loop and fiber are built inside the statement so that they exist in the child that dies. The
  // pattern wants the report first and the abort message after it: a process ended before the
  // report was written would fail here.
  EXPECT_DEATH(
      {
        Loop loop(absl::Milliseconds(100), /*abort_on_stall=*/true);
        FakeFiber fiber("stuck");
        fiber.Wait(WaitKind::MUTEX, &loop, absl::Seconds(1));
        loop.Round();
      },
      "=== K27 fiber dump: .*\n--- 1 fibers waiting at least 100ms ---\n.*F#[0-9]+ \"stuck\""
      ".*K27_FIBER_WATCHDOG_ABORT: fibers stalled for 100ms");
}

TEST(ReadDiagnosticsEnvironment, ParsesTheThreeVariables) {
  struct Case {
    const char* watchdog;  // null: unset
    const char* abort_on_stall;
    const char* signal;
    std::optional<absl::Duration> period;
    bool abort;
    std::optional<int> dump_signal;
  };
  // Three readings are set apart here. The abort variable is compared as text, so "0" alone turns
  // it off while "" and "00" turn it on. The signal is read from its leading digits, so "10abc"
  // gives 10, and results that are not positive are dropped. 4294967308 is 2^32 + 12, which
  // wrapped to 32 bits would pass for signal 12.
  const Case cases[] = {
      {nullptr, nullptr, nullptr, std::nullopt, false, std::nullopt},
      {"0.5", nullptr, nullptr, absl::Milliseconds(500), false, std::nullopt},
      {"0.5", "0", nullptr, absl::Milliseconds(500), false, std::nullopt},
      {"0.5", "1", nullptr, absl::Milliseconds(500), true, std::nullopt},
      {"0.5", "", nullptr, absl::Milliseconds(500), true, std::nullopt},
      {"0.5", "00", nullptr, absl::Milliseconds(500), true, std::nullopt},
      {"2", nullptr, nullptr, absl::Seconds(2), false, std::nullopt},
      {"1e-3", nullptr, nullptr, absl::Milliseconds(1), false, std::nullopt},
      {"inf", nullptr, nullptr, absl::InfiniteDuration(), false, std::nullopt},
      // Without a usable period the abort variable is not read.
      {"abc", "1", nullptr, std::nullopt, false, std::nullopt},
      {"0", "1", nullptr, std::nullopt, false, std::nullopt},
      {"-1", "1", nullptr, std::nullopt, false, std::nullopt},
      {"", "1", nullptr, std::nullopt, false, std::nullopt},
      {nullptr, nullptr, "12", std::nullopt, false, 12},
      {nullptr, nullptr, "10abc", std::nullopt, false, 10},
      {nullptr, nullptr, "abc", std::nullopt, false, std::nullopt},
      {nullptr, nullptr, "0", std::nullopt, false, std::nullopt},
      {nullptr, nullptr, "-12", std::nullopt, false, std::nullopt},
      // Too large for an int: kept out of range rather than wrapped onto another signal.
      {nullptr, nullptr, "4294967308", std::nullopt, false, INT_MAX},
      {"0.25", "1", "12", absl::Milliseconds(250), true, 12},
  };
  // Null has to unset the variable, not skip it, or a row would inherit the value of the row
  // before.
  const auto set = [](const char* name, const char* value) {
    if (value == nullptr) {
      unsetenv(name);
    } else {
      setenv(name, value, 1);
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(absl::StrCat(c.watchdog ? c.watchdog : "(unset)", " / ",
                              c.abort_on_stall ? c.abort_on_stall : "(unset)", " / ",
                              c.signal ? c.signal : "(unset)"));
    set("K27_FIBER_WATCHDOG", c.watchdog);
    set("K27_FIBER_WATCHDOG_ABORT", c.abort_on_stall);
    set("K27_FIBER_DUMP_SIGNAL", c.signal);
    const internal::DiagnosticsEnvironment env = internal::ReadDiagnosticsEnvironment();
    EXPECT_EQ(env.watchdog_period, c.period);
    EXPECT_EQ(env.watchdog_abort, c.abort);
    EXPECT_EQ(env.dump_signal, c.dump_signal);
  }
  // The environment is shared by the whole process, so nothing is left behind for later tests.
  unsetenv("K27_FIBER_WATCHDOG");
  unsetenv("K27_FIBER_WATCHDOG_ABORT");
  unsetenv("K27_FIBER_DUMP_SIGNAL");
}

}  // namespace
}  // namespace thread
