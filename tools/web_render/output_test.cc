#include "tools/web_render/output.h"

#include <dirent.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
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
  Json record = PageRecord("http://a/", "http://a/", "a", result, Json::object());
  EXPECT_EQ(record["code"], "DEADLINE_EXCEEDED");
  EXPECT_EQ(record["message"], "web-render helper timed out");
  EXPECT_EQ(record["ok"], false);
  EXPECT_EQ(record["times_ms"]["response"], 12.0);
  EXPECT_TRUE(record["times_ms"]["html"].is_null());
  EXPECT_TRUE(DumpJson(record, "a record").ok());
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
  Json record = PageRecord("http://a/" + bad, "http://a/" + bad, "a", result, Json::object());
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

}  // namespace
}  // namespace k27::tools::web_render
