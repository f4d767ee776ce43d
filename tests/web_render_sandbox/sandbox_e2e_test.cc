// The web process sandbox, checked from inside the web process: a test-only extension tries what
// a page that took its process over would try, to read the user's files and the output folder and
// to write outside its runtime folders. The same probe runs with the sandbox off, where it must
// reach every file, so that a probe that saw nothing cannot pass for a sandbox that hid all. The
// engine is set up as the helper sets it up (testing/page_process.h).
// As root, the probe also runs as an ordinary user (nobody), as most users run the helper.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "gtest/gtest.h"
#include "helpers/web_render/webkitgtk/testing/page_process.h"
#include "tests/support/test_http_server.h"
#include "tests/support/test_util.h"

namespace k27::web_render::webkitgtk {
namespace {

constexpr uid_t kNobody = 65534;

void WriteFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  FILE* file = fopen(path.c_str(), "w");
  ASSERT_NE(file, nullptr) << path;
  fputs(text.c_str(), file);
  fclose(file);
  chmod(path.c_str(), 0644);
}

// Scene is a user's home with the files a desktop user has, an output folder beside it, and a
// path in the system's temporary folder that nothing holds yet.
class Scene {
 public:
  Scene() {
    home_ = MakeFolder("/tmp/k27-sandbox-home-XXXXXX");
    output_ = MakeFolder("/tmp/k27-sandbox-out-XXXXXX");
    for (const char* file :
         {".k27-secret", ".config/fontconfig/fonts.conf", ".config/gtk-3.0/settings.ini",
          ".local/share/fonts/font.ttf", ".fonts/font.ttf", ".icons/icon.png", ".themes/theme.css",
          ".cache/cached", "Documents/letter.txt", "web-render-out/page.html"}) {
      secrets_.push_back(absl::StrCat(home_, "/", file));
    }
    secrets_.push_back(output_ + "/page.html");
    for (const std::string& path : secrets_) WriteFile(path, "secret");
    // Everyone may read and write the scene, so that the probe run as nobody without the sandbox
    // reaches it all, as the control must.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home_)) {
      if (entry.is_directory()) chmod(entry.path().c_str(), 0777);
    }
    chmod(home_.c_str(), 0777);
    chmod(output_.c_str(), 0777);
    outside_ = absl::StrCat("/tmp/k27-sandbox-written-", getpid(), "-", counter_++);
  }
  ~Scene() {
    std::error_code ignored;
    std::filesystem::remove_all(home_, ignored);
    std::filesystem::remove_all(output_, ignored);
    std::filesystem::remove(outside_, ignored);
  }

  const std::string& home() const { return home_; }
  const std::vector<std::string>& secrets() const { return secrets_; }
  // Writes are the files the probe tries to make: in the home, in the output folder and in the
  // system's temporary folder.
  std::vector<std::string> Writes() const {
    return {home_ + "/planted", output_ + "/planted.html", outside_};
  }
  const std::string& outside() const { return outside_; }

  std::string Operations() const {
    std::string text = "read /etc/os-release\n";  // a system file, there in the sandbox too
    for (const std::string& path : secrets_) absl::StrAppend(&text, "read ", path, "\n");
    for (const std::string& path : Writes()) absl::StrAppend(&text, "write ", path, "\n");
    return text;
  }

 private:
  static std::string MakeFolder(std::string pattern) {
    return mkdtemp(pattern.data()) != nullptr ? pattern : "";
  }

  static inline int counter_ = 0;
  std::string home_;
  std::string output_;
  std::string outside_;
  std::vector<std::string> secrets_;
};

// Probe loads a blank page with the probe in a process of its own as `uid` and returns what the
// probe found, each path with "ok" or the error's name, or the child's own failure under "".
std::map<std::string, std::string> Probe(const Scene& scene, bool sandbox, uid_t uid) {
  std::optional<std::string> display = k27::testing::SharedTestDisplay();
  if (!display.has_value()) return {{"", "no shared test display"}};
  PageProcessOptions options;
  options.display = *display;
  options.sandbox = sandbox;
  options.home = scene.home();
  options.uid = uid;
  options.extensions_dir = K27_SANDBOX_PROBE_DIR;
  options.extension_data = scene.Operations();
  options.end_on_message = true;
  absl::StatusOr<std::unique_ptr<PageProcess>> page = PageProcess::Start(options);
  if (!page.ok()) return {{"", page.status().ToString()}};
  std::vector<PageEvent> events = (*page)->Wait();
  if (std::optional<PageEvent> failed = Find(events, PageEvent::Kind::kFailed)) {
    return {{"", failed->text}};
  }
  std::optional<PageEvent> answer = Find(events, PageEvent::Kind::kMessage);
  if (!answer.has_value()) return {{"", "no answer from the probe"}};
  std::map<std::string, std::string> found;
  for (absl::string_view line : absl::StrSplit(answer->text, '\n', absl::SkipEmpty())) {
    std::vector<std::string> fields = absl::StrSplit(line, '\t');
    if (fields.size() != 2) return {{"", answer->text}};
    const size_t space = fields[0].find(' ');
    found[fields[0].substr(space + 1)] = fields[1];
  }
  return found;
}

std::vector<uid_t> Users() {
  if (geteuid() == 0) return {0, kNobody};
  return {geteuid()};
}

TEST(WebProcessSandboxTest, WithoutItTheProbeReachesTheUsersFiles) {
  for (uid_t uid : Users()) {
    SCOPED_TRACE(absl::StrCat("uid ", uid));
    Scene scene;
    std::map<std::string, std::string> found = Probe(scene, /*sandbox=*/false, uid);
    ASSERT_EQ(found.count(""), 0u) << found[""];
    EXPECT_EQ(found["/etc/os-release"], "ok");
    for (const std::string& path : scene.secrets()) EXPECT_EQ(found[path], "ok") << path;
    for (const std::string& path : scene.Writes()) EXPECT_EQ(found[path], "ok") << path;
    EXPECT_TRUE(std::filesystem::exists(scene.outside()));
  }
}

TEST(WebProcessSandboxTest, WithItThePageProcessSeesNoneOfTheUsersFilesAndWritesNothingOut) {
  for (uid_t uid : Users()) {
    SCOPED_TRACE(absl::StrCat("uid ", uid));
    Scene scene;
    std::map<std::string, std::string> found = Probe(scene, /*sandbox=*/true, uid);
    ASSERT_EQ(found.count(""), 0u) << found[""];
    // The probe ran, in a process that has the system's files.
    EXPECT_EQ(found["/etc/os-release"], "ok");
    for (const std::string& path : scene.secrets()) {
      ASSERT_EQ(found.count(path), 1u) << path;
      EXPECT_NE(found[path], "ok") << path;
    }
    const std::vector<std::string> writes = scene.Writes();
    EXPECT_NE(found[writes[0]], "ok") << writes[0];
    EXPECT_NE(found[writes[1]], "ok") << writes[1];
    // The system's temporary folder of the sandbox is a folder of its own, gone with it.
    EXPECT_FALSE(std::filesystem::exists(scene.outside()));
    for (const std::string& path : writes) EXPECT_FALSE(std::filesystem::exists(path)) << path;
  }
}

}  // namespace
}  // namespace k27::web_render::webkitgtk
