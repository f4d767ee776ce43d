#include "sdk/http/render_display/client_display.h"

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
#include "thread/thread/fd_wait.h"

extern char** environ;

namespace k27::sdk::http::render_client {
namespace {

bool Named(const char* variable) {
  const char* value = getenv(variable);
  return value != nullptr && value[0] != '\0';
}

// ReadTail returns the last bytes of the server's log, for the message of a failed start.
std::string ReadTail(int fd) {
  off_t size = lseek(fd, 0, SEEK_END);
  if (size <= 0) return "";
  off_t from = size > 2048 ? size - 2048 : 0;
  std::string text(static_cast<size_t>(size - from), '\0');
  ssize_t n = pread(fd, text.data(), text.size(), from);
  text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return std::string(absl::StripAsciiWhitespace(text));
}

// The keeper is a shell that runs Xvfb and, once its standard input (the lifeline) reaches its
// end, stops it and waits for it. The lifeline's write end stays in the owner only, so the server
// ends with the owner however the owner ends, a SIGKILL included. The shell's own notice of the
// stopped server ("Terminated") is kept out of the log, which holds Xvfb's words only.
constexpr char kKeeperScript[] =
    "Xvfb \"$@\" </dev/null & server=$!\n"
    "exec 3>&-\n"
    "read -r _\n"
    "kill -TERM \"$server\" 2>/dev/null\n"
    "wait \"$server\" 2>/dev/null\n";

// StopKeeper cuts the lifeline and reaps the keeper, which has stopped the server by then. A server
// that ignores SIGTERM is not waited for any longer than this: the whole process group is killed.
void StopKeeper(pid_t keeper, int lifeline) {
  close(lifeline);
  for (int i = 0; i < 200; ++i) {
    int status;
    pid_t r = waitpid(keeper, &status, WNOHANG);
    if (r == keeper || (r < 0 && errno != EINTR)) return;
    poll(nullptr, 0, 10);
  }
  kill(-keeper, SIGKILL);
  while (waitpid(keeper, nullptr, 0) < 0 && errno == EINTR) {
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
  int lifeline[2];
  if (pipe2(lifeline, O_CLOEXEC) < 0) {
    const int error = errno;
    close(ready[0]);
    close(ready[1]);
    return absl::UnavailableError(absl::StrCat("cannot start Xvfb: ", strerror(error)));
  }
  int log = memfd_create("xvfb-log", MFD_CLOEXEC);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, lifeline[0], 0);
  if (log >= 0) {
    posix_spawn_file_actions_adddup2(&actions, log, 1);
    posix_spawn_file_actions_adddup2(&actions, log, 2);
  }
  posix_spawn_file_actions_adddup2(&actions, ready[1], 3);
  posix_spawn_file_actions_addclosefrom_np(&actions, 4);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  // Its own process group keeps a terminal's Ctrl-C for the owner, which stops it in order.
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  // -noreset: a reset (when the last client leaves) refuses whoever connects meanwhile.
  // -maxclients: every helper holds two clients (its own and its web process's), a helper
  // started ahead too, and X's usual limit of 256 refuses the helpers beyond some 125.
  std::vector<const char*> argv = {"sh",         "-c",          kKeeperScript,  "xvfb-keeper",
                                   "-displayfd", "3",           "-nolisten",    "tcp",
                                   "-screen",    "0",           "1280x1024x24", "-nolock",
                                   "-noreset",   "-maxclients", "2048",         nullptr};
  pid_t keeper = -1;
  int error = posix_spawn(&keeper, "/bin/sh", &actions, &attributes,
                          const_cast<char**>(argv.data()), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  close(ready[1]);
  close(lifeline[0]);
  if (error != 0) {
    close(ready[0]);
    close(lifeline[1]);
    if (log >= 0) close(log);
    return absl::UnavailableError(absl::StrCat("cannot start Xvfb: ", strerror(error)));
  }

  // Xvfb writes its display number to the descriptor once it accepts connections.
  std::string number;
  absl::Time deadline = absl::Now() + timeout;
  bool done = false;
  bool ended = false;  // Xvfb (or the keeper) closed the descriptor without a display number
  while (!done) {
    // A start is not given up half-way for a cancelled fiber: only the deadline ends the wait.
    if (thread::WaitForDescriptor(ready[0], thread::FdEvent::kReadable, deadline,
                                  {.honour_cancel = false}) != thread::FdWaitResult::kReady) {
      break;
    }
    char buffer[32];
    ssize_t r = read(ready[0], buffer, sizeof(buffer));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      ended = true;
      break;
    }
    number.append(buffer, static_cast<size_t>(r));
    done = number.find('\n') != std::string::npos;
  }
  close(ready[0]);
  int display_number = -1;
  if (!done || !absl::SimpleAtoi(absl::StripAsciiWhitespace(number), &display_number)) {
    StopKeeper(keeper, lifeline[1]);
    std::string words = log >= 0 ? ReadTail(log) : "";
    if (log >= 0) close(log);
    return absl::UnavailableError(absl::StrCat(
        ended ? "Xvfb ended before it accepted clients"
              : absl::StrCat("Xvfb did not start within ", absl::FormatDuration(timeout)),
        words.empty() ? "" : ": ", words));
  }
  if (log >= 0) close(log);
  std::unique_ptr<HeadlessDisplay> display(new HeadlessDisplay());
  display->pid_ = keeper;
  display->lifeline_ = lifeline[1];
  display->display_ = absl::StrCat(":", display_number);
  return display;
}

HeadlessDisplay::~HeadlessDisplay() {
  if (pid_ > 0) StopKeeper(pid_, lifeline_);
}

}  // namespace k27::sdk::http::render_client
