// One helper child process as the client runs it: descriptors 0 and 1 connected to the parent,
// standard error drained into a bounded tail, its own process group, nothing else inherited.
//
//   ASSIGN_OR_RETURN(auto process, HelperProcess::Spawn(path, env, 16384));
//   RETURN_IF_ERROR(process->Send(request_bytes, deadline));
//   ... ReadFrame(process->output_fd(), deadline) ...
//   if (process->WaitForExit(absl::Now() + grace) != HelperProcess::Wait::kExited) {
//     process->Kill();
//   }
//   process->Reap();
//
// Waiting (for the request to go out, for the exit, for the reap) never blocks a worker thread
// when called on a fiber: it polls and sleeps the fiber instead. The helper's standard error is
// read by the process's one collector thread (stderr_collector.h).
//
// Thread-safety: one `HelperProcess` is used by one thread or fiber at a time.

#ifndef SDK_HTTP_RENDER_CLIENT_INTERNAL_HELPER_PROCESS_H_
#define SDK_HTTP_RENDER_CLIENT_INTERNAL_HELPER_PROCESS_H_

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "absl/time/time.h"

namespace k27::sdk::http::render_client::internal {

class StderrTail;
}  // namespace k27::sdk::http::render_client::internal

namespace k27::sdk::http::render_client {
class HelperFolder;
}  // namespace k27::sdk::http::render_client

namespace k27::sdk::http::render_client::internal {

class HelperProcess {
 public:
  // Wait is how a wait for the helper's exit ended.
  enum class Wait { kExited, kTimedOut, kCancelled };

  // Spawn starts `path` with the environment `env` (NAME=VALUE strings) and no arguments but its
  // name, and TMPDIR naming a folder of its own (helper_folders.h) that `Reap` removes. NOT_FOUND
  // when `path` does not exist, PERMISSION_DENIED when it cannot be run, INTERNAL for any other
  // failure.
  static absl::StatusOr<std::unique_ptr<HelperProcess>> Spawn(const std::string& path,
                                                              const std::vector<std::string>& env,
                                                              size_t stderr_tail_bytes);

  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  // The destructor kills the process group and reaps the helper unless `Reap` already did.
  ~HelperProcess();

  pid_t pid() const { return pid_; }

  // output_fd is the parent's end of the helper's standard output (blocking, close-on-exec).
  int output_fd() const { return output_fd_; }

  // Send writes all of `bytes` to the helper's standard input before `deadline`. A helper that
  // has gone away gives UNAVAILABLE (never SIGPIPE); the deadline gives DEADLINE_EXCEEDED; a
  // cancelled fiber gives CANCELLED.
  absl::Status Send(absl::string_view bytes, absl::Time deadline);

  // CloseInput closes the helper's standard input; it reads end of input from then on.
  void CloseInput();
  // input_open is true until CloseInput or Reap.
  bool input_open() const { return input_fd_ >= 0; }

  // OutputPending tells, without waiting, whether the helper's output has bytes to read or has
  // ended: for a helper that has sent a page's last frame and waits for its next command, that it
  // wrote what it must not or went away.
  bool OutputPending() const;

  // RestartStderrTail drops the standard error collected so far, so that `stderr_tail` holds what
  // the helper writes from now on (during its next page).
  void RestartStderrTail();

  // WaitForExit waits until the helper has exited, `deadline` passes, or the calling fiber is
  // cancelled. The exit is not reaped: the process group stays valid for `Kill`.
  Wait WaitForExit(absl::Time deadline);

  // Kill sends SIGKILL to the helper's whole process group.
  void Kill();

  // Reap kills whatever is left of the process group (the helper too, if it still runs), waits
  // for the helper's end and reaps it, takes the rest of its standard error, closes every
  // descriptor and removes the helper's temporary folder. Later calls do nothing. Not shortened by
  // a cancellation: the helper is dead by then, its exit is only being collected.
  void Reap();

  // exit_code and term_signal describe the end once `Reap` has run: the exit status or -1, and
  // the signal that ended it or 0.
  int exit_code() const { return exit_code_; }
  int term_signal() const { return term_signal_; }
  // max_rss_kib is the process's peak resident set in KiB as its reaping reported it, or 0.
  int64_t max_rss_kib() const { return max_rss_kib_; }

  // stderr_tail returns the last bytes the helper wrote to standard error; complete once `Reap`
  // has run.
  std::string stderr_tail() const;

 private:
  HelperProcess() = default;

  // ExitPending tells whether the helper has exited, without reaping it.
  bool ExitPending();
  Wait WaitForExitUntil(absl::Time deadline, bool honour_cancel);

  pid_t pid_ = -1;
  int pidfd_ = -1;
  int input_fd_ = -1;
  int output_fd_ = -1;
  bool exited_ = false;
  bool reaped_ = false;
  int exit_code_ = -1;
  int term_signal_ = 0;
  int64_t max_rss_kib_ = 0;
  std::unique_ptr<StderrTail> stderr_;
  std::unique_ptr<HelperFolder> folder_;
};

}  // namespace k27::sdk::http::render_client::internal

#endif  // SDK_HTTP_RENDER_CLIENT_INTERNAL_HELPER_PROCESS_H_
