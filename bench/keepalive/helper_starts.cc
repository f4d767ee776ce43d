#include "bench/keepalive/helper_starts.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "bench/keepalive/process_tree.h"

extern char** environ;

namespace k27::bench::keepalive {
namespace {

double MsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// Waits for `pid` and for every orphan handed to this process (it is their subreaper), so that
// the CPU of the helper's whole tree is in RUSAGE_CHILDREN when this returns.
void ReapTree(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  while (waitpid(-1, &status, 0) > 0) {
  }
}

}  // namespace

int StartHelpers(int count, bool fork_only, const std::vector<std::string>& exec_args,
                 const std::function<int()>& render_in_child) {
  prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  std::vector<char*> args = {const_cast<char*>("/proc/self/exe")};
  for (const std::string& arg : exec_args) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  for (int i = 0; i < count; ++i) {
    const double cpu_before = RusageMs(RUSAGE_CHILDREN);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid;
    if (fork_only) {
      pid = fork();
      if (pid == 0) {
        // The child renders with its output thrown away, so that only this process reports.
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        _exit(render_in_child());
      }
    } else {
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
      if (posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, args.data(), environ) != 0) {
        perror("posix_spawn");
        return 1;
      }
      posix_spawn_file_actions_destroy(&actions);
    }
    ReapTree(pid);
    nlohmann::json line = {{"i", i},
                           {"start", fork_only ? "fork" : "exec"},
                           {"wall_ms", MsSince(start)},
                           {"cpu_ms", RusageMs(RUSAGE_CHILDREN) - cpu_before}};
    printf("%s\n", line.dump().c_str());
    fflush(stdout);
  }
  return 0;
}

}  // namespace k27::bench::keepalive
