// Small helpers shared by the render client's tests: files the stand-in helper leaves, and
// whether a process is gone.
//
// Thread-safety: plain functions.

#ifndef SDK_HTTP_RENDER_CLIENT_TEST_UTIL_H_
#define SDK_HTTP_RENDER_CLIENT_TEST_UTIL_H_

#include <dirent.h>
#include <poll.h>
#include <sys/types.h>
#include <unistd.h>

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
#include "absl/time/time.h"
#include "gtest/gtest.h"

namespace k27::sdk::http::render_client::testing {

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// TempPath is a path in the test's temporary folder, distinct per process.
inline std::string TempPath(absl::string_view name) {
  return absl::StrCat(::testing::TempDir(), "/client_test_", getpid(), "_", name);
}

// ProcessGone tells whether `pid` has ended: gone, or a zombie waiting for a parent that is not
// us (an orphan waits for the system's reaper).
inline bool ProcessGone(pid_t pid) {
  std::string stat = ReadFile(absl::StrCat("/proc/", pid, "/stat"));
  if (stat.empty()) return true;
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
}

// WaitFor polls `done` until it holds or a generous bound passes; the bound is only there so
// that a fault fails the test instead of hanging it.
template <typename Done>
bool WaitFor(Done done, absl::Duration bound = absl::Seconds(30)) {
  const absl::Time until = absl::Now() + bound;
  while (!done()) {
    if (absl::Now() > until) return false;
    poll(nullptr, 0, 5);
  }
  return true;
}

// WaitForPid waits until `path` holds a process id (the stand-in's `mark` and `spawn-child`).
inline std::optional<pid_t> WaitForPid(const std::string& path) {
  pid_t pid = 0;
  if (!WaitFor([&] { return absl::SimpleAtoi(ReadFile(path), &pid) && pid > 0; })) {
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
      std::string line =
          ReadFile(absl::StrCat("/proc/", parent, "/task/", task->d_name, "/children"));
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

#endif  // SDK_HTTP_RENDER_CLIENT_TEST_UTIL_H_
