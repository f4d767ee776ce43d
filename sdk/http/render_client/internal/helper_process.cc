#include "sdk/http/render_client/internal/helper_process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/string_view.h"
#include "k27/status_macros.h"
#include "sdk/http/render_client/helper_folders.h"
#include "sdk/http/render_client/internal/stderr_collector.h"
#include "thread/thread/boost_primitives.h"
#include "thread/thread/fd_wait.h"
#include "thread/thread/fiber.h"

namespace k27::sdk::http::render_client::internal {
namespace {

// A fiber looks at a descriptor without waiting and sleeps this long between looks, so that the
// worker thread keeps running other fibers.
constexpr absl::Duration kFiberPollSlice = absl::Milliseconds(5);

// The helper's output pipe holds this much when the system allows it, so that a helper sending
// a large artifact rarely waits for a reader that looks only every few milliseconds.
constexpr int kOutputPipeBytes = 1 << 20;

std::string ErrnoText(int error) {
  const char* text = strerror(error);
  return text == nullptr ? std::string() : std::string(text);
}

absl::Status ErrnoStatus(absl::string_view what, int error) {
  return absl::InternalError(absl::StrCat(what, ": ", ErrnoText(error)));
}

void CloseFd(int& fd) {
  if (fd >= 0) {
    close(fd);
    fd = -1;
  }
}

// MoveAboveStdio keeps our ends off descriptors 0 to 2: the child's dup2 onto a descriptor
// that already has that number would leave its close-on-exec flag set.
absl::Status MoveAboveStdio(int& fd) {
  if (fd > 2) return absl::OkStatus();
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return ErrnoStatus("cannot duplicate a web-render helper pipe", errno);
  close(fd);
  fd = moved;
  return absl::OkStatus();
}

absl::Status SetNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    return ErrnoStatus("cannot configure a web-render helper pipe", errno);
  }
  return absl::OkStatus();
}

int PollTimeoutMs(absl::Duration remaining) {
  if (remaining == absl::InfiniteDuration()) return -1;
  int64_t ms = absl::ToInt64Milliseconds(remaining);
  return static_cast<int>(std::min<int64_t>(ms, 2147483646) + 1);
}

// WaitFor waits until `fd` is ready for `event`, `deadline` passes (false) or, when
// `honour_cancel`, the calling fiber is cancelled (CANCELLED).
absl::StatusOr<bool> WaitFor(int fd, thread::FdEvent event, absl::Time deadline,
                             bool honour_cancel) {
  switch (thread::WaitForDescriptor(
      fd, event, deadline, {.honour_cancel = honour_cancel, .fiber_slice = kFiberPollSlice})) {
    case thread::FdWaitResult::kReady:
      return true;
    case thread::FdWaitResult::kTimedOut:
      return false;
    case thread::FdWaitResult::kCancelled:
      return absl::CancelledError("web-render helper wait cancelled");
    case thread::FdWaitResult::kFailed:
      break;
  }
  return ErrnoStatus("cannot wait for the web-render helper", errno);
}

// Pipes are the helper's standard input, output and error: element 0 of each pair is the parent's
// end, element 1 the end that becomes the helper's descriptor. Whatever is still open when they
// go is closed.
struct Pipes {
  int input[2] = {-1, -1};  // a socket pair (OpenPipes)
  int output[2] = {-1, -1};
  int error[2] = {-1, -1};

  Pipes() = default;
  Pipes(const Pipes&) = delete;
  Pipes& operator=(const Pipes&) = delete;
  ~Pipes() { CloseAll(); }

  void CloseAll() {
    for (int* pair : {input, output, error}) {
      CloseFd(pair[0]);
      CloseFd(pair[1]);
    }
  }
  // CloseHelperEnds closes the ends the helper has its own copies of once it runs.
  void CloseHelperEnds() {
    for (int* pair : {input, output, error}) CloseFd(pair[1]);
  }
};

// OpenPipes makes `pipes`: every end above descriptor 2, the parent's input end write-only and
// non-blocking, the output pipe as large as the system allows.
absl::Status OpenPipes(Pipes& pipes) {
  // Standard input is a socket so that the request goes out with MSG_NOSIGNAL: a helper that
  // died early costs a status, not the parent's life, and no signal disposition is touched.
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pipes.input) < 0 ||
      pipe2(pipes.output, O_CLOEXEC) < 0 || pipe2(pipes.error, O_CLOEXEC) < 0) {
    return ErrnoStatus("cannot create the web-render helper's pipes", errno);
  }
  for (int* pair : {pipes.input, pipes.output, pipes.error}) {
    for (int i = 0; i < 2; ++i) RETURN_IF_ERROR(MoveAboveStdio(pair[i]));
  }
  shutdown(pipes.input[0], SHUT_RD);
  RETURN_IF_ERROR(SetNonBlocking(pipes.input[0]));
  // Best effort: a system that refuses keeps the default size, which is only slower.
  fcntl(pipes.output[0], F_SETPIPE_SZ, kOutputPipeBytes);
  return absl::OkStatus();
}

// SpawnChild starts `path` with the environment `env` and the helper's ends of `pipes` as its
// descriptors 0 to 2, nothing else open, in a process group of its own and with default signal
// handling. Returns posix_spawn's error number, 0 when `*pid` is the helper.
int SpawnChild(const std::string& path, const std::vector<std::string>& env, const Pipes& pipes,
               pid_t* pid) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipes.input[1], 0);
  posix_spawn_file_actions_adddup2(&actions, pipes.output[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipes.error[1], 2);
  // Descriptors that other code of the process opened without close-on-exec stay behind too.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig = 1; sig < 32; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) sigaddset(&defaults, sig);
  }
  // A process group of its own lets the helper and the engine processes it starts be killed
  // together; the child starts with default signal handling whatever the parent ignores.
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv = {const_cast<char*>(path.c_str()), nullptr};
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (const std::string& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  const int error = posix_spawn(pid, path.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  return error;
}

// SpawnFailure is the status of a start of `path` that failed with `error`.
absl::Status SpawnFailure(const std::string& path, int error) {
  std::string message =
      absl::StrCat("cannot start web-render helper ", path, ": ", ErrnoText(error));
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return absl::NotFoundError(message);
    case EACCES:
    case EPERM:
      return absl::PermissionDeniedError(message);
    default:
      return absl::InternalError(message);
  }
}

// WithTemporaryFolder is `env` with TMPDIR naming `folder`.
std::vector<std::string> WithTemporaryFolder(const std::vector<std::string>& env,
                                             const std::string& folder) {
  std::vector<std::string> out;
  out.reserve(env.size() + 1);
  for (const std::string& entry : env) {
    if (!absl::StartsWith(entry, "TMPDIR=")) out.push_back(entry);
  }
  out.push_back(absl::StrCat("TMPDIR=", folder));
  return out;
}

}  // namespace

absl::StatusOr<std::unique_ptr<HelperProcess>> HelperProcess::Spawn(
    const std::string& path, const std::vector<std::string>& env, size_t stderr_tail_bytes) {
  std::unique_ptr<HelperProcess> process(new HelperProcess());
  // Whatever the helper and its engine make goes into a folder of the parent's, which is removed
  // after the reap however the helper ended.
  ASSIGN_OR_RETURN(process->folder_, HelperFolder::Make());
  Pipes pipes;
  RETURN_IF_ERROR(OpenPipes(pipes));
  absl::StatusOr<std::unique_ptr<StderrTail>> tail =
      StderrTail::Collect(pipes.error[0], stderr_tail_bytes);
  pipes.error[0] = -1;  // owned (or already closed) by the collector now
  if (!tail.ok()) return tail.status();
  process->stderr_ = *std::move(tail);

  pid_t pid = -1;
  const int spawn_error =
      SpawnChild(path, WithTemporaryFolder(env, process->folder_->path()), pipes, &pid);
  pipes.CloseHelperEnds();
  if (spawn_error != 0) {
    pipes.CloseAll();
    // No helper holds the standard error's write end: the collector sees its end.
    process->stderr_->Finish();
    return SpawnFailure(path, spawn_error);
  }
  process->pid_ = pid;
  process->input_fd_ = std::exchange(pipes.input[0], -1);
  process->output_fd_ = std::exchange(pipes.output[0], -1);
  process->pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (process->pidfd_ >= 0) fcntl(process->pidfd_, F_SETFD, FD_CLOEXEC);
  return process;
}

HelperProcess::~HelperProcess() { Reap(); }

absl::Status HelperProcess::Send(absl::string_view bytes, absl::Time deadline) {
  if (input_fd_ < 0) return absl::FailedPreconditionError("web-render helper input is closed");
  size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = send(input_fd_, bytes.data() + written, bytes.size() - written, MSG_NOSIGNAL);
    if (n >= 0) {
      written += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EPIPE || errno == ECONNRESET) {
      return absl::UnavailableError(
          "web-render helper closed its input before the request was written");
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return ErrnoStatus("cannot write web-render helper input", errno);
    }
    ASSIGN_OR_RETURN(bool ready, WaitFor(input_fd_, thread::FdEvent::kWritable, deadline,
                                         /*honour_cancel=*/true));
    if (!ready) return absl::DeadlineExceededError("web-render helper did not read its request");
  }
  return absl::OkStatus();
}

void HelperProcess::CloseInput() { CloseFd(input_fd_); }

bool HelperProcess::OutputPending() const {
  if (output_fd_ < 0) return true;
  pollfd look = {.fd = output_fd_, .events = POLLIN, .revents = 0};
  int ready;
  do {
    ready = poll(&look, 1, 0);
  } while (ready < 0 && errno == EINTR);
  return ready != 0;
}

void HelperProcess::RestartStderrTail() {
  if (stderr_ != nullptr) stderr_->Restart();
}

bool HelperProcess::ExitPending() {
  if (exited_) return true;
  siginfo_t info{};
  // WNOWAIT leaves the child unreaped, so its process id and group cannot be reused before the
  // group has been killed.
  if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
      info.si_pid == pid_) {
    exited_ = true;
  }
  return exited_;
}

HelperProcess::Wait HelperProcess::WaitForExit(absl::Time deadline) {
  return WaitForExitUntil(deadline, /*honour_cancel=*/true);
}

HelperProcess::Wait HelperProcess::WaitForExitUntil(absl::Time deadline, bool honour_cancel) {
  if (pid_ < 0 || reaped_) return Wait::kExited;
  for (;;) {
    if (ExitPending()) return Wait::kExited;
    thread::Fiber* fiber = thread::GetCurrentFiberPtr();
    if (fiber != nullptr && honour_cancel && thread::IsFiberCancelled(fiber)) {
      return Wait::kCancelled;
    }
    absl::Duration remaining =
        deadline == absl::InfiniteFuture() ? absl::InfiniteDuration() : deadline - absl::Now();
    if (remaining <= absl::ZeroDuration()) return Wait::kTimedOut;
    if (pidfd_ >= 0) {
      // The process descriptor turns readable when the process exits; the loop then asks again.
      thread::WaitForDescriptor(pidfd_, thread::FdEvent::kReadable, deadline,
                                {.honour_cancel = honour_cancel, .fiber_slice = kFiberPollSlice});
    } else if (fiber != nullptr) {
      thread::SleepFor(std::min(remaining, kFiberPollSlice));
    } else {
      poll(nullptr, 0, PollTimeoutMs(std::min(remaining, kFiberPollSlice)));
    }
  }
}

void HelperProcess::Kill() {
  if (pid_ > 0 && !reaped_) kill(-pid_, SIGKILL);
}

void HelperProcess::Reap() {
  if (reaped_) return;
  CloseInput();
  CloseFd(output_fd_);
  if (pid_ > 0) {
    // Engine processes that outlived the helper are still in its group: end them with it.
    kill(-pid_, SIGKILL);
    // Once the exit is pending the wait below returns at once, so a fiber never holds its worker
    // on a helper that takes a while to die.
    WaitForExitUntil(absl::InfiniteFuture(), /*honour_cancel=*/false);
    reaped_ = true;
    int status = 0;
    rusage usage = {};
    pid_t r;
    do {
      r = wait4(pid_, &status, 0, &usage);
    } while (r < 0 && errno == EINTR);
    if (r == pid_) {
      max_rss_kib_ = usage.ru_maxrss;
      if (WIFEXITED(status)) exit_code_ = WEXITSTATUS(status);
      if (WIFSIGNALED(status)) term_signal_ = WTERMSIG(status);
    }
  }
  reaped_ = true;
  CloseFd(pidfd_);
  // Nothing of the helper runs any more to write into its folder.
  folder_.reset();
  // Every writer of the pipe is dead now: what is left in it is the whole rest.
  if (stderr_ != nullptr) stderr_->Finish();
}

std::string HelperProcess::stderr_tail() const {
  return stderr_ == nullptr ? std::string() : stderr_->Tail();
}

}  // namespace k27::sdk::http::render_client::internal
