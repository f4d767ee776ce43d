/*
 * Forks a child that becomes the X server and learns its display number through a pipe. The pipe
 * carries a number and a newline on success, "!" and an errno when exec fails, or just its end
 * when the program exits without a report. Start turns the first into an object that owns the
 * process, and reaps the child before it returns the other outcomes as errors.
 */
#include "helpers/web_render/webkitgtk/headless_display.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"

namespace k27::web_render::webkitgtk {
namespace {

constexpr int kDisplayFd = 3;

// In the child, between fork and exec: only async-signal-safe calls.
[[noreturn]] void RunServer(const char* program, pid_t parent, int report_fd) {
  // The server must not outlive the helper, however the helper ends.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  // A parent that died before prctl took effect sends no signal any more; a changed parent pid
  // reveals that case.
  if (getppid() != parent) _exit(1);
  // The signal mask and ignored signals survive exec. A SIGTERM left blocked would hold up both
  // Stop's first signal and the parent-death signal.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  signal(SIGPIPE, SIG_DFL);
  // The server must not hold the helper's pipes: the parent waits for their end.
  int null_fd = open("/dev/null", O_RDWR);
  if (null_fd >= 0) {
    dup2(null_fd, 0);
    dup2(null_fd, 1);
    dup2(null_fd, 2);
  }
  if (dup2(report_fd, kDisplayFd) < 0) _exit(126);
  syscall(SYS_close_range, kDisplayFd + 1, ~0u, 0);
  const char* argv[] = {program, "-displayfd",   "3",    "-nolisten", "tcp", "-screen",
                        "0",     "1280x1024x24", nullptr};
  execvp(program, const_cast<char* const*>(argv));
  // Tell the parent why, on the report pipe: "!" and the errno.
  char message[16] = "!";
  // The digits are made by hand because string formatting is not async-signal-safe. They come out
  // lowest first and are then reversed: 13 is stored as "31" and sent as "!13".
  int error = errno, length = 1;
  char digits[12];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + error % 10);
    error /= 10;
  } while (error > 0 && n < 11);
  while (n > 0) message[length++] = digits[--n];
  message[length++] = '\n';
  (void)!write(kDisplayFd, message, length);
  _exit(127);
}

void Reap(pid_t pid) {
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

absl::StatusOr<std::unique_ptr<HeadlessDisplay>> HeadlessDisplay::Start(
    const std::string& program, absl::Duration startup_timeout) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    return absl::UnavailableError(
        absl::StrCat("cannot start the headless display: pipe: ", strerror(errno)));
  }
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    const int error = errno;
    close(fds[0]);
    close(fds[1]);
    return absl::UnavailableError(
        absl::StrCat("cannot start the headless display: fork: ", strerror(error)));
  }
  if (pid == 0) RunServer(program.c_str(), parent, fds[1]);
  // While the parent kept its own copy of the write end, read would not report the end of the pipe
  // when the child dies.
  close(fds[1]);

  // The server writes the display number and a newline once it accepts connections.
  std::string report;
  const absl::Time deadline = absl::Now() + startup_timeout;
  bool ended = false;
  while (report.find('\n') == std::string::npos) {
    const int64_t wait_ms = absl::ToInt64Milliseconds(deadline - absl::Now());
    if (wait_ms <= 0) break;
    pollfd entry = {fds[0], POLLIN, 0};
    // Waiting at most a second at a time keeps the cast to int in range for long timeouts; the
    // loop works out the rest from the deadline.
    const int ready = poll(&entry, 1, static_cast<int>(std::min<int64_t>(wait_ms, 1000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    char buffer[64];
    const ssize_t got = read(fds[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ended = true;
      break;
    }
    report.append(buffer, static_cast<size_t>(got));
  }
  close(fds[0]);

  int number = -1;
  // Without a newline this is the whole text, but the number below counts only with its newline,
  // so "12" cut off from "123" is not taken for a display.
  const std::string line = report.substr(0, report.find('\n'));
  if (!line.empty() && line[0] == '!') {
    int error = 0;
    (void)absl::SimpleAtoi(line.substr(1), &error);
    Reap(pid);
    return absl::UnavailableError(absl::StrCat("cannot start the headless display: cannot run ",
                                               program, ": ", strerror(error)));
  }
  if (report.find('\n') != std::string::npos && absl::SimpleAtoi(line, &number) && number >= 0) {
    return std::unique_ptr<HeadlessDisplay>(new HeadlessDisplay(pid, absl::StrCat(":", number)));
  }
  // A temporary owner lets Stop end and reap the child for both remaining failures, a closed pipe
  // and a timeout.
  HeadlessDisplay failed(pid, "");
  failed.Stop();
  if (ended) {
    return absl::UnavailableError(absl::StrCat("cannot start the headless display: ", program,
                                               " ended before it reported a display"));
  }
  return absl::UnavailableError(absl::StrCat("cannot start the headless display: ", program,
                                             " reported no display within ",
                                             absl::FormatDuration(startup_timeout)));
}

void HeadlessDisplay::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // The server exits at once on SIGTERM; one that does not within two seconds is killed.
  const absl::Time give_up = absl::Now() + absl::Seconds(2);
  for (;;) {
    int status;
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_ || (done < 0 && errno != EINTR)) break;
    if (absl::Now() >= give_up) {
      kill(pid_, SIGKILL);
      Reap(pid_);
      break;
    }
    const timespec pause = {0, 10 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  // Later calls, the destructor's included, return at once; the old pid may by then belong to
  // another process.
  pid_ = 0;
}

}  // namespace k27::web_render::webkitgtk
