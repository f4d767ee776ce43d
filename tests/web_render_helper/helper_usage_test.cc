// The web-render helper started by a person rather than a parent: with arguments, or with a
// terminal on its standard output. It must write no frame (binary frames on a terminal help
// nobody), say on standard error what it is and which protocol it speaks, and exit 2.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "sdk/http/render/protocol.h"
#include "tests/support/test_util.h"

extern char** environ;

namespace {

using ::k27::testing::ReadFile;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

class HelperUsageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = absl::StrCat(::testing::TempDir(), "/helper_usage_XXXXXX");
    ASSERT_NE(mkdtemp(dir_.data()), nullptr);
  }
  void TearDown() override { ASSERT_EQ(system(absl::StrCat("rm -rf '", dir_, "'").c_str()), 0); }

  // Run starts the helper with `args`, /dev/null as standard input, standard output on
  // `stdout_fd` (a file of its own when -1) and standard error into `stderr_path()`, and returns
  // its exit status (128 + the signal that ended it).
  int Run(std::vector<std::string> args, int stdout_fd = -1) {
    args.insert(args.begin(), K27_HELPER_PATH);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (stdout_fd < 0) {
      posix_spawn_file_actions_addopen(&actions, 1, stdout_path().c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0644);
    } else {
      posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
    }
    posix_spawn_file_actions_addopen(&actions, 2, stderr_path().c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // ExpectUsage checks the usage a person gets on standard error.
  void ExpectUsage() {
    const std::string err = ReadFile(stderr_path());
    EXPECT_THAT(err, HasSubstr("web-render-helper renders one web page"));
    EXPECT_THAT(err, HasSubstr("standard input and output"));
    EXPECT_THAT(err, HasSubstr(std::string(k27::sdk::http::render_protocol::kVersion)));
  }

  std::string stdout_path() const { return dir_ + "/stdout"; }
  std::string stderr_path() const { return dir_ + "/stderr"; }

  std::string dir_;
};

TEST_F(HelperUsageTest, AnyArgumentGetsTheUsageAndNoFrame) {
  struct Case {
    std::vector<std::string> args;
    bool engine_version;
  };
  for (const Case& c : std::vector<Case>{
           {{"--help"}, false},
           {{"-h"}, false},
           {{"--version"}, true},
           {{"https://example.com/"}, false},
           {{"--help", "--version"}, true},
       }) {
    SCOPED_TRACE(c.args[0]);
    EXPECT_EQ(Run(c.args), 2);
    EXPECT_EQ(ReadFile(stdout_path()), "");
    ExpectUsage();
    const auto version = ContainsRegex("Engine: WebKitGTK [0-9]+\\.[0-9]+\\.[0-9]+");
    if (c.engine_version) {
      EXPECT_THAT(ReadFile(stderr_path()), version);
    } else {
      EXPECT_THAT(ReadFile(stderr_path()), Not(version));
    }
  }
}

// What the helper writes to a terminal is read back from the terminal's other end, up to a mark
// the test writes after the helper has exited: whatever the helper wrote comes before it.
TEST_F(HelperUsageTest, TerminalOnStandardOutputGetsTheUsageAndNoFrame) {
  int controller = -1;
  int terminal = -1;
  ASSERT_EQ(openpty(&controller, &terminal, nullptr, nullptr, nullptr), 0);
  termios raw;
  ASSERT_EQ(tcgetattr(terminal, &raw), 0);
  cfmakeraw(&raw);
  ASSERT_EQ(tcsetattr(terminal, TCSANOW, &raw), 0);
  EXPECT_EQ(Run({}, terminal), 2);
  constexpr char kMark[] = "<end of the helper's output>";
  ASSERT_EQ(write(terminal, kMark, sizeof(kMark) - 1), static_cast<ssize_t>(sizeof(kMark) - 1));
  std::string seen;
  const absl::Time until = absl::Now() + absl::Seconds(30);
  while (seen.find(kMark) == std::string::npos && absl::Now() < until) {
    pollfd p = {controller, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buffer[4096];
    const ssize_t n = read(controller, buffer, sizeof(buffer));
    if (n <= 0) break;
    seen.append(buffer, static_cast<size_t>(n));
  }
  close(terminal);
  close(controller);
  EXPECT_EQ(seen, kMark);
  ExpectUsage();
}

}  // namespace
