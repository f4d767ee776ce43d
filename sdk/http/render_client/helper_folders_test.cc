#include "sdk/http/render_client/helper_folders.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "gtest/gtest.h"

namespace k27::sdk::http::render_client {
namespace {

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A scratch folder for the folders under test, removed with the test.
class Base {
 public:
  Base() {
    std::string path = absl::StrCat(::testing::TempDir(), "/helper_folders_XXXXXX");
    if (mkdtemp(path.data()) != nullptr) path_ = path;
  }
  ~Base() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }
  bool Has(const std::string& name) const {
    struct stat info;
    return lstat(absl::StrCat(path_, "/", name).c_str(), &info) == 0;
  }

 private:
  std::string path_;
};

// The parts of this process's folders' names, as a folder made here names them.
struct OwnName {
  std::string pid_namespace;
  std::string pid;
  std::string start;
};

OwnName OwnNameIn(const std::string& base) {
  absl::StatusOr<std::unique_ptr<HelperFolder>> folder = HelperFolder::Make(base);
  EXPECT_TRUE(folder.ok()) << folder.status();
  if (!folder.ok()) return {};
  const std::string name = (*folder)->path().substr(base.size() + 1);
  std::vector<std::string> parts =
      absl::StrSplit(name.substr(std::string(kHelperFolderPrefix).size()), '-');
  EXPECT_EQ(parts.size(), 4u) << name;
  if (parts.size() != 4) return {};
  return {parts[0], parts[1], parts[2]};
}

// A process id that named a process of this test, reaped already.
pid_t ReapedPid() {
  const pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  return child;
}

TEST(HelperFolderTest, IsPrivateAndGoesWithAllItHolds) {
  Base base;
  absl::StatusOr<std::unique_ptr<HelperFolder>> folder = HelperFolder::Make(base.path());
  ASSERT_TRUE(folder.ok()) << folder.status();
  const std::string path = (*folder)->path();
  struct stat info;
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // What a helper may leave: files, a folder it made read-only, a link to something outside that
  // must not be followed.
  const std::string outside = absl::StrCat(base.path(), "/outside");
  std::ofstream(outside) << "kept";
  std::filesystem::create_directories(path + "/a/b");
  std::ofstream(path + "/a/b/file") << "x";
  chmod((path + "/a/b").c_str(), 0500);
  chmod((path + "/a").c_str(), 0500);
  symlink(outside.c_str(), (path + "/link").c_str());
  folder->reset();
  EXPECT_NE(lstat(path.c_str(), &info), 0) << path;
  EXPECT_EQ(ReadWhole(outside), "kept");
}

TEST(HelperFolderTest, BaseIsTmpdirUnlessItLiesInTheHome) {
  struct Case {
    const char* tmpdir;  // nullptr: unset
    const char* home;
    std::string want;
  };
  const std::vector<Case> cases = {
      {nullptr, "/home/u", "/tmp"},
      {"", "/home/u", "/tmp"},
      {"/var/tmp/", "/home/u", "/var/tmp"},
      {"/home/u/tmp", "/home/u", "/tmp"},
      {"/home/u", "/home/u", "/tmp"},
      {"/home/user2/tmp", "/home/u", "/home/user2/tmp"},
      // The engine's sockets deep inside would not fit a socket's path.
      {"/var/cache/very/long/tmp", "/home/u", "/tmp"},
  };
  const char* saved_tmpdir = getenv("TMPDIR");
  const std::string tmpdir_before = saved_tmpdir == nullptr ? "" : saved_tmpdir;
  const std::string home_before = getenv("HOME") == nullptr ? "" : getenv("HOME");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tmpdir == nullptr ? "unset" : c.tmpdir);
    if (c.tmpdir == nullptr) {
      unsetenv("TMPDIR");
    } else {
      setenv("TMPDIR", c.tmpdir, 1);
    }
    setenv("HOME", c.home, 1);
    EXPECT_EQ(HelperFolderBase(), c.want);
  }
  if (saved_tmpdir == nullptr) {
    unsetenv("TMPDIR");
  } else {
    setenv("TMPDIR", tmpdir_before.c_str(), 1);
  }
  setenv("HOME", home_before.c_str(), 1);
}

// Only what is provably a dead owner's goes: this process's folders stay, and so do those of a
// pid namespace that cannot be looked up from here, other users' and anything of another form.
TEST(HelperFolderTest, OnlyTheFoldersOfOwnersThatNoLongerRunAreRemoved) {
  Base base;
  const OwnName own = OwnNameIn(base.path());
  ASSERT_FALSE(own.pid.empty());
  const pid_t reaped = ReapedPid();
  struct Case {
    std::string name;
    bool stays;
  };
  auto named = [&](const std::string& pid_namespace, const std::string& pid,
                   const std::string& start) {
    return absl::StrCat(kHelperFolderPrefix, pid_namespace, "-", pid, "-", start, "-Ab12Cd");
  };
  const std::string start_plus_one = absl::StrCat(std::stoull(own.start) + 1);
  const std::string dead = absl::StrCat(reaped);
  const std::vector<Case> cases = {
      {named(own.pid_namespace, own.pid, own.start), true},
      {named(own.pid_namespace, dead, own.start), false},
      // The pid now names a process that started at another time: its owner is gone.
      {named(own.pid_namespace, own.pid, start_plus_one), false},
      {named("1", dead, own.start), true},
      {named(own.pid_namespace, "0", own.start), true},
      {named(own.pid_namespace, "x", own.start), true},
      {absl::StrCat(kHelperFolderPrefix, own.pid_namespace, "-", reaped), true},
      {"k27-home-Ab12Cd", true},
  };
  for (const Case& c : cases) {
    std::filesystem::create_directories(absl::StrCat(base.path(), "/", c.name, "/inside"));
  }
  // A link and a file of a stale owner's name are not folders of a helper.
  const std::string target = absl::StrCat(base.path(), "/target");
  std::filesystem::create_directories(target);
  const std::string link_name = named(own.pid_namespace, dead, "1");
  symlink(target.c_str(), absl::StrCat(base.path(), "/", link_name).c_str());
  const std::string file_name = named(own.pid_namespace, own.pid, "2");
  std::ofstream(absl::StrCat(base.path(), "/", file_name)) << "a file";

  EXPECT_EQ(RemoveStaleHelperFolders(base.path()), 2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base.Has(c.name), c.stays);
  }
  EXPECT_TRUE(base.Has(link_name));
  EXPECT_TRUE(base.Has("target"));
  EXPECT_TRUE(base.Has(file_name));
}

}  // namespace
}  // namespace k27::sdk::http::render_client
