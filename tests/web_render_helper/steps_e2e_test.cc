// End-to-end tests of acting on the page (`steps`, steps.h) and of awaited scripts: the real
// binary and WebKit against a small site of a local HTTP server, with a login form whose POST sets
// a cookie, a consent dialog over the page, and a search whose result shows 1.5 s after the click.
// The pages record whether each event they saw was trusted; the checks read what the pages
// recorded, never how long anything took.

#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/support/login_site.h"
#include "tests/support/test_http_server.h"
#include "tests/web_render_helper/helper_process.h"

namespace k27::testing {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

// Each test builds a request with Render, has RunHelper carry it out, and then looks for the
// "complete" or "error" event in the HelperResult. That lookup is an ASSERT, so a render that
// failed ends the test with its error before the artifacts are dereferenced. What happened inside
// the page is read from the artifacts, and what reached the site from the requests the server
// recorded.
class StepsTest : public ::testing::Test {
 protected:
  void SetUp() override { ServeLoginSite(server_); }

  // GoogleTest makes a new fixture for every test, so the request log starts empty and exact
  // request counts hold whatever ran before.
  TestHttpServer server_;
};

// Parsing first puts the steps into the request as a JSON array; the bare text would go in as one
// string.
Json Steps(const std::string& json) { return Json::parse(json); }

TEST_F(StepsTest, ALoginAConsentAndASearchInOneRender) {
  // The order matters. The press names no selector and relies on the focus that typing left in
  // #pass, so that Enter submits the form. The later steps act on the page the login leads to,
  // where the consent dialog has to go before #go is clicked. The last step holds the render until
  // the delayed result is there, since settle_ms is 0.
  const Json steps = Steps(R"([
    {"action": "type", "selector": "#user", "text": "ada"},
    {"action": "type", "selector": "#pass", "text": "s3cret!"},
    {"action": "press", "key": "Enter"},
    {"action": "click", "selector": "#accept"},
    {"action": "type", "selector": "#q", "text": "k27"},
    {"action": "click", "selector": "#go"},
    {"action": "wait_for_selector", "selector": "#result"}
  ])");
  HelperResult result = RunHelper(Render(server_.Url("/login"), {{"steps", steps},
                                                                 {"settle_ms", 0},
                                                                 {"return_cookies", true},
                                                                 {"return_storage_state", true},
                                                                 {"capture_network", true},
                                                                 {"timeout_ms", 60000}}));
  ASSERT_TRUE(result.Find("complete") != nullptr) << Error(result);
  const std::string html = *result.Artifact("html");
  // The search page lists one value for each click it saw: #accept and #go give "true,true" here,
  // while the second render below clicks only #go and gives "true".
  EXPECT_THAT(html, HasSubstr("results for k27 (clicks true,true; keys true)"));
  EXPECT_THAT(html, Not(HasSubstr("We use cookies")));
  const std::vector<RecordedRequest> posts = server_.RequestsFor("/login");
  // The log holds requests of either method: index 0 is the GET that loaded the form, index 1 the
  // POST that Enter sent.
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[1].method, "POST");
  EXPECT_THAT(posts[1].body, HasSubstr("trusted=keys"))
      << "every key the login page saw was trusted, and it saw some";
  EXPECT_THAT(*result.Artifact("cookies"), HasSubstr("\"session\""));
  // The form's POST, and the GET its 303 makes of it.
  std::vector<std::string> hops;
  const Json network = Json::parse(*result.Artifact("network"));
  for (const Json& request : network["requests"]) {
    // Only document requests are kept, each as method and URL, so that other resources the pages
    // load do not count as hops.
    if (request["type"] == "document") {
      hops.push_back(request["method"].get<std::string>() + " " +
                     request["url"].get<std::string>());
    }
  }
  EXPECT_THAT(hops, ::testing::Contains("POST " + server_.Url("/login")));
  EXPECT_THAT(hops, ::testing::Contains("GET " + server_.Url("/search")));
  // The redirect must be recorded with the method it was really followed with, not with that of
  // the request before it.
  EXPECT_THAT(hops, Not(::testing::Contains("POST " + server_.Url("/search"))));

  // The next render starts from the saved state alone: logged in, the consent remembered.
  const Json state = Json::parse(*result.Artifact("storage_state"));
  EXPECT_EQ(state["origins"][0]["origin"], server_.Url(""));
  HelperResult again = RunHelper(Render(
      server_.Url("/search"), {{"storage_state", state}, {"settle_ms", 0}, {"steps", Steps(R"([
                                 {"action": "type", "selector": "#q", "text": "again"},
                                 {"action": "click", "selector": "#go"},
                                 {"action": "wait_for_selector", "selector": "#result"}])")}}));
  ASSERT_TRUE(again.Find("complete") != nullptr) << Error(again);
  EXPECT_THAT(*again.Artifact("html"),
              AllOf(HasSubstr("results for again (clicks true; keys true)"),
                    Not(HasSubstr("We use cookies"))));
  // These are still the GET and POST of the first render; being sent back to the login form would
  // have made a third.
  EXPECT_EQ(server_.RequestsFor("/login").size(), 2u) << "no second login";
}

TEST_F(StepsTest, AFailedStepNamesItsIndexAndAction) {
  struct Case {
    std::string steps;
    std::string code;
    std::string message;
  };
  // The first case puts a wait that succeeds before the failing click, so the expected steps[1]
  // shows that indexes start at 0 and count finished steps too. The 300 ms in its message is the
  // step's own timeout_ms. The script case needs the js delimiter because its source contains a
  // parenthesis followed by a quote, which would end a plain raw string.
  const std::vector<Case> cases = {
      {R"([{"action": "wait", "ms": 0},
           {"action": "click", "selector": "#nowhere", "timeout_ms": 300}])",
       "DEADLINE_EXCEEDED", "steps[1] (click) timed out after 300 ms"},
      {R"([{"action": "click", "selector": "##"}])", "INVALID_ARGUMENT",
       "steps[0] (click): \"##\" is not a valid CSS selector"},
      {R"js([{"action": "script", "source": "await null; throw new Error('boom')"}])js",
       "INVALID_ARGUMENT", "steps[0] (script): threw: "},
      {R"([{"action": "press", "key": "Hyper+Q"}])", "INVALID_ARGUMENT",
       "steps[0] (press): no key is called \"Hyper+Q\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.steps);
    HelperResult result =
        RunHelper(Render(server_.Url("/login"), {{"steps", Steps(c.steps)}, {"settle_ms", 0}}));
    const Json* error = result.Find("error");
    ASSERT_NE(error, nullptr) << "the render went on";
    EXPECT_EQ((*error)["code"], c.code);
    // A substring is enough: the script case stops at "threw: " and leaves the wording of the
    // exception open.
    EXPECT_THAT((*error)["message"].get<std::string>(), HasSubstr(c.message));
  }
}

TEST_F(StepsTest, HoverSelectScrollAndGotoReachThePage) {
  // The listeners write what they saw into data attributes of the body, which the html artifact
  // then carries. The hover attribute is "true" only for a trusted event, and the 3000 px block
  // keeps #end far below the first screen.
  server_.Serve("/form", {.body = R"(<html><body>
    <div id="menu" style="width: 100px; height: 40px">menu</div>
    <select id="country"><option value="de">Germany</option><option value="fr">France</option>
    </select><div style="height: 3000px"></div><p id="end">end</p><script>
    document.getElementById('menu').addEventListener('mouseover', (e) => {
      document.body.dataset.hover = e.isTrusted; });
    document.getElementById('country').addEventListener('change', (e) => {
      document.body.dataset.country = e.target.value; });
    </script></body></html>)"});
  server_.Serve("/next", {.body = "<p>the next page</p>"});
  // The select step names the option by its label, "France", while the page records the option's
  // value, "fr". The script comes last because it reads the scroll position the step before it
  // left.
  const Json steps = Steps(R"([
    {"action": "hover", "selector": "#menu"},
    {"action": "select", "selector": "#country", "value": "France"},
    {"action": "scroll_into_view", "selector": "#end"},
    {"action": "script", "source": "document.body.dataset.scrolled = scrollY > 1000; return 7"}
  ])");
  HelperResult result =
      RunHelper(Render(server_.Url("/form"), {{"steps", steps}, {"settle_ms", 0}}));
  ASSERT_TRUE(result.Find("complete") != nullptr) << Error(result);
  EXPECT_THAT(*result.Artifact("html"),
              AllOf(HasSubstr(R"(data-hover="true")"), HasSubstr(R"(data-country="fr")"),
                    HasSubstr(R"(data-scrolled="true")")));

  // The goto has a render of its own, since leaving /form would lose the attributes checked above.
  HelperResult moved = RunHelper(
      Render(server_.Url("/form"),
             {{"steps", Json::array({{{"action", "goto"}, {"url", server_.Url("/next")}}})},
              {"settle_ms", 0}}));
  ASSERT_TRUE(moved.Find("complete") != nullptr) << Error(moved);
  EXPECT_EQ(*moved.Artifact("text"), "the next page");
}

TEST_F(StepsTest, ScriptsAndFunctionsAreAwaited) {
  server_.Serve("/page", {.body = "<p id='p'>before</p>"});
  // The text changes before the promise resolves, so whoever awaits "done" also finds "after" in
  // the page.
  const std::string later =
      "new Promise((resolve) => setTimeout(() => { document.getElementById('p').textContent = "
      "'after'; resolve('done'); }, 300))";
  HelperResult result = RunHelper(Render(
      server_.Url("/page"),
      {{"scripts",
        {later, "await new Promise((r) => setTimeout(r, 100)); return document.title.length",
         "var kept = 5; ({kept: kept})"}},
       {"wait_for_function", "new Promise((resolve) => setTimeout(() => resolve(true), 200))"},
       {"steps", Steps(R"([{"action": "script", "source": "return kept + 1"}])")},
       {"return_script_results", true},
       {"settle_ms", 0}}));
  ASSERT_TRUE(result.Find("complete") != nullptr) << Error(result);
  EXPECT_EQ(*result.Artifact("text"), "after") << "the first script's promise was awaited";
  // The results stand in running order, with the step's script after the three in "scripts" and no
  // entry for wait_for_function. The page has no title, hence the length 0, and the step adds 1 to
  // the kept 5, hence 6.
  EXPECT_EQ(Json::parse(*result.Artifact("script_results")), Json::parse(R"(["done", 0,
      {"kept": 5}, 6])"))
      << "a program's value, a top-level await's return, and a var of a program kept global";
}

}  // namespace
}  // namespace k27::testing
