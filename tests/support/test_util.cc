/*
 * Reads files whole, looks up process states in /proc and spawns programs with a controlled
 * environment and redirected output. ProcessGone builds on ReadFile returning an empty string for
 * a missing file.
 */
#include "tests/support/test_util.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

#include "absl/strings/str_cat.h"

namespace k27::testing {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool ProcessGone(pid_t pid) {
  // The state letter follows the command name, which is in parentheses and may hold any byte.
  std::string stat = ReadFile(absl::StrCat("/proc/", pid, "/stat"));
  // A process that has been reaped has no stat file.
  if (stat.empty()) return true;
  // Searched from the end because the name may itself contain ")": in "42 (a) b) Z 1" the last one
  // is followed by a space and then the state, hence the offset of 2.
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
}

pid_t StartProgram(std::vector<std::string> args, std::vector<std::string> env,
                   const std::string& stdout_path, const std::string& stderr_path, int stderr_fd) {
  env.push_back("PATH=/usr/bin:/bin");
  for (const char* name : {"TSAN_OPTIONS", "ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
    if (const char* value = getenv(name)) env.push_back(absl::StrCat(name, "=", value));
  }
  // The pointers are taken only now that env is complete, since a later push_back could move its
  // strings.
  std::vector<char*> argv, envp;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  auto output = [](const std::string& path) { return path.empty() ? "/dev/null" : path.c_str(); };
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output(stdout_path), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  if (stderr_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stderr_fd, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, output(stderr_path), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
  }
  pid_t pid = -1;
  // posix_spawn does not search PATH, so args[0] must be a path.
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// With no descriptors, poll is simply a 5 ms sleep.
void PollPause() { poll(nullptr, 0, 5); }

}  // namespace k27::testing
