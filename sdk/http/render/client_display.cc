/*
 * Provides an X display to programs that need one: the display the environment already names, or a
 * private Xvfb server. Starting one spawns the process with a pipe and an in-memory log, waits for
 * the display number on the pipe, and keeps process id and display name in the returned object.
 * Destroying that object stops and reaps the server, so it must outlive whatever draws on the
 * display.
 */
#include "sdk/http/render/client_display.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"

extern char** environ;

namespace k27::sdk::http::render_client {
namespace {

// A variable that is set but empty counts as absent.
bool Named(const char* variable) {
  const char* value = getenv(variable);
  return value != nullptr && value[0] != '\0';
}

// ReadTail returns the last bytes of the server's log, for the message of a failed start.
std::string ReadTail(int fd) {
  // With 5000 bytes logged, reading starts at 2952 and yields the last 2048.
  off_t size = lseek(fd, 0, SEEK_END);
  if (size <= 0) return "";
  off_t from = size > 2048 ? size - 2048 : 0;
  std::string text(static_cast<size_t>(size - from), '\0');
  ssize_t n = pread(fd, text.data(), text.size(), from);
  text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return std::string(absl::StripAsciiWhitespace(text));
}

// Gives the server 200 waits of 10 ms, about two seconds, before SIGKILL. Each way out through a
// successful waitpid also reaps the child, so no zombie stays; an error such as ECHILD means there
// is nothing left to wait for.
void StopServer(pid_t pid) {
  kill(pid, SIGTERM);
  // Xvfb exits promptly on SIGTERM; one that does not is not waited for any longer than this.
  for (int i = 0; i < 200; ++i) {
    int status;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) return;
    poll(nullptr, 0, 10);
  }
  kill(pid, SIGKILL);
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

absl::StatusOr<std::unique_ptr<HeadlessDisplay>> HeadlessDisplay::UseOrStart() {
  if (Named("DISPLAY") || Named("WAYLAND_DISPLAY")) {
    return std::unique_ptr<HeadlessDisplay>(new HeadlessDisplay());
  }
  return Start();
}

absl::StatusOr<std::unique_ptr<HeadlessDisplay>> HeadlessDisplay::Start(absl::Duration timeout) {
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) < 0) {
    return absl::UnavailableError(absl::StrCat("cannot start Xvfb: ", strerror(errno)));
  }
  int log = memfd_create("xvfb-log", MFD_CLOEXEC);
  int null = open("/dev/null", O_RDONLY | O_CLOEXEC);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (null >= 0) posix_spawn_file_actions_adddup2(&actions, null, 0);
  if (log >= 0) {
    posix_spawn_file_actions_adddup2(&actions, log, 1);
    posix_spawn_file_actions_adddup2(&actions, log, 2);
  }
  posix_spawn_file_actions_adddup2(&actions, ready[1], 3);
  // Keeps the server from inheriting descriptors of this process that were opened without
  // close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&actions, 4);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A spawned process inherits the caller's signal mask; with SIGTERM blocked there, StopServer
  // would have to fall back on SIGKILL.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  // Its own process group keeps a terminal's Ctrl-C for the owner, which stops it in order.
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  std::vector<const char*> argv = {"Xvfb", "-displayfd",   "3",       "-nolisten", "tcp", "-screen",
                                   "0",    "1280x1024x24", "-nolock", nullptr};
  pid_t pid = -1;
  int error =
      posix_spawnp(&pid, "Xvfb", &actions, &attributes, const_cast<char**>(argv.data()), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // With the parent's write end closed, a server that dies early gives end of file on the pipe,
  // and the loop below ends without using up the timeout.
  close(ready[1]);
  if (null >= 0) close(null);
  if (error != 0) {
    close(ready[0]);
    if (log >= 0) close(log);
    return absl::UnavailableError(absl::StrCat("cannot start Xvfb: ", strerror(error)));
  }

  // Xvfb writes its display number to the descriptor once it accepts connections.
  std::string number;
  absl::Time deadline = absl::Now() + timeout;
  bool done = false;
  while (!done) {
    absl::Duration remaining = deadline - absl::Now();
    if (remaining <= absl::ZeroDuration()) break;
    pollfd entry{ready[0], POLLIN, 0};
    // The conversion drops fractions, so 0.4 ms left would become a poll of 0; adding one makes it
    // 1.
    int n = poll(&entry, 1, static_cast<int>(absl::ToInt64Milliseconds(remaining)) + 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    char buffer[32];
    ssize_t r = read(ready[0], buffer, sizeof(buffer));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    number.append(buffer, static_cast<size_t>(r));
    // The number may arrive in pieces: "1" and then "2\n" is display 12, so only the newline
    // completes it.
    done = number.find('\n') != std::string::npos;
  }
  close(ready[0]);
  int display_number = -1;
  if (!done || !absl::SimpleAtoi(absl::StripAsciiWhitespace(number), &display_number)) {
    // Stopping the server first lets its last words reach the log before the tail is read.
    StopServer(pid);
    std::string words = log >= 0 ? ReadTail(log) : "";
    if (log >= 0) close(log);
    return absl::UnavailableError(absl::StrCat("Xvfb did not start within ",
                                               absl::FormatDuration(timeout),
                                               words.empty() ? "" : ": ", words));
  }
  if (log >= 0) close(log);
  std::unique_ptr<HeadlessDisplay> display(new HeadlessDisplay());
  // From here on the destructor is responsible for the process.
  display->pid_ = pid;
  display->display_ = absl::StrCat(":", display_number);
  return display;
}

HeadlessDisplay::~HeadlessDisplay() {
  // kill takes 0 and negative ids as process groups, so only a real child's id may get through.
  if (pid_ > 0) StopServer(pid_);
}

}  // namespace k27::sdk::http::render_client
