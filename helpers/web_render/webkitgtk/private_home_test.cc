#include "helpers/web_render/webkitgtk/private_home.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"

namespace k27::web_render::webkitgtk {
namespace {

constexpr const char* kVariables[] = {
    "HOME",           "TMPDIR",          "DISPLAY",       "XAUTHORITY",    "XDG_RUNTIME_DIR",
    "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"};

// ScopedEnvironment puts the variables the unit reads and writes back as they were.
class ScopedEnvironment {
 public:
  ScopedEnvironment() {
    for (const char* name : kVariables) {
      const char* value = getenv(name);
      if (value != nullptr) saved_[name] = value;
    }
  }
  ~ScopedEnvironment() {
    for (const char* name : kVariables) {
      auto found = saved_.find(name);
      if (found == saved_.end()) {
        unsetenv(name);
      } else {
        setenv(name, found->second.c_str(), 1);
      }
    }
  }

 private:
  std::map<std::string, std::string> saved_;
};

std::string Env(const char* name) {
  const char* value = getenv(name);
  return value == nullptr ? "" : value;
}

// A user's home folder for the test, with an X authority file or not.
class UserHome {
 public:
  explicit UserHome(bool with_authority) {
    std::string base = "/tmp/k27-user-home-XXXXXX";
    if (mkdtemp(base.data()) != nullptr) path_ = base;
    mkdir((path_ + "/tmp").c_str(), 0700);
    if (with_authority) {
      FILE* file = fopen((path_ + "/.Xauthority").c_str(), "w");
      if (file != nullptr) fclose(file);
    }
  }
  ~UserHome() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(PrivateHomeTest, PointsTheHomeAndTheXdgFoldersIntoAFolderOfItsOwn) {
  struct Case {
    std::string name;
    // tmpdir: "" unset, "home" a folder in the user's home, else the path.
    std::string tmpdir;
    std::string want_base;
  };
  const std::vector<Case> cases = {
      {"no TMPDIR", "", "/tmp/"},
      {"TMPDIR in the user's home", "home", "/tmp/"},
      {"TMPDIR elsewhere", "/var/tmp", "/var/tmp/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnvironment restore;
    UserHome user(/*with_authority=*/false);
    setenv("HOME", user.path().c_str(), 1);
    if (c.tmpdir.empty()) {
      unsetenv("TMPDIR");
    } else {
      setenv("TMPDIR", c.tmpdir == "home" ? (user.path() + "/tmp").c_str() : c.tmpdir.c_str(), 1);
    }
    absl::StatusOr<std::unique_ptr<PrivateHome>> home = PrivateHome::Make();
    ASSERT_TRUE(home.ok()) << home.status();
    const std::string path = (*home)->path();
    EXPECT_TRUE(absl::StartsWith(path, c.want_base)) << path;
    struct stat info = {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    (*home)->Apply();
    EXPECT_EQ(Env("HOME"), path + "/home");
    for (const char* name : {"XDG_RUNTIME_DIR", "XDG_CACHE_HOME", "XDG_CONFIG_HOME",
                             "XDG_DATA_HOME", "XDG_STATE_HOME", "TMPDIR"}) {
      SCOPED_TRACE(name);
      EXPECT_TRUE(absl::StartsWith(Env(name), path + "/")) << Env(name);
    }
    for (const char* name : {"HOME", "XDG_RUNTIME_DIR", "TMPDIR"}) {
      EXPECT_TRUE(std::filesystem::is_directory(Env(name))) << name;
    }
    // The units that make folders of a render (the PDF's, the content filter's) leave a TMPDIR
    // that lies in the home for /tmp, where a killed helper's folders would stay behind.
    EXPECT_FALSE(absl::StartsWith(Env("TMPDIR"), Env("HOME") + "/")) << Env("TMPDIR");
    // What the engine leaves in it goes with it.
    const std::string left = Env("XDG_RUNTIME_DIR") + "/.flatpak/webkit-1-2";
    std::filesystem::create_directories(left);
    FILE* file = fopen((left + "/bwrapinfo.json").c_str(), "w");
    ASSERT_NE(file, nullptr);
    fclose(file);
    home->reset();
    EXPECT_FALSE(std::filesystem::exists(path)) << path;
  }
}

// A TMPDIR so deep that the engine's sockets would not fit is refused at once, where the engine
// would abort the helper at its first page.
TEST(PrivateHomeTest, RefusesAFolderTooDeepForTheEnginesSockets) {
  ScopedEnvironment restore;
  const std::string deep = "/tmp/" + std::string(60, 'd');
  std::filesystem::create_directories(deep);
  setenv("TMPDIR", deep.c_str(), 1);
  absl::StatusOr<std::unique_ptr<PrivateHome>> home = PrivateHome::Make();
  EXPECT_EQ(home.status().code(), absl::StatusCode::kUnavailable) << home.status();
  EXPECT_TRUE(std::filesystem::is_empty(deep));
  std::filesystem::remove_all(deep);
}

TEST(PrivateHomeTest, KeepsTheUsersXAuthorityOnlyForADisplayThatMayNeedIt) {
  struct Case {
    std::string name;
    bool display;
    bool authority_file;
    std::string xauthority;  // as set before; "" unset
    // want: "user" the user's file, "" unset, else the value
    std::string want;
  };
  const std::vector<Case> cases = {
      {"a display and the user's file", true, true, "", "user"},
      {"a display, XAUTHORITY set already", true, true, "/run/user/1/auth", "/run/user/1/auth"},
      {"a display, no file", true, false, "", ""},
      {"no display: the helper starts its own", false, true, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnvironment restore;
    UserHome user(c.authority_file);
    setenv("HOME", user.path().c_str(), 1);
    unsetenv("TMPDIR");
    if (c.display) {
      setenv("DISPLAY", ":99", 1);
    } else {
      unsetenv("DISPLAY");
    }
    if (c.xauthority.empty()) {
      unsetenv("XAUTHORITY");
    } else {
      setenv("XAUTHORITY", c.xauthority.c_str(), 1);
    }
    absl::StatusOr<std::unique_ptr<PrivateHome>> home = PrivateHome::Make();
    ASSERT_TRUE(home.ok()) << home.status();
    (*home)->Apply();
    EXPECT_EQ(Env("XAUTHORITY"), c.want == "user" ? user.path() + "/.Xauthority" : c.want);
  }
}

}  // namespace
}  // namespace k27::web_render::webkitgtk
