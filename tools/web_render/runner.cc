#include "tools/web_render/runner.h"

#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/strings/string_view.h"

namespace k27::tools::web_render {
namespace {

sigset_t InterruptSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

void BlockInterrupts() {
  sigset_t set = InterruptSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void Runner::EndRunningHelpers() const {
  // Every helper is a child of ours and leads its own process group (with its engine
  // processes); the children of every thread are listed under that thread.
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return;
  while (dirent* task = readdir(tasks)) {
    if (task->d_name[0] == '.') continue;
    std::ifstream in(absl::StrCat("/proc/self/task/", task->d_name, "/children"));
    std::string line;
    std::getline(in, line);
    for (absl::string_view word : absl::StrSplit(line, ' ', absl::SkipEmpty())) {
      pid_t child;
      if (!absl::SimpleAtoi(word, &child) || child == spare_) continue;
      if (getpgid(child) == child) kill(-child, SIGKILL);
    }
  }
  closedir(tasks);
}

bool Runner::Run(size_t count, const std::function<bool(size_t)>& page) {
  std::atomic<size_t> next{0};
  std::atomic<bool> finished{false};
  std::thread watcher([&] {
    sigset_t set = InterruptSignals();
    timespec slice{0, 50 * 1000 * 1000};
    while (!finished.load(std::memory_order_acquire)) {
      // Polling for the end keeps the watcher joinable without a signal of its own.
      if (sigtimedwait(&set, nullptr, &slice) > 0) {
        interrupted_.store(true, std::memory_order_release);
        EndRunningHelpers();
      }
    }
  });
  auto work = [&] {
    for (;;) {
      if (interrupted()) return;
      size_t i = next.fetch_add(1);
      if (i >= count) return;
      page(i);
      // A helper started just as the interruption came is ended here at the latest.
      if (interrupted()) EndRunningHelpers();
    }
  };
  std::vector<std::thread> workers;
  size_t n = std::min<size_t>(static_cast<size_t>(jobs_), count);
  for (size_t i = 0; i < n; ++i) workers.emplace_back(work);
  for (std::thread& worker : workers) worker.join();
  finished.store(true, std::memory_order_release);
  watcher.join();
  return interrupted();
}

}  // namespace k27::tools::web_render
