#include "tools/web_render/output.h"

#include <dirent.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "k27/utf8.h"
#include "tests/support/test_util.h"

namespace k27::tools::web_render {
namespace {

TEST(OutputTest, NamesComeFromHostAndPathAndStayInsideTheFolder) {
  struct Case {
    std::string url;
    std::string name;
  };
  const std::vector<Case> cases = {
      {"https://Example.COM/", "example.com"},
      {"https://example.com/a/b.html?q=1&r=2#top", "example.com_a_b.html_q_1_r_2"},
      {"http://127.0.0.1:8080/x", "127.0.0.1_8080_x"},
      {"http://user:secret@example.com/p", "example.com_p"},
      {"http://example.com/../../etc/passwd", "example.com_.._.._etc_passwd"},
      {"http://../..", "page"},
      {"http://./", "page"},
      {"http://example.com/%2e%2e%2f", "example.com_2e_2e_2f"},
      {"http://-rf/", "rf"},
      {"http://example.com/" + std::string(300, 'a'), "example.com_" + std::string(108, 'a')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    std::string name = SafeName(StemForUrl(c.url));
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(name.find('/'), std::string::npos);
    EXPECT_NE(name[0], '.');
  }
}

// What the name keeps of a URL beyond plain ASCII: an IPv6 host, letters of any script (given
// as UTF-8 or percent-escaped), and no second extension; what it never holds whatever the URL.
TEST(OutputTest, NamesKeepHostsAndLettersAndDoNotDoubleTheExtension) {
  struct Case {
    std::string url;
    std::string name;
  };
  const std::string e = "\xC3\xA9";  // é
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8080/fixed.html", "127.0.0.1_8080_fixed"},
      {"http://h/a/Page.HTM", "h_a_Page"},
      {"http://h/data.json", "h_data"},
      {"http://h/shot.png#x", "h_shot"},
      {"http://h/paper.PDF", "h_paper"},
      {"http://h/a.html?v=2", "h_a.html_v_2"},
      {"http://h/.html", "h"},
      {"http://example.html/", "example.html"},
      {"http://[::1]:8080/x", "[::1]_8080_x"},
      {"http://[2001:DB8::1]/", "[2001:db8::1]"},
      {"http://[fe80::1%25eth0]/", "fe80_1_25eth0"},
      {"http://h/[x]", "h_x"},
      {"http://b\xC3\xBC"
       "cher.example/caf" +
           e,
       "b\xC3\xBC"
       "cher.example_caf" +
           e},
      {"http://h/%C3%A9t%C3%A9/%E6%97%A5%E6%9C%AC",
       "h_" + e + "t" + e + "_\xE6\x97\xA5\xE6\x9C\xAC"},
      {"http://h/%c3%a9", "h_" + e},
      {"http://xn--bcher-kva.example/",
       "b\xC3\xBC"
       "cher.example"},
      {"http://www.XN--WGV71A119E.jp:8080/", "www.\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.jp_8080"},
      {"http://xn--/", "xn--"},
      {"http://xn--zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz.example/",
       "xn--zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz.example"},
      {"http://xn--ls8h.la/", "\xF0\x9F\x92\xA9.la"},  // symbols are kept too
      {"http://h/%C3", "h_C3"},
      {"http://h/%2F%2e", "h_2F_2e"},
      {"http://h/a%E2%80%AEb", "h_a_b"},  // a right-to-left override is no letter
      {"http://h/a\xE2\x80\x8B"
       "b\xEF\xBC\x8F"
       "c",
       "h_a_b_c"},  // zero width space, fullwidth '/'
      {"http://h/a\x7F\x01"
       "b\xFF\xC0\x80"
       "c",
       "h_a_b_c"},
      {"http://h/\xC3\xA9.txt", "h_" + e},
      {"http://h/" + std::string(200, 'x'), "h_" + std::string(118, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    std::string name = SafeName(StemForUrl(c.url));
    EXPECT_EQ(name, c.name);
    EXPECT_TRUE(IsWellFormedUtf8(name));
    EXPECT_LE(name.size(), 120u);
    EXPECT_EQ(name.find('/'), std::string::npos);
    EXPECT_NE(name[0], '.');
    for (char ch : name) EXPECT_GE(static_cast<unsigned char>(ch), 0x20) << name;
  }
  // The bound never cuts a letter in two.
  std::string long_letters;
  for (int i = 0; i < 100; ++i) long_letters += "\xE6\x97\xA5";
  std::string name = SafeName(StemForUrl("http://h/x" + long_letters));
  EXPECT_TRUE(IsWellFormedUtf8(name));
  EXPECT_EQ(name.size(), 3u + 3 * 39);  // "h_x" and 39 whole letters
  EXPECT_EQ(StemForFile("pages/index.html"), "index");
  EXPECT_EQ(StemForFile("fixed.HTML"), "fixed");
  EXPECT_EQ(StemForFile(".html"), ".html");
}

TEST(OutputTest, NamesAreUniqueWithinARun) {
  PageNamer namer;
  EXPECT_EQ(namer.Name("a"), "a");
  EXPECT_EQ(namer.Name("a"), "a-2");
  EXPECT_EQ(namer.Name("A"), "A-3");
  EXPECT_EQ(namer.Name("a-2"), "a-2-2");
  EXPECT_EQ(namer.Name(""), "page");
}

TEST(OutputTest, AtomicWriteLeavesOnlyTheWholeFile) {
  std::string dir = absl::StrCat(::testing::TempDir(), "/output_test_", getpid());
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  std::string big(3 << 20, 'z');
  ASSERT_TRUE(WriteFileAtomically(dir, "page.html", "old").ok());
  ASSERT_TRUE(WriteFileAtomically(dir, "page.html", big).ok());
  EXPECT_EQ(::k27::testing::ReadFile(dir + "/page.html"), big);
  EXPECT_FALSE(WriteFileAtomically(dir, "../escape", "x").ok());
  EXPECT_FALSE(WriteFileAtomically(dir, "..", "x").ok());
  EXPECT_FALSE(WriteFileAtomically(dir + "/missing", "a.html", "x").ok());
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.' || std::string(e->d_name).size() > 2) names.push_back(e->d_name);
  }
  closedir(d);
  EXPECT_THAT(names, ::testing::ElementsAre("page.html"));
  unlink((dir + "/page.html").c_str());
  rmdir(dir.c_str());
}

TEST(OutputTest, RecordCarriesTheFailureAndPrintsWhateverTheBytes) {
  render_client::RenderResult result;
  result.status = absl::DeadlineExceededError("web-render helper timed out");
  result.response = render_client::ResponseInfo{"http://a/\xff", 200, {{"x", "y"}}, 1};
  result.times.response = absl::Milliseconds(12);
  Json record =
      PageRecord("http://a/", "http://a/", "a", result, {result.status, ""}, Json::object());
  EXPECT_EQ(record["code"], "DEADLINE_EXCEEDED");
  EXPECT_EQ(record["message"], "web-render helper timed out");
  EXPECT_EQ(record["ok"], false);
  EXPECT_EQ(record["times_ms"]["response"], 12.0);
  EXPECT_TRUE(record["times_ms"]["html"].is_null());
  EXPECT_TRUE(DumpJson(record, "a record").ok());
}

TEST(OutputTest, RecordSaysWhenThePageWasReadAtItsTimeOut) {
  render_client::RenderResult result;
  result.response = render_client::ResponseInfo{"http://a/", 200, {}, 0};
  Json record = PageRecord("http://a/", "http://a/", "a", result, {}, Json::object());
  EXPECT_FALSE(record.contains("timed_out"));
  result.timed_out = true;
  record = PageRecord("http://a/", "http://a/", "a", result, {}, Json::object());
  EXPECT_EQ(record["timed_out"], true);
  EXPECT_EQ(record["ok"], true) << "a capture at the time-out is not a failure";
}

TEST(OutputTest, RecordNamesTheDocumentReadAndThePdf) {
  render_client::RenderResult result;
  result.response = render_client::ResponseInfo{"http://a/first", 200, {}, 0};
  result.document_url = "http://a/moved\xff";
  result.still_navigating = true;
  result.pdf = "%PDF-1.5 x";
  result.times.pdf = absl::Milliseconds(30);
  Json record =
      PageRecord("http://a/first", "http://a/first", "a", result, {result.status, ""}, {});
  EXPECT_EQ(record["response"]["final_url"], "http://a/first");
  EXPECT_EQ(record["document_url"], "http://a/moved\xEF\xBF\xBD");
  EXPECT_EQ(record["still_navigating"], true);
  EXPECT_EQ(record["pdf"], (Json{{"bytes", 10}}));
  EXPECT_EQ(record["times_ms"]["pdf"], 30.0);

  // A render without them says nothing of them.
  Json plain = PageRecord("http://a/", "http://a/", "a", {}, {absl::OkStatus(), ""}, {});
  EXPECT_FALSE(plain.contains("document_url"));
  EXPECT_FALSE(plain.contains("still_navigating"));
  EXPECT_FALSE(plain.contains("pdf"));
  EXPECT_FALSE(plain["times_ms"].contains("pdf"));
}

// Overlong forms, surrogates and lead bytes of no sequence are not UTF-8 either, wherever a helper
// put them; each byte of them becomes one U+FFFD and the record still prints.
TEST(OutputTest, RecordReplacesEveryByteThatIsNotUtf8) {
  const std::string bad = "\xC0\x80 \xED\xA0\x80 \xF5\x80\x80\x80";
  const std::string r = "\xEF\xBF\xBD";
  const std::string repaired = r + r + " " + r + r + r + " " + r + r + r + r;
  render_client::RenderResult result;
  result.status = absl::UnavailableError("helper exited: " + bad);
  result.hello = render_client::HelloInfo{"p", "impl " + bad, "engine " + bad, {}};
  result.response = render_client::ResponseInfo{"http://a/" + bad, 200, {{"x" + bad, bad}}, 0};
  result.stderr_tail = "tail " + bad + "\n";
  Json record = PageRecord("http://a/" + bad, "http://a/" + bad, "a", result, {result.status, ""},
                           Json::object());
  absl::StatusOr<std::string> text = DumpJson(record, "a record");
  ASSERT_TRUE(text.ok()) << text.status();
  struct Field {
    Json::json_pointer where;
    std::string expected;
  };
  for (const Field& f : std::vector<Field>{
           {Json::json_pointer("/input"), "http://a/" + repaired},
           {Json::json_pointer("/url"), "http://a/" + repaired},
           {Json::json_pointer("/message"), "helper exited: " + repaired},
           {Json::json_pointer("/response/final_url"), "http://a/" + repaired},
           {Json::json_pointer("/response/headers/0/0"), "x" + repaired},
           {Json::json_pointer("/response/headers/0/1"), repaired},
           {Json::json_pointer("/engine/implementation"), "impl " + repaired},
           {Json::json_pointer("/engine/engine_version"), "engine " + repaired},
           {Json::json_pointer("/stderr_tail"), "tail " + repaired + "\n"},
       }) {
    SCOPED_TRACE(f.where.to_string());
    EXPECT_EQ(record.at(f.where), f.expected);
  }
}

// A long URL is in the record once, whole; an input that repeats it, and every message, show its
// start, never a cut UTF-8 sequence.
TEST(OutputTest, LongUrlsAreWholeOnceAndCutWhereTheyAreShown) {
  const std::string url = "http://a/" + std::string(190, 'x') + "é" + std::string(1000000, 'y');
  EXPECT_EQ(ShownUrl("http://a/short"), "http://a/short");
  const std::string shown = ShownUrl(url);
  EXPECT_EQ(shown,
            "http://a/" + std::string(190, 'x') + "… (" + std::to_string(url.size()) + " bytes)");
  render_client::RenderResult result;
  result.status = absl::UnavailableError("gone");
  Json record = PageRecord(url, url, "a", result, {result.status, ""}, Json::object());
  EXPECT_EQ(record["url"], url);
  EXPECT_EQ(record["input"], shown);
  // An input that is not the URL (a local file's path) stays as it was given.
  record = PageRecord("pages/index.html", url, "a", result, {result.status, ""}, Json::object());
  EXPECT_EQ(record["input"], "pages/index.html");
}

TEST(OutputTest, TlsRecordSaysWhatWasIgnored) {
  render_client::RenderResult ended_early;
  EXPECT_EQ(TlsRecord(ended_early),
            (Json{{"errors_ignored", true}, {"certificate_errors", nullptr}}));
  render_client::RenderResult rendered;
  rendered.certificate_errors = std::vector<std::string>{"unknown-ca", "expired"};
  EXPECT_EQ(TlsRecord(rendered)["certificate_errors"], Json::array({"unknown-ca", "expired"}));
  rendered.certificate_errors->clear();
  EXPECT_EQ(TlsRecord(rendered)["certificate_errors"], Json::array());
}

}  // namespace
}  // namespace k27::tools::web_render
