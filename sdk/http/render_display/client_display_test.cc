#include "sdk/http/render_display/client_display.h"

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/strings/string_view.h"
#include "absl/time/clock.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "sdk/http/render_client/client_test_util.h"
#include "sdk/http/render_display/internal/test_x_client.h"
#include "thread/thread/fiber.h"
#include "thread/thread/select.h"
#include "thread/thread/thread_pool.h"

extern char** environ;

namespace k27::sdk::http::render_client {
namespace {

using ::testing::MatchesRegex;

using ::k27::testing::ProcessGone;
using ::k27::testing::ReadFile;
using ::k27::testing::WaitFor;
using testing::TempPath;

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
      if (std::stoi(local.substr(colon + 1), nullptr, 16) == port) return true;
    }
  }
  return false;
}

// WithPath sets PATH for its lifetime, so that Start finds (or misses) the Xvfb a test means.
class WithPath {
 public:
  explicit WithPath(const std::string& path) : saved_(getenv("PATH")) {
    setenv("PATH", path.c_str(), 1);
  }
  ~WithPath() { setenv("PATH", saved_.c_str(), 1); }

 private:
  std::string saved_;
};

TEST(HeadlessDisplayTest, StartsAndStops) {
  absl::StatusOr<std::unique_ptr<HeadlessDisplay>> display = HeadlessDisplay::Start();
  ASSERT_TRUE(display.ok()) << display.status();
  ASSERT_THAT((*display)->display(), MatchesRegex(":[0-9]+"));
  const int number = std::stoi((*display)->display().substr(1));
  pid_t pid = (*display)->pid();
  ASSERT_GT(pid, 0);
  EXPECT_FALSE(ProcessGone(pid));
  std::vector<pid_t> server = testing::Descendants(pid);
  ASSERT_EQ(server.size(), 1u) << "the keeper runs Xvfb";
  // The server listens on its Unix socket, not on TCP.
  const std::string socket = absl::StrCat("/tmp/.X11-unix/X", number);
  EXPECT_EQ(access(socket.c_str(), F_OK), 0) << socket;
  EXPECT_FALSE(ListensOnTcp(6000 + number));
  display->reset();
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);  // reaped by its owner
  EXPECT_TRUE(WaitFor([&] { return ProcessGone(server[0]); })) << server[0];
}

// Clients that come one after another, each connecting as the previous one leaves (as helpers do),
// all get in, and the server keeps its state between them: it never resets. Each client counts
// itself in a property of the root window, which a reset would clear.
TEST(HeadlessDisplayTest, StaysUpForClientsInARow) {
  absl::StatusOr<std::unique_ptr<HeadlessDisplay>> display = HeadlessDisplay::Start();
  ASSERT_TRUE(display.ok()) << display.status();
  constexpr long kClients = 200;
  for (long i = 0; i < kClients; ++i) {
    SCOPED_TRACE(absl::StrCat("client ", i));
    std::optional<long> seen = testing::VisitAndCount((*display)->display());
    ASSERT_TRUE(seen.has_value()) << "refused";
    ASSERT_EQ(*seen, i) << "the server reset after the previous client left";
  }
}

// Every helper holds two clients of the display (its own and its web process's), a helper started
// ahead too: a server with X's usual limit of 256 clients refuses the helpers beyond some 125 on
// one display ("Maximum number of clients reached"), and gtk_init_check fails in them. The
// display takes far more.
TEST(HeadlessDisplayTest, TakesThePagesOfManyHelpersAtOnce) {
  absl::StatusOr<std::unique_ptr<HeadlessDisplay>> display = HeadlessDisplay::Start();
  ASSERT_TRUE(display.ok()) << display.status();
  constexpr int kClients = 600;
  EXPECT_EQ(testing::ConnectedAtOnce((*display)->display(), kClients), kClients);
}

// On a fiber the wait for the server sleeps the fiber instead of holding its worker: with the one
// worker CMake gives this test, another fiber runs while the server starts.
TEST(HeadlessDisplayTest, StartOnAFiberLeavesTheWorkerToOthers) {
  ASSERT_EQ(thread::PoolWorkerCount(), 1u) << "run with K27_POOL_THREADS=1";
  thread::PermanentEvent starting;
  std::atomic<bool> started{false};
  std::optional<bool> started_when_the_other_ran;
  absl::StatusOr<std::unique_ptr<HeadlessDisplay>> display;
  thread::Fiber starter(
      thread::Fiber::Unstarted{},
      [&] {
        starting.Notify();
        display = HeadlessDisplay::Start(absl::Seconds(60));
        started = true;
      },
      thread::TreeOptions{.name = "display-starter"});
  thread::Fiber other(
      thread::Fiber::Unstarted{},
      [&] {
        if (thread::SelectUntil(absl::Now() + absl::Seconds(60), {{&starting}}) == 0) {
          started_when_the_other_ran = started.load();
        }
      },
      thread::TreeOptions{.name = "display-other"});
  other.Start();
  starter.Start();
  other.Join();
  starter.Join();
  ASSERT_TRUE(display.ok()) << display.status();
  ASSERT_TRUE(started_when_the_other_ran.has_value());
  EXPECT_FALSE(*started_when_the_other_ran) << "the start held the worker until the server was up";
}

TEST(HeadlessDisplayTest, FailuresSayWhy) {
  const std::string folder = TempPath("fake_xvfb");
  struct Case {
    std::string name;
    std::string script;  // the fake Xvfb's commands, or empty for none on PATH
    absl::Duration timeout;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no Xvfb", "", absl::Seconds(15),
       "Xvfb ended before it accepted clients: xvfb-keeper: 1: Xvfb: not found"},
      {"Xvfb ends at once", "echo 'no screens found' >&2\nexit 1\n", absl::Seconds(15),
       "Xvfb ended before it accepted clients: no screens found"},
      {"Xvfb stays silent", "exec /bin/sleep 60\n", absl::Milliseconds(300),
       "Xvfb did not start within 300ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0) << strerror(errno);
    const std::string program = folder + "/Xvfb";
    if (!c.script.empty()) {
      std::ofstream(program) << "#!/bin/sh\n" << c.script;
      ASSERT_EQ(chmod(program.c_str(), 0755), 0);
    }
    const absl::Time start = absl::Now();
    absl::StatusOr<std::unique_ptr<HeadlessDisplay>> display;
    {
      WithPath path(folder);
      display = HeadlessDisplay::Start(c.timeout);
    }
    EXPECT_LT(absl::Now() - start, absl::Seconds(10)) << "the fake server was waited for";
    EXPECT_EQ(display.status().code(), absl::StatusCode::kUnavailable) << display.status();
    EXPECT_EQ(std::string(display.status().message()), c.message);
    // Nothing is left behind: the keeper and the fake server have been reaped.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    unlink(program.c_str());
    rmdir(folder.c_str());
  }
}

// Run as a child by the next test: owns a display, writes the pids of its server processes to the
// file that K27_DISPLAY_OWNER_PIDS names, and waits to be killed.
TEST(HeadlessDisplayTest, DISABLED_OwnerWaitingToBeKilled) {
  absl::StatusOr<std::unique_ptr<HeadlessDisplay>> display = HeadlessDisplay::Start();
  ASSERT_TRUE(display.ok()) << display.status();
  std::string pids;
  for (pid_t pid : testing::Descendants(getpid())) absl::StrAppend(&pids, pid, " ");
  const std::string path = getenv("K27_DISPLAY_OWNER_PIDS");
  std::ofstream(path + ".tmp") << pids;
  rename((path + ".tmp").c_str(), path.c_str());
  for (;;) pause();
}

TEST(HeadlessDisplayTest, ServerEndsWhenItsOwnerIsKilled) {
  const std::string pids_file = TempPath("display_owner_pids");
  const std::string variable = absl::StrCat("K27_DISPLAY_OWNER_PIDS=", pids_file);
  std::vector<char*> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) environment.push_back(*entry);
  environment.push_back(const_cast<char*>(variable.c_str()));
  environment.push_back(nullptr);
  pid_t owner = fork();
  ASSERT_GE(owner, 0);
  if (owner == 0) {
    execle("/proc/self/exe", "client_display_test", "--gtest_also_run_disabled_tests",
           "--gtest_filter=HeadlessDisplayTest.DISABLED_OwnerWaitingToBeKilled", nullptr,
           environment.data());
    _exit(127);
  }
  std::vector<pid_t> server;
  ASSERT_TRUE(WaitFor([&] {
    server.clear();
    for (absl::string_view word : absl::StrSplit(ReadFile(pids_file), ' ', absl::SkipEmpty())) {
      pid_t pid;
      if (absl::SimpleAtoi(word, &pid)) server.push_back(pid);
    }
    return !server.empty();
  }));
  EXPECT_EQ(server.size(), 2u) << "the keeper and Xvfb";
  kill(owner, SIGKILL);
  ASSERT_EQ(waitpid(owner, nullptr, 0), owner);
  for (pid_t pid : server) {
    EXPECT_TRUE(WaitFor([&] { return ProcessGone(pid); })) << pid << " outlived its owner";
  }
  unlink(pids_file.c_str());
}

}  // namespace
}  // namespace k27::sdk::http::render_client
