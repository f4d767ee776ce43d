/*
 * Follows a job from the enqueuing command line to the request a worker would render, then checks
 * what is refused on the way. No Redis is needed: ToFields turns the output of JobFields into the
 * input of DecodeJob, and Parse runs the command's real option parser for both sides.
 */
#include "tools/web_render/queue/job.h"

#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace k27::tools::web_render::queue {
namespace {

using ::testing::HasSubstr;

ToolOptions Parse(std::vector<const char*> args) {
  args.insert(args.begin(), "web-render");
  absl::StatusOr<ToolOptions> options =
      ParseRenderOptions(static_cast<int>(args.size()), args.data());
  EXPECT_TRUE(options.ok()) << options.status();
  // A function that returns a value cannot use ASSERT, so a bad command line is recorded as a
  // failure and the test goes on with default options.
  return options.ok() ? *options : ToolOptions();
}

Fields ToFields(const Argv& argv) {
  Fields fields;
  // Pairs names with values as a stream entry holds them: the six strings of JobFields become
  // three fields.
  for (size_t i = 0; i + 1 < argv.size(); i += 2) fields.emplace_back(argv[i], argv[i + 1]);
  return fields;
}

TEST(JobTest, FlagsTravelAndTheWorkersDefaultsFillTheRest) {
  // Enqueued with a picture and a time-out; the worker's own flags set the settle and a
  // time-out that the job's wins over.
  absl::StatusOr<Json> options =
      JobOptions(Parse({"--image", "--timeout", "20", "-H", "X-A: 1", "--har"}));
  ASSERT_TRUE(options.ok()) << options.status();
  // The enqueuing flags leave the settle time alone, so it must not travel; if it did, it would
  // overwrite the worker's --settle 0 that is checked below.
  EXPECT_FALSE(options->contains("settle_ms")) << options->dump();
  absl::StatusOr<Job> job =
      DecodeJob(ToFields(JobFields({"b1-7", "https://example.com/", *options})));
  ASSERT_TRUE(job.ok()) << job.status();
  absl::StatusOr<PreparedJob> ready =
      PrepareJob(Parse({"--settle", "0", "--timeout", "5", "-o", "/out"}), *job);
  ASSERT_TRUE(ready.ok()) << ready.status();
  EXPECT_EQ(ready->request.url, "https://example.com/");
  EXPECT_TRUE(ready->request.include_image);
  EXPECT_TRUE(ready->request.full_page);
  EXPECT_EQ(ready->request.timeout_ms, 20000);
  EXPECT_EQ(ready->request.settle_ms, 0);
  ASSERT_EQ(ready->request.headers.size(), 1u);
  EXPECT_EQ(ready->request.headers[0].first, "X-A");
  EXPECT_TRUE(ready->request.capture_network);
  EXPECT_TRUE(ready->options.write_har);
  EXPECT_EQ(ready->options.out_dir, "/out");
}

TEST(JobTest, AJobWithoutOptionsRendersWithTheWorkersOwn) {
  absl::StatusOr<Json> options = JobOptions(Parse({}));
  ASSERT_TRUE(options.ok());
  // An empty object, not a copy of the defaults, is what lets both worker flags below survive:
  // --pdf sets a member of the request, --fail-on-http-error a page member.
  EXPECT_TRUE(options->empty()) << options->dump();
  absl::StatusOr<PreparedJob> ready =
      PrepareJob(Parse({"--pdf", "--fail-on-http-error"}), {"a", "http://127.0.0.1/", *options});
  ASSERT_TRUE(ready.ok()) << ready.status();
  EXPECT_TRUE(ready->request.pdf);
  EXPECT_TRUE(ready->options.fail_on_http_error);
}

TEST(JobTest, CredentialsDoNotGoIntoRedis) {
  absl::StatusOr<Json> options = JobOptions(Parse({"--user", "me:secret"}));
  ASSERT_FALSE(options.ok());
  EXPECT_THAT(options.status().message(), HasSubstr("workers"));
  // The error may end up on a terminal or in a log, so it must not repeat the password it refuses.
  EXPECT_THAT(options.status().message(), ::testing::Not(HasSubstr("secret")));
}

TEST(JobTest, RefusesBadEntries) {
  struct Case {
    const char* name;
    Fields fields;
    const char* says;
  };
  // Each case breaks one rule and keeps the rest valid, so the order of the checks in DecodeJob
  // does not matter. The long id is one byte over the limit of 120; "{" fails to parse, while "[]"
  // parses but is no object.
  const Case cases[] = {
      {"no id", {{"url", "http://h/"}}, "without an id"},
      {"no url", {{"id", "a"}}, "without an id or a url"},
      {"a path as id", {{"id", "../etc/passwd"}, {"url", "http://h/"}}, "plain file name"},
      {"a dot id", {{"id", ".hidden"}, {"url", "http://h/"}}, "plain file name"},
      {"an empty id", {{"id", ""}, {"url", "http://h/"}}, "plain file name"},
      {"a long id", {{"id", std::string(121, 'a')}, {"url", "http://h/"}}, "plain file name"},
      {"a file url", {{"id", "a"}, {"url", "file:///etc/passwd"}}, "http or https"},
      {"options not json", {{"id", "a"}, {"url", "http://h/"}, {"options", "{"}}, "JSON object"},
      {"options an array", {{"id", "a"}, {"url", "http://h/"}, {"options", "[]"}}, "object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<Job> job = DecodeJob(c.fields);
    ASSERT_FALSE(job.ok());
    EXPECT_THAT(job.status().message(), HasSubstr(c.says));
  }
}

TEST(JobTest, RefusesOptionsNoRenderHas) {
  struct Case {
    const char* options;
    const char* says;
  };
  // The cases reach different checks in PrepareJob. Unknown names, url and type are stopped by
  // name, and write_har by its type, since 1 is not taken for true. timeout_ms is a known name, so
  // "soon" passes the loop and is refused only by DecodeRender.
  const Case cases[] = {
      {R"({"out_dir":"/etc"})", "out_dir"},
      {R"({"helper":"/bin/sh"})", "helper"},
      {R"({"url":"http://elsewhere/"})", "url"},
      {R"({"type":"hello"})", "type"},
      {R"({"timeout_ms":"soon"})", "timeout_ms"},
      {R"({"write_har":1})", "boolean"},
      // Which helper renders the page is the worker's client's to decide.
      {R"({"keep_alive":true})", "keep_alive, which is no member"},
      {R"({"render_id":7})", "render_id, which is no member"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    absl::StatusOr<PreparedJob> ready =
        PrepareJob(Parse({}), {"a", "http://127.0.0.1/", Json::parse(c.options)});
    ASSERT_FALSE(ready.ok());
    EXPECT_THAT(ready.status().message(), HasSubstr(c.says));
  }
}

// The group appears in no key, so groups that read the same stream share its results, dead jobs
// and counts.
TEST(JobTest, KeysOfAQueue) {
  const QueueKeys keys = KeysFor("pages", "g");
  EXPECT_EQ(keys.jobs, "pages");
  EXPECT_EQ(keys.results, "pages:results");
  EXPECT_EQ(keys.dead, "pages:dead");
  EXPECT_EQ(keys.group, "g");
}

}  // namespace
}  // namespace k27::tools::web_render::queue
