#include "sdk/http/render_client/helper_folders.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/strings/string_view.h"

namespace k27::sdk::http::render_client {
namespace {

// Owner is what a folder's name says of the process that made it.
struct Owner {
  uint64_t pid_namespace = 0;
  int64_t pid = 0;
  uint64_t start = 0;
};

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

uint64_t PidNamespace(const std::string& proc_pid) {
  struct stat info;
  return stat(absl::StrCat(proc_pid, "/ns/pid").c_str(), &info) == 0 ? info.st_ino : 0;
}

// StartTime is field 22 of /proc/PID/stat, the process's start in clock ticks since the boot;
// nullopt when there is no such process. The command name (field 2) may hold spaces and
// parentheses: the fields are counted from its last ')'.
std::optional<uint64_t> StartTime(const std::string& proc_pid) {
  const std::string stat = ReadWhole(absl::StrCat(proc_pid, "/stat"));
  const size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return std::nullopt;
  std::vector<absl::string_view> fields =
      absl::StrSplit(absl::string_view(stat).substr(paren + 1), ' ', absl::SkipEmpty());
  // fields[0] is field 3 (the state); field 22 is fields[19].
  uint64_t start = 0;
  if (fields.size() < 20 || !absl::SimpleAtoi(fields[19], &start)) return std::nullopt;
  return start;
}

// OwnTag is this process's part of its folders' names: PIDNS-PID-START.
const std::string& OwnTag() {
  static const std::string* tag = [] {
    const uint64_t start = StartTime("/proc/self").value_or(0);
    return new std::string(absl::StrCat(PidNamespace("/proc/self"), "-", getpid(), "-", start));
  }();
  return *tag;
}

// ParseOwner reads the owner from a folder's name, or nullopt for a name of another form.
std::optional<Owner> ParseOwner(absl::string_view name) {
  if (!absl::ConsumePrefix(&name, kHelperFolderPrefix)) return std::nullopt;
  std::vector<absl::string_view> parts = absl::StrSplit(name, '-');
  // PIDNS, PID, START and mkdtemp's six characters.
  if (parts.size() != 4 || parts[3].size() != 6) return std::nullopt;
  Owner owner;
  if (!absl::SimpleAtoi(parts[0], &owner.pid_namespace) ||
      !absl::SimpleAtoi(parts[1], &owner.pid) || !absl::SimpleAtoi(parts[2], &owner.start) ||
      owner.pid <= 0) {
    return std::nullopt;
  }
  return owner;
}

// IsStale tells whether `owner` provably no longer runs.
bool IsStale(const Owner& owner) {
  // Another namespace's process ids mean nothing here.
  if (owner.pid_namespace != PidNamespace("/proc/self")) return false;
  const std::string proc_pid = absl::StrCat("/proc/", owner.pid);
  std::optional<uint64_t> start = StartTime(proc_pid);
  if (!start.has_value()) {
    // Gone, unless /proc could not be read for another reason.
    struct stat info;
    return stat(proc_pid.c_str(), &info) != 0 && errno == ENOENT;
  }
  return *start != owner.start;
}

// RemoveIn removes everything in the open folder `dir` (which it closes); false when something
// stayed.
bool RemoveIn(int dir) {
  DIR* listing = fdopendir(dir);
  if (listing == nullptr) {
    close(dir);
    return false;
  }
  bool all = true;
  std::vector<std::string> names;
  while (dirent* entry = readdir(listing)) {
    const absl::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  for (const std::string& name : names) {
    struct stat info;
    if (fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(info.st_mode)) {
      // A folder made read-only keeps its entries; it is ours to open up.
      if ((info.st_mode & 0700) != 0700) fchmodat(dir, name.c_str(), 0700, 0);
      const int child = openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0 || !RemoveIn(child)) all = false;
      if (unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) all = false;
    } else if (unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
      all = false;
    }
  }
  closedir(listing);
  return all;
}

}  // namespace

std::string HelperFolderBase() {
  const char* tmpdir = std::getenv("TMPDIR");
  std::string base = tmpdir != nullptr && tmpdir[0] != '\0' ? tmpdir : "/tmp";
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  if (base.size() > kLongestBase) return "/tmp";
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0' && home != std::string_view("/") &&
      (base == home || absl::StartsWith(base, absl::StrCat(home, "/")))) {
    base = "/tmp";
  }
  return base;
}

absl::StatusOr<std::unique_ptr<HelperFolder>> HelperFolder::Make(const std::string& base) {
  const std::string in = base.empty() ? HelperFolderBase() : base;
  std::string path = absl::StrCat(in, "/", kHelperFolderPrefix, OwnTag(), "-XXXXXX");
  if (mkdtemp(path.data()) == nullptr) {
    return absl::UnavailableError(absl::StrCat("cannot make a folder for a web-render helper in ",
                                               in, ": ", strerror(errno)));
  }
  return std::unique_ptr<HelperFolder>(new HelperFolder(std::move(path)));
}

HelperFolder::~HelperFolder() { RemoveFolderTree(path_); }

bool RemoveFolderTree(const std::string& path) {
  const int dir = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return errno == ENOENT;
  const bool emptied = RemoveIn(dir);
  return rmdir(path.c_str()) == 0 && emptied;
}

int RemoveStaleHelperFolders(const std::string& base) {
  const std::string in = base.empty() ? HelperFolderBase() : base;
  DIR* listing = opendir(in.c_str());
  if (listing == nullptr) return 0;
  std::vector<std::string> stale;
  while (dirent* entry = readdir(listing)) {
    std::optional<Owner> owner = ParseOwner(entry->d_name);
    if (!owner.has_value()) continue;
    struct stat info;
    const std::string path = absl::StrCat(in, "/", entry->d_name);
    if (lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != geteuid()) {
      continue;
    }
    if (IsStale(*owner)) stale.push_back(path);
  }
  closedir(listing);
  int removed = 0;
  for (const std::string& path : stale) removed += RemoveFolderTree(path) ? 1 : 0;
  return removed;
}

}  // namespace k27::sdk::http::render_client
