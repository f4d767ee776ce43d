// A fixture for tests that run the `web-render` program as a user does: a scratch folder, the
// program started with a chosen environment and its standard output and error in files, and a
// listing of what it left (files are read with tests/support/test_util.h).
//
// Thread-safety: one fixture per test, used by the test's thread.

#ifndef TOOLS_WEB_RENDER_COMMAND_TEST_UTIL_H_
#define TOOLS_WEB_RENDER_COMMAND_TEST_UTIL_H_

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"

namespace k27::tools::web_render::testing {

// List returns the names in `dir`, sorted.
inline std::vector<std::string> List(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

class CommandFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = absl::StrCat(::testing::TempDir(), "/web_render_command_XXXXXX");
    ASSERT_NE(mkdtemp(dir_.data()), nullptr);
    out_ = dir_ + "/out";
  }
  void TearDown() override { ASSERT_EQ(system(absl::StrCat("rm -rf '", dir_, "'").c_str()), 0); }

  // Start runs web-render with `args` after "-o OUT", in an environment of only PATH, `env`
  // (NAME=VALUE) and the sanitizers' settings. Standard output goes to `stdout_path()`, standard
  // error to `stderr_path()`, or to `stderr_fd` when one is given (a terminal, say).
  pid_t Start(std::vector<std::string> args, std::vector<std::string> env, int stderr_fd = -1) {
    args.insert(args.begin(), {K27_WEB_RENDER, "-o", out_});
    env.push_back("PATH=/usr/bin:/bin");
    // A sanitizer build of the tool keeps the test's sanitizer settings.
    for (const char* name : {"TSAN_OPTIONS", "ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
      if (const char* value = getenv(name)) env.push_back(absl::StrCat(name, "=", value));
    }
    std::vector<char*> argv, envp;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, stdout_path().c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (stderr_fd >= 0) {
      posix_spawn_file_actions_adddup2(&actions, stderr_fd, 2);
    } else {
      posix_spawn_file_actions_addopen(&actions, 2, stderr_path().c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }

  // Wait returns the exit status, or 128 + the signal that ended the program.
  int Wait(pid_t pid) {
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // WritePage writes `html` into the scratch folder as `name` and returns its path.
  std::string WritePage(const std::string& name, const std::string& html) {
    std::string path = absl::StrCat(dir_, "/", name);
    std::ofstream(path) << html;
    return path;
  }

  std::string stdout_path() const { return dir_ + "/stdout"; }
  std::string stderr_path() const { return dir_ + "/stderr"; }

  std::string dir_;
  std::string out_;
};

}  // namespace k27::tools::web_render::testing

#endif  // TOOLS_WEB_RENDER_COMMAND_TEST_UTIL_H_
