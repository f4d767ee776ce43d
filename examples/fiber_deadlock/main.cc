// fiber_deadlock: a program that deadlocks on purpose, to show what the fiber diagnostics tell
// about a hung program.
//
// Two transfers between two accounts run as fibers under one parent fiber. Each locks the account
// it takes money from, then the one it pays into, in opposite orders: each ends up holding the
// lock the other waits for, and the program hangs for ever.
//
//   K27_FIBER_WATCHDOG=0.5 fiber_deadlock   # the watchdog reports the stalled fibers, deadlock
//   first fiber_deadlock & kill -USR2 $!          # a report of every fiber, on request
//
// The reports go to standard error; standard output says when the deadlock has formed.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "absl/base/thread_annotations.h"
#include "absl/time/clock.h"
#include "thread/thread/boost_primitives.h"
#include "thread/thread/fiber.h"
#include "thread/thread/introspect.h"
#include "thread/thread/select.h"

namespace {

struct Account {
  thread::Mutex mu;
  long balance ABSL_GUARDED_BY(mu) = 100;
  // locked is notified once a transfer holds `mu`: the transfers wait for each other's first lock,
  // so that the deadlock forms on every run instead of now and then.
  thread::PermanentEvent locked;
};

// Transfer moves `amount` from `from` to `to`, holding both accounts' locks.
__attribute__((noinline)) void Transfer(Account* from, Account* to, long amount) {
  from->mu.Lock();
  from->locked.Notify();
  thread::SelectUntil(absl::InfiniteFuture(), {thread::Case{&to->locked}});
  to->mu.Lock();  // held by the other transfer, which waits for `from`
  from->balance -= amount;
  to->balance += amount;
  to->mu.Unlock();
  from->mu.Unlock();
}

}  // namespace

int main() {
  // kill -USR2 asks for a dump (or the signal that K27_FIBER_DUMP_SIGNAL names).
  if (!thread::InstallFiberDumpSignalHandler(0)) {
    std::fprintf(stderr, "fiber_deadlock: K27_FIBER_DUMP_SIGNAL is not a signal number\n");
    return 2;
  }

  Account checking, savings;
  thread::Fiber parent(
      thread::Fiber::Unstarted{},
      [&] {
        thread::Fiber to_savings(
            thread::Fiber::Unstarted{},
            [&] {
              thread::SetCurrentFiberName("to-savings");
              Transfer(&checking, &savings, 30);
            },
            thread::Fiber::Current());
        thread::Fiber to_checking(
            thread::Fiber::Unstarted{},
            [&] {
              thread::SetCurrentFiberName("to-checking");
              Transfer(&savings, &checking, 20);
            },
            thread::Fiber::Current());
        to_savings.Start();
        to_checking.Start();
        to_savings.Join();
        to_checking.Join();
      },
      thread::TreeOptions{.name = "transfers"});
  parent.Start();

  // Polling a snapshot is how a program can find out about a deadlock by itself.
  while (thread::FindWaitCycles().empty()) absl::SleepFor(absl::Milliseconds(20));
  std::printf(
      "fiber_deadlock (pid %d): the two transfers are deadlocked.\n"
      "  With K27_FIBER_WATCHDOG set, the watchdog reports them on standard error;\n"
      "  kill -USR2 %d writes a report of every fiber; Ctrl-C ends the program.\n",
      static_cast<int>(getpid()), static_cast<int>(getpid()));
  std::fflush(stdout);

  parent.Join();  // never returns
  return 0;
}
