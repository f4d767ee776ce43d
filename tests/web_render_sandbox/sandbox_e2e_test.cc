// The web process sandbox, checked from inside the web process: a test-only extension tries what
// a page that took its process over would try, to read the user's files and the output folder and
// to write outside its runtime folders. The same probe runs with the sandbox off, where it must
// reach every file, so that a probe that saw nothing cannot pass for a sandbox that hid all. The
// engine is set up as the helper sets it up: its environment, a private home, the sandbox's trial.
// As root, the probe also runs as an ordinary user (nobody), as most users run the helper.

#include <errno.h>
#include <grp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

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
#include "helpers/web_render/webkitgtk/engine_tuning.h"
#include "helpers/web_render/webkitgtk/private_home.h"
#include "helpers/web_render/webkitgtk/sandbox_check.h"
#include "tests/support/test_http_server.h"
#include "tests/support/test_util.h"

namespace k27::web_render::webkitgtk {
namespace {

constexpr uid_t kNobody = 65534;

// The probe's answer comes within this, however loaded the machine.
constexpr int kAnswerSeconds = 90;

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

// RunEngine is the child's part: the engine set up as the helper sets it up, a blank page, and
// the probe's answer on `out`.
[[noreturn]] void RunEngine(const Scene& scene, const std::string& display, bool sandbox, uid_t uid,
                            int out) {
  auto say = [out](const std::string& text) {
    if (write(out, text.data(), text.size()) < 0) _exit(3);
    _exit(0);
  };
  if (uid != geteuid() && (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0)) {
    say("cannot become the user");
  }
  for (const char* name : {"XDG_RUNTIME_DIR", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME",
                           "TMPDIR", "XAUTHORITY", "WAYLAND_DISPLAY"}) {
    unsetenv(name);
  }
  setenv("HOME", scene.home().c_str(), 1);
  setenv("DISPLAY", display.c_str(), 1);
  std::unique_ptr<SandboxTrial> trial = SandboxTrial::Start();
  absl::StatusOr<std::unique_ptr<PrivateHome>> home = PrivateHome::Make();
  if (!home.ok()) say(home.status().ToString());
  (*home)->Apply();
  SetEngineEnvironment();
  if (!gtk_init_check(nullptr, nullptr)) say("cannot open the display");

  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  if (sandbox) {
    absl::Status enabled = EnableSandbox(context, *trial);
    if (!enabled.ok()) say(enabled.ToString());
  }
  webkit_web_context_set_web_extensions_directory(context, K27_SANDBOX_PROBE_DIR);
  webkit_web_context_set_web_extensions_initialization_user_data(
      context, g_variant_new_string(scene.Operations().c_str()));
  GtkWidget* window = gtk_offscreen_window_new();
  GtkWidget* view = webkit_web_view_new_with_context(context);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);

  std::string answer;
  g_signal_connect(
      view, "user-message-received",
      G_CALLBACK(+[](WebKitWebView*, WebKitUserMessage* message, gpointer data) {
        GVariant* parameters = webkit_user_message_get_parameters(message);
        if (parameters != nullptr && g_variant_is_of_type(parameters, G_VARIANT_TYPE_STRING)) {
          *static_cast<std::string*>(data) = g_variant_get_string(parameters, nullptr);
        }
        gtk_main_quit();
        return TRUE;
      }),
      &answer);
  g_timeout_add_seconds(
      kAnswerSeconds,
      +[](gpointer) -> gboolean {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "about:blank");
  gtk_main();
  gtk_widget_destroy(window);
  home->reset();
  say(answer.empty() ? "no answer from the probe" : answer);
  _exit(0);
}

// Probe runs the engine in a child process as `uid` and returns what the probe found, each path
// with "ok" or the error's name, or the child's own failure under "".
std::map<std::string, std::string> Probe(const Scene& scene, bool sandbox, uid_t uid) {
  std::optional<std::string> display = k27::testing::SharedTestDisplay();
  if (!display.has_value()) return {{"", "no shared test display"}};
  int answer[2];
  if (pipe(answer) != 0) return {{"", "no pipe"}};
  pid_t child = fork();
  if (child == 0) {
    close(answer[0]);
    RunEngine(scene, *display, sandbox, uid, answer[1]);
  }
  close(answer[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(answer[0], buffer, sizeof(buffer))) > 0;) text.append(buffer, n);
  close(answer[0]);
  waitpid(child, nullptr, 0);
  std::map<std::string, std::string> found;
  for (absl::string_view line : absl::StrSplit(text, '\n', absl::SkipEmpty())) {
    std::vector<std::string> fields = absl::StrSplit(line, '\t');
    if (fields.size() != 2) return {{"", text}};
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
