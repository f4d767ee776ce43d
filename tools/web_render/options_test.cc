#include "tools/web_render/options.h"

#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "absl/strings/str_join.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "sdk/http/render/messages.h"
#include "sdk/http/render/page_steps.h"
#include "sdk/http/render/pdf_options.h"

namespace k27::tools::web_render {
namespace {

using ::k27::sdk::http::render_protocol::DecodeRenderOptions;
using ::k27::sdk::http::render_protocol::EncodeRender;
using ::testing::AllOf;
using ::testing::HasSubstr;

// Takes the vector by value because it puts the program name in front, as `ParseCommandLine`
// expects in argv[0]. The pointers only have to live until the call returns, since the results are
// read from strings that `ToolOptions` owns.
absl::StatusOr<ToolOptions> Parse(std::vector<const char*> args) {
  args.insert(args.begin(), "web-render");
  return ParseCommandLine(static_cast<int>(args.size()), args.data());
}

// One long command line mixes the accepted spellings: a separate value, `--name=VALUE`, a short
// option with its value attached (`-j4`) and a short option with the value after it (`-o out`).
// Values are chosen to differ from the defaults, so an option that is parsed but not stored shows
// up.
TEST(OptionsTest, EveryOptionReachesTheRequest) {
  absl::StatusOr<ToolOptions> options = Parse({"--image",
                                               "--screens",
                                               "3",
                                               "--timeout=2.5",
                                               "--max-redirects",
                                               "0",
                                               "--max-body-bytes",
                                               "100",
                                               "--max-image-bytes=200",
                                               "--user-agent",
                                               "UA/2",
                                               "-H",
                                               "X-A: 1",
                                               "--header",
                                               "X-B:two words ",
                                               "-o",
                                               "out",
                                               "-j4",
                                               "--json",
                                               "-q",
                                               "--helper",
                                               "/bin/h",
                                               "--urls-from",
                                               "-",
                                               "https://example.com/"});
  ASSERT_TRUE(options.ok()) << options.status();
  const auto& r = options->request;
  EXPECT_TRUE(r.include_image);
  EXPECT_EQ(r.image_screen_heights, 3);
  // The option is in seconds and the request in milliseconds: 2.5 becomes 2500.
  EXPECT_EQ(r.timeout_ms, 2500);
  EXPECT_EQ(r.max_redirects, 0);
  EXPECT_EQ(r.max_body_bytes, 100u);
  EXPECT_EQ(r.max_image_bytes, 200u);
  EXPECT_EQ(r.user_agent, "UA/2");
  // Headers keep the order of the command line, and `-H` and `--header` feed the same list. White
  // space around the value is trimmed but kept inside it, so "X-B:two words " gives "two words";
  // the space after the colon is optional.
  EXPECT_EQ(r.headers,
            (std::vector<std::pair<std::string, std::string>>{{"X-A", "1"}, {"X-B", "two words"}}));
  EXPECT_EQ(options->out_dir, "out");
  EXPECT_EQ(options->jobs, 4);
  EXPECT_TRUE(options->json);
  EXPECT_TRUE(options->quiet);
  EXPECT_EQ(options->helper, "/bin/h");
  // A lone "-" is taken as the value of the option, not as another option. It is only recorded
  // here: the single input counted below is the URL argument, so parsing has not read standard
  // input.
  EXPECT_EQ(options->urls_from, "-");
  ASSERT_EQ(options->inputs.size(), 1u);
  EXPECT_FALSE(options->inputs[0].is_file);
}

TEST(OptionsTest, DefaultsAreTheHelpers) {
  absl::StatusOr<ToolOptions> options = Parse({"http://127.0.0.1/"});
  ASSERT_TRUE(options.ok()) << options.status();
  EXPECT_EQ(options->request.timeout_ms, 60000);
  EXPECT_EQ(options->request.max_redirects, 5);
  EXPECT_FALSE(options->request.include_image);
  // Local pages are served from 127.0.0.1: the command reaches private networks unless told.
  EXPECT_FALSE(options->request.block_private_networks);
  EXPECT_EQ(options->out_dir, "web-render-out");
  EXPECT_EQ(options->jobs, DefaultJobs());
  EXPECT_GE(options->jobs, 1);
}

TEST(OptionsTest, UsageErrors) {
  struct Case {
    std::vector<const char*> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{}, "no page to render"},
      {{"--screens", "0", "http://a/"}, "--screens wants a whole number of at least 1"},
      {{"--timeout", "-1", "http://a/"}, "--timeout wants a number of seconds of at least 0.001"},
      {{"--timeout", "nan", "http://a/"}, "--timeout wants a number of seconds of at least 0.001"},
      {{"-j", "0", "http://a/"}, "-j wants a whole number from 1 to 256"},
      {{"--max-body-bytes", "-5", "http://a/"}, "--max-body-bytes wants a whole number"},
      {{"-H", "NoColon", "http://a/"}, "-H wants 'Name: value'"},
      {{"-H", "Bad Name: v", "http://a/"}, "-H wants 'Name: value'"},
      {{"--image=yes", "http://a/"}, "--image takes no value"},
      {{"--frobnicate", "http://a/"}, "unknown option --frobnicate"},
      {{"-V", "http://a/"}, "unknown option -V"},
      {{"http://a/", "-V"}, "unknown option -V"},
      {{"--ver", "http://a/"}, "unknown option --ver (did you mean --version?)"},
      {{"http://a/", "--ver"}, "unknown option --ver"},
      {{"--max", "http://a/"}, "unknown option --max (see web-render --help)"},
      {{"-qV", "http://a/"}, "unknown option -V"},
      {{"--json=1", "http://a/"}, "--json takes no value"},
      {{"http://a/", "-o"}, "-o needs a value"},
      {{"http://a/", "-qo"}, "-o needs a value"},
      {{"http://a/", "--out"}, "--out needs a value"},
      {{"-qj0", "http://a/"}, "-j wants a whole number from 1 to 256, not '0'"},
      {{"--jobs=x", "http://a/"}, "--jobs wants a whole number"},
      {{"ftp://example.com/"}, "only http and https URLs"},
      {{"example.com"}, "no such file, and not an http(s) URL: example.com"},
      {{"/"}, "not a regular file: /"},
      // What the picture shows.
      {{"--viewport", "390", "http://a/"}, "--viewport wants WIDTHxHEIGHT, each from 100 to 10000"},
      {{"--viewport", "99x844", "http://a/"}, "--viewport wants WIDTHxHEIGHT"},
      {{"--viewport", "390x10001", "http://a/"}, "--viewport wants WIDTHxHEIGHT"},
      {{"--viewport", "390.5x844", "http://a/"}, "--viewport wants WIDTHxHEIGHT"},
      {{"--scale", "0.5", "http://a/"}, "--scale wants a number from 1 to 4, not '0.5'"},
      {{"--scale", "nan", "http://a/"}, "--scale wants a number from 1 to 4"},
      {{"--clip", "0,0,10", "http://a/"}, "--clip wants X,Y,WIDTH,HEIGHT in CSS pixels"},
      {{"--clip", "0,-1,10,10", "http://a/"}, "--clip wants X,Y,WIDTH,HEIGHT"},
      {{"--clip", "0,0,0,10", "http://a/"}, "--clip wants X,Y,WIDTH,HEIGHT"},
      {{"--element=", "http://a/"}, "--element wants a CSS selector"},
      {{"--format", "gif", "http://a/"}, "--format wants png, jpeg or webp, not 'gif'"},
      {{"--quality", "0", "http://a/"}, "--quality wants a whole number from 1 to 100"},
      {{"--quality", "101", "http://a/"},
       "--quality wants a whole number from 1 to 100, not '101'"},
      {{"--full-page=1", "http://a/"}, "--full-page takes no value"},
      {{"--screen-wait", "11", "http://a/"}, "--screen-wait wants seconds from 0 to 10, not '11'"},
      {{"--proxy", "ftp://127.0.0.1:21", "http://a/"}, "--proxy wants an http://, socks4://"},
      {{"--no-proxy", "localhost", "http://a/"},
       "--no-proxy is a setting of --proxy, which is not given"},
      {{"--proxy", "http://p:3128", "--no-proxy", "a b", "http://a/"}, "--no-proxy wants host"},
      {{"--user", ":pw-77", "http://a/"}, "--user wants USER:PASSWORD"},
      {{"--cookie", "novalue", "http://a/"}, "--cookie wants 'name=value'"},
      {{"--cookies", "/nonexistent.txt", "http://a/"}, "cannot read --cookies /nonexistent.txt"},
      {{"--insecure=1", "http://a/"}, "--insecure takes no value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    absl::StatusOr<ToolOptions> options = Parse(c.args);
    ASSERT_FALSE(options.ok());
    EXPECT_THAT(std::string(options.status().message()), HasSubstr(c.message));
  }
}

TEST(OptionsTest, WhatThePictureShows) {
  absl::StatusOr<ToolOptions> options = Parse(
      {"--viewport", "390x844", "--scale=2.5", "--clip", "0,10.5,300,200", "--element", "main > h1",
       "--format", "jpeg", "--quality", "55", "--screen-wait", "0.25", "http://a/"});
  ASSERT_TRUE(options.ok()) << options.status();
  const auto& r = options->request;
  EXPECT_EQ(r.viewport_width, 390);
  EXPECT_EQ(r.viewport_height, 844);
  EXPECT_EQ(r.device_scale_factor, 2.5);
  EXPECT_EQ(r.clip, (Json{{"x", 0.0}, {"y", 10.5}, {"width", 300.0}, {"height", 200.0}}));
  EXPECT_EQ(r.element, "main > h1");
  EXPECT_EQ(r.image_format, "jpeg");
  EXPECT_EQ(r.image_quality, 55);
  EXPECT_EQ(r.screen_wait_ms, 250);
  EXPECT_TRUE(r.include_image);

  // --image takes the whole page unless --screens limits it, in whichever order they come;
  // --full-page takes it whatever --screens says. --viewport alone asks for no picture. Screens
  // are those of the whole page (max_screens), which a helper without it reads as the first
  // protocol's image_screen_heights.
  struct Case {
    std::vector<const char*> args;
    bool include_image, full_page;
    int64_t max_screens;
  };
  for (const Case& c :
       std::vector<Case>{{{"http://a/"}, false, false, 0},
                         {{"--viewport", "390x844", "http://a/"}, false, false, 0},
                         {{"--image", "http://a/"}, true, true, 0},
                         {{"--image", "--screens", "3", "http://a/"}, true, false, 3},
                         {{"--screens", "3", "--image", "http://a/"}, true, false, 3},
                         {{"--screens", "3", "--full-page", "http://a/"}, true, true, 0},
                         {{"--format", "jpeg", "http://a/"}, true, true, 0}}) {
    SCOPED_TRACE(absl::StrJoin(c.args, " "));
    absl::StatusOr<ToolOptions> parsed = Parse(c.args);
    ASSERT_TRUE(parsed.ok()) << parsed.status();
    EXPECT_EQ(parsed->request.include_image, c.include_image);
    EXPECT_EQ(parsed->request.full_page, c.full_page);
    EXPECT_EQ(parsed->request.max_screens, c.max_screens);
    if (c.max_screens > 0) {
      EXPECT_EQ(parsed->request.image_screen_heights, c.max_screens);
    }
  }
}

TEST(OptionsTest, WhoThePageIsShownTo) {
  absl::StatusOr<ToolOptions> options = Parse(
      {"--locale", "fr-FR", "--timezone=Europe/Paris", "--color-scheme", "dark", "--media", "print",
       "--reduced-motion", "--transparent", "--wait-until", "domcontentloaded", "http://a/"});
  ASSERT_TRUE(options.ok()) << options.status();
  const render_client::RenderRequest& r = options->request;
  EXPECT_EQ(r.locale, "fr-FR");
  EXPECT_EQ(r.timezone, "Europe/Paris");
  EXPECT_EQ(r.color_scheme, "dark");
  EXPECT_EQ(r.media, "print");
  EXPECT_TRUE(r.reduced_motion);
  EXPECT_TRUE(r.transparent);
  EXPECT_EQ(r.wait_until, "domcontentloaded");

  struct Refusal {
    std::vector<const char*> args;
    std::string message;
  };
  for (const Refusal& c : std::vector<Refusal>{
           {{"--locale", "french"}, "--locale wants a language tag such as fr-FR, not 'french'"},
           {{"--timezone", "Mars/Olympus"},
            "--timezone wants a time zone of the system's database such as Europe/Paris, not "
            "'Mars/Olympus'"},
           {{"--timezone", "../../etc/passwd"}, "--timezone wants a time zone"},
           {{"--color-scheme", "sepia"}, "--color-scheme wants light or dark, not 'sepia'"},
           {{"--media", "tv"}, "--media wants screen or print, not 'tv'"},
           {{"--transparent", "--format", "jpeg"},
            "--transparent cannot be given here: transparent must be false for a \"jpeg\" "
            "picture"},
       }) {
    std::vector<const char*> args = c.args;
    args.push_back("http://a/");
    SCOPED_TRACE(c.message);
    absl::StatusOr<ToolOptions> refused = Parse(args);
    ASSERT_FALSE(refused.ok());
    EXPECT_THAT(std::string(refused.status().message()), HasSubstr(c.message));
  }
}

TEST(OptionsTest, SessionOptionsReachTheRequest) {
  absl::StatusOr<ToolOptions> none = Parse({"http://a/"});
  ASSERT_TRUE(none.ok());
  // Unused, they stay at the protocol's defaults, which the request leaves out.
  EXPECT_EQ(EncodeRender(none->request), EncodeRender(render_client::RenderRequest()));

  absl::StatusOr<ToolOptions> options = Parse(
      {"--cookie", "a=1; Domain=.example.com", "--cookie=b=2; HttpOnly", "--save-cookies", "--user",
       "alice:pa:ss", "--insecure", "--proxy", "socks5://127.0.0.1:1080", "--no-proxy",
       "localhost, 127.0.0.1", "--no-proxy=internal", "--block-private-networks", "http://a/"});
  ASSERT_TRUE(options.ok()) << options.status();
  const render_client::RenderRequest& r = options->request;
  EXPECT_EQ(r.cookies, Json::parse(R"([
      {"name": "a", "value": "1", "domain": ".example.com", "path": "/", "secure": false,
       "http_only": false},
      {"name": "b", "value": "2", "path": "/", "secure": false, "http_only": true}])"));
  EXPECT_TRUE(r.return_cookies);
  // The password is everything after the first colon.
  EXPECT_EQ(r.http_credentials, (Json{{"username", "alice"}, {"password", "pa:ss"}}));
  EXPECT_FALSE(options->ask_password);
  EXPECT_TRUE(r.ignore_tls_errors);
  EXPECT_EQ(r.proxy, "socks5://127.0.0.1:1080");
  EXPECT_EQ(r.proxy_bypass, (std::vector<std::string>{"localhost", "127.0.0.1", "internal"}));
  EXPECT_TRUE(r.block_private_networks);
  // The request goes out as the helper takes it.
  EXPECT_TRUE(DecodeRenderOptions(EncodeRender(r)).ok());

  absl::StatusOr<ToolOptions> asking = Parse({"--user", "bob", "http://a/"});
  ASSERT_TRUE(asking.ok());
  EXPECT_TRUE(asking->ask_password);
  EXPECT_EQ(asking->request.http_credentials["username"], "bob");
}

// Short options bundle as in other tools: flags first, then at most one option that takes a
// value, from the rest of the argument or from the next one.
TEST(OptionsTest, ShortOptionsBundle) {
  struct Case {
    std::vector<const char*> args;
    std::string out_dir;
    int jobs;
    bool quiet;
  };
  // Once an option that takes a value is met, the rest of the argument is its value: `-oj4` means
  // the directory "j4" and leaves the jobs at 3, while `-qj4` sets four jobs because `-q` takes
  // none. When nothing is left, the next argument is used whatever it looks like, so `-o -q`
  // writes to a directory named "-q" and is not quiet.
  const std::vector<Case> cases = {
      {{"-qo", "dir", "http://a/"}, "dir", 3, true},
      {{"-qodir", "http://a/"}, "dir", 3, true},
      {{"-qj4", "http://a/"}, "web-render-out", 4, true},
      {{"-j", "5", "-q", "http://a/"}, "web-render-out", 5, true},
      {{"-oj4", "http://a/"}, "j4", 3, false},
      {{"--out=x", "--jobs=6", "http://a/"}, "x", 6, false},
      {{"-o", "-q", "http://a/"}, "-q", 3, false},
  };
  for (const Case& c : cases) {
    // Puts `-j 3` first so that rows without a job count expect 3 rather than a number that
    // depends on the machine. Rows that set their own count also show that the last one wins: `-j
    // 3 -j 5` gives 5.
    std::vector<const char*> args = {"-j", "3"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(absl::StrJoin(args, " "));
    absl::StatusOr<ToolOptions> options = Parse(args);
    ASSERT_TRUE(options.ok()) << options.status();
    EXPECT_EQ(options->out_dir, c.out_dir);
    EXPECT_EQ(options->jobs, c.jobs);
    EXPECT_EQ(options->quiet, c.quiet);
    // Exactly one input proves that the value of a short option was consumed and not also taken
    // for a page.
    EXPECT_EQ(options->inputs.size(), 1u);
  }
  // The value of `-H` at the end of a bundle comes from the next argument, even when it holds a
  // space.
  absl::StatusOr<ToolOptions> options =
      Parse({"-qH", "X-A: 1", "--fail-on-http-error", "http://a/"});
  ASSERT_TRUE(options.ok()) << options.status();
  EXPECT_TRUE(options->fail_on_http_error);
  ASSERT_EQ(options->request.headers.size(), 1u);
  EXPECT_EQ(options->request.headers[0].second, "1");
}

// Of the five lines only two name pages. The second one has spaces on both sides and a carriage
// return from a Windows line ending, and all of these are stripped from `text`.
TEST(OptionsTest, InputListSkipsBlanksAndComments) {
  absl::StatusOr<std::vector<Input>> inputs =
      ReadInputList("# pages\nhttp://a/\n\n   https://b/x  \r\n#http://c/\n");
  ASSERT_TRUE(inputs.ok()) << inputs.status();
  ASSERT_EQ(inputs->size(), 2u);
  EXPECT_EQ((*inputs)[0].text, "http://a/");
  EXPECT_EQ((*inputs)[1].text, "https://b/x");
  // One bad line fails the list as a whole; the good line before it is not returned.
  EXPECT_FALSE(ReadInputList("http://a/\nnot-a-page\n").ok());
}

// A list as editors leave it: a byte-order mark, comments of both kinds, fragments that are part
// of their URL; and the place of a line that names no page.
TEST(OptionsTest, InputListTakesCommentsAfterSpaceAndReportsTheBadLine) {
  absl::StatusOr<std::vector<Input>> inputs = ReadInputList(
      "\xEF\xBB\xBFhttp://a/\n"
      "http://b/fixed.html # the fixed page\n"
      "http://c/x#top\n"
      "http://d/y#top\t# a comment after a fragment\r\n"
      "  # indented comment\n"
      "http://e/#\n",
      "urls.txt");
  ASSERT_TRUE(inputs.ok()) << inputs.status();
  std::vector<std::string> texts;
  for (const Input& input : *inputs) texts.push_back(input.text);
  EXPECT_THAT(texts, ::testing::ElementsAre("http://a/", "http://b/fixed.html", "http://c/x#top",
                                            "http://d/y#top", "http://e/#"));

  struct Case {
    std::string text;
    std::string message;
  };
  // Blank and comment lines count, so the bad line of the first row is number 4, as an editor
  // shows it. White space inside a line is an error unless a '#' follows it. Only one byte-order
  // mark is skipped: a second one becomes part of the text, which then no longer starts with http.
  const std::vector<Case> bad = {
      {"http://a/\n\n# note\nnot-a-page\n",
       "urls.txt:4: no such file, and not an http(s) URL: "
       "not-a-page"},
      {"http://a/ b\n", "urls.txt:1: a URL holds no white space: 'http://a/ b'"},
      {"http://a/\nftp://b/ # old\n", "urls.txt:2: only http and https URLs"},
      {"\xEF\xBB\xBF\xEF\xBB\xBFhttp://a/\n", "urls.txt:1: only http and https URLs"},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.text);
    absl::StatusOr<std::vector<Input>> result = ReadInputList(c.text, "urls.txt");
    ASSERT_FALSE(result.ok());
    EXPECT_THAT(std::string(result.status().message()), HasSubstr(c.message));
  }
}

TEST(OptionsTest, InputFileThatCannotBeReadSaysWhy) {
  absl::StatusOr<std::vector<Input>> inputs = ReadInputFile("/nonexistent/urls.txt");
  ASSERT_FALSE(inputs.ok());
  EXPECT_EQ(inputs.status().message(),
            "cannot read --urls-from /nonexistent/urls.txt: No such file or directory");
  // A directory exists, yet reading it must fail with the system's reason instead of giving an
  // empty list. The text is compared in full here, including the option name that the user typed.
  inputs = ReadInputFile("/");
  ASSERT_FALSE(inputs.ok());
  EXPECT_EQ(inputs.status().message(), "cannot read --urls-from /: Is a directory");
}

TEST(OptionsTest, Retries) {
  absl::StatusOr<ToolOptions> options = Parse({"http://a/"});
  ASSERT_TRUE(options.ok()) << options.status();
  EXPECT_EQ(options->retries, std::nullopt);
  options = Parse({"--retries", "3", "http://a/"});
  ASSERT_TRUE(options.ok()) << options.status();
  EXPECT_EQ(options->retries, 3);
  options = Parse({"--retries", "0", "http://a/"});
  ASSERT_TRUE(options.ok()) << options.status();
  EXPECT_EQ(options->retries, 0);
  for (const char* wrong : {"-1", "x", "11"}) {
    SCOPED_TRACE(wrong);
    EXPECT_FALSE(Parse({"--retries", wrong, "http://a/"}).ok());
  }
}

// The memory cap and the sandbox, as the request carries them to the helper.
TEST(OptionsTest, WhatThePageMayTakeOfTheMachine) {
  absl::StatusOr<ToolOptions> options = Parse({"http://a/"});
  ASSERT_TRUE(options.ok()) << options.status();
  EXPECT_EQ(options->request.max_memory_mb, 2048);
  EXPECT_TRUE(options->request.sandbox);
  options = Parse({"--max-memory", "128", "--no-sandbox", "http://a/"});
  ASSERT_TRUE(options.ok()) << options.status();
  EXPECT_EQ(options->request.max_memory_mb, 128);
  EXPECT_FALSE(options->request.sandbox);
  struct Case {
    std::vector<const char*> args;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {{"--max-memory", "127", "http://a/"},
            "--max-memory wants a whole number from 128 to 1048576, not '127'"},
           {{"--max-memory", "2G", "http://a/"}, "--max-memory wants a whole number from 128"},
           {{"--max-memory", "1048577", "http://a/"},
            "--max-memory wants a whole number from 128 to 1048576, not '1048577'"},
           {{"--no-sandbox=1", "http://a/"}, "--no-sandbox takes no value"}}) {
    SCOPED_TRACE(c.message);
    options = Parse(c.args);
    ASSERT_FALSE(options.ok());
    EXPECT_THAT(std::string(options.status().message()), HasSubstr(c.message));
  }
}

TEST(OptionsTest, Prestart) {
  absl::StatusOr<ToolOptions> options = Parse({"http://a/"});
  ASSERT_TRUE(options.ok()) << options.status();
  EXPECT_EQ(options->prestart, 1);
  options = Parse({"--prestart", "0", "http://a/"});
  ASSERT_TRUE(options.ok()) << options.status();
  EXPECT_EQ(options->prestart, 0);
  options = Parse({"--prestart", "3", "http://a/"});
  ASSERT_TRUE(options.ok()) << options.status();
  EXPECT_EQ(options->prestart, 3);
  for (const char* wrong : {"-1", "x", "257"}) {
    SCOPED_TRACE(wrong);
    EXPECT_FALSE(Parse({"--prestart", wrong, "http://a/"}).ok());
  }
}

TEST(OptionsTest, PagesPerHelper) {
  absl::StatusOr<ToolOptions> options = Parse({"http://a/"});
  ASSERT_TRUE(options.ok()) << options.status();
  EXPECT_EQ(options->pages_per_helper, 100);
  for (const char* good : {"1", "250"}) {
    SCOPED_TRACE(good);
    options = Parse({"--pages-per-helper", good, "http://a/"});
    ASSERT_TRUE(options.ok()) << options.status();
    EXPECT_EQ(options->pages_per_helper, std::stoi(good));
  }
  for (const char* wrong : {"0", "-1", "x", "100001"}) {
    SCOPED_TRACE(wrong);
    EXPECT_FALSE(Parse({"--pages-per-helper", wrong, "http://a/"}).ok());
  }
}

TEST(OptionsTest, WhenThePageIsRead) {
  const std::string dir = ::testing::TempDir();
  const std::string script = dir + "/web_render_options_script.js";
  const std::string style = dir + "/web_render_options_style.css";
  {
    std::ofstream(script) << "document.title = 'from a file';";
    std::ofstream(style) << "#ad { display: none !important }";
  }
  absl::StatusOr<ToolOptions> options =
      Parse({"--wait-until", "networkidle", "--wait-for", "#main", "--wait-for-js=window.ready",
             "--delay", "1.5", "--eval", "a()", "--script", script.c_str(), "--eval=b()", "--style",
             style.c_str(), "--css", "p { color: red }", "--capture-on-timeout", "--scroll-through",
             "http://a/"});
  ASSERT_TRUE(options.ok()) << options.status();
  const auto& r = options->request;
  EXPECT_EQ(r.wait_until, "networkidle");
  EXPECT_EQ(r.wait_for_selector, "#main");
  EXPECT_EQ(r.wait_for_function, "window.ready");
  EXPECT_EQ(r.delay_ms, 1500);
  EXPECT_EQ(r.scripts, (std::vector<std::string>{"a()", "document.title = 'from a file';", "b()"}));
  EXPECT_EQ(r.style, "#ad { display: none !important }\np { color: red }");
  EXPECT_EQ(r.on_timeout, "capture");
  EXPECT_TRUE(r.scroll_through);

  // Without them, the request is the one of before: none of its newer members is sent.
  options = Parse({"http://a/"});
  ASSERT_TRUE(options.ok()) << options.status();
  EXPECT_EQ(render_client::MakeRenderCommand(options->request),
            render_client::MakeRenderCommand(render_client::RenderRequest()));

  struct Refusal {
    std::vector<const char*> args;
    std::string message;
  };
  for (const Refusal& c : std::vector<Refusal>{
           {{"--wait-until", "domready"},
            "--wait-until wants load, domcontentloaded or networkidle, not 'domready'"},
           {{"--wait-for", ""}, "--wait-for wants a CSS selector"},
           {{"--wait-for-js="}, "--wait-for-js wants a JavaScript expression"},
           {{"--delay", "-1"}, "--delay wants seconds from 0 to 600, not '-1'"},
           {{"--delay", "600.5"}, "--delay wants seconds from 0 to 600, not '600.5'"},
           {{"--script", "/nonexistent/a.js"},
            "cannot read --script /nonexistent/a.js: No such file or directory"},
           {{"--style", "/"}, "cannot read --style /: Is a directory"},
           {{"--scroll-through=yes"}, "--scroll-through takes no value"},
       }) {
    std::vector<const char*> args = c.args;
    args.push_back("http://a/");
    SCOPED_TRACE(c.message);
    options = Parse(args);
    ASSERT_FALSE(options.ok());
    EXPECT_EQ(options.status().message(), c.message);
  }
  unlink(script.c_str());
  unlink(style.c_str());
}

TEST(OptionsTest, SettleIsGivenInSeconds) {
  struct Case {
    std::vector<const char*> args;
    int64_t settle_ms;
  };
  // Without the option the wait is 500 ms, and an explicit 0 is allowed and differs from leaving
  // it out. Fractions below a millisecond are lost: 1.0004 s is 1000.4 ms and gives 1000. The
  // upper end of 10 s is itself accepted.
  for (const Case& c : std::vector<Case>{{{}, 500},
                                         {{"--settle", "0"}, 0},
                                         {{"--settle=0.25"}, 250},
                                         {{"--settle", "1.0004"}, 1000},
                                         {{"--settle", "10"}, 10000}}) {
    std::vector<const char*> args = c.args;
    args.push_back("http://a/");
    SCOPED_TRACE(c.settle_ms);
    absl::StatusOr<ToolOptions> options = Parse(args);
    ASSERT_TRUE(options.ok()) << options.status();
    EXPECT_EQ(options->request.settle_ms, c.settle_ms);
  }
  // "nan" needs its own check, since a comparison with it is false and a plain test for below 0 or
  // above 10 would let it through. The empty string must not count as 0.
  for (const char* wrong : {"-0.5", "10.5", "x", "nan", "inf", ""}) {
    SCOPED_TRACE(wrong);
    absl::StatusOr<ToolOptions> options = Parse({"--settle", wrong, "http://a/"});
    ASSERT_FALSE(options.ok());
    EXPECT_THAT(std::string(options.status().message()),
                HasSubstr("--settle wants seconds from 0 to 10"));
  }
}

TEST(OptionsTest, PdfAndItsPaper) {
  namespace render_protocol = ::k27::sdk::http::render_protocol;
  struct Case {
    std::vector<const char*> args;
    Json pdf_options;  // null: left to the helper's defaults, and not sent
  };
  const std::vector<Case> cases = {
      {{"--pdf"}, nullptr},
      {{"--pdf", "--paper", "Letter"},
       render_protocol::EncodePdfOptions({.paper = render_protocol::Paper::kLetter})},
      {{"--paper=letter", "--landscape", "--pdf"},
       render_protocol::EncodePdfOptions(
           {.paper = render_protocol::Paper::kLetter, .landscape = true})},
      {{"--pdf", "--print-background", "--paper", "A4"},
       render_protocol::EncodePdfOptions({.print_background = true})},
      {{"--pdf", "--paper", "legal", "--margin", "0", "--page-ranges", "2-3,5", "--pdf-scale",
        "0.5"},
       Json::parse(R"({"paper": "Legal", "landscape": false, "print_background": false,
                       "margins_mm": 0, "page_ranges": "2-3,5", "scale": 0.5})")},
      {{"--pdf", "--paper", "100x150.5"},
       Json::parse(R"({"paper_width_mm": 100, "paper_height_mm": 150.5, "landscape": false,
                       "print_background": false, "margins_mm": 10})")},
  };
  for (const Case& c : cases) {
    std::vector<const char*> args = c.args;
    args.push_back("http://a/");
    SCOPED_TRACE(absl::StrJoin(args, " "));
    absl::StatusOr<ToolOptions> options = Parse(args);
    ASSERT_TRUE(options.ok()) << options.status();
    EXPECT_TRUE(options->request.pdf);
    // Settings left out are the reader's defaults, whether or not they are spelt out.
    if (c.pdf_options.is_null()) {
      EXPECT_TRUE(options->request.pdf_options.is_null());
    } else {
      std::optional<render_protocol::PdfOptions> read =
          render_protocol::ReadPdfOptions(options->request.pdf_options);
      ASSERT_TRUE(read.has_value());
      EXPECT_EQ(render_protocol::EncodePdfOptions(*read), c.pdf_options);
    }
  }
  EXPECT_FALSE(Parse({"http://a/"})->request.pdf);

  struct Wrong {
    std::vector<const char*> args;
    std::string message;
  };
  for (const Wrong& c : std::vector<Wrong>{
           {{"--pdf", "--paper", "B5", "http://a/"},
            "--paper wants A4, Letter, Legal, A3, A5 or WIDTHxHEIGHT in millimetres"},
           {{"--pdf", "--paper", "10x300", "http://a/"}, "(each from 50 to 2000), not '10x300'"},
           {{"--pdf", "--margin", "51", "http://a/"}, "--margin wants a number from 0 to 50"},
           {{"--pdf", "--page-ranges", "3-1", "http://a/"}, "--page-ranges wants pages such as"},
           {{"--pdf", "--pdf-scale", "3", "http://a/"}, "--pdf-scale wants a number from 0.1"},
           {{"--margin", "5", "http://a/"}, "are settings of --pdf"},
           {{"--landscape", "http://a/"}, "are settings of --pdf"},
           {{"--paper", "A4", "http://a/"}, "are settings of --pdf"},
           {{"--pdf=yes", "http://a/"}, "--pdf takes no value"},
       }) {
    SCOPED_TRACE(c.message);
    absl::StatusOr<ToolOptions> options = Parse(c.args);
    ASSERT_FALSE(options.ok());
    EXPECT_THAT(std::string(options.status().message()), HasSubstr(c.message));
  }
}

TEST(OptionsTest, WhatThePageDidFlagsRefuseWhatTheHelperWould) {
  struct Case {
    std::vector<const char*> args;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {{"--block", ""}, "--block wants a URL pattern of printable ASCII"},
           {{"--block", "a b"}, "--block wants a URL pattern of printable ASCII, not 'a b'"},
           {{"--block-type", "images"},
            "--block-type wants image, font, media, script, stylesheet or frame, not 'images'"}}) {
    std::vector<const char*> args = c.args;
    args.push_back("http://a/");
    absl::StatusOr<ToolOptions> options = Parse(args);
    ASSERT_FALSE(options.ok());
    EXPECT_EQ(options.status().message(), c.message);
  }
}

TEST(OptionsTest, WhatThePageDidFlags) {
  struct Case {
    std::vector<const char*> args;
    // A predicate for each row, because the rows look at different members and some also check
    // that a neighbouring flag stayed off.
    std::function<bool(const ToolOptions&)> check;
  };
  // Capturing and writing are separate: `--network` and `--har` both turn on the same capture but
  // each sets only its own file flag, and `--fail-on-js-error` needs the console captured without
  // writing it out. Without options the extra headers have the scope "main".
  const std::vector<Case> cases = {
      {{},
       [](const ToolOptions& o) {
         return o.request.headers_scope == "main" && !o.request.capture_network &&
                !o.write_network && !o.write_har;
       }},
      {{"--headers-everywhere"},
       [](const ToolOptions& o) { return o.request.headers_scope == "all"; }},
      {{"--network"},
       [](const ToolOptions& o) {
         return o.request.capture_network && o.write_network && !o.write_har;
       }},
      {{"--har"},
       [](const ToolOptions& o) {
         return o.request.capture_network && o.write_har && !o.write_network;
       }},
      {{"--console"},
       [](const ToolOptions& o) { return o.request.capture_console && o.write_console; }},
      {{"--fail-on-js-error"},
       [](const ToolOptions& o) {
         return o.request.capture_console && o.fail_on_js_error && !o.write_console;
       }},
      {{"--block", "*/ads/*", "--block-type=image", "--block-type", "frame"},
       [](const ToolOptions& o) {
         // Both kinds of block option go into one array in command-line order, each entry an
         // object with a single member, `url` or `type`. Repeating an option adds an entry instead
         // of replacing the earlier one.
         return o.request.block ==
                Json::array({{{"url", "*/ads/*"}}, {{"type", "image"}}, {{"type", "frame"}}});
       }},
  };
  for (const Case& c : cases) {
    std::vector<const char*> args = c.args;
    SCOPED_TRACE(absl::StrJoin(args, " "));
    args.push_back("http://a/");
    absl::StatusOr<ToolOptions> options = Parse(args);
    ASSERT_TRUE(options.ok()) << options.status();
    EXPECT_TRUE(c.check(*options));
  }
}

}  // namespace
}  // namespace k27::tools::web_render

namespace k27::tools::web_render {
namespace {

// WriteTemp writes `text` to a fresh file and gives its path.
std::string WriteTemp(const std::string& text) {
  char path[] = "/tmp/k27-options-test-XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  return path;
}

TEST(OptionsTest, WaitsAfterStepsAreStepsAndBeforeThemWaits) {
  const std::string steps = WriteTemp(R"([{"action": "click", "selector": "#ok"}])");
  absl::StatusOr<ToolOptions> options =
      Parse({"--wait-for",   "#before",     "--eval",        "early()",       "--steps",
             steps.c_str(),  "--wait-for",  "#after",        "--delay",       "1.5",
             "--wait-until", "networkidle", "--wait-for-js", "ready",         "--eval",
             "late()",       "--steps",     steps.c_str(),   "--save-result", "http://a/"});
  ASSERT_TRUE(options.ok()) << options.status();
  const render_client::RenderRequest& r = options->request;
  EXPECT_EQ(r.wait_for_selector, "#before");
  EXPECT_EQ(r.scripts, std::vector<std::string>{"early()"});
  EXPECT_EQ(r.delay_ms, 0);
  EXPECT_EQ(r.wait_until, "load");
  const int64_t any = sdk::http::render_protocol::kLargestTimeoutMs;
  // The steps as the helper reads them: a step that names no time-out has its default.
  absl::StatusOr<std::vector<sdk::http::render_protocol::PageStep>> read =
      sdk::http::render_protocol::ReadPageSteps(r.steps);
  ASSERT_TRUE(read.ok()) << read.status();
  EXPECT_EQ(sdk::http::render_protocol::EncodePageSteps(*read),
            (Json{
                {{"action", "click"}, {"selector", "#ok"}, {"timeout_ms", 30000}},
                {{"action", "wait_for_selector"}, {"selector", "#after"}, {"timeout_ms", any}},
                {{"action", "wait"}, {"ms", 1500}, {"timeout_ms", any}},
                {{"action", "wait_for_network_idle"}, {"timeout_ms", any}},
                {{"action", "wait_for_function"}, {"expression", "ready"}, {"timeout_ms", any}},
                {{"action", "script"}, {"source", "late()"}, {"timeout_ms", any}},
                {{"action", "click"}, {"selector", "#ok"}, {"timeout_ms", 30000}},
            }));
  EXPECT_TRUE(r.return_script_results);
  EXPECT_TRUE(options->write_results);
  EXPECT_TRUE(DecodeRenderOptions(EncodeRender(r)).ok());

  struct Bad {
    std::string file;
    std::string message;
  };
  for (const Bad& bad : std::vector<Bad>{
           {"[{\"action\": \"click\"}]", "is not a JSON array of steps"},
           {"{\"action\": \"click\"}", "is not a JSON array of steps"},
           {"{not json", "is not JSON"},
       }) {
    SCOPED_TRACE(bad.file);
    const std::string path = WriteTemp(bad.file);
    absl::StatusOr<ToolOptions> refused = Parse({"--steps", path.c_str(), "http://a/"});
    ASSERT_FALSE(refused.ok());
    EXPECT_THAT(refused.status().message(), HasSubstr(bad.message));
  }
}

TEST(OptionsTest, SecretsFromFilesAndTheEnvironmentAreNeverEchoed) {
  constexpr char kSecret[] = "s3cr-Et:/@x";
  const std::string file = WriteTemp(std::string(kSecret) + "\n");
  setenv("K27_OPTIONS_TEST_SECRET", kSecret, 1);
  struct Case {
    std::vector<const char*> args;
    std::string password;  // of http_credentials
    std::string proxy;
  };
  const std::vector<Case> cases = {
      {{"--user", "ada", "--password-file", file.c_str()}, kSecret, ""},
      {{"--password-env", "K27_OPTIONS_TEST_SECRET", "--user", "ada"}, kSecret, ""},
      {{"--proxy", "http://127.0.0.1:3128", "--proxy-user", "p x", "--proxy-password-env",
        "K27_OPTIONS_TEST_SECRET"},
       "",
       "http://p%20x:s3cr-Et%3A%2F%40x@127.0.0.1:3128"},
      {{"--proxy-password-file", file.c_str(), "--proxy-user", "p", "--proxy",
        "socks5://127.0.0.1:1080/"},
       "",
       "socks5://p:s3cr-Et%3A%2F%40x@127.0.0.1:1080/"},
  };
  for (Case c : cases) {
    SCOPED_TRACE(absl::StrJoin(c.args, " "));
    c.args.push_back("http://a/");
    absl::StatusOr<ToolOptions> options = Parse(c.args);
    ASSERT_TRUE(options.ok()) << options.status();
    EXPECT_FALSE(options->ask_password);
    if (!c.password.empty()) {
      EXPECT_EQ(options->request.http_credentials,
                (Json{{"username", "ada"}, {"password", c.password}}));
    }
    EXPECT_EQ(options->request.proxy, c.proxy);
    EXPECT_TRUE(DecodeRenderOptions(EncodeRender(options->request)).ok());
  }
  const std::string empty = WriteTemp("\n");
  const std::vector<std::vector<const char*>> refused = {
      {"--password-file", file.c_str(), "http://a/"},
      {"--user", "ada:given", "--password-file", file.c_str(), "http://a/"},
      {"--user", "ada", "--password-env", "K27_OPTIONS_TEST_UNSET", "http://a/"},
      {"--user", "ada", "--password-file", empty.c_str(), "http://a/"},
      {"--user", "ada", "--password-file", "/nonexistent/k27", "http://a/"},
      {"--proxy-user", "p", "--proxy-password-file", file.c_str(), "http://a/"},
      {"--proxy", "http://127.0.0.1:1", "--proxy-user", "p", "http://a/"},
      {"--proxy", "http://u:v@127.0.0.1:1", "--proxy-user", "p", "--proxy-password-file",
       file.c_str(), "http://a/"},
  };
  for (const auto& args : refused) {
    SCOPED_TRACE(absl::StrJoin(args, " "));
    absl::StatusOr<ToolOptions> options = Parse(args);
    ASSERT_FALSE(options.ok());
    EXPECT_EQ(options.status().code(), absl::StatusCode::kInvalidArgument);
    EXPECT_THAT(std::string(options.status().message()), ::testing::Not(HasSubstr("s3cr")));
  }
  unsetenv("K27_OPTIONS_TEST_SECRET");
}

TEST(OptionsTest, AStorageStateIsReadWhole) {
  const std::string good = WriteTemp(R"({"cookies": [{"name": "sid", "value": "v1-secret"}],
      "origins": [{"origin": "http://127.0.0.1:8", "local_storage": [{"name": "a", "value": "b"}]}]})");
  absl::StatusOr<ToolOptions> options =
      Parse({"--storage-state", good.c_str(), "--save-storage-state", "http://a/"});
  ASSERT_TRUE(options.ok()) << options.status();
  EXPECT_EQ(options->request.storage_state["origins"][0]["origin"], "http://127.0.0.1:8");
  EXPECT_TRUE(options->request.return_storage_state);
  const std::string bad = WriteTemp(R"({"cookies": [{"name": "sid", "value": "v1-secret;"}]})");
  absl::StatusOr<ToolOptions> refused = Parse({"--storage-state", bad.c_str(), "http://a/"});
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(std::string(refused.status().message()),
              AllOf(HasSubstr("is not a storage state"), ::testing::Not(HasSubstr("v1-secret"))));
}

}  // namespace
}  // namespace k27::tools::web_render
