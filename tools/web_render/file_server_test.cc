/*
 * Tests the path rules twice, by calling ResolveInside directly and through a running server with
 * a real HTTP client. Both use the fixture's tree: a served folder "site", a secret file beside
 * it, and links that lead out of the folder and back into it. Each file has its own text, so a
 * response body shows which file was served.
 */
#include "tools/web_render/file_server.h"

#include <httplib.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"

namespace k27::tools::web_render {
namespace {

class FileServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string base = absl::StrCat(::testing::TempDir(), "/file_server_test_XXXXXX");
    // mkdtemp writes the chosen name over the X's, in the string's own buffer.
    ASSERT_NE(mkdtemp(base.data()), nullptr);
    char resolved[PATH_MAX];
    ASSERT_NE(realpath(base.c_str(), resolved), nullptr);
    // ResolveInside returns resolved paths, so the expected ones must start from a resolved base;
    // a temporary folder reached through a link would otherwise fail every comparison of a served
    // file.
    base_ = resolved;
    root_ = base_ + "/site";
    mkdir(root_.c_str(), 0755);
    mkdir((root_ + "/sub").c_str(), 0755);
    Write(root_ + "/index.html", "<p>home</p>");
    Write(root_ + "/sub/index.html", "<p>sub</p>");
    Write(root_ + "/a page.html", "<p>spaced</p>");
    Write(base_ + "/secret.txt", "secret");
    symlink((base_ + "/secret.txt").c_str(), (root_ + "/link-out").c_str());
    symlink(base_.c_str(), (root_ + "/dir-out").c_str());
    symlink((root_ + "/index.html").c_str(), (root_ + "/link-in").c_str());
  }
  void TearDown() override {
    // rm -rf removes links without following them, so dir-out, which points back at base_, does no
    // harm.
    std::string command = absl::StrCat("rm -rf '", base_, "'");
    ASSERT_EQ(system(command.c_str()), 0);
  }
  static void Write(const std::string& path, const std::string& text) {
    // The stream is a temporary, closed at the end of the statement, so the text is on disk before
    // a test reads it.
    std::ofstream(path) << text;
  }
  std::string base_;
  std::string root_;
};

TEST_F(FileServerTest, ResolvesOnlyInsideTheRoot) {
  struct Case {
    std::string path;
    std::string file;  // relative to the root; empty: refused
  };
  // "/sub/../index.html" is refused although it would end inside the root: a ".." segment is
  // enough.
  const std::vector<Case> cases = {
      {"/index.html", "/index.html"},
      {"/", "/index.html"},
      {"/sub/", "/sub/index.html"},
      {"/sub/../index.html", ""},
      {"/../secret.txt", ""},
      {"/sub/../../secret.txt", ""},
      {"/link-out", ""},
      {"/dir-out/secret.txt", ""},
      {"/link-in", "/index.html"},
      {"/missing.html", ""},
      {"/./index.html", "/index.html"},
      {"//index.html", "/index.html"},
      {"/a page.html", "/a page.html"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string resolved = ResolveInside(root_, c.path);
    EXPECT_EQ(resolved, c.file.empty() ? "" : root_ + c.file);
  }
}

TEST_F(FileServerTest, ServesFilesAndRefusesTraversalOverHttp) {
  absl::StatusOr<std::unique_ptr<LocalFileServer>> server = LocalFileServer::Start(root_);
  ASSERT_TRUE(server.ok()) << server.status();
  EXPECT_EQ((*server)->UrlFor("a page.html"),
            absl::StrCat("http://127.0.0.1:", (*server)->port(), "/a%20page.html"));
  httplib::Client client("127.0.0.1", (*server)->port());
  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  // The %2e%2e cases show that the refusal acts on the decoded path, where they have become "..".
  const std::vector<Case> cases = {
      {"/index.html", 200, "<p>home</p>"},
      {"/a%20page.html", 200, "<p>spaced</p>"},
      {"/../secret.txt", 404, ""},
      {"/%2e%2e/secret.txt", 404, ""},
      {"/sub/%2e%2e/%2e%2e/secret.txt", 404, ""},
      {"/link-out", 404, ""},
      {"/dir-out/secret.txt", 404, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    httplib::Result response = client.Get(c.path.c_str());
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(response->body, c.body);
    }
    // Checked whatever the status, so an error response that carried the secret would fail as
    // well.
    EXPECT_EQ(response->body.find("secret"), std::string::npos);
  }
  // The path names a file that GET serves, so the 405 comes from the method.
  httplib::Result posted = client.Post("/index.html", "x", "text/plain");
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status, 405);
}

}  // namespace
}  // namespace k27::tools::web_render
