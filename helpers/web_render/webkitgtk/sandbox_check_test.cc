/*
 * Tests the sandbox trial in three settings: with shell scripts in place of the programs, with the
 * real programs on this kernel, and inside a user namespace that allows no nested ones. The
 * scripts let each refusal be produced on demand and its message compared. The last test forks a
 * child that prepares its namespace in step with the parent over pipes and sends back the status
 * it got as text.
 */
#include "helpers/web_render/webkitgtk/sandbox_check.h"

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace k27::web_render::webkitgtk {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;

// A folder of stand-in programs, removed with the test.
class FakePrograms {
 public:
  // If the folder cannot be made, `dir_` stays empty, which a test must check before it uses the
  // scripts.
  FakePrograms() {
    std::string base = "/tmp/k27-sandbox-check-XXXXXX";
    if (mkdtemp(base.data()) != nullptr) dir_ = base;
  }
  ~FakePrograms() {
    // The scripts go first, since rmdir removes only an empty folder.
    for (const std::string& file : files_) unlink(file.c_str());
    if (!dir_.empty()) rmdir(dir_.c_str());
  }
  // Script writes an executable shell script `name` and returns its path.
  std::string Script(const std::string& name, const std::string& body) {
    const std::string path = absl::StrCat(dir_, "/", name);
    FILE* file = fopen(path.c_str(), "w");
    if (file == nullptr) return path;
    fprintf(file, "#!/bin/sh\n%s\n", body.c_str());
    fclose(file);
    chmod(path.c_str(), 0755);
    files_.push_back(path);
    return path;
  }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  std::vector<std::string> files_;
};

TEST(CheckSandboxCanStartTest, SaysWhatIsMissingOrRefused) {
  FakePrograms fake;
  ASSERT_FALSE(fake.dir().empty());
  const std::string proxy = fake.Script("xdg-dbus-proxy", "exit 0");
  struct Case {
    std::string name;
    SandboxPrograms programs;
    std::vector<std::string> want;  // parts of the message
  };
  // In "bwrap-killed", `$$` is the shell's own pid, so the trial sees a death by signal, not an
  // exit status. In "bwrap-hangs", `exec` makes sleep take over the shell's process, so the
  // trial's SIGKILL reaches sleep itself and leaves no orphan.
  const std::vector<Case> cases = {
      {"no bubblewrap",
       {.bwrap = fake.dir() + "/missing-bwrap", .dbus_proxy = proxy},
       {"missing-bwrap is not installed (Debian's bubblewrap)"}},
      {"no D-Bus proxy",
       {.bwrap = fake.Script("bwrap-ok", "exit 0"), .dbus_proxy = fake.dir() + "/missing-proxy"},
       {"missing-proxy is not installed (Debian's xdg-dbus-proxy)"}},
      {"the kernel refuses the namespaces",
       {.bwrap = fake.Script("bwrap-refused",
                             "echo 'bwrap: Creating new namespace failed: Operation not "
                             "permitted' >&2; exit 1"),
        .dbus_proxy = proxy},
       {"the kernel refuses it (bwrap: Creating new namespace failed: Operation not permitted)"}},
      {"bwrap dies without a word",
       {.bwrap = fake.Script("bwrap-killed", "kill -9 $$"), .dbus_proxy = proxy},
       {"bwrap was killed by signal 9"}},
      {"bwrap never ends",
       {.bwrap = fake.Script("bwrap-hangs", "exec sleep 600"),
        .dbus_proxy = proxy,
        .timeout = absl::Milliseconds(300)},
       {"did not end within 300ms"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    absl::Status status = CheckSandboxCanStart(c.programs);
    EXPECT_EQ(status.code(), absl::StatusCode::kFailedPrecondition) << status;
    for (const std::string& part : c.want) {
      EXPECT_THAT(std::string(status.message()),
                  AllOf(HasSubstr("the web process sandbox cannot start: "), HasSubstr(part),
                        HasSubstr("\"sandbox\" false renders without it")));
    }
  }
}

// The real programs, as scripts/install-deps installs them, on this machine's kernel.
TEST(CheckSandboxCanStartTest, PassesWhereTheKernelAllowsIt) {
  absl::Status status = CheckSandboxCanStart();
  EXPECT_TRUE(status.ok()) << status;
}

// The kernel's own refusal: a user that may make no user namespace, as where they are turned
// off. Setting that up needs root: a user namespace whose limit of nested ones is 0, entered as
// an ordinary user.
TEST(CheckSandboxCanStartTest, CatchesTheKernelsRefusalOfUserNamespaces) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to map users into a user namespace";
  // `ready` tells the parent that the child has its namespace, `go` tells the child that its ids
  // are mapped, and `answer` carries the status text back.
  int go[2], ready[2], answer[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(answer), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(go[1]);
    close(ready[0]);
    close(answer[0]);
    // Each failing step has its own exit code, 2 to 6, so the parent's check of the exit status
    // shows which one failed. `_exit` keeps the forked copy from running the test program's exit
    // handlers.
    if (unshare(CLONE_NEWUSER) != 0) _exit(2);
    char c = 'u';
    if (write(ready[1], &c, 1) != 1 || read(go[0], &c, 1) != 1) _exit(3);
    // The limit belongs to the user namespace it is written in, so the machine's own stays as it
    // was. It must be written before the ids are dropped below, while the child is still root in
    // its namespace.
    int limit = open("/proc/sys/user/max_user_namespaces", O_WRONLY);
    if (limit < 0 || write(limit, "0", 1) != 1) _exit(4);
    close(limit);
    // The user id is changed last, because the two calls before it need the privilege it gives up.
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(5);
    const std::string said = CheckSandboxCanStart().ToString();
    if (write(answer[1], said.data(), said.size()) < 0) _exit(6);
    _exit(0);
  }
  // With the parent's write ends closed, a child that dies early makes the reads below return 0
  // instead of blocking.
  close(go[0]);
  close(ready[1]);
  close(answer[1]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  // The map takes ids 0 to 65535 to themselves, which covers the 65534 the child switches to; 9 is
  // the length of the string.
  for (const char* map : {"uid_map", "gid_map"}) {
    const std::string path = absl::StrCat("/proc/", child, "/", map);
    int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0) << path;
    ASSERT_GT(write(fd, "0 0 65536", 9), 0) << path;
    close(fd);
  }
  ASSERT_EQ(write(go[1], "g", 1), 1);
  std::string said;
  char buffer[512];
  for (ssize_t n; (n = read(answer[0], buffer, sizeof(buffer))) > 0;) said.append(buffer, n);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_THAT(said, AllOf(HasSubstr("FAILED_PRECONDITION"), HasSubstr("the kernel refuses it"),
                          HasSubstr("bwrap: ")));
}

}  // namespace
}  // namespace k27::web_render::webkitgtk
