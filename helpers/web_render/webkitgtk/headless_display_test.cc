/*
 * Runs HeadlessDisplay against a real Xvfb and against programs that fail in its place. The tests
 * check the system as well as the class: the server's Unix socket, the kernel's TCP tables, and
 * whether processes still exist. They need Xvfb on the PATH, /proc, and a kernel with pidfd_open.
 */
#include "helpers/web_render/webkitgtk/headless_display.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace k27::web_render::webkitgtk {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// ListensOnTcp tells whether anything listens on TCP `port` (IPv4 or IPv6).
bool ListensOnTcp(int port) {
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      const size_t colon = local.rfind(':');
      if (colon == std::string::npos || state != "0A") continue;
      // The tables give ports in hexadecimal: 6003, the port for display :3, appears as 1773.
      if (std::stoi(local.substr(colon + 1), nullptr, 16) == port) return true;
    }
  }
  return false;
}

// ProcessEnds waits up to `limit_ms` for process `pid` (not necessarily our child) to end.
bool ProcessEnds(pid_t pid, int limit_ms) {
  // A pidfd becomes readable when its process ends, and unlike waitpid it also works for a process
  // that is not our child.
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  // ESRCH means the process is already gone, which counts as ended; other errors do not.
  if (fd < 0) return errno == ESRCH;
  pollfd entry = {fd, POLLIN, 0};
  const int ready = poll(&entry, 1, limit_ms);
  close(fd);
  return ready == 1;
}

TEST(HeadlessDisplay, StartsAndStops) {
  absl::StatusOr<std::unique_ptr<HeadlessDisplay>> display = HeadlessDisplay::Start();
  ASSERT_TRUE(display.ok()) << display.status();
  EXPECT_THAT((*display)->name(), MatchesRegex(":[0-9]+"));
  const pid_t pid = (*display)->pid();
  ASSERT_GT(pid, 0);
  // The server listens on its Unix socket, not on TCP.
  const std::string socket = "/tmp/.X11-unix/X" + (*display)->name().substr(1);
  EXPECT_EQ(access(socket.c_str(), F_OK), 0) << socket;
  EXPECT_FALSE(ListensOnTcp(6000 + std::stoi((*display)->name().substr(1))));
  (*display)->Stop();
  // Signal 0 only asks whether the pid exists. A zombie still exists, so ESRCH shows that Stop
  // reaped the server as well as ending it.
  EXPECT_EQ(kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  (*display)->Stop();  // idempotent
}

TEST(HeadlessDisplay, ReportsWhatFailed) {
  char folder[] = "/tmp/k27-display-test-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string silent = std::string(folder) + "/silent";
  {
    // The inner block closes the script before it is run, since Linux refuses to execute a file
    // that is open for writing.
    std::ofstream script(silent);
    // With exec, sleep takes over the shell's pid, so the signal from Stop reaches it and no sleep
    // is left running.
    script << "#!/bin/sh\nexec sleep 30\n";
  }
  chmod(silent.c_str(), 0755);
  struct Case {
    std::string program;
    std::string message;
  };
  // One program for each way to fail after the fork: exec fails, the program exits without a
  // report, or it stays silent past the timeout.
  for (const Case& c : {Case{"k27-no-such-server",
                             "cannot start the headless display: cannot run "
                             "k27-no-such-server: No such file or directory"},
                        Case{"false",
                             "cannot start the headless display: false ended before it "
                             "reported a display"},
                        Case{silent, "cannot start the headless display: " + silent +
                                         " reported no display within 300ms"}}) {
    SCOPED_TRACE(c.program);
    absl::StatusOr<std::unique_ptr<HeadlessDisplay>> display =
        HeadlessDisplay::Start(c.program, absl::Milliseconds(300));
    ASSERT_FALSE(display.ok());
    EXPECT_EQ(display.status().code(), absl::StatusCode::kUnavailable);
    EXPECT_EQ(display.status().message(), c.message);
  }
  // No child is left behind by the failures.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  unlink(silent.c_str());
  rmdir(folder);
}

TEST(HeadlessDisplay, DiesWithAKilledOwner) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t owner = fork();
  ASSERT_GE(owner, 0);
  // This child plays the helper: it starts the server, sends its pid through the pipe, or -1 if
  // the start failed, and waits to be killed.
  if (owner == 0) {
    close(fds[0]);
    absl::StatusOr<std::unique_ptr<HeadlessDisplay>> display = HeadlessDisplay::Start();
    const pid_t server = display.ok() ? (*display)->pid() : -1;
    (void)!write(fds[1], &server, sizeof server);
    pause();  // killed below, without any chance to stop the server itself
    _exit(0);
  }
  close(fds[1]);
  pid_t server = -1;
  ASSERT_EQ(read(fds[0], &server, sizeof server), static_cast<ssize_t>(sizeof server));
  close(fds[0]);
  ASSERT_GT(server, 0);
  // The server must be alive at this point, or its end after the kill would prove nothing. A limit
  // of 0 makes poll answer at once.
  EXPECT_FALSE(ProcessEnds(server, 0));
  kill(owner, SIGKILL);
  waitpid(owner, nullptr, 0);
  EXPECT_TRUE(ProcessEnds(server, 20000)) << "Xvfb " << server << " outlived its owner";
}

}  // namespace
}  // namespace k27::web_render::webkitgtk
