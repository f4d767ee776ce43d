// A fixture for tests that run the `web-render` program as a user does: a scratch folder, the
// program started with a chosen environment and its standard output and error in files, and a
// listing of what it left (files are read with tests/support/test_util.h).
//
// Thread-safety: one fixture per test, used by the test's thread.

#ifndef TOOLS_WEB_RENDER_COMMAND_TEST_UTIL_H_
#define TOOLS_WEB_RENDER_COMMAND_TEST_UTIL_H_

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"
#include "tests/support/test_util.h"
#include "tools/web_render/folder_test_util.h"

namespace k27::tools::web_render::testing {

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
    pid_t pid = ::k27::testing::StartProgram(std::move(args), std::move(env), stdout_path(),
                                             stderr_path(), stderr_fd);
    EXPECT_GT(pid, 0);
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
