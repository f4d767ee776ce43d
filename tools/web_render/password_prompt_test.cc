/*
 * Drives AskPassword over a pseudo-terminal, and over a pipe for the refusal. A second thread
 * plays the person: it waits until the echo is off, then writes keys to the main side while the
 * test's thread blocks in AskPassword on the terminal side. After the join come the checks of the
 * status, the echo flag and the screen.
 */
#include "tools/web_render/password_prompt.h"

#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/support/test_util.h"

namespace k27::tools::web_render {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A pseudo-terminal: the test types on `main`, the prompt reads `terminal`.
class Pty {
 public:
  Pty() { EXPECT_EQ(openpty(&main_, &terminal_, nullptr, nullptr, nullptr), 0); }
  ~Pty() {
    close(main_);
    close(terminal_);
  }
  int main() const { return main_; }
  int terminal() const { return terminal_; }
  bool Echoes() const {
    termios settings;
    return tcgetattr(terminal_, &settings) == 0 && (settings.c_lflag & ECHO) != 0;
  }
  // Screen is what the terminal showed so far.
  std::string Screen() const {
    // Drains what is already there: the zero poll timeout keeps an empty terminal from blocking,
    // and a second call does not see the same text again.
    std::string shown;
    char buffer[256];
    for (;;) {
      pollfd ready = {main_, POLLIN, 0};
      if (poll(&ready, 1, 0) != 1) break;
      const ssize_t n = read(main_, buffer, sizeof(buffer));
      if (n <= 0) break;
      shown.append(buffer, static_cast<size_t>(n));
    }
    return shown;
  }

 private:
  int main_ = -1;
  int terminal_ = -1;
};

TEST(AskPassword, ReadsALineWithoutEchoAndRestoresTheTerminal) {
  // The erase key takes the character before it back.
  for (const char* typed : {"s3cret pass\n", "s3cret passx\x7f\r"}) {
    Pty pty;
    ASSERT_TRUE(pty.Echoes());
    // The person types once the prompt has turned the echo off.
    std::thread person([&] {
      // Keys written while the echo is still on would be copied to `main` and show up in Screen.
      EXPECT_TRUE(k27::testing::WaitFor([&] { return !pty.Echoes(); }));
      ASSERT_EQ(write(pty.main(), typed, strlen(typed)), static_cast<ssize_t>(strlen(typed)));
    });
    absl::StatusOr<std::string> password = AskPassword(pty.terminal(), pty.terminal(), "Pw: ");
    // Joined ahead of the assertions: an ASSERT that returned with the thread still joinable would
    // end the whole program.
    person.join();
    ASSERT_TRUE(password.ok()) << password.status();
    EXPECT_EQ(*password, "s3cret pass");
    EXPECT_TRUE(pty.Echoes());
    const std::string screen = pty.Screen();
    EXPECT_THAT(screen, HasSubstr("Pw: "));
    EXPECT_THAT(screen, Not(HasSubstr("s3cret")));
  }
}

TEST(AskPassword, CtrlCCancelsAndRestoresTheTerminal) {
  Pty pty;
  std::thread person([&] {
    EXPECT_TRUE(k27::testing::WaitFor([&] { return !pty.Echoes(); }));
    // 0x03 is the terminal's default interrupt character; with ISIG off it is read as a byte and
    // raises no SIGINT.
    ASSERT_EQ(write(pty.main(), "ab\x03", 3), 3);
  });
  absl::StatusOr<std::string> password = AskPassword(pty.terminal(), pty.terminal(), "Pw: ");
  person.join();
  EXPECT_EQ(password.status().code(), absl::StatusCode::kCancelled);
  EXPECT_TRUE(pty.Echoes());
}

TEST(AskPassword, RefusesWhatIsNotATerminal) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  // A whole line is waiting, so the refusal comes from the terminal check, not from input that
  // ended.
  ASSERT_EQ(write(pipe_fds[1], "pw\n", 3), 3);
  absl::StatusOr<std::string> password = AskPassword(pipe_fds[0], pipe_fds[1], "Pw: ");
  EXPECT_EQ(password.status().code(), absl::StatusCode::kFailedPrecondition);
  close(pipe_fds[0]);
  close(pipe_fds[1]);
}

}  // namespace
}  // namespace k27::tools::web_render
