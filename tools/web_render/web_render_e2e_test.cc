// The web-render command with the real helper beside it, as a user runs it: the demo page, a
// folder of local pages at once, a page that fails, and Ctrl-C in the middle of a batch.

#include <png.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "absl/algorithm/container.h"
#include "absl/strings/escaping.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "k27/json_codec.h"
#include "sdk/http/render_client/client_test_util.h"
#include "tests/support/inside_page.h"
#include "tests/support/names_page.h"
#include "tests/support/test_http_server.h"
#include "tests/support/test_util.h"
#include "tools/web_render/command_test_util.h"

namespace k27::tools::web_render {
namespace {

using ::k27::sdk::http::render_client::testing::Descendants;
using ::k27::testing::ProcessGone;
using ::k27::testing::ReadFile;
using ::k27::testing::WaitFor;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::List;
using ::testing::Not;

// PngSize reads the width and height from a PNG's header chunk.
std::optional<std::pair<uint32_t, uint32_t>> PngSize(const std::string& png) {
  if (png.size() < 24 || png.compare(1, 3, "PNG") != 0 || png.compare(12, 4, "IHDR") != 0) {
    return std::nullopt;
  }
  auto be32 = [&](size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(png[at + i]);
    return v;
  };
  return std::make_pair(be32(16), be32(20));
}

// RowsOfColour lists the rows of a PNG whose pixel in column `x` is `rgb` (0xRRGGBB); empty
// when the bytes are no PNG.
std::vector<int64_t> RowsOfColour(const std::string& png, int64_t x, uint32_t rgb) {
  png_image image = {};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return {};
  image.format = PNG_FORMAT_RGB;
  std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) return {};
  std::vector<int64_t> rows;
  for (int64_t y = 0; y < image.height; ++y) {
    const uint8_t* p = &pixels[(static_cast<size_t>(y) * image.width + x) * 3];
    if (((uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2]) == rgb) rows.push_back(y);
  }
  return rows;
}

absl::StatusOr<Json> ParseRecord(const std::string& text) {
  return k27::ParseJson(text, "a page record");
}

class WebRenderE2eTest : public testing::CommandFixture {
 protected:
  // Start runs web-render, which finds web-render-helper beside itself, on the run's shared
  // display; with `own_display` the environment names none and the tool starts its own.
  pid_t Start(std::vector<std::string> args, bool own_display = false,
              std::vector<std::string> env = {}) {
    if (!own_display) {
      std::optional<std::string> display = k27::testing::SharedTestDisplay();
      if (!display.has_value() && getenv("DISPLAY") != nullptr) display = getenv("DISPLAY");
      if (display.has_value()) env.push_back(absl::StrCat("DISPLAY=", *display));
    }
    return CommandFixture::Start(std::move(args), std::move(env));
  }
  int Run(std::vector<std::string> args) { return Wait(Start(std::move(args))); }
};

TEST_F(WebRenderE2eTest, DemoPageRendersAllFourFiles) {
  EXPECT_EQ(Run({"--image", "--screens", "3", K27_DEMO_DIR "/index.html"}), 0)
      << ReadFile(stderr_path());
  EXPECT_THAT(List(out_), ElementsAre("index.html", "index.json", "index.png", "index.txt"));
  EXPECT_THAT(ReadFile(out_ + "/index.html"),
              AllOf(HasSubstr("<title>k27 web-render demo</title>"), HasSubstr("class=\"scene\"")));
  EXPECT_THAT(ReadFile(out_ + "/index.txt"), HasSubstr("Rendered by a real engine"));
  absl::StatusOr<Json> record = ParseRecord(ReadFile(out_ + "/index.json"));
  ASSERT_TRUE(record.ok()) << record.status();
  EXPECT_EQ((*record)["ok"], true);
  EXPECT_EQ((*record)["response"]["status_code"], 200);
  // The demo is taller than two screens and shorter than three: the picture is the whole page,
  // taken in three tiles.
  std::optional<std::pair<uint32_t, uint32_t>> size = PngSize(ReadFile(out_ + "/index.png"));
  ASSERT_TRUE(size.has_value());
  EXPECT_EQ(size->first, 1280u);
  EXPECT_GT(size->second, 2u * 720u);
  EXPECT_LE(size->second, 3u * 720u);
  EXPECT_EQ((*record)["image"]["height"], size->second);
  EXPECT_EQ((*record)["image"]["tile_count"], 3);
}

// --screens takes screens of the whole page: a fixed header appears once, at the top.
TEST_F(WebRenderE2eTest, ScreensShowAFixedHeaderOnce) {
  const std::string page = WritePage(
      "header.html",
      "<body style='margin:0;padding-top:50px;background:#fff'><div style='position:fixed;top:0;"
      "left:0;width:100%;height:50px;background:#ff00ff'></div><div style='height:5000px;"
      "background:#0000ff'></div>");
  EXPECT_EQ(Run({"--image", "--screens", "3", page}), 0) << ReadFile(stderr_path());
  const std::vector<int64_t> header = RowsOfColour(ReadFile(out_ + "/header.png"), 640, 0xff00ff);
  ASSERT_EQ(header.size(), 50u);
  EXPECT_EQ(header.front(), 0);
  EXPECT_EQ(header.back(), 49);
  EXPECT_EQ(RowsOfColour(ReadFile(out_ + "/header.png"), 640, 0x0000ff).size(), 2160u - 50u);
}

// A value only the engine can parse, given to a flag, is that flag's usage error: exit 2, the
// flag's name and its value form, and no page rendered.
TEST_F(WebRenderE2eTest, ValuesTheEngineCannotParseAreUsageErrorsOfTheirFlags) {
  const std::string page = WritePage("page.html", "<h1>page</h1>");
  const std::string script = WritePage("broken.js", "let x = ;");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--wait-for", "##"}, "--wait-for wants a CSS selector, not '##': SyntaxError"},
      {{"--element", "h1[", "--image"}, "--element wants a CSS selector, not 'h1['"},
      {{"--wait-for-js", "x ==="}, "--wait-for-js wants a JavaScript expression, not 'x ==='"},
      // The second of two scripts, named by the flag that gave it.
      {{"--eval", "document.title", "--script", script}, "--script wants a file of JavaScript"},
      {{"--eval", "1", "--eval", "a("}, "--eval wants a JavaScript program, not 'a('"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> args = c.args;
    args.push_back(page);
    EXPECT_EQ(Run(args), 2) << ReadFile(stderr_path());
    EXPECT_THAT(ReadFile(stderr_path()), HasSubstr(c.message));
    EXPECT_THAT(ReadFile(stderr_path()), Not(HasSubstr("wait_for_selector")));
    EXPECT_THAT(List(out_), ElementsAre()) << "a page was rendered";
  }
  // Values that parse render as ever.
  EXPECT_EQ(Run({"--wait-for", "h1", "--wait-for-js", "true", "--eval", "1", page}), 0)
      << ReadFile(stderr_path());
}

TEST_F(WebRenderE2eTest, ElementAsJpegAtTwiceThePixels) {
  const std::string page =
      WritePage("box.html",
                "<body style='margin:0'><div style='height:500px'></div>"
                "<div id='box' style='width:120px;height:80px;background:#00f'></div>");
  EXPECT_EQ(
      Run({"--viewport", "400x300", "--scale", "2", "--element", "#box", "--format", "jpeg", page}),
      0)
      << ReadFile(stderr_path());
  EXPECT_THAT(List(out_), ElementsAre("box.html", "box.jpg", "box.json", "box.txt"));
  EXPECT_EQ(ReadFile(out_ + "/box.jpg").substr(0, 2), "\xFF\xD8");
  absl::StatusOr<Json> record = ParseRecord(ReadFile(out_ + "/box.json"));
  ASSERT_TRUE(record.ok()) << record.status();
  EXPECT_EQ((*record)["image"]["mimetype"], "image/jpeg");
  EXPECT_EQ((*record)["image"]["width"], 240);
  EXPECT_EQ((*record)["image"]["height"], 160);
  EXPECT_EQ((*record)["image"]["pixel_scale"], 2);
}

TEST_F(WebRenderE2eTest, FolderOfTwentyPagesWithFourJobs) {
  std::vector<std::string> args = {"-j", "4", "--json"};
  for (int i = 0; i < 20; ++i) {
    args.push_back(WritePage(absl::StrCat("page", i, ".html"),
                             absl::StrCat("<title>", i, "</title><p>page number ", i, "</p>")));
  }
  EXPECT_EQ(Run(args), 0) << ReadFile(stderr_path());
  std::vector<std::string> lines = absl::StrSplit(ReadFile(stdout_path()), '\n', absl::SkipEmpty());
  ASSERT_EQ(lines.size(), 20u);
  std::set<std::string> names;
  for (const std::string& line : lines) {
    absl::StatusOr<Json> record = ParseRecord(line);
    ASSERT_TRUE(record.ok()) << record.status() << ": " << line;
    EXPECT_EQ((*record)["ok"], true) << line;
    std::string name = (*record)["name"].get<std::string>();
    names.insert(name);
    int number = -1;
    ASSERT_TRUE(absl::SimpleAtoi(absl::StripPrefix(name, "page"), &number)) << name;
    EXPECT_EQ(ReadFile(absl::StrCat(out_, "/", name, ".txt")),
              absl::StrCat("page number ", number));
  }
  EXPECT_EQ(names.size(), 20u);
  EXPECT_EQ(List(out_).size(), 60u);  // NAME.html, NAME.txt and NAME.json for each page
  EXPECT_THAT(ReadFile(stderr_path()), HasSubstr("20 of 20 pages done, 0 failed"));
}

// Short pages on the tool's own display: helpers connect and leave one after another, some just
// as the last one left, and every one of them gets the display.
TEST_F(WebRenderE2eTest, ShortPagesInARowOnItsOwnDisplay) {
  constexpr int kPages = 32;
  std::vector<std::string> args = {"-j", "8"};
  for (int i = 0; i < kPages; ++i) {
    args.push_back(WritePage(absl::StrCat("short", i, ".html"), absl::StrCat("<p>", i, "</p>")));
  }
  EXPECT_EQ(Wait(Start(args, /*own_display=*/true)), 0) << ReadFile(stderr_path());
  EXPECT_THAT(ReadFile(stderr_path()),
              HasSubstr(absl::StrCat(kPages, " of ", kPages, " pages done, 0 failed")));
  EXPECT_EQ(List(out_).size(), 3u * kPages);
}

// A page that a script moves on, printed: NAME.pdf beside the others, and a record that names the
// response's URL and the document's.
TEST_F(WebRenderE2eTest, PdfAndTheDocumentMovedTo) {
  WritePage("moved.html", "<p>the page moved to</p>");
  std::string first = WritePage("first.html",
                                "<p>first</p><script>addEventListener('load', () => "
                                "location.replace('moved.html'));</script>");
  // The settle gives the move seconds to happen in, as in the helper's own test.
  EXPECT_EQ(Run({"--pdf", "--paper", "Letter", "--settle", "6", "--json", first}), 0)
      << ReadFile(stderr_path());
  EXPECT_THAT(List(out_), ElementsAre("first.html", "first.json", "first.pdf", "first.txt"));
  EXPECT_THAT(ReadFile(out_ + "/first.pdf"), ::testing::StartsWith("%PDF-"));
  EXPECT_EQ(ReadFile(out_ + "/first.txt"), "the page moved to");
  absl::StatusOr<Json> record = ParseRecord(ReadFile(out_ + "/first.json"));
  ASSERT_TRUE(record.ok()) << record.status();
  EXPECT_THAT((*record)["response"]["final_url"].get<std::string>(), HasSubstr("/first.html"));
  EXPECT_THAT((*record)["document_url"].get<std::string>(), HasSubstr("/moved.html"));
  EXPECT_EQ((*record)["files"]["pdf"], out_ + "/first.pdf");
  EXPECT_EQ((*record)["pdf"]["bytes"], ReadFile(out_ + "/first.pdf").size());
  // The --json line is the same record.
  absl::StatusOr<Json> line =
      ParseRecord(std::string(absl::StripTrailingAsciiWhitespace(ReadFile(stdout_path()))));
  ASSERT_TRUE(line.ok()) << line.status();
  EXPECT_EQ((*line)["document_url"], (*record)["document_url"]);
}

// A staging server: HTTPS with a certificate of its own, Basic authentication, a session cookie.
TEST_F(WebRenderE2eTest, StagingServerWithCredentialsCookiesAndItsOwnCertificate) {
  constexpr char kPassword[] = "pw-Tool-9c1";
  constexpr char kCookieValue[] = "cv-Tool-4d2";
  std::optional<k27::testing::TlsIdentity> identity = k27::testing::MakeSelfSignedIdentity(dir_);
  ASSERT_TRUE(identity.has_value());
  k27::testing::TestHttpServer https(*identity);
  const std::string expected =
      absl::StrCat("Basic ", absl::Base64Escape(absl::StrCat("alice:", kPassword)));
  https.Handle("/app", [&](const k27::testing::RecordedRequest& request) -> k27::testing::Reply {
    if (request.Header("authorization") != expected) {
      return {.status = 401, .headers = {{"WWW-Authenticate", "Basic realm=\"staging\""}}};
    }
    return {.body = "<p>staging</p>", .headers = {{"Set-Cookie", "issued=1; Path=/"}}};
  });
  const std::string cookies_txt = dir_ + "/cookies.txt";
  {
    std::ofstream file(cookies_txt);
    file << "# Netscape HTTP Cookie File\n127.0.0.1\tFALSE\t/\tFALSE\t0\tfrom_file\tf1\n";
  }
  EXPECT_EQ(Run({"--json", "--insecure", "--user", absl::StrCat("alice:", kPassword), "--cookie",
                 absl::StrCat("given=", kCookieValue), "--cookies", cookies_txt, "--save-cookies",
                 https.Url("/app")}),
            0)
      << ReadFile(stderr_path());
  std::vector<k27::testing::RecordedRequest> seen = https.RequestsFor("/app");
  ASSERT_FALSE(seen.empty());
  EXPECT_THAT(seen.back().Header("cookie").value_or(""),
              AllOf(HasSubstr(absl::StrCat("given=", kCookieValue)), HasSubstr("from_file=f1")));

  const std::string name = "127.0.0.1_" + std::to_string(https.port()) + "_app";
  absl::StatusOr<Json> record = ParseRecord(ReadFile(out_ + "/" + name + ".json"));
  ASSERT_TRUE(record.ok()) << record.status();
  EXPECT_EQ((*record)["response"]["status_code"], 200);
  EXPECT_EQ((*record)["tls"],
            (Json{{"errors_ignored", true}, {"certificate_errors", Json::array({"unknown-ca"})}}));
  EXPECT_EQ((*record)["files"]["cookies"], out_ + "/" + name + ".cookies.json");
  const std::string saved = ReadFile(out_ + "/" + name + ".cookies.json");
  EXPECT_THAT(saved, AllOf(HasSubstr("\"issued\""), HasSubstr(kCookieValue)));
  // The secrets are in no record, line or message.
  for (const std::string& shown :
       {ReadFile(out_ + "/" + name + ".json"), ReadFile(stdout_path()), ReadFile(stderr_path())}) {
    EXPECT_THAT(shown, AllOf(Not(HasSubstr(kPassword)), Not(HasSubstr(kCookieValue))));
  }
}

TEST_F(WebRenderE2eTest, FailingUrlIsReportedAndExitsOne) {
  std::string url = absl::StrCat("http://127.0.0.1:", k27::testing::UnusedLocalPort(), "/gone");
  std::string good = WritePage("good.html", "<p>fine</p>");
  EXPECT_EQ(Run({url, good}), 1);
  std::string err = ReadFile(stderr_path());
  EXPECT_THAT(err, HasSubstr(absl::StrCat("(", url, "): UNAVAILABLE: Could not connect")));
  EXPECT_THAT(err, HasSubstr("2 of 2 pages done, 1 failed"));
  EXPECT_EQ(ReadFile(out_ + "/good.txt"), "fine");
  std::vector<std::string> files = List(out_);
  auto record_file = std::find_if(files.begin(), files.end(), [](const std::string& name) {
    return absl::StartsWith(name, "127.0.0.1_") && absl::EndsWith(name, ".json");
  });
  ASSERT_NE(record_file, files.end());
  absl::StatusOr<Json> record = ParseRecord(ReadFile(out_ + "/" + *record_file));
  ASSERT_TRUE(record.ok()) << record.status();
  EXPECT_EQ((*record)["ok"], false);
  EXPECT_EQ((*record)["code"], "UNAVAILABLE");
  EXPECT_EQ(files.size(), 4u) << "the failed page has its record only";
}

// WebKit refuses some ports outright (6000 is X11's) and ends the load with neither a response
// nor an error; the tool says that the engine refused the port. Nothing needs to listen there:
// the engine refuses before it connects.
TEST_F(WebRenderE2eTest, PortTheEngineRefusesIsNamed) {
  EXPECT_EQ(Run({"http://127.0.0.1:6000/"}), 1);
  absl::StatusOr<Json> record = ParseRecord(ReadFile(out_ + "/127.0.0.1_6000.json"));
  ASSERT_TRUE(record.ok()) << record.status() << "\n" << ReadFile(stderr_path());
  EXPECT_EQ((*record)["ok"], false);
  EXPECT_TRUE((*record)["response"].is_null());
  EXPECT_THAT((*record)["message"].get<std::string>(), HasSubstr("port 6000"));
  EXPECT_THAT(ReadFile(stderr_path()), HasSubstr("port 6000"));
  EXPECT_THAT(ReadFile(stderr_path()), ::testing::Not(HasSubstr("without an HTTP response")));
}

// --block-private-networks: no way of a page gets inside, and a page inside fails, saying which
// host and why; a local file, which the command serves from 127.0.0.1, is refused before any
// render. Without the option (the command's default) the same ways arrive. The test's server is
// the renders' proxy and the inside at once (tests/support/inside_page.h).
TEST_F(WebRenderE2eTest, BlockPrivateNetworks) {
  k27::testing::TestHttpServer server;
  k27::testing::InsidePage page(server);
  const std::string proxy = absl::StrCat("http://127.0.0.1:", server.port());
  auto run = [&](std::vector<std::string> args) {
    return Wait(Start(std::move(args), /*own_display=*/false,
                      {absl::StrCat("http_proxy=", proxy), absl::StrCat("https_proxy=", proxy)}));
  };
  const std::vector<std::string> settled = {"--wait-for-js", k27::testing::InsidePage::kSettled};

  std::vector<std::string> args = {"--block-private-networks", "--json"};
  args.insert(args.end(), settled.begin(), settled.end());
  args.push_back(page.url());
  ASSERT_EQ(run(args), 0) << ReadFile(stderr_path());
  ASSERT_TRUE(WaitFor([&] { return page.Settled(); }));
  EXPECT_THAT(page.Reached(), ::testing::IsEmpty());

  const std::string inside = absl::StrCat("http://localhost:", server.port(), "/inside/page");
  EXPECT_EQ(run({"--block-private-networks", inside}), 1);
  absl::StatusOr<Json> record =
      ParseRecord(ReadFile(absl::StrCat(out_, "/localhost_", server.port(), "_inside_page.json")));
  ASSERT_TRUE(record.ok()) << record.status() << "\n" << ReadFile(stderr_path());
  EXPECT_EQ((*record)["code"], "PERMISSION_DENIED");
  EXPECT_THAT((*record)["message"].get<std::string>(),
              HasSubstr("localhost (127.0.0.1), a loopback address: private networks are blocked"));
  EXPECT_THAT(page.Reached(), ::testing::IsEmpty());

  const std::string file = WritePage("local.html", "<p>local</p>");
  EXPECT_EQ(run({"--block-private-networks", file}), 2);
  EXPECT_THAT(ReadFile(stderr_path()),
              HasSubstr("--block-private-networks refuses local files, which web-render serves "
                        "from 127.0.0.1"));
  EXPECT_FALSE(absl::c_linear_search(List(out_), "local.txt"));

  args = settled;
  args.push_back(page.url());
  ASSERT_EQ(run(args), 0) << ReadFile(stderr_path());
  EXPECT_TRUE(WaitFor([&] { return page.Missing().empty(); }))
      << ::testing::PrintToString(page.Missing());
}

// Names, in a mount namespace whose /etc/hosts is the test's (tests/support/names_page.h): with
// --block-private-networks each name is resolved once and checked, the page by a name inside
// fails saying so, and the page of names renders without any of its requests inside.
TEST_F(WebRenderE2eTest, BlockPrivateNetworksChecksNames) {
  k27::testing::PrivateHosts hosts;
  std::optional<std::vector<std::string>> launcher = hosts.Launcher();
  if (!launcher.has_value()) GTEST_SKIP() << "no private mount namespace here (unshare -m)";
  k27::testing::TestHttpServer server;
  k27::testing::NamesPage page(server, hosts);
  const std::string proxy = absl::StrCat("http://127.0.0.1:", server.port());
  std::vector<std::string> command = *launcher;
  command.insert(command.end(),
                 {K27_WEB_RENDER, "-o", out_, "--block-private-networks", "--wait-for-js",
                  k27::testing::NamesPage::kSettled, page.url(), page.InsideUrl()});
  std::vector<std::string> env = {absl::StrCat("http_proxy=", proxy),
                                  absl::StrCat("https_proxy=", proxy)};
  if (std::optional<std::string> display = k27::testing::SharedTestDisplay()) {
    env.push_back(absl::StrCat("DISPLAY=", *display));
  }
  EXPECT_EQ(Wait(k27::testing::StartProgram(command, env, stdout_path(), stderr_path())), 1);
  const std::string err = ReadFile(stderr_path());
  EXPECT_THAT(err, HasSubstr("PERMISSION_DENIED: web-render refuses to reach loop.test "
                             "(127.0.0.1), a loopback address"));
  EXPECT_THAT(err, HasSubstr("2 of 2 pages done, 1 failed"));
  EXPECT_THAT(ReadFile(out_ + "/page.test_outside_names.txt"), HasSubstr("names"));
  EXPECT_TRUE(page.RebindingLedToTheFirstAnswer());
  EXPECT_THAT(page.Reached(), ::testing::IsEmpty());
}

// An HTTP error page is rendered like any page, and with --fail-on-http-error it counts as
// failed with its files kept; a redirect loop names the flag that bounds it.
TEST_F(WebRenderE2eTest, HttpErrorsAndRedirectLimitAsTheUserSeesThem) {
  k27::testing::TestHttpServer server;
  k27::testing::Reply not_found;
  not_found.status = 404;
  not_found.body = "<p>no such page</p>";
  server.Serve("/missing", not_found);
  server.Redirect("/a", "/b");
  server.Redirect("/b", "/a");
  const std::string missing = absl::StrCat("127.0.0.1_", server.port(), "_missing");
  EXPECT_EQ(Run({server.Url("/missing")}), 0) << ReadFile(stderr_path());
  EXPECT_EQ(Run({"--fail-on-http-error", server.Url("/missing")}), 1);
  absl::StatusOr<Json> record = ParseRecord(ReadFile(out_ + "/" + missing + ".json"));
  ASSERT_TRUE(record.ok()) << record.status();
  EXPECT_EQ((*record)["ok"], false);
  EXPECT_EQ((*record)["code"], "NOT_FOUND");
  EXPECT_EQ((*record)["response"]["status_code"], 404);
  EXPECT_EQ(ReadFile(out_ + "/" + missing + ".txt"), "no such page");

  EXPECT_EQ(Run({"--max-redirects", "3", server.Url("/a")}), 1);
  const std::string loop = absl::StrCat("127.0.0.1_", server.port(), "_a");
  record = ParseRecord(ReadFile(out_ + "/" + loop + ".json"));
  ASSERT_TRUE(record.ok()) << record.status() << "\n" << ReadFile(stderr_path());
  EXPECT_EQ((*record)["code"], "RESOURCE_EXHAUSTED");
  EXPECT_THAT((*record)["hint"].get<std::string>(),
              HasSubstr("--max-redirects allows (3 in this run)"));
}

// -H is the main request's: the page's own request and its redirects carry it, the requests for
// what the page loads do not.
TEST_F(WebRenderE2eTest, HeaderGoesWithTheMainRequestOnly) {
  k27::testing::TestHttpServer server;
  server.Redirect("/old", "/page");
  k27::testing::Reply page;
  page.body = "<img src=\"/picture.png\"><p>with a picture</p>";
  server.Serve("/page", page);
  k27::testing::Reply picture;
  picture.content_type = "image/png";
  server.Serve("/picture.png", picture);
  EXPECT_EQ(Run({"-H", "X-Probe: main", server.Url("/old")}), 0) << ReadFile(stderr_path());
  for (const char* path : {"/old", "/page"}) {
    SCOPED_TRACE(path);
    ASSERT_EQ(server.RequestsFor(path).size(), 1u);
    EXPECT_EQ(server.RequestsFor(path)[0].Header("X-Probe"), "main");
  }
  ASSERT_FALSE(server.RequestsFor("/picture.png").empty()) << "the page loads its picture";
  EXPECT_EQ(server.RequestsFor("/picture.png")[0].HeaderCount("X-Probe"), 0u);
}

TEST_F(WebRenderE2eTest, InterruptKeepsWhatWasWrittenAndLeavesNoProcess) {
  k27::testing::TestHttpServer server;
  server.Serve("/quick", {.body = "<p>quick</p>"});
  server.Hang("/slow-a");
  server.Hang("/slow-b");
  // The tool starts its own display here, which must end with it too.
  pid_t tool =
      Start({"-j", "2", server.Url("/quick"), server.Url("/slow-a"), server.Url("/slow-b")},
            /*own_display=*/true);
  // The quick page is done and both slow ones are being loaded: two helpers are running.
  ASSERT_TRUE(WaitFor([&] {
    return server.RequestsFor("/slow-a").size() == 1 && server.RequestsFor("/slow-b").size() == 1;
  }));
  std::vector<pid_t> processes = Descendants(tool);
  ASSERT_GE(processes.size(), 5u) << "Xvfb, and two helpers with engine processes";
  ASSERT_EQ(kill(tool, SIGINT), 0);
  EXPECT_EQ(Wait(tool), 130);
  const std::string quick = absl::StrCat("127.0.0.1_", server.port(), "_quick");
  EXPECT_THAT(List(out_), ElementsAre(quick + ".html", quick + ".json", quick + ".txt"))
      << "the quick page whole, nothing of the slow ones, no temporary file";
  for (pid_t pid : processes) {
    EXPECT_TRUE(WaitFor([&] { return ProcessGone(pid); })) << pid << " outlived the tool";
  }
  EXPECT_THAT(ReadFile(stderr_path()), HasSubstr("interrupted"));
}

}  // namespace
}  // namespace k27::tools::web_render
