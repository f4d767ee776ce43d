// The shared headless display of a test run: one display for all end-to-end tests, started by the
// project's one headless display (`sdk/http/render_display/client_display.h`).
//
//   k27-headless-display start DIR   starts the display and writes its DISPLAY value to DIR/display
//                                    and the process id of its owner to DIR/pid
//   k27-headless-display stop DIR    stops it and removes both files
//
// CTest runs `start` as the FIXTURES_SETUP and `stop` as the FIXTURES_CLEANUP of the fixture
// k27_headless_display (see README.md beside this file). `start` must return while the display
// stays up, so the display's owner is a detached child of it, which holds the display until it is
// asked to stop (SIGTERM, SIGINT or SIGHUP) and takes the display with it however it ends.
//
// Thread-safety: a single-threaded program.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/time/time.h"
#include "sdk/http/render_display/client_display.h"
#include "tests/support/test_util.h"

namespace {

using ::k27::sdk::http::render_client::HeadlessDisplay;
using ::k27::testing::ReadFile;

constexpr char kProgram[] = "k27-headless-display";
constexpr char kUsage[] = "usage: k27-headless-display start|stop DIR\n";
// How long `stop` waits for the owner to stop its display before it kills the owner (which still
// takes the display with it).
constexpr int kStopWaitMs = 10000;

bool WriteFileAtomically(const std::string& path, const std::string& text) {
  const std::string temporary = path + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) return false;
  }
  return rename(temporary.c_str(), path.c_str()) == 0;
}

// OwnerOf returns the process id in DIR/pid when that process is the owner a `start DIR` left
// (its command line is this program's `start DIR`), so that a stale file never names a stranger.
std::optional<pid_t> OwnerOf(const std::string& dir) {
  pid_t pid = 0;
  if (!absl::SimpleAtoi(ReadFile(dir + "/pid"), &pid) || pid <= 0) return std::nullopt;
  std::vector<std::string> args =
      absl::StrSplit(ReadFile(absl::StrCat("/proc/", pid, "/cmdline")), '\0');
  if (args.size() < 3 || args[1] != "start" || args[2] != dir) return std::nullopt;
  const std::string& name = args[0];
  if (name.size() < strlen(kProgram) ||
      name.compare(name.size() - strlen(kProgram), std::string::npos, kProgram) != 0) {
    return std::nullopt;
  }
  return pid;
}

// Stop ends the owner named by DIR/pid, if any, and waits until it (and so its display) is gone.
void Stop(const std::string& dir) {
  if (std::optional<pid_t> owner = OwnerOf(dir)) {
    // Not our child: its end is watched through a process descriptor.
    const int fd = static_cast<int>(syscall(SYS_pidfd_open, *owner, 0));
    kill(*owner, SIGTERM);
    if (fd >= 0) {
      pollfd entry = {fd, POLLIN, 0};
      while (poll(&entry, 1, kStopWaitMs) < 0 && errno == EINTR) {
      }
      if ((entry.revents & POLLIN) == 0) {
        kill(*owner, SIGKILL);
        while (poll(&entry, 1, kStopWaitMs) < 0 && errno == EINTR) {
        }
      }
      close(fd);
    }
  }
  unlink((dir + "/display").c_str());
  unlink((dir + "/pid").c_str());
}

// Serve runs in the detached owner: starts the display, publishes it, tells `report` the DISPLAY
// value (or what failed) and holds the display until a stop signal in `stop_signals` arrives.
[[noreturn]] void Serve(const std::string& dir, int report, const sigset_t& stop_signals) {
  absl::StatusOr<std::unique_ptr<HeadlessDisplay>> display =
      HeadlessDisplay::Start(absl::Seconds(30));
  std::string word;
  if (!display.ok()) {
    word = std::string(display.status().message());
  } else if (!WriteFileAtomically(dir + "/pid", absl::StrCat(getpid(), "\n")) ||
             !WriteFileAtomically(dir + "/display", (*display)->display() + "\n")) {
    word = absl::StrCat("cannot write to ", dir, ": ", strerror(errno));
  } else {
    word = (*display)->display();
  }
  (void)!write(report, word.data(), word.size());
  close(report);
  if (display.ok() && word == (*display)->display()) {
    int signal_number;
    while (sigwait(&stop_signals, &signal_number) != 0) {
    }
    display->reset();
    if (OwnerOf(dir) == getpid()) {
      unlink((dir + "/display").c_str());
      unlink((dir + "/pid").c_str());
    }
    _exit(0);
  }
  _exit(1);
}

int Start(const std::string& dir) {
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    fprintf(stderr, "%s: cannot make %s: %s\n", kProgram, dir.c_str(), strerror(errno));
    return 1;
  }
  // A display left over by an interrupted run goes first.
  Stop(dir);

  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    fprintf(stderr, "%s: cannot start Xvfb: %s\n", kProgram, strerror(errno));
    return 1;
  }
  // The stop signals are blocked before the fork, so that none is lost before the owner waits.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGHUP);
  sigprocmask(SIG_BLOCK, &stop_signals, nullptr);
  fflush(nullptr);
  const pid_t owner = fork();
  if (owner < 0) {
    fprintf(stderr, "%s: cannot start Xvfb: %s\n", kProgram, strerror(errno));
    return 1;
  }
  if (owner == 0) {
    // Detached from CTest's session and pipes: CTest waits for those to close, not for the owner.
    close(report[0]);
    setsid();
    const int null_fd = open("/dev/null", O_RDWR);
    for (int fd = 0; fd <= 2; ++fd) dup2(null_fd, fd);
    if (null_fd > 2) close(null_fd);
    if (report[1] != 3) {
      dup2(report[1], 3);
      close(report[1]);
    }
    syscall(SYS_close_range, 4, ~0u, 0);
    Serve(dir, 3, stop_signals);
  }
  close(report[1]);
  // The owner answers within its display's own start time-out; this bound is only a backstop.
  std::string word;
  pollfd entry = {report[0], POLLIN, 0};
  for (;;) {
    const int ready = poll(&entry, 1, 120000);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buffer[512];
    const ssize_t got = read(report[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    word.append(buffer, static_cast<size_t>(got));
  }
  close(report[0]);
  if (word.empty() || word[0] != ':') {
    fprintf(stderr, "%s: %s\n", kProgram,
            word.empty() ? "the display's owner ended without a word" : word.c_str());
    kill(owner, SIGKILL);
    waitpid(owner, nullptr, 0);
    return 1;
  }
  printf("headless display %s (owner %d)\n", word.c_str(), static_cast<int>(owner));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fputs(kUsage, stderr);
    return 2;
  }
  const std::string action = argv[1];
  const std::string dir = argv[2];
  if (action == "start") return Start(dir);
  if (action == "stop") {
    Stop(dir);
    return 0;
  }
  fputs(kUsage, stderr);
  return 2;
}
