// Small helpers that tests across the tree share: reading a file whole, telling whether a process
// has ended, and polling for a condition that another process or thread brings about.
//
//   std::string text = k27::testing::ReadFile(path);
//   EXPECT_TRUE(k27::testing::WaitFor([&] { return k27::testing::ProcessGone(pid); })) << pid;
//
// Thread-safety: plain functions; `WaitFor` calls `done` on the caller's thread.

#ifndef TESTS_SUPPORT_TEST_UTIL_H_
#define TESTS_SUPPORT_TEST_UTIL_H_

#include <sys/types.h>

#include <string>
#include <vector>

#include "absl/time/clock.h"
#include "absl/time/time.h"

namespace k27::testing {

// ReadFile returns the bytes of `path`, or "" when it cannot be read.
std::string ReadFile(const std::string& path);

// ProcessGone tells whether `pid` has ended: gone, or a zombie waiting for a parent that is not
// the caller (an orphan waits for the system's reaper).
bool ProcessGone(pid_t pid);

// StartProgram starts `args` (args[0] a path) with standard input from /dev/null, standard output
// into `stdout_path` and standard error into `stderr_path` (each "" for /dev/null), or onto
// `stderr_fd` when it is not -1, in an environment of `env` (NAME=VALUE), PATH=/usr/bin:/bin and
// the test's sanitizer settings, so that a sanitizer build of the program keeps them. Returns the
// process id, or -1.
pid_t StartProgram(std::vector<std::string> args, std::vector<std::string> env,
                   const std::string& stdout_path, const std::string& stderr_path,
                   int stderr_fd = -1);

// PollPause waits a few milliseconds between two looks of `WaitFor`.
void PollPause();

// WaitFor polls `done` until it holds (true) or `bound` passes (false). The bound is generous: it
// is only there so that a fault fails the test instead of hanging it.
template <typename Done>
bool WaitFor(Done done, absl::Duration bound = absl::Seconds(30)) {
  const absl::Time until = absl::Now() + bound;
  while (!done()) {
    if (absl::Now() > until) return false;
    PollPause();
  }
  return true;
}

}  // namespace k27::testing

#endif  // TESTS_SUPPORT_TEST_UTIL_H_
