// Small helpers shared by the render client's tests: scratch paths, the process ids the stand-in
// helper leaves in files, and the processes below a helper. Reading files, telling whether a
// process is gone and polling come from tests/support/test_util.h.
//
// Thread-safety: plain functions.

#ifndef SDK_HTTP_RENDER_CLIENT_CLIENT_TEST_UTIL_H_
#define SDK_HTTP_RENDER_CLIENT_CLIENT_TEST_UTIL_H_

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/strings/string_view.h"
#include "gtest/gtest.h"
#include "tests/support/test_util.h"

namespace k27::sdk::http::render_client::testing {

// TempPath is a path in the test's temporary folder, distinct per process.
inline std::string TempPath(absl::string_view name) {
  return absl::StrCat(::testing::TempDir(), "/client_test_", getpid(), "_", name);
}

// WaitForPid waits until `path` holds a process id (the stand-in's `mark` and `spawn-child`).
inline std::optional<pid_t> WaitForPid(const std::string& path) {
  pid_t pid = 0;
  if (!::k27::testing::WaitFor(
          [&] { return absl::SimpleAtoi(::k27::testing::ReadFile(path), &pid) && pid > 0; })) {
    return std::nullopt;
  }
  return pid;
}

// Descendants lists the processes below `pid`, children before grandchildren.
inline std::vector<pid_t> Descendants(pid_t pid) {
  std::vector<pid_t> found;
  std::vector<pid_t> pending = {pid};
  while (!pending.empty()) {
    pid_t parent = pending.back();
    pending.pop_back();
    DIR* tasks = opendir(absl::StrCat("/proc/", parent, "/task").c_str());
    if (tasks == nullptr) continue;
    while (dirent* task = readdir(tasks)) {
      if (task->d_name[0] == '.') continue;
      std::string line = ::k27::testing::ReadFile(
          absl::StrCat("/proc/", parent, "/task/", task->d_name, "/children"));
      for (absl::string_view word : absl::StrSplit(line, ' ', absl::SkipEmpty())) {
        pid_t child;
        if (absl::SimpleAtoi(word, &child)) {
          found.push_back(child);
          pending.push_back(child);
        }
      }
    }
    closedir(tasks);
  }
  return found;
}

}  // namespace k27::sdk::http::render_client::testing

#endif  // SDK_HTTP_RENDER_CLIENT_CLIENT_TEST_UTIL_H_
