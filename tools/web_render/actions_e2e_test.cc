// web-render with the real helper, acting on a page as a person would: a login, a consent dialog
// and a search in one command with --steps, the login carried to a second command by the saved
// storage state alone; and the evidence a page that failed leaves behind.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "k27/json_codec.h"
#include "tests/support/login_site.h"
#include "tests/support/test_http_server.h"
#include "tests/support/test_util.h"
#include "tools/web_render/command_test_util.h"

namespace k27::tools::web_render {
namespace {

using ::k27::testing::ReadFile;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

// The fixture adds the steps the tests share: starting the command and waiting for its end,
// writing an input file under dir_, and reading back the JSON record left under out_. A test reads
// records and page files only after Run has returned.
class ActionsE2eTest : public testing::CommandFixture {
 protected:
  // DISPLAY is passed only when a shared test display exists; otherwise the extra environment is
  // empty. The result is compared with the exit codes 0 and 1 below.
  int Run(std::vector<std::string> args) {
    std::vector<std::string> env;
    if (std::optional<std::string> display = k27::testing::SharedTestDisplay()) {
      env.push_back(absl::StrCat("DISPLAY=", *display));
    }
    return Wait(Start(std::move(args), env));
  }
  // The stream is a temporary, destroyed at the end of its statement, so the text is flushed and
  // the file closed before the path is handed to a command.
  std::string WriteFile(const std::string& name, const std::string& text) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << text;
    return path;
  }
  Json Record(const std::string& name) {
    return Json::parse(ReadFile(out_ + "/" + name + ".json"));
  }
};

TEST_F(ActionsE2eTest, ALoginWithStepsCarriesToTheNextCommandInItsStorageState) {
  k27::testing::TestHttpServer server;
  k27::testing::ServeLoginSite(server);
  const std::string login = WriteFile("login.json", R"([
    {"action": "type", "selector": "#user", "text": "ada"},
    {"action": "type", "selector": "#pass", "text": "s3cret!"},
    {"action": "press", "key": "Enter"},
    {"action": "click", "selector": "#accept"}])");
  // Kept apart from the login steps because the second command runs these alone.
  const std::string search = WriteFile("search.json", R"([
    {"action": "type", "selector": "#q", "text": "k27"},
    {"action": "click", "selector": "#go"}])");
  // The result comes 1.5 s after the click: the wait given after the steps waits for it.
  ASSERT_EQ(Run({"--steps", login, "--steps", search, "--wait-for", "#result",
                 "--save-storage-state", server.Url("/login")}),
            0)
      << ReadFile(stderr_path());
  const std::string first = absl::StrCat("127.0.0.1_", server.port(), "_login");
  // The two values after "clicks" match the two click steps, #accept and #go. The second command
  // clicks only #go, so one value is expected there.
  EXPECT_THAT(ReadFile(out_ + "/" + first + ".html"),
              AllOf(HasSubstr("results for k27 (clicks true,true; keys true)"),
                    Not(HasSubstr("We use cookies"))));
  const std::string state = out_ + "/" + first + ".storage-state.json";
  EXPECT_EQ(Record(first)["files"]["storage_state"], state);
  struct stat info;
  ASSERT_EQ(stat(state.c_str(), &info), 0);
  // The mask drops the file type bits of st_mode, leaving the permissions to compare.
  EXPECT_EQ(info.st_mode & 0777, 0600) << "the cookies in it are the user's alone";

  // No login or #accept step is given here, so reaching the results without the cookie text
  // depends on the saved state.
  ASSERT_EQ(Run({"--storage-state", state, "--steps", search, "--wait-for", "#result",
                 server.Url("/search")}),
            0)
      << ReadFile(stderr_path());
  const std::string second = absl::StrCat("127.0.0.1_", server.port(), "_search");
  EXPECT_THAT(ReadFile(out_ + "/" + second + ".html"),
              AllOf(HasSubstr("results for k27 (clicks true; keys true)"),
                    Not(HasSubstr("We use cookies"))));
  // Counted after both commands, so a second visit to the login page would raise the number above
  // 2.
  EXPECT_EQ(server.RequestsFor("/login").size(), 2u) << "one login, in the first command";
}

TEST_F(ActionsE2eTest, AFailedPageLeavesItsEvidence) {
  k27::testing::TestHttpServer server;
  server.Serve("/page", {.body = R"(<html><body><p>almost</p><img src="/hang.png">
      <script>console.log('reached');</script></body></html>)"});
  // An image that never finishes holds back the page's load event but not the parser, so the
  // script after it still logs its line before the 3 second timeout.
  server.Hang("/hang.png");
  EXPECT_EQ(
      Run({"--timeout", "3", "--network", "--har", "--console", "--image", server.Url("/page")}),
      1);
  const std::string name = absl::StrCat("127.0.0.1_", server.port(), "_page");
  const Json record = Record(name);
  EXPECT_EQ(record["code"], "DEADLINE_EXCEEDED");
  // Arrays compare in order, so this fixes both the names and their sequence.
  EXPECT_EQ(record["incomplete"], (Json{"snapshot", "network", "console"}));
  for (const char* file : {"network", "har", "console", "png"}) {
    SCOPED_TRACE(file);
    ASSERT_TRUE(record["files"].contains(file)) << record["files"];
    EXPECT_FALSE(ReadFile(record["files"][file].get<std::string>()).empty());
  }
  const Json har = Json::parse(ReadFile(record["files"]["har"].get<std::string>()));
  EXPECT_THAT(har["log"]["comment"].get<std::string>(), HasSubstr("incomplete"));
  // Starts false so that a HAR without an entry for the image fails too; an entry lacking the
  // field also counts as finished.
  bool unfinished = false;
  for (const Json& entry : har["log"]["entries"]) {
    if (entry["request"]["url"] == server.Url("/hang.png"))
      unfinished = entry.value("_unfinished", false);
  }
  EXPECT_TRUE(unfinished) << "the image still loading is marked so";
  const Json console = Json::parse(ReadFile(record["files"]["console"].get<std::string>()));
  EXPECT_EQ(console["incomplete"], true);
  EXPECT_EQ(console["entries"][0]["text"], "reached");
}

// Five pages of cairo's manual (libcairo2-doc), with their style sheets and pictures, served from
// 127.0.0.1 by the tool itself.
TEST_F(ActionsE2eTest, HarFilesOfRealPagesPassTheStandardValidator) {
  // A missing node skips the test, while a missing validator or manual page fails it.
  if (system("command -v node > /dev/null 2>&1") != 0) {
    GTEST_SKIP() << "node is not installed: the HAR files cannot be validated here";
  }
  ASSERT_EQ(access(K27_NODE_DIR "/node_modules/har-validator/package.json", R_OK), 0)
      << "har-validator is missing from node/: run scripts/install-deps";
  const std::string docs = "/usr/share/gtk-doc/html/cairo/";
  std::vector<std::string> args = {"--har"};
  const std::vector<std::string> pages = {"index", "cairo-Paths", "cairo-Image-Surfaces",
                                          "cairo-PDF-Surfaces", "bindings-fonts"};
  for (const std::string& page : pages) {
    args.push_back(docs + page + ".html");
    ASSERT_EQ(access(args.back().c_str(), R_OK), 0)
        << args.back() << " is missing: run scripts/install-deps (libcairo2-doc)";
  }
  ASSERT_EQ(Run(args), 0) << ReadFile(stderr_path());
  std::string files;
  for (const std::string& page : pages) {
    SCOPED_TRACE(page);
    const std::string har_file = out_ + "/" + page + ".har";
    const Json har = Json::parse(ReadFile(har_file));
    const Json& entries = har["log"]["entries"];
    ASSERT_GE(entries.size(), 2u) << "the page and its style sheet at least";
    for (const Json& entry : entries) {
      EXPECT_FALSE(entry["request"]["headers"].empty()) << entry["request"]["url"];
      EXPECT_FALSE(entry["response"]["headers"].empty()) << entry["request"]["url"];
    }
    // HAR uses -1 for a timing that is not available, so a positive value shows the load was
    // really timed.
    EXPECT_GT(har["log"]["pages"][0]["pageTimings"]["onLoad"].get<double>(), 0);
    // Each path brings its own leading space and quotes, so the list can follow the script name
    // directly in the shell command.
    absl::StrAppend(&files, " '", har_file, "'");
  }
  const std::string report = dir_ + "/validator.txt";
  // One node run checks all the files; its output and errors go to the report, which is printed if
  // the check fails.
  const int status = system(
      absl::StrCat("node '", K27_NODE_DIR, "/validate-har.js'", files, " > '", report, "' 2>&1")
          .c_str());
  // The exit status means something only after a normal exit, so WIFEXITED is tested first.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadFile(report);
}

}  // namespace
}  // namespace k27::tools::web_render
