/*
 * Checks the text of fiber reports at several levels: the formatter, fed with handmade snapshots
 * and a fixed time, the splitter that cuts a report into log messages, and the entry points that
 * read live records. Handmade snapshots let a test pin the whole text, with placeholders replaced
 * by the addresses of the current run. Tests over live records share the process with other
 * registered fibers, so they search the report for their own lines. The real deadlock is made in a
 * child process, because its fibers can never finish.
 */
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_replace.h"
#include "absl/time/clock.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "k27/logging.h"
#include "thread/thread/boost_primitives.h"
#include "thread/thread/fiber.h"
#include "thread/thread/internal/introspect_testing.h"
#include "thread/thread/internal/report.h"
#include "thread/thread/internal/test_support.h"
#include "thread/thread/introspect.h"

namespace thread {
namespace {

using ::testing::ExitedWithCode;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;
using ::thread::testing::AwaitSnapshots;
using ::thread::testing::CapturingSink;
using ::thread::testing::FakeFiber;
using ::thread::testing::GuardedStack;
using ::thread::testing::NamedWaiting;

// Code addresses with known symbols, standing in for return addresses.
__attribute__((noinline)) void StartWriters() { asm volatile(""); }
__attribute__((noinline)) void WriteBoth() { asm volatile(""); }
__attribute__((noinline)) void RunWriter() { asm volatile(""); }

// The result is the entry address of the function, so the symbolizer must name the function itself
// for it, not a neighbour.
const void* Pc(void (*fn)()) { return reinterpret_cast<const void*>(fn); }

// Prints a pointer in the report's own format, so that expected texts can be built from addresses
// known only at run time.
std::string P(const void* p) { return absl::StrFormat("%p", p); }

// 2025-01-02T03:04:05.25Z
const absl::Time kNow = absl::FromUnixMillis(1735787045250);

// Fields not set here keep their defaults: no holder, no parent, no name, no frames and an
// infinite deadline. A test therefore states just what differs from a plain wait.
FiberSnapshot Snapshot(uint64_t id, WaitKind kind, const void* object, absl::Duration waited) {
  FiberSnapshot s;
  s.id = id;
  s.kind = kind;
  s.object = object;
  s.waited = waited;
  return s;
}

// Fibers 2 and 3 hold what the other wants, so the cycle section must come before the listing.
// Their parent, fiber 1, is counted in the banner and the census but is not listed, since running
// fibers are left out.
TEST(FormatFiberReportText, TwoWritersDeadlockedUnderARunningParent) {
  int m1 = 0, m2 = 0;
  std::vector<FiberSnapshot> snapshots;
  // The references taken below point into the vector. Without room for all three elements, a later
  // push could reallocate and leave them dangling.
  snapshots.reserve(3);
  snapshots.push_back(Snapshot(1, WaitKind::RUNNING, nullptr, absl::ZeroDuration()));
  FiberSnapshot& writer =
      snapshots.emplace_back(Snapshot(2, WaitKind::MUTEX, &m1, absl::Milliseconds(1500)));
  writer.name = "writer";
  FiberSnapshot& other =
      snapshots.emplace_back(Snapshot(3, WaitKind::MUTEX, &m2, absl::Milliseconds(1250)));
  for (FiberSnapshot* s : {&writer, &other}) {
    s->parent_id = 1;
    s->created_at = Pc(StartWriters);
    s->frames = {Pc(WriteBoth), Pc(RunWriter)};
  }
  // These two edges close the cycle 2 -> 3 -> 2, which is what makes the deadlock section appear.
  writer.held_by = 3;
  other.held_by = 2;

  // The expected listing is ordered by wait, 1.5s before 1.25s, although both fibers share parent
  // and frames.
  const std::string expected = absl::StrReplaceAll(
      "=== K27 fiber dump: 3 live fibers at 2025-01-02T03:04:05.25+00:00\n"
      "census: running=1 mutex=2\n"
      "\n"
      "--- deadlock: wait cycle of 2 fibers ---\n"
      "  F#2 \"writer\" waits mutex($m1) held-by=F#3 waited=1.5s\n"
      "  F#3 waits mutex($m2) held-by=F#2 waited=1.25s\n"
      "\n"
      "--- 2 fibers waiting at least 0 ---\n"
      "F#2 \"writer\"  parent=F#1  created-at thread::(anonymous namespace)::StartWriters() ($s)\n"
      "     mutex($m1) held-by=F#3 waited=1.5s\n"
      "     #0  thread::(anonymous namespace)::WriteBoth() ($w)\n"
      "     #1  thread::(anonymous namespace)::RunWriter() ($r)\n"
      "F#3  parent=F#1  created-at thread::(anonymous namespace)::StartWriters() ($s)\n"
      "     mutex($m2) held-by=F#2 waited=1.25s\n"
      "     #0  thread::(anonymous namespace)::WriteBoth() ($w)\n"
      "     #1  thread::(anonymous namespace)::RunWriter() ($r)\n",
      {{"$m1", P(&m1)},
       {"$m2", P(&m2)},
       {"$s", P(Pc(StartWriters))},
       {"$w", P(Pc(WriteBoth))},
       {"$r", P(Pc(RunWriter))}});
  EXPECT_EQ(internal::FormatFiberReportText(
                snapshots, {.min_wait = absl::ZeroDuration(), .include_running = false}, kNow),
            expected);
}

// Eight fibers with a threshold of 1s give five listed ones, ordered by falling wait: 5s, 4s, 3s,
// 2s, 1s. Fibers waiting on a common object carry a "[2 fibers wait on ...]" prefix, and the three
// that are left out show up in the census alone.
TEST(FormatFiberReportText, GroupsNotesDeadlinesAndTheWaitThreshold) {
  // Only the addresses of these variables matter: each stands for an object somebody waits on, and
  // the report never needs their values.
  int cv = 0, select1 = 0, select2 = 0, e1 = 0, e2 = 0, e3 = 0, e4 = 0, e5 = 0, joined = 0;
  std::vector<FiberSnapshot> snapshots;
  // Keeps the references a, c, d and h valid while later elements are appended.
  snapshots.reserve(8);
  FiberSnapshot& a = snapshots.emplace_back(Snapshot(10, WaitKind::CONDVAR, &cv, absl::Seconds(3)));
  a.name = "abc";
  // A deadline already past is printed as a negative distance: 250ms before kNow reads "in
  // -250ms".
  a.deadline = kNow - absl::Milliseconds(250);
  // Frames thrown away get their own note, so a reader can tell them from a stack that yielded
  // nothing, as for fiber 11.
  a.frames_discarded = true;
  snapshots.push_back(Snapshot(11, WaitKind::CONDVAR, &cv, absl::Seconds(2)));
  FiberSnapshot& c =
      snapshots.emplace_back(Snapshot(12, WaitKind::SELECT, &select1, absl::Seconds(5)));
  // &e1 is also among the selectables of fiber 13. That shared case, not the differing select
  // objects, is what groups the two.
  c.selectables = {&e1, &e2};
  c.deadline = kNow + absl::Milliseconds(1500);
  c.frames = {Pc(WriteBoth)};
  FiberSnapshot& d =
      snapshots.emplace_back(Snapshot(13, WaitKind::SELECT, &select2, absl::Seconds(4)));
  // Four is also the largest number of selectables that SnapshotFibers copies from a record.
  d.selectables = {&e1, &e3, &e4, &e5};
  // One millisecond short of the threshold, so this fiber is counted under sleep=1 but not listed.
  snapshots.push_back(Snapshot(14, WaitKind::SLEEP, nullptr, absl::Milliseconds(999)));
  // Has the longest wait and the same object as the condvar group, yet it is neither listed nor
  // counted there: the group on &cv stays at two.
  snapshots.push_back(Snapshot(15, WaitKind::OS_THREAD, &cv, absl::Seconds(10)));
  // Even with include_running set, a running fiber must pass the threshold, and its wait of zero
  // does not.
  snapshots.push_back(Snapshot(16, WaitKind::RUNNING, nullptr, absl::ZeroDuration()));
  FiberSnapshot& h =
      snapshots.emplace_back(Snapshot(17, WaitKind::JOIN, &joined, absl::Seconds(1)));
  // Fiber 12 has no holder itself, so the chain 17 -> 12 ends there and no deadlock section is
  // expected.
  h.held_by = 12;

  const std::string expected = absl::StrReplaceAll(
      "=== K27 fiber dump: 8 live fibers at 2025-01-02T03:04:05.25+00:00\n"
      "census: running=1 condvar=2 select=2 sleep=1 join=1 os-thread=1\n"
      "\n"
      "--- 5 fibers waiting at least 1s ---\n"
      "[2 fibers wait on $e1] F#12\n"
      "     select($select1) waited=5s deadline=in 1.5s\n"
      "     case $e1\n"
      "     case $e2\n"
      "     #0  thread::(anonymous namespace)::WriteBoth() ($w)\n"
      "[2 fibers wait on $e1] F#13\n"
      "     select($select2) waited=4s\n"
      "     case $e1\n"
      "     case $e3\n"
      "     case $e4\n"
      "     case $e5\n"
      "     (no frames recovered)\n"
      "[2 fibers wait on $cv] F#10 \"abc\"\n"
      "     condvar($cv) waited=3s deadline=in -250ms\n"
      "     (woke while its stack was read; frames discarded)\n"
      "[2 fibers wait on $cv] F#11\n"
      "     condvar($cv) waited=2s\n"
      "     (no frames recovered)\n"
      "F#17\n"
      "     join($joined) held-by=F#12 waited=1s\n"
      "     (no frames recovered)\n",
      {{"$cv", P(&cv)},
       {"$select1", P(&select1)},
       {"$select2", P(&select2)},
       {"$e1", P(&e1)},
       {"$e2", P(&e2)},
       {"$e3", P(&e3)},
       {"$e4", P(&e4)},
       {"$e5", P(&e5)},
       {"$joined", P(&joined)},
       {"$w", P(Pc(WriteBoth))}});
  EXPECT_EQ(internal::FormatFiberReportText(
                snapshots, {.min_wait = absl::Seconds(1), .include_running = true}, kNow),
            expected);
}

// With a threshold of zero the wait time excludes nobody, so the listing depends on the kind
// alone: include_running adds fiber 1, while the thread at rest stays out in both cases.
TEST(FormatFiberReportText, WhoIsListed) {
  int cv = 0;
  std::vector<FiberSnapshot> snapshots;
  snapshots.push_back(Snapshot(1, WaitKind::RUNNING, nullptr, absl::ZeroDuration()));
  snapshots.push_back(Snapshot(2, WaitKind::OS_THREAD, nullptr, absl::ZeroDuration()));
  snapshots.push_back(Snapshot(3, WaitKind::CONDVAR, &cv, absl::ZeroDuration()));
  const struct {
    const char* name;
    bool include_running;
    std::vector<std::string> listed;
    std::vector<std::string> unlisted;
  } cases[] = {
      {"without running fibers", false, {"F#3\n"}, {"F#1\n", "F#2\n"}},
      {"with running fibers", true, {"F#1\n     running waited=0\n", "F#3\n"}, {"F#2\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string report = internal::FormatFiberReportText(
        snapshots, {.min_wait = absl::ZeroDuration(), .include_running = c.include_running}, kNow);
    // Everybody counts in the banner and the census.
    EXPECT_THAT(report, StartsWith("=== K27 fiber dump: 3 live fibers at "));
    EXPECT_THAT(report, HasSubstr("\ncensus: running=1 condvar=1 os-thread=1\n"));
    // The number in the heading counts the listed fibers, not the live ones: 1 without running
    // fibers and 2 with them, while the banner says 3 both times.
    EXPECT_THAT(report, HasSubstr(absl::StrFormat("\n--- %zu fibers waiting at least 0 ---\n",
                                                  c.listed.size())));
    // The leading line end ties the match to the start of a line, and the line end after the id
    // keeps F#1 from matching a longer id.
    for (const std::string& line : c.listed) EXPECT_THAT(report, HasSubstr("\n" + line));
    for (const std::string& line : c.unlisted) EXPECT_THAT(report, Not(HasSubstr("\n" + line)));
  }
}

// An empty input still yields the banner, a census without entries and the heading of the listing,
// which repeats the threshold that was asked for.
TEST(FormatFiberReportText, NoFibers) {
  EXPECT_EQ(internal::FormatFiberReportText({}, {.min_wait = absl::Milliseconds(250)}, kNow),
            "=== K27 fiber dump: 0 live fibers at 2025-01-02T03:04:05.25+00:00\n"
            "census:\n"
            "\n--- 0 fibers waiting at least 250ms ---\n");
}

// The address is printed even where no symbol is found, so a frame stays usable. A null counter
// has neither and gets a fixed text.
TEST(DescribeProgramCounter, SymbolOrAddress) {
  const int data = 0;
  const struct {
    const char* name;
    const void* pc;
    std::string expected;
  } cases[] = {
      {"null", nullptr, "(null)"},
      {"code", Pc(RunWriter),
       absl::StrCat("thread::(anonymous namespace)::RunWriter() (", P(Pc(RunWriter)), ")")},
      {"not code", &data, absl::StrCat("(unsymbolized) (", P(&data), ")")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DescribeProgramCounter(c.pc), c.expected);
  }
}

// Lines are what line ends separate, so n line ends make n + 1 lines, the last perhaps empty. The
// line end between two messages belongs to neither: 40 line ends make 41 lines, that is a first
// message with 39 line ends and an empty second one.
TEST(SplitReportMessages, FortyLinesPerMessage) {
  // Gives "line0", "line1" and so on, each followed by `end`. Numbered lines make a lost or
  // repeated line visible where the messages are cut.
  const auto lines = [](size_t n, const char* end) {
    std::string text;
    for (size_t i = 0; i < n; ++i) absl::StrAppend(&text, "line", i, end);
    return text;
  };
  const struct {
    const char* name;
    std::string text;
    std::vector<std::string> messages;
  } cases[] = {
      {"empty text is one empty line", "", {""}},
      {"a final line end yields an empty last line", "a\n", {"a\n"}},
      {"39 line ends make 40 lines", lines(39, "\n"), {lines(39, "\n")}},
      {"40 line ends make 41 lines",
       lines(40, "\n"),
       {lines(40, "\n").substr(0, lines(40, "\n").size() - 1), ""}},
      {"45 lines without a final line end",
       lines(45, "\n") + "last",
       {lines(40, "\n").substr(0, lines(40, "\n").size() - 1),
        "line40\nline41\nline42\nline43\nline44\nlast"}},
      {"empty lines are kept", "\n\n", {"\n\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(internal::SplitReportMessages(c.text), c.messages);
  }
}

// The banner, census, blank line and heading take 4 lines and the fibers 90, so the text fills two
// whole messages and part of a third.
TEST(DumpFiberReport, LogsTheReportInMessagesOfAtMostFortyLines) {
  int cv = 0;
  std::vector<std::unique_ptr<FakeFiber>> fibers;
  for (int i = 0; i < 30; ++i) {
    fibers.push_back(std::make_unique<FakeFiber>(absl::StrCat("dumped-", i)));
    // No frame is passed, so each fiber takes three lines: its label, its wait and the note that
    // no frames were recovered.
    fibers.back()->Wait(WaitKind::CONDVAR, &cv, absl::Seconds(1));
  }
  // Must exist before the dump, or the messages would be logged with nobody collecting them.
  CapturingSink sink;
  DumpFiberReport({.min_wait = absl::ZeroDuration(), .max_frames = 24});
  const std::vector<CapturingSink::Message> messages = sink.messages();
  ASSERT_GE(messages.size(), 3u);  // 30 fibers of 3 lines each
  std::string joined;
  for (size_t i = 0; i < messages.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(messages[i].severity, k27::LogSeverity::kError);
    EXPECT_EQ(messages[i].file, "thread/thread/introspect.cc");
    const size_t line_ends = std::count(messages[i].text.begin(), messages[i].text.end(), '\n');
    // Only the last message may be short. The others hold exactly 40 lines, hence 39 line ends,
    // because the one at the cut is dropped.
    if (i + 1 < messages.size()) {
      EXPECT_EQ(line_ends, 39u);
    } else {
      EXPECT_LE(line_ends, 39u);
    }
    // Puts back the line end dropped at each cut, so that the checks below see the report as it
    // was before splitting.
    absl::StrAppend(&joined, i == 0 ? "" : "\n", messages[i].text);
  }
  EXPECT_THAT(joined, StartsWith("=== K27 fiber dump: "));
  EXPECT_THAT(joined, HasSubstr("\n--- 30 fibers waiting at least 0 ---\n"));
  for (int i = 0; i < 30; ++i) {
    // The space before F# is there because the fibers share &cv: their labels follow a group
    // prefix instead of starting the line.
    EXPECT_THAT(joined, HasSubstr(absl::StrCat(" F#", fibers[i]->id(), " \"dumped-", i, "\"\n")));
  }
  EXPECT_EQ(joined.back(), '\n');
}

// Builds a small chain of frame records by hand and checks that max_frames reaches the stack walk:
// 0 gives the note without frames, and 2 cuts the three known frames to the two innermost.
TEST(FormatFiberReport, PrintsTheFramesItWasAskedFor) {
  GuardedStack stack(1);
  // Return addresses into known functions, innermost first.
  const void* const pcs[] = {Pc(WriteBoth), Pc(RunWriter), Pc(StartWriters)};
  char* at = stack.lo() + 64;
  for (const void* pc : pcs) {
    // A record is the next frame pointer followed by a return address, 16 bytes in all, so steps
    // of 32 leave the records apart and rising, as the walk demands.
    GuardedStack::Put(at, at + 32, pc);
    at += 32;
  }
  // The null return address ends the chain after three frames.
  GuardedStack::Put(at, nullptr, nullptr);
  FakeFiber fiber("walked");
  // Without bounds the walk would refuse the first frame, as it lies too far from address zero.
  fiber.record().stack_lo.store(stack.lo());
  fiber.record().stack_hi.store(stack.hi());
  fiber.Wait(WaitKind::SLEEP, nullptr, absl::Seconds(1), absl::InfiniteFuture(), stack.lo() + 64);
  const std::string label = absl::StrCat("F#", fiber.id(), " \"walked\"\n");
  const struct {
    size_t max_frames;
    std::string stack_part;
  } cases[] = {
      {0, "     (no frames recovered)\n"},
      {2, absl::StrCat("     #0  thread::(anonymous namespace)::WriteBoth() (", P(pcs[0]), ")\n",
                       "     #1  thread::(anonymous namespace)::RunWriter() (", P(pcs[1]), ")\n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max_frames);
    const std::string report =
        FormatFiberReport({.min_wait = absl::Milliseconds(500), .max_frames = c.max_frames});
    EXPECT_THAT(report, HasSubstr(absl::StrCat(label, "     sleep waited=")));
    const size_t listed = report.find(label);
    ASSERT_NE(listed, std::string::npos);
    // Skips the label line and the wait line, whose waited time varies from run to run. What
    // follows is the stack part.
    const size_t stack_part = report.find('\n', report.find('\n', listed) + 1) + 1;
    // When no other fiber follows, the stack part runs to the end of the report. Otherwise the cut
    // keeps the line end that closes it.
    const size_t next = report.find("\nF#", stack_part);
    EXPECT_EQ(report.substr(stack_part, next == std::string::npos ? next : next + 1 - stack_part),
              c.stack_part);
  }
}

// WaitForSignal waits on `cv` until `*signalled`; the frames of its fiber start here.
__attribute__((noinline)) void WaitForSignal(Mutex* mu, CondVar* cv, const bool* signalled) {
  // The flag is read under the mutex and again after each wakeup, so a wakeup without a signal
  // just waits again.
  mu->Lock();
  while (!*signalled) cv->Wait(mu);
  mu->Unlock();
}

// Runs the whole path on a real fiber: the wait records its frame, the snapshot walks the stack
// from there, and the report names the function that called CondVar::Wait.
TEST(FormatFiberReport, AFiberWaitingOnACondVarShowsWhereItWaits) {
  Mutex mu;
  CondVar cv;
  bool signalled = false;
  Fiber fiber(
      Fiber::Unstarted{}, [&] { WaitForSignal(&mu, &cv, &signalled); },
      TreeOptions{.name = "sleeper"});
  fiber.Start();
  // The fiber starts on its own time. Reporting before its wait is visible could show it running,
  // or not yet started.
  AwaitSnapshots([](const std::vector<FiberSnapshot>& s) {
    return NamedWaiting(s, "sleeper", WaitKind::CONDVAR);
  });
  const std::string report = FormatFiberReport({.include_running = false});
  const std::string expected_start =
      absl::StrFormat("F#%d \"sleeper\"  created-at ", fiber.diagnostics()->id);
  const size_t listed = report.find(expected_start);
  ASSERT_NE(listed, std::string::npos) << report;
  // With no fiber listed after this one, the length comes out larger than what is left, and substr
  // stops at the end of the report.
  const std::string listing = report.substr(listed, report.find("\nF#", listed) - listed);
  EXPECT_THAT(listing, HasSubstr(absl::StrFormat("\n     condvar(%p) waited=", &cv)));
  // The walk begins in the frame of the wait call, so the first return address lies in its caller.
  // That holds only while WaitForSignal is not inlined.
  EXPECT_THAT(listing, HasSubstr("\n     #0  thread::(anonymous namespace)::WaitForSignal("));

  // Changing the flag under the mutex means the fiber cannot miss the signal between checking the
  // flag and starting to wait.
  mu.Lock();
  signalled = true;
  cv.Signal();
  mu.Unlock();
  // The fiber uses mu, cv and signalled by reference, so it must end before they go out of scope.
  fiber.Join();
}

using FiberReportDeathTest = ::testing::Test;

// Both orders of "a" and "b" are accepted, since either may wait longer. The four listed fibers
// are the two in the cycle, the third waiter and the parent that joins them. _exit leaves the
// child without running destructors, which could otherwise wait for fibers that never end.
TEST_F(FiberReportDeathTest, DeadlockOfRealFibersComesFirst) {
  // The deadlock cannot be undone: it is made in a fresh process, which prints its report.
  EXPECT_EXIT(
      {
        testing::StartCrossedLocks(/*third_waiter=*/true);
        std::fputs(FormatFiberReport({}).c_str(), stderr);
        _exit(0);
      },
      ExitedWithCode(0),
      "\n--- deadlock: wait cycle of 2 fibers ---\n"
      "  F#[0-9]+ \"[ab]\" waits mutex\\(0x[0-9a-f]+\\) held-by=F#[0-9]+ waited=[^\n]*\n"
      "  F#[0-9]+ \"[ab]\" waits mutex\\(0x[0-9a-f]+\\) held-by=F#[0-9]+ waited=[^\n]*\n"
      "\n--- 4 fibers waiting at least 0 ---\n"
      ".*F#[0-9]+ \"a\"  parent=F#[0-9]+  created-at [^\n]*\n"
      "     mutex\\(0x[0-9a-f]+\\) held-by=F#[0-9]+ waited=[^\n]*\n"
      "     #0  thread::testing::LockBoth\\(");
}

}  // namespace
}  // namespace thread
