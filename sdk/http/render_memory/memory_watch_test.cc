#include "sdk/http/render_memory/memory_watch.h"

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "absl/synchronization/notification.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace k27::sdk::http::render_memory {
namespace {

constexpr int64_t kMiB = int64_t{1} << 20;
// A process that should end ends within this, however loaded the machine.
constexpr int kExitWaitMs = 60000;

// Allocator is a forked child that touches `mib` MiB itself or in a grandchild, says so, and then
// waits until it is killed or the test lets it go.
class Allocator {
 public:
  struct Plan {
    int64_t mib = 0;
    bool in_grandchild = false;
    // own_group puts the child in a process group of its own, as the client starts a helper.
    bool own_group = true;
  };

  explicit Allocator(const Plan& plan) {
    if (pipe(ready_) != 0 || pipe(hold_) != 0) return;
    pid_ = fork();
    if (pid_ == 0) RunChild(plan);
    close(ready_[1]);
    close(hold_[0]);
    char c = 0;
    ready_ok_ = read(ready_[0], &c, 1) == 1;
  }

  ~Allocator() {
    close(hold_[1]);
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(ready_[0]);
  }

  pid_t pid() const { return pid_; }
  bool ready() const { return pid_ > 0 && ready_ok_; }

  // WaitForEnd waits for the child's end and tells the signal that ended it (0: it exited or
  // did not end in time).
  int WaitForEnd() {
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    if (pidfd < 0) return 0;
    pollfd wait = {pidfd, POLLIN, 0};
    int ready = poll(&wait, 1, kExitWaitMs);
    close(pidfd);
    if (ready != 1) return 0;
    int status = 0;
    if (waitpid(pid_, &status, 0) != pid_) return 0;
    reaped_ = true;
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }

  bool Alive() const { return !reaped_ && waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  [[noreturn]] void RunChild(const Plan& plan) {
    // Only the test's ends keep the pipes open: the child sees the end of `hold` when it lets go.
    close(ready_[0]);
    close(hold_[1]);
    if (plan.own_group) setpgid(0, 0);
    if (plan.in_grandchild && fork() != 0) {
      // The child waits with its grandchild, touching nothing.
      char c;
      while (read(hold_[0], &c, 1) > 0) {
      }
      _exit(0);
    }
    const size_t bytes = static_cast<size_t>(plan.mib * kMiB);
    // Written through a volatile pointer, page by page, so that no compiler drops the block.
    volatile char* block = static_cast<volatile char*>(malloc(bytes));
    if (block == nullptr) _exit(1);
    for (size_t i = 0; i < bytes; i += 4096) block[i] = 7;
    char c = 'r';
    if (write(ready_[1], &c, 1) != 1) _exit(1);
    while (read(hold_[0], &c, 1) > 0) {
    }
    _exit(block[0] == 7 ? 0 : 1);
  }

  int ready_[2] = {-1, -1};
  int hold_[2] = {-1, -1};
  pid_t pid_ = -1;
  bool ready_ok_ = false;
  bool reaped_ = false;
};

MemoryWatch::Options Cap(int64_t bytes) {
  MemoryWatch::Options options;
  options.cap_bytes = bytes;
  return options;
}

TEST(MemoryWatchTest, LeavesATreeUnderItsCapAlone) {
  Allocator child({.mib = 16});
  ASSERT_TRUE(child.ready());
  std::unique_ptr<MemoryWatch> watch = MemoryWatch::Start(child.pid(), Cap(256 * kMiB));
  watch->Stop();
  EXPECT_FALSE(watch->exceeded());
  // Stop's last reading saw what the child holds.
  EXPECT_GE(watch->peak_bytes(), 16 * kMiB);
  EXPECT_LE(watch->peak_bytes(), 256 * kMiB);
  EXPECT_TRUE(child.Alive());
}

struct KillCase {
  std::string name;
  Allocator::Plan plan;
};

TEST(MemoryWatchTest, KillsATreeAboveItsCap) {
  const std::vector<KillCase> cases = {
      {"the root holds it, in a group of its own", {.mib = 160}},
      {"a grandchild holds it", {.mib = 160, .in_grandchild = true}},
      {"the root shares the watcher's group, which is spared", {.mib = 160, .own_group = false}},
  };
  for (const KillCase& c : cases) {
    SCOPED_TRACE(c.name);
    Allocator child(c.plan);
    ASSERT_TRUE(child.ready());
    std::unique_ptr<MemoryWatch> watch = MemoryWatch::Start(child.pid(), Cap(64 * kMiB));
    EXPECT_EQ(child.WaitForEnd(), SIGKILL);
    watch->Stop();
    EXPECT_TRUE(watch->exceeded());
    EXPECT_GT(watch->peak_bytes(), 64 * kMiB);
  }
}

TEST(MemoryWatchTest, CallsItsOwnActionOnceWithTheReadingAboveTheCap) {
  Allocator child({.mib = 96});
  ASSERT_TRUE(child.ready());
  std::atomic<int> calls{0};
  std::atomic<int64_t> seen_bytes{0};
  std::atomic<bool> saw_child{false};
  absl::Notification called;
  MemoryWatch::Options options = Cap(32 * kMiB);
  options.on_exceeded = [&](const TreeMemory& tree) {
    seen_bytes = tree.bytes;
    saw_child = !tree.pids.empty() && tree.pids.front() == child.pid();
    if (calls.fetch_add(1) == 0) called.Notify();
  };
  std::unique_ptr<MemoryWatch> watch = MemoryWatch::Start(child.pid(), std::move(options));
  ASSERT_TRUE(called.WaitForNotificationWithTimeout(absl::Milliseconds(kExitWaitMs)));
  // The tree stays above the cap for every later reading, Stop's last one included.
  watch->Stop();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_GT(seen_bytes.load(), 32 * kMiB);
  EXPECT_TRUE(saw_child.load());
  EXPECT_TRUE(watch->exceeded());
  // The action replaced the kill.
  EXPECT_TRUE(child.Alive());
}

}  // namespace
}  // namespace k27::sdk::http::render_memory
