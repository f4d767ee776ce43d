// The playground page in a real browser: Debian's Chromium, driven by playwright-core from the
// project's node/ folder, renders a local page through the service and shows an error.

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "gtest/gtest.h"
#include "tests/support/test_http_server.h"
#include "tests/support/test_util.h"
#include "tools/web_render/serve/serve_test_util.h"

namespace k27::tools::web_render {
namespace {

bool Executable(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

// OnPath is the first `name` on PATH that can be run, or "".
std::string OnPath(const std::string& name) {
  // With PATH unset, only /usr/bin is searched.
  const char* path = getenv("PATH");
  for (absl::string_view dir : absl::StrSplit(path == nullptr ? "/usr/bin" : path, ':')) {
    const std::string candidate = absl::StrCat(dir, "/", name);
    // An empty PATH entry, which shells take as the current directory, is passed over here.
    if (!dir.empty() && Executable(candidate)) return candidate;
  }
  return "";
}

// Quoting keeps an argument with spaces or parentheses, such as the expected text, as one word for
// the shell that system() starts. The text must hold no single quote itself, as none is escaped.
std::string Quote(const std::string& text) { return absl::StrCat("'", text, "'"); }

// One service process handles both cases. A machine without node or Chromium skips the test, but a
// missing playwright-core fails it.
TEST(PlaygroundBrowserTest, RendersAndShowsErrors) {
  const std::string node = OnPath("node");
  if (node.empty()) GTEST_SKIP() << "no node on PATH (scripts/install-deps)";
  if (!Executable("/usr/bin/chromium"))
    GTEST_SKIP() << "no /usr/bin/chromium (scripts/install-deps)";
  const std::string playwright = K27_NODE_DIR "/node_modules/playwright-core";
  struct stat info;
  ASSERT_EQ(stat((playwright + "/package.json").c_str(), &info), 0)
      << "playwright-core is not in " K27_NODE_DIR " (scripts/install-deps installs it)";

  k27::testing::TestHttpServer pages;
  // The image's failure shows in the text when the block-type field blocks it.
  pages.Serve("/hello", {.body = "<title>Hello</title><h1>Hello playground</h1><img src=/pixel.png "
                                 "onerror=\"document.querySelector('h1').textContent += "
                                 "' (image blocked)'\">"});
  // One transparent pixel: it loads unless blocked.
  const std::string pixel(
      "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00\x00"
      "\x01\x08\x06\x00\x00\x00\x1f\x15\xc4\x89\x00\x00\x00\x0b\x49\x44\x41\x54\x78\x9c\x63\x60\x00"
      "\x02\x00\x00\x05\x00\x01\x7a\x5e\xab\x3f\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
      68);
  pages.Serve("/pixel.png", {.body = pixel, .content_type = "image/png"});
  // The pages to render are on this machine, so the service has to be allowed to reach private
  // networks.
  testing::ServeProcess service({"--allow-private-networks", "-j", "2"});
  ASSERT_TRUE(service.started()) << service.log();
  const std::string service_url = absl::StrCat("http://127.0.0.1:", service.port(), "/");

  // The first case expects the text that the image's onerror handler adds, which shows that the
  // block field took effect. The second points at a local port with no listener, so the page has
  // to show the service's error.
  struct Case {
    const char* mode;
    std::string url;
    const char* expected;
  } cases[] = {
      {"render", pages.Url("/hello"), "Hello playground (image blocked) and script"},
      {"error", "http://127.0.0.1:" + std::to_string(k27::testing::UnusedLocalPort()) + "/",
       "HTTP 502 UNAVAILABLE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // The process id keeps test processes that run at the same time from writing to one log.
    const std::string log = absl::StrCat(::testing::TempDir(), "/playground_", getpid(), ".log");
    const std::string command = absl::StrCat(
        "/usr/bin/node ", Quote(K27_SCRIPT), " ", Quote(playwright), " ", Quote(service_url), " ",
        c.mode, " ", Quote(c.url), " ", Quote(c.expected), " > ", Quote(log), " 2>&1");
    const int status = system(command.c_str());
    // The exit code means something only after a normal exit, so WIFEXITED is tested first. On
    // failure the script's output and the service's log are both printed.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << k27::testing::ReadFile(log) << service.log();
    unlink(log.c_str());
  }
}

}  // namespace
}  // namespace k27::tools::web_render
