// How a render of the real helper ends when it does not complete: a page that allocates without
// end is stopped at the memory cap, whatever it allocates and whether or not it yields to the
// engine; a navigation the rules refuse is a refusal, not a crash; a server that is not there is
// the network's failure. Each `error` names its kind, which decides whether a parent tries again.

#include <sys/types.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "sdk/http/render_memory/memory_watch.h"
#include "tests/support/memory_bomb.h"
#include "tests/support/test_http_server.h"
#include "tests/web_render_helper/helper_process.h"

namespace k27::testing {
namespace {

using ::k27::sdk::http::render_memory::MemoryWatch;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr int64_t kMiB = int64_t{1} << 20;

class FailureTest : public ::testing::Test {
 protected:
  TestHttpServer server_;
};

// The helper's own watch ends the engine's processes at the cap and says so; the tree's peak, as
// a second watch of the test reads it, stays below twice the cap. The pages stop by themselves at
// four times the cap, so that a cap that failed shows as a page that is not ended.
TEST_F(FailureTest, APageThatAllocatesWithoutEndIsEndedAtTheCap) {
  constexpr int64_t kCapMib = 512;
  for (MemoryBomb kind : kMemoryBombs) {
    for (bool yields : {true, false}) {
      SCOPED_TRACE(absl::StrCat(std::string(MemoryBombName(kind)),
                                yields ? ", yielding" : ", never yielding"));
      const std::string path = absl::StrCat("/bomb-", static_cast<int>(kind), yields ? "-y" : "-n");
      server_.Hang(path, MemoryBombPage(kind, yields, 4 * kCapMib));
      HelperProcess helper(HelperProcess::DefaultEnvironment());
      MemoryWatch::Options measure;
      measure.cap_bytes = std::numeric_limits<int64_t>::max();
      std::unique_ptr<MemoryWatch> peak = MemoryWatch::Start(helper.pid(), std::move(measure));
      helper.SendCommand(
          Render(server_.Url(path), {{"max_memory_mb", kCapMib}, {"timeout_ms", 60000}}));
      HelperResult result = helper.Finish();
      peak->Stop();
      ASSERT_THAT(result.Types(), ElementsAre("hello", "response", "error"));
      const Json& error = *result.Find("error");
      EXPECT_EQ(error["code"], "RESOURCE_EXHAUSTED") << error.dump();
      EXPECT_EQ(error["kind"], "out-of-memory");
      EXPECT_THAT(error["message"].get<std::string>(), HasSubstr("memory cap of 512 MiB"));
      // The test's own readings can only miss a peak, never make one: on a loaded machine its
      // watch may look too late to see the page near the cap, so only the bound above is held
      // (bench/page_limits has the figures).
      EXPECT_LT(peak->peak_bytes(), 2 * kCapMib * kMiB);
    }
  }
}

// A page under the cap renders as ever.
TEST_F(FailureTest, APageUnderTheCapRenders) {
  server_.Serve("/page", {.body = MemoryBombPage(MemoryBomb::kTypedArrays, true, 96)});
  HelperResult result = RunHelper(Render(server_.Url("/page"), {{"max_memory_mb", 256}}));
  EXPECT_EQ(result.Types().back(), "complete") << Error(result);
}

// Refused navigations end the render with PERMISSION_DENIED and kind "policy", never reaching
// what they point at, in the same words whether the URL was asked for or a redirect led there.
TEST_F(FailureTest, RefusedNavigationsArePolicyNotCrashes) {
  struct Case {
    std::string name;
    std::string target;
    std::string message;
  };
  const std::vector<Case> cases = {
      // The engine ends the page's process at such a redirect without a word of where it led.
      {"a redirect to file:", "file:///etc/passwd",
       "at a redirect of the main request that it refuses to follow, such as one to a file: URL"},
      {"a redirect to data:", "data:text/html,<p>hi</p>",
       "refuses the redirect of the main request to data:"},
      {"a redirect to javascript:", "javascript:alert(1)", "javascript:alert(1)"},
      {"a redirect to a port browsers block", "http://127.0.0.1:6000/", "port 6000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = absl::StrCat("/redirect-", c.name.size());
    server_.Redirect(path, c.target);
    HelperResult result = RunHelper(Render(server_.Url(path)));
    ASSERT_EQ(result.Types().back(), "error");
    const Json& error = *result.Find("error");
    EXPECT_EQ(error["code"], "PERMISSION_DENIED") << error.dump();
    EXPECT_EQ(error["kind"], "policy");
    EXPECT_THAT(error["message"].get<std::string>(), HasSubstr(c.message));
  }
  // Asked for directly, a blocked port is refused before the engine would show a blank page.
  HelperResult direct = RunHelper(Render("http://127.0.0.1:6000/"));
  ASSERT_EQ(direct.Types().back(), "error");
  EXPECT_EQ(direct.Find("error")->at("kind"), "policy");
  EXPECT_THAT(direct.Find("error")->at("message").get<std::string>(), HasSubstr("port 6000"));
}

// A server that is not there is the network's failure, which a parent may try again when asked.
TEST_F(FailureTest, AClosedPortIsTheNetworks) {
  const std::string url = absl::StrCat("http://127.0.0.1:", UnusedLocalPort(), "/");
  HelperResult result = RunHelper(Render(url));
  ASSERT_THAT(result.Types(), ElementsAre("hello", "error"));
  EXPECT_EQ(result.Find("error")->at("code"), "UNAVAILABLE");
  EXPECT_EQ(result.Find("error")->at("kind"), "network") << Error(result);
}

}  // namespace
}  // namespace k27::testing
