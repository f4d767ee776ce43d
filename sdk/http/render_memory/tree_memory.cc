#include "sdk/http/render_memory/tree_memory.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <deque>
#include <unordered_map>
#include <unordered_set>

#include "absl/strings/ascii.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/strings/string_view.h"

namespace k27::sdk::http::render_memory {
namespace {

// A status file is a few KiB; a children list of a busy process a few hundred bytes.
constexpr size_t kReadLimit = 64 * 1024;

// ReadSmallFile reads up to kReadLimit bytes of `path`; false when it cannot be opened.
bool ReadSmallFile(const std::string& path, std::string* text) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  text->clear();
  char buffer[4096];
  while (text->size() < kReadLimit) {
    ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text->append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return true;
}

// ForEachNumericEntry calls `fn` with each entry of the folder `path` whose name is a number.
template <typename Fn>
bool ForEachNumericEntry(const std::string& path, Fn fn) {
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return false;
  while (dirent* entry = readdir(dir)) {
    int value = 0;
    if (absl::SimpleAtoi(entry->d_name, &value) && value > 0) fn(static_cast<pid_t>(value));
  }
  closedir(dir);
  return true;
}

// StatusNumber is the number of the status line `name:` ("RssAnon:\t  1234 kB" gives 1234), or 0.
int64_t StatusNumber(absl::string_view status, absl::string_view name) {
  for (absl::string_view line : absl::StrSplit(status, '\n')) {
    if (line.size() <= name.size() || line.substr(0, name.size()) != name ||
        line[name.size()] != ':') {
      continue;
    }
    absl::string_view value = absl::StripAsciiWhitespace(line.substr(name.size() + 1));
    value = value.substr(0, value.find(' '));
    int64_t kib = 0;
    return absl::SimpleAtoi(value, &kib) && kib > 0 ? kib : 0;
  }
  return 0;
}

// ChildrenOf lists the children of `pid` from each of its threads' children lists, or gives
// false when the kernel keeps no such lists.
bool ChildrenOf(pid_t pid, const std::string& proc_root, std::vector<pid_t>* children) {
  const std::string tasks = absl::StrCat(proc_root, "/", pid, "/task");
  bool any_list = false;
  bool any_task = false;
  std::string text;
  ForEachNumericEntry(tasks, [&](pid_t tid) {
    any_task = true;
    if (!ReadSmallFile(absl::StrCat(tasks, "/", tid, "/children"), &text)) return;
    any_list = true;
    for (absl::string_view field : absl::StrSplit(text, ' ', absl::SkipWhitespace())) {
      int child = 0;
      if (absl::SimpleAtoi(field, &child) && child > 0) children->push_back(child);
    }
  });
  // A process that ended meanwhile has no tasks left to list: it has no children either.
  return any_list || !any_task;
}

// ParentOf is the parent of `pid` from its status file, or 0.
pid_t ParentOf(pid_t pid, const std::string& proc_root) {
  std::string status;
  if (!ReadSmallFile(absl::StrCat(proc_root, "/", pid, "/status"), &status)) return 0;
  return static_cast<pid_t>(StatusNumber(status, "PPid"));
}

// ChildrenByParent maps each process of the system to its children: the way to find them on a
// kernel without children lists, at the cost of reading every process's status.
std::unordered_map<pid_t, std::vector<pid_t>> ChildrenByParent(const std::string& proc_root) {
  std::unordered_map<pid_t, std::vector<pid_t>> children;
  ForEachNumericEntry(proc_root, [&](pid_t pid) {
    if (pid_t parent = ParentOf(pid, proc_root); parent > 0) children[parent].push_back(pid);
  });
  return children;
}

int64_t MemoryOfStatus(absl::string_view status) {
  return (StatusNumber(status, "RssAnon") + StatusNumber(status, "RssShmem")) * 1024;
}

}  // namespace

int64_t ProcessMemory(pid_t pid, const std::string& proc_root) {
  std::string status;
  if (!ReadSmallFile(absl::StrCat(proc_root, "/", pid, "/status"), &status)) return 0;
  return MemoryOfStatus(status);
}

TreeMemory ReadTreeMemory(pid_t root, const std::string& proc_root) {
  TreeMemory tree;
  std::string status;
  if (root <= 0 || !ReadSmallFile(absl::StrCat(proc_root, "/", root, "/status"), &status)) {
    return tree;
  }
  std::unordered_set<pid_t> seen = {root};
  std::deque<pid_t> pending = {root};
  std::unordered_map<pid_t, std::vector<pid_t>> by_parent;
  bool scanned = false;
  while (!pending.empty()) {
    const pid_t pid = pending.front();
    pending.pop_front();
    // A child listed a moment ago may have ended since: it holds nothing and has no children.
    if (pid != root && !ReadSmallFile(absl::StrCat(proc_root, "/", pid, "/status"), &status)) {
      continue;
    }
    tree.pids.push_back(pid);
    tree.bytes += MemoryOfStatus(status);
    std::vector<pid_t> children;
    if (!scanned && !ChildrenOf(pid, proc_root, &children)) {
      by_parent = ChildrenByParent(proc_root);
      scanned = true;
      children.clear();
    }
    if (scanned) {
      auto found = by_parent.find(pid);
      if (found != by_parent.end()) children = found->second;
    }
    for (pid_t child : children) {
      if (seen.insert(child).second) pending.push_back(child);
    }
  }
  return tree;
}

}  // namespace k27::sdk::http::render_memory
