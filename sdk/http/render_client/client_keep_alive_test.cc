// The client with helpers that render many pages (ClientOptions::pages_per_helper), against the
// stand-in helper: which page goes to which helper, what each request asks, and which ends of a
// page have its helper replaced.

#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "sdk/http/render_client/client.h"
#include "sdk/http/render_client/client_test_util.h"
#include "tests/support/test_util.h"

namespace k27::sdk::http::render_client {
namespace {

using ::k27::testing::ProcessGone;
using ::k27::testing::ReadFile;
using ::k27::testing::WaitFor;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::TempPath;

// Pids are the process ids of the stand-in's `log` file, in the order written.
std::vector<pid_t> Pids(const std::string& path) {
  std::vector<pid_t> pids;
  for (absl::string_view line : absl::StrSplit(ReadFile(path), '\n', absl::SkipEmpty())) {
    pid_t pid;
    if (absl::SimpleAtoi(line, &pid)) pids.push_back(pid);
  }
  return pids;
}

// kPage is one clean page of the stand-in, after its request was read.
constexpr char kPage[] = "response; artifact html 2; artifact text 1; complete";

class KeepAliveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    requests_ = TempPath("kept_requests");
    counter_ = TempPath("kept_runs");
    unlink(requests_.c_str());
    unlink(counter_.c_str());
    options_.helper_path = K27_FAKE_HELPER;
  }
  void TearDown() override {
    unlink(requests_.c_str());
    unlink(counter_.c_str());
  }

  // Client is a client of helpers that play `script`, each page appending its request to
  // `requests_`; `count` numbers the helpers' runs for `before-run`.
  RenderClient Client(const std::string& script, size_t pages_per_helper) {
    options_.pages_per_helper = pages_per_helper;
    options_.environment = {
        {"K27_FAKE_HELPER_SCRIPT", absl::StrCat("count ", counter_, "; hello; ", script)}};
    return RenderClient(options_);
  }

  // Requests are the requests the helpers read, in order.
  std::vector<Json> Requests() const {
    std::vector<Json> requests;
    for (absl::string_view line : absl::StrSplit(ReadFile(requests_), '\n', absl::SkipEmpty())) {
      requests.push_back(Json::parse(line));
    }
    return requests;
  }

  RenderRequest Page() const {
    RenderRequest request;
    request.url = "http://127.0.0.1/";
    return request;
  }

  // Next is the stand-in's step that reads a page's request into `requests_`.
  std::string Next() const { return absl::StrCat("next ", requests_); }

  ClientOptions options_;
  std::string requests_;
  std::string counter_;
};

TEST_F(KeepAliveTest, AHelperRendersItsPagesInTurnThenEnds) {
  const std::string page = absl::StrCat(Next(), "; ", kPage, "; ");
  std::vector<RenderResult> results;
  {
    RenderClient client = Client(absl::StrCat(page, page, page, page, page, page), 3);
    for (int i = 0; i < 4; ++i) results.push_back(client.Render(Page()));
  }
  std::vector<int64_t> pids;
  std::vector<int64_t> pages;
  std::vector<bool> kept;
  for (const RenderResult& result : results) {
    ASSERT_TRUE(result.status.ok()) << result.status << result.stderr_tail;
    pids.push_back(result.exit.pid);
    pages.push_back(result.exit.helper_page);
    kept.push_back(result.exit.kept);
  }
  EXPECT_EQ(pids[0], pids[1]);
  EXPECT_EQ(pids[1], pids[2]);
  EXPECT_NE(pids[2], pids[3]) << "three pages a helper";
  EXPECT_THAT(pages, ElementsAre(1, 2, 3, 1));
  EXPECT_THAT(kept, ElementsAre(true, true, false, true));
  EXPECT_EQ(results[2].exit.exit_code, 0) << "its last page's request let it end";
  EXPECT_TRUE(results[0].hello.has_value());
  EXPECT_EQ(results[1].hello->features, results[0].hello->features) << "a kept helper's hello";
  EXPECT_FALSE(results[1].times.hello.has_value());

  const std::vector<Json> requests = Requests();
  ASSERT_EQ(requests.size(), 4u);
  std::vector<bool> asked_to_stay;
  std::vector<int64_t> ids;
  for (const Json& request : requests) {
    asked_to_stay.push_back(request.value("keep_alive", false));
    ids.push_back(request.value("render_id", int64_t{0}));
  }
  EXPECT_THAT(asked_to_stay, ElementsAre(true, true, false, true));
  for (size_t i = 1; i < ids.size(); ++i) EXPECT_GT(ids[i], ids[i - 1]) << "each page its own id";
  EXPECT_GT(ids[0], 0);
  // The client is gone, and so is the helper it kept: it ended at the end of its input.
  EXPECT_TRUE(WaitFor([&] { return ProcessGone(pids[3]); }));
  EXPECT_EQ(waitpid(static_cast<pid_t>(pids[3]), nullptr, WNOHANG), -1) << "and was reaped";
}

TEST_F(KeepAliveTest, OneHelperPerPageAsksForNothingNew) {
  RenderClient client = Client(absl::StrCat(Next(), "; ", kPage), 1);
  RenderResult first = client.Render(Page());
  RenderResult second = client.Render(Page());
  ASSERT_TRUE(first.status.ok()) << first.status;
  ASSERT_TRUE(second.status.ok()) << second.status;
  EXPECT_NE(first.exit.pid, second.exit.pid);
  EXPECT_FALSE(first.exit.kept);
  const std::vector<Json> requests = Requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const Json& request : requests) {
    EXPECT_FALSE(request.contains("keep_alive"));
    EXPECT_FALSE(request.contains("render_id"));
  }
}

// Each way a first page can end on a helper asked to stay, and whether its helper renders the
// next page. The stand-in's first run ends its first page as the case says (and, if kept, renders
// the next page cleanly, so that a helper wrongly kept shows as the same process); every later
// run renders cleanly.
TEST_F(KeepAliveTest, OnlyAPageThatEndedCleanlyKeepsItsHelper) {
  struct Case {
    std::string name;
    std::string first_end;  // steps of the first run's first page, after its request
    absl::StatusCode first_code;
    bool same_helper;
  };
  const std::string clean = "response; artifact html 2; artifact text 1";
  const std::vector<Case> cases = {
      {"complete", absl::StrCat(clean, "; complete"), absl::StatusCode::kOk, true},
      {"a refused request", "error INVALID_ARGUMENT invalid render request",
       absl::StatusCode::kInvalidArgument, true},
      {"a time-out", "error DEADLINE_EXCEEDED web-render helper timed out",
       absl::StatusCode::kDeadlineExceeded, false},
      {"an engine failure", "error INTERNAL the engine failed", absl::StatusCode::kInternal, false},
      {"UNAVAILABLE, which may be a crash", "error UNAVAILABLE WebKit content process terminated",
       absl::StatusCode::kUnavailable, false},
      {"the helper says it retires", absl::StrCat(clean, "; retiring; complete"),
       absl::StatusCode::kOk, false},
      {"a frame after the last", absl::StrCat(clean, R"(; complete-then {"type":"complete"})"),
       absl::StatusCode::kOk, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(counter_.c_str());
    unlink(requests_.c_str());
    // Steps of the first run only; a later run skips them and renders its pages cleanly.
    std::string first_run;
    for (absl::string_view step : absl::StrSplit(c.first_end, "; ")) {
      absl::StrAppend(&first_run, "before-run 2 ", step, "; ");
    }
    RenderClient client = Client(absl::StrCat(Next(), "; ", first_run, "before-run 2 ", Next(),
                                              "; ", kPage, "; ", Next(), "; ", kPage),
                                 10);
    RenderResult first = client.Render(Page());
    EXPECT_EQ(first.status.code(), c.first_code) << first.status;
    RenderResult second = client.Render(Page());
    ASSERT_TRUE(second.status.ok()) << second.status << second.stderr_tail;
    EXPECT_EQ(first.exit.pid == second.exit.pid, c.same_helper);
    EXPECT_EQ(first.exit.kept, c.same_helper);
    if (!c.same_helper) {
      EXPECT_EQ(second.exit.helper_page, 1);
      EXPECT_TRUE(ProcessGone(static_cast<pid_t>(first.exit.pid))) << "ended before the next page";
    }
  }
}

TEST_F(KeepAliveTest, AFrameOfTheEarlierPageBreaksTheProtocolAndNothingElse) {
  // The second page's frames carry the first page's id, as a late frame of it would.
  RenderClient client = Client(absl::StrCat(Next(), "; ", kPage, "; before-run 2 earlier-id; ",
                                            Next(), "; ", kPage, "; ", Next(), "; ", kPage),
                               10);
  RenderResult first = client.Render(Page());
  RenderResult second = client.Render(Page());
  RenderResult third = client.Render(Page());
  ASSERT_TRUE(first.status.ok()) << first.status;
  EXPECT_EQ(second.status.code(), absl::StatusCode::kInternal) << second.status;
  EXPECT_THAT(std::string(second.status.message()), HasSubstr("a response of render"));
  EXPECT_FALSE(second.response.has_value()) << "no frame of the other page was taken";
  EXPECT_TRUE(second.exit.killed_by_client);
  ASSERT_TRUE(third.status.ok()) << third.status;
  EXPECT_NE(third.exit.pid, second.exit.pid);
}

TEST_F(KeepAliveTest, AKeptHelperThatDiesWithThePagesRequestIsReplacedForThatPage) {
  // The first run renders one page, then reads the next request and dies without a word.
  RenderClient client = Client(absl::StrCat(Next(), "; ", kPage, "; before-run 2 ", Next(),
                                            "; before-run 2 exit 1; ", Next(), "; ", kPage),
                               10);
  RenderResult first = client.Render(Page());
  ASSERT_TRUE(first.status.ok()) << first.status;
  ASSERT_TRUE(first.exit.kept);
  RenderResult second = client.Render(Page());
  ASSERT_TRUE(second.status.ok()) << second.status << second.stderr_tail;
  EXPECT_NE(second.exit.pid, first.exit.pid);
  EXPECT_EQ(second.exit.helper_page, 1);
  EXPECT_EQ(Requests().size(), 3u) << "the page went to the kept helper first, then to a new one";
}

TEST_F(KeepAliveTest, ThePageThatEndsAHelperStartsItsReplacement) {
  const std::string started = TempPath("kept_started");
  unlink(started.c_str());
  RenderClient client = Client(
      absl::StrCat("log ", started, "; ", Next(), "; ", kPage, "; ", Next(), "; ", kPage), 2);
  RenderResult first = client.Render(Page());
  ASSERT_TRUE(first.status.ok()) << first.status;
  RenderResult last = client.Render(Page());
  ASSERT_TRUE(last.status.ok()) << last.status;
  EXPECT_FALSE(last.exit.kept) << "its second page was its last";
  // The replacement was started while the last page rendered, before any render asked for it.
  ASSERT_TRUE(WaitFor([&] { return Pids(started).size() == 2; })) << ReadFile(started);
  const pid_t replacement = Pids(started)[1];
  RenderResult next = client.Render(Page());
  ASSERT_TRUE(next.status.ok()) << next.status;
  EXPECT_EQ(next.exit.pid, replacement);
  EXPECT_EQ(next.exit.helper_page, 1);
  unlink(started.c_str());
}

}  // namespace
}  // namespace k27::sdk::http::render_client
