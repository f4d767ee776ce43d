/*
 * Runs bwrap once on /bin/true under a deadline and turns the outcome into a status. `Start`
 * either stores a refusal in `result_` at once or leaves a running child in `pid_` and the read
 * end of its standard error in `error_fd_`. `Wait` drains that pipe, reaps the child and stores
 * the verdict in `result_`, which later calls return without touching a process. The deadline is
 * fixed when the trial is constructed, so whatever the caller does between `Start` and `Wait`
 * counts against it.
 */
#include "helpers/web_render/webkitgtk/sandbox_check.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"

extern char** environ;

namespace k27::web_render::webkitgtk {
namespace {

// What renders without the sandbox, in the request's words; the tool's hint names its flag.
constexpr char kWithout[] = "; a request with \"sandbox\" false renders without it";

// The most of bwrap's standard error that goes into the message.
constexpr size_t kErrorShown = 300;

absl::Status Refused(absl::string_view why) {
  return absl::FailedPreconditionError(
      absl::StrCat("the web process sandbox cannot start: ", why, kWithout));
}

// One millisecond is added because the conversion drops fractions: 0.4 ms left gives 1, not a poll
// that returns at once. A deadline 5 ms past gives -4, which the clamp raises to 0, since poll
// takes a negative timeout as "wait for ever".
int MillisecondsUntil(absl::Time deadline) {
  return static_cast<int>(
      std::clamp<int64_t>(absl::ToInt64Milliseconds(deadline - absl::Now()) + 1, 0, 1 << 30));
}

// ReadUntil reads `fd` until its end or `deadline`, keeping the first kErrorShown bytes.
std::string ReadUntil(int fd, absl::Time deadline) {
  std::string text;
  char buffer[512];
  for (;;) {
    pollfd ready = {fd, POLLIN, 0};
    const int n = poll(&ready, 1, MillisecondsUntil(deadline));
    if (n < 0 && errno == EINTR) continue;
    // 0 is the deadline and a negative value a failed poll. Both return the text read so far, so
    // the caller learns of a timeout from `WaitForEnd`, not from here.
    if (n <= 0) break;
    const ssize_t got = read(fd, buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    // Once enough is kept, later chunks are read and dropped, so that a child that writes a lot
    // does not block on a full pipe.
    if (text.size() < kErrorShown) text.append(buffer, static_cast<size_t>(got));
  }
  return text;
}

// WaitForEnd reaps `pid` once it has ended, before `deadline`; false when it is still running.
bool WaitForEnd(pid_t pid, absl::Time deadline, int* status) {
  // A pidfd becomes readable when its process ends, which gives the wait a timeout that waitpid
  // does not have.
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    pollfd ended = {pidfd, POLLIN, 0};
    int n;
    do {
      n = poll(&ended, 1, MillisecondsUntil(deadline));
    } while (n < 0 && errno == EINTR);
    close(pidfd);
    // On a timeout the child is not reaped, so `pid` is still the caller's to kill and reap.
    if (n == 0) return false;
  }
  return waitpid(pid, status, 0) == pid;
}

}  // namespace

SandboxTrial::SandboxTrial(const SandboxPrograms& programs)
    : programs_(programs), deadline_(absl::Now() + programs.timeout) {}

// A failure here is not returned but kept in `result_` for `Wait`, so the caller gets a trial in
// every case. The proxy is only looked up, never run, so this check alone notices that it is
// missing.
std::unique_ptr<SandboxTrial> SandboxTrial::Start(const SandboxPrograms& programs) {
  std::unique_ptr<SandboxTrial> trial(new SandboxTrial(programs));
  for (const auto& [path, package] : {std::pair{programs.bwrap, "bubblewrap"},
                                      std::pair{programs.dbus_proxy, "xdg-dbus-proxy"}}) {
    if (access(path.c_str(), X_OK) != 0) {
      trial->result_ = Refused(absl::StrCat(path, " is not installed (Debian's ", package, ")"));
      return trial;
    }
  }
  // The kinds of namespace the engine asks for (user, pid, network, IPC, UTS, mount with its own
  // /proc and /dev); the trial runs nothing but true.
  std::vector<std::string> args = {programs.bwrap,
                                   "--unshare-all",
                                   "--die-with-parent",
                                   "--ro-bind",
                                   "/",
                                   "/",
                                   "--proc",
                                   "/proc",
                                   "--dev",
                                   "/dev",
                                   "/bin/true"};
  // These pointers lead into the strings of `args`, which must stay unchanged until posix_spawn
  // has returned.
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  int error[2];
  if (pipe2(error, O_CLOEXEC) != 0) {
    trial->result_ = Refused("no pipe for bwrap's answer");
    return trial;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, error[1], 2);
  const int spawned =
      posix_spawn(&trial->pid_, programs.bwrap.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's copy of the write end has to go, or the pipe would never reach its end and
  // `ReadUntil` would sit out the whole timeout.
  close(error[1]);
  if (spawned != 0) {
    close(error[0]);
    trial->pid_ = -1;
    trial->result_ = Refused(absl::StrCat(programs.bwrap, " cannot be run"));
    return trial;
  }
  trial->error_fd_ = error[0];
  return trial;
}

// This matters for a trial nobody waited for; `Wait` sets both members to -1 when it is done with
// them. The kill comes first so that waitpid cannot hang on a stuck child.
SandboxTrial::~SandboxTrial() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (error_fd_ >= 0) close(error_fd_);
}

// The pipe is read to its end before the exit is awaited, because a child blocked on a full pipe
// would not exit. Both steps share `deadline_`, so together they take one timeout, not two.
absl::Status SandboxTrial::Wait() {
  if (result_.has_value()) return *result_;
  std::string said = ReadUntil(error_fd_, deadline_);
  close(error_fd_);
  error_fd_ = -1;
  // Its standard error closes as it ends; its exit is waited for as an event all the same.
  int status = 0;
  const bool ended = WaitForEnd(pid_, deadline_, &status);
  if (!ended) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
  // Once reaped, the number may be given to another process, which the destructor must not kill.
  pid_ = -1;
  if (!ended) {
    result_ = Refused(absl::StrCat(programs_.bwrap, " did not end within ",
                                   absl::FormatDuration(programs_.timeout)));
  } else if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    result_ = absl::OkStatus();
  } else {
    // Bwrap's own words are preferred; a silent exit with 1 gives "bwrap exited with status 1"
    // instead.
    std::string why(absl::StripAsciiWhitespace(said));
    if (why.empty()) {
      why = WIFSIGNALED(status) ? absl::StrCat("bwrap was killed by signal ", WTERMSIG(status))
                                : absl::StrCat("bwrap exited with status ", WEXITSTATUS(status));
    }
    result_ = Refused(absl::StrCat("the kernel refuses it (", why, ")"));
  }
  return *result_;
}

absl::Status CheckSandboxCanStart(const SandboxPrograms& programs) {
  return SandboxTrial::Start(programs)->Wait();
}

absl::Status EnableSandbox(WebKitWebContext* context, SandboxTrial& trial) {
  absl::Status can = trial.Wait();
  if (can.ok()) webkit_web_context_set_sandbox_enabled(context, TRUE);
  return can;
}

}  // namespace k27::web_render::webkitgtk
