/*
 * Tests which files the local server hands out, and which bytes of them, against a scratch site
 * that mixes pages with things to be kept back. The path rules are tried twice: directly on
 * ResolveInside, then over HTTP, where URL decoding and status codes come into play. Ranges are
 * likewise tested through a running server and on RangeOf alone, which needs no files. The fixture
 * builds the tree anew for each test, so a file that one test adds is not there for the next.
 */
#include "tools/web_render/file_server.h"

#include <httplib.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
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
    ASSERT_NE(mkdtemp(base.data()), nullptr);
    char resolved[PATH_MAX];
    // ResolveInside expects a resolved root and returns resolved paths; were the temporary folder
    // reached through a symbolic link, the expected paths built from root_ would not match.
    ASSERT_NE(realpath(base.c_str(), resolved), nullptr);
    base_ = resolved;
    // The site lies one level below base_, so secret.txt sits beside it: within reach of a ".." or
    // a link, yet outside the root.
    root_ = base_ + "/site";
    mkdir(root_.c_str(), 0755);
    mkdir((root_ + "/sub").c_str(), 0755);
    Write(root_ + "/index.html", "<p>home</p>");
    Write(root_ + "/sub/index.html", "<p>sub</p>");
    Write(root_ + "/a page.html", "<p>spaced</p>");
    Write(base_ + "/secret.txt", "secret");
    // Two links lead out of the root, one to a file and one to a folder; link-in stays inside and
    // must still be served.
    symlink((base_ + "/secret.txt").c_str(), (root_ + "/link-out").c_str());
    symlink(base_.c_str(), (root_ + "/dir-out").c_str());
    symlink((root_ + "/index.html").c_str(), (root_ + "/link-in").c_str());
    // What a folder of pages also holds, and the server must keep to itself.
    Write(root_ + "/.env", "TOKEN=secret");
    mkdir((root_ + "/.git").c_str(), 0755);
    Write(root_ + "/.git/config", "secret");
    Write(root_ + "/.draft.html", "<p>draft</p>");
    // Links with plain names to hidden targets: the requested path has no segment starting with a
    // dot, so it takes the check on the resolved path to refuse them.
    symlink((root_ + "/.env").c_str(), (root_ + "/public.txt").c_str());
    symlink(".git", (root_ + "/git").c_str());
    // Opening a fifo for reading normally blocks until a writer comes, so a server that tried to
    // serve it could hang.
    ASSERT_EQ(mkfifo((root_ + "/pipe").c_str(), 0644), 0);
    // A device needs root to make; without it the case is left out.
    has_device_ = mknod((root_ + "/zero").c_str(), S_IFCHR | 0644, makedev(1, 5)) == 0;
  }
  void TearDown() override {
    // rm removes the links themselves without following them, so dir-out, which points back to
    // base_, does no harm here.
    std::string command = absl::StrCat("rm -rf '", base_, "'");
    ASSERT_EQ(system(command.c_str()), 0);
  }
  static void Write(const std::string& path, const std::string& text) {
    // The temporary stream is closed at the end of the statement, so the text is in the file when
    // Write returns.
    std::ofstream(path) << text;
  }
  std::string base_;
  std::string root_;
  bool has_device_ = false;
};

TEST_F(FileServerTest, ResolvesOnlyInsideTheRoot) {
  struct Case {
    std::string path;
    std::string file;  // relative to the root; empty: refused
  };
  // "/sub/../index.html" is refused although it would lead back inside, because any ".." segment
  // ends the lookup. "." and empty segments are dropped instead, so "/./index.html" and
  // "//index.html" both become "/index.html". "/zero" resolves to nothing whether the device could
  // be made or not.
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
      {"/.env", ""},
      {"/.git/config", ""},
      {"/git/config", ""},
      {"/public.txt", ""},
      {"/.draft.html", ""},
      {"/pipe", ""},
      {"/zero", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string resolved = ResolveInside(root_, c.path);
    EXPECT_EQ(resolved, c.file.empty() ? "" : root_ + c.file);
  }
  // A page the user named is served whatever its name; nothing else is gained by naming it.
  const absl::flat_hash_set<std::string> named = {root_ + "/.draft.html"};
  // ResolveInside compares `named` with the resolved path, so the set holds full paths;
  // LocalFileServer::Start takes them relative to the root and resolves them itself.
  EXPECT_EQ(ResolveInside(root_, "/.draft.html", named), root_ + "/.draft.html");
  EXPECT_EQ(ResolveInside(root_, "/.env", named), "");
}

TEST_F(FileServerTest, ServesFilesAndRefusesTraversalOverHttp) {
  absl::StatusOr<std::unique_ptr<LocalFileServer>> server =
      LocalFileServer::Start(root_, {".draft.html"});
  ASSERT_TRUE(server.ok()) << server.status();
  EXPECT_EQ((*server)->UrlFor("a page.html"),
            absl::StrCat("http://127.0.0.1:", (*server)->port(), "/a%20page.html"));
  httplib::Client client("127.0.0.1", (*server)->port());
  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  // The library decodes the path before the handler sees it: "%2e%2e" arrives as ".." and
  // "/%2eenv" as "/.env", and both must be refused like the plain spelling. The empty bodies of
  // the 404 cases are not compared.
  const std::vector<Case> cases = {
      {"/index.html", 200, "<p>home</p>"},
      {"/a%20page.html", 200, "<p>spaced</p>"},
      {"/../secret.txt", 404, ""},
      {"/%2e%2e/secret.txt", 404, ""},
      {"/sub/%2e%2e/%2e%2e/secret.txt", 404, ""},
      {"/link-out", 404, ""},
      {"/dir-out/secret.txt", 404, ""},
      {"/.env", 404, ""},
      {"/%2eenv", 404, ""},
      {"/.git/config", 404, ""},
      {"/git/config", 404, ""},
      {"/public.txt", 404, ""},
      {"/pipe", 404, ""},
      {"/zero", 404, ""},
      {"/.draft.html", 200, "<p>draft</p>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    if (c.path == "/zero" && !has_device_) continue;
    httplib::Result response = client.Get(c.path.c_str());
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(response->body, c.body);
    }
    // The files to be kept back, .draft.html aside, contain this word, so a leak shows up whatever
    // the status says.
    EXPECT_EQ(response->body.find("secret"), std::string::npos);
  }
  httplib::Result posted = client.Post("/index.html", "x", "text/plain");
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status, 405);
}

// A file is sent from where it lies a block at a time, at any offset: a Range near the end of a
// sparse file of 5 GiB (past what 32 bits can count) is served as asked.
TEST_F(FileServerTest, RangesAtAnyOffset) {
  const std::string big = root_ + "/big.bin";
  const uint64_t size = (5ull << 30) + 10;
  {
    std::ofstream out(big, std::ios::binary);
    out << "head";
  }
  // Extending the file leaves a hole after "head" that takes next to no disk space. It ends 4
  // bytes short of size, so that the "tail" appended below fills bytes size - 4 to size - 1.
  ASSERT_EQ(truncate(big.c_str(), static_cast<off_t>(size - 4)), 0);
  {
    // Append mode matters: a plain output stream would cut the file back to nothing on opening.
    std::ofstream out(big, std::ios::binary | std::ios::app);
    out << "tail";
  }
  absl::StatusOr<std::unique_ptr<LocalFileServer>> server = LocalFileServer::Start(root_);
  ASSERT_TRUE(server.ok()) << server.status();
  httplib::Client client("127.0.0.1", (*server)->port());
  const std::string total = absl::StrCat("/", size);
  struct Case {
    std::string target;
    std::string range;  // the Range header; empty: none
    int status;
    std::string body;
    std::string content_range;
  };
  // "<p>home</p>" has 11 bytes, 0 to 10. "bytes=-4" therefore starts at 11 - 4 = 7, "bytes=-400"
  // is cut to the whole file but is still a 206, and "bytes=8-400" ends at 10. A start of 11 is
  // already past the end.
  const std::vector<Case> cases = {
      {"/index.html", "bytes=3-6", 206, "home", "bytes 3-6/11"},
      {"/index.html", "bytes=7-", 206, "</p>", "bytes 7-10/11"},
      {"/index.html", "bytes=-4", 206, "</p>", "bytes 7-10/11"},
      {"/index.html", "bytes=-400", 206, "<p>home</p>", "bytes 0-10/11"},
      {"/index.html", "bytes=8-400", 206, "/p>", "bytes 8-10/11"},
      {"/index.html", "bytes=11-", 416, "", "bytes */11"},
      {"/index.html", "bytes=-0", 416, "", "bytes */11"},
      {"/index.html", "bytes=0-1,4-5", 200, "<p>home</p>", ""},
      {"/big.bin", "bytes=-4", 206, "tail",
       "bytes " + std::to_string(size - 4) + "-" + std::to_string(size - 1) + total},
      {"/big.bin", "bytes=0-3", 206, "head", "bytes 0-3" + total},
      {"/big.bin", "bytes=" + std::to_string(size) + "-", 416, "", "bytes *" + total},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " " + c.range);
    httplib::Headers headers;
    if (!c.range.empty()) headers.emplace("Range", c.range);
    httplib::Result response = client.Get(c.target.c_str(), headers);
    ASSERT_TRUE(response) << httplib::to_string(response.error());
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->body, c.body);
    // The client returns an empty string for a header that is absent, so the several-ranges case
    // also checks that no Content-Range is sent.
    EXPECT_EQ(response->get_header_value("Content-Range"), c.content_range);
  }
  // The whole of it is announced, without a byte of it read.
  httplib::Result head = client.Head("/big.bin");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->get_header_value("Content-Length"), std::to_string(size));
  EXPECT_EQ(head->get_header_value("Accept-Ranges"), "bytes");
}

TEST(RangeOf, WhatEachHeaderAsks) {
  struct Case {
    std::string header;
    uint64_t size;
    ByteRange::Kind kind;
    uint64_t first = 0;
    uint64_t last = 0;
  };
  // A malformed range falls back to the whole file: "5-2" runs backwards, "-" has no number, and
  // the twenty nines do not fit in 64 bits, so they are not taken for a start past the end. With a
  // size of 0 no byte can be asked for, so even "bytes=0-" is unsatisfiable.
  const std::vector<Case> cases = {
      {"", 10, ByteRange::kWhole},
      {"bytes=0-9", 10, ByteRange::kPart, 0, 9},
      {"bytes=0-99", 10, ByteRange::kPart, 0, 9},
      {"Bytes=2-", 10, ByteRange::kPart, 2, 9},
      {"bytes=-3", 10, ByteRange::kPart, 7, 9},
      {"bytes=-30", 10, ByteRange::kPart, 0, 9},
      {"bytes=9-9", 10, ByteRange::kPart, 9, 9},
      {"bytes=10-", 10, ByteRange::kUnsatisfiable},
      {"bytes=-0", 10, ByteRange::kUnsatisfiable},
      {"bytes=0-", 0, ByteRange::kUnsatisfiable},
      {"bytes=-5", 0, ByteRange::kUnsatisfiable},
      {"bytes=5-2", 10, ByteRange::kWhole},
      {"bytes=0-1,3-4", 10, ByteRange::kWhole},
      {"items=0-1", 10, ByteRange::kWhole},
      {"bytes=a-b", 10, ByteRange::kWhole},
      {"bytes=-", 10, ByteRange::kWhole},
      {"bytes=99999999999999999999-", 10, ByteRange::kWhole},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header + " of " + std::to_string(c.size));
    const ByteRange range = RangeOf(c.header, c.size);
    EXPECT_EQ(range.kind, c.kind);
    // The other kinds carry no positions, so first and last are compared for a part alone.
    if (c.kind == ByteRange::kPart) {
      EXPECT_EQ(range.first, c.first);
      EXPECT_EQ(range.last, c.last);
    }
  }
}

}  // namespace
}  // namespace k27::tools::web_render
