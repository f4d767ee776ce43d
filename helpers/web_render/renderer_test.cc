// The Renderer from the command to its last message: the response, the limits, the document, the
// first ending that speaks, and what the page may do; against the scripted engine.

#include "helpers/web_render/renderer.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "helpers/web_render/renderer_test_util.h"

namespace k27::web_render {
namespace {

using ::k27::sdk::http::render_protocol::RenderRequest;
using ::k27::web_render::testing::Document;
using ::k27::web_render::testing::kUrl;
using ::k27::web_render::testing::MainResponse;
using ::k27::web_render::testing::RendererTest;
using ::k27::web_render::testing::ScriptedEngine;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// A whole render, step by step: Start hands the engine the load and arms the timeout, Respond
// produces the response frame, Finish ends the load and lets the settle pass so that the script
// runs, and Serialize answers that script, which releases both artifacts and the closing message.
TEST_F(RendererTest, PageWithoutImage) {
  RenderRequest options;
  options.headers = {{"X-A", "1"}};
  Start(options);
  ASSERT_TRUE(engine().loaded_request().has_value());
  EXPECT_EQ(engine().loaded_request()->url, kUrl);
  EXPECT_EQ(engine().loaded_request()->headers, options.headers);
  // An empty user agent in the request leaves the engine's own in place; the engine is given
  // nothing, not an empty string.
  EXPECT_FALSE(engine().user_agent().has_value());
  // The request sets no timeout, so this is the default. At this point the deadline is the next
  // task due, as the settle is not armed before the load finishes.
  EXPECT_EQ(engine().next_task_delay(), absl::Seconds(60));

  Respond();
  Finish();
  ASSERT_THAT(engine().scripts(), ElementsAre(std::string(kSerializeScript)));
  Serialize("<html>é</html>", "é", 720);

  // Each artifact is a begin, its data and an end, the HTML before the text. The indexes used
  // below follow from this: frame 0 is the response, 1 to 3 are the HTML, 4 to 6 the text and 7
  // the completion.
  EXPECT_THAT(sink().Types(), ElementsAre("response", "artifact_begin", "data", "artifact_end",
                                          "artifact_begin", "data", "artifact_end", "complete"));
  // Headers travel as a list of name and value pairs, not as an object, so their order is kept;
  // the value text/HTML also keeps its letter case.
  EXPECT_EQ(sink().frames[0].message,
            (Json{{"type", "response"},
                  {"final_url", kUrl},
                  {"status_code", 200},
                  {"headers", Json::array({Json::array({"content-type", "text/HTML"}),
                                           Json::array({"x-mixed-case", "Value"})})},
                  {"redirect_count", 0}}));
  // The size counts UTF-8 bytes, not characters: 6 for the opening tag, 2 for é and 7 for the
  // closing tag make 15, though the string has 14 characters.
  EXPECT_EQ(
      sink().frames[1].message,
      (Json{
          {"type", "artifact_begin"}, {"role", "html"}, {"mimetype", "text/plain"}, {"size", 15}}));
  EXPECT_EQ(sink().Artifact("html"), "<html>é</html>");
  EXPECT_EQ(sink().Artifact("text"), "é");
  EXPECT_EQ(sink().frames[4].message["role"], "text");
  // A render that completes does not stop the engine; the failures in the tests below do so
  // exactly once.
  EXPECT_EQ(engine().stop_count(), 0);
  EXPECT_TRUE(renderer().done());
}

// A NUL a script wrote into the document is saved as U+FFFD, as the engine shows it, in the HTML
// and in the text alike.
TEST_F(RendererTest, NulsOfThePageAreSavedAsReplacementCharacters) {
  Start();
  Respond();
  Finish();
  // The lengths are given because a string built from a bare literal would end at its first NUL.
  // The HTML is 3 + 1 + 1 + 1 + 1 + 4 = 11 bytes, and the text is 3.
  Serialize(std::string("<p>a\0b\0</p>", 11), std::string("a\0b", 3), 720);
  // The literal is split before the b because a hex escape takes as many hex digits as follow it:
  // written together, \xBD and b would be read as one escape. U+FFFD is the three bytes EF BF BD.
  EXPECT_EQ(sink().Artifact("html"),
            "<p>a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD</p>");
  EXPECT_EQ(sink().Artifact("text"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(sink().Types().back(), "complete");
}

// A user agent with a line break in it would let the request add header lines of its own. It is
// dropped whole, not cut at the break, and the render starts without it.
TEST_F(RendererTest, UserAgent) {
  struct Case {
    std::string user_agent;
    std::optional<std::string> applied;
  };
  for (const Case& c : std::vector<Case>{{"", std::nullopt},
                                         {"Agent/1.0", "Agent/1.0"},
                                         {"Agent\r\nX-Injected: 1", std::nullopt},
                                         {"Agent\nX", std::nullopt}}) {
    SCOPED_TRACE(c.user_agent);
    RenderRequest options;
    options.user_agent = c.user_agent;
    // Start begins a fresh render with a fresh engine and sink, so a case sees nothing of the one
    // before it. The other tables in these tests rely on the same thing.
    Start(options);
    EXPECT_EQ(engine().user_agent(), c.applied);
  }
}

// Zero and negative timeouts are raised to 1 ms. At the other end, INT64_MAX nanoseconds is
// 9223372036854.775 ms, so 9223372036854 ms still fits in 64 bits of nanoseconds and one more does
// not; from there on no timeout is armed at all.
TEST_F(RendererTest, TimeoutDelays) {
  struct Case {
    int64_t timeout_ms;
    // When this is empty, no task is pending after the start, so there is no moment to advance to
    // and the rest of the loop body is skipped.
    std::optional<absl::Duration> fires_after;
  };
  for (const Case& c : std::vector<Case>{{0, absl::Milliseconds(1)},
                                         {-5, absl::Milliseconds(1)},
                                         {1, absl::Milliseconds(1)},
                                         {250, absl::Milliseconds(250)},
                                         {9223372036854, absl::Milliseconds(9223372036854)},
                                         {9223372036855, std::nullopt},
                                         {INT64_MAX, std::nullopt}}) {
    SCOPED_TRACE(c.timeout_ms);
    RenderRequest options;
    options.timeout_ms = c.timeout_ms;
    Start(options);
    EXPECT_EQ(engine().next_task_delay(), c.fires_after);
    if (!c.fires_after) continue;
    // One nanosecond short of the deadline the render must still be open, and the next nanosecond
    // must end it. This pins the delay exactly, where a single long advance would also accept a
    // timeout that fires early.
    engine().AdvanceTime(*c.fires_after - absl::Nanoseconds(1));
    EXPECT_FALSE(renderer().done());
    engine().AdvanceTime(absl::Nanoseconds(1));
    ASSERT_TRUE(renderer().done());
    EXPECT_EQ(Last(), (Json{{"type", "error"},
                            {"code", "DEADLINE_EXCEEDED"},
                            {"message", "web-render helper timed out"}}));
    EXPECT_EQ(engine().stop_count(), 1);
  }
}

// Each case is a series of endings offered to the render; only the first may speak.
TEST_F(RendererTest, FirstFailureWins) {
  using Event = std::function<void()>;
  // The events look up the engine and the client when they run, not when they are made, so one set
  // of lambdas serves the new render that each case starts. Sixty seconds is the default timeout.
  const Event timeout = [this] { engine().AdvanceTime(absl::Seconds(60)); };
  const Event provisional = [this] {
    client()->didFailProvisionalNavigation(
        {.network = true, .url = kUrl, .description = "Could not connect: Connection refused"});
  };
  const Event committed = [this] {
    client()->didFailNavigation({.url = kUrl, .description = "Load request cancelled"});
  };
  // A process ended through the API is reported as unavailable even before the response. A crash
  // at that same point is read as a refused redirect instead, as FailuresNameTheirKind shows.
  const Event crash = [this] {
    client()->webContentProcessDidTerminate(WebProcessEnd::kTerminatedByApi);
  };
  // Six redirects are more than the default limit lets through, so this event ends a render that
  // is still open.
  const Event redirects = [this] {
    for (int i = 0; i < 6; ++i) client()->didReceiveServerRedirect();
  };
  const Event finish_without_response = [this] { Finish(); };
  // This goes straight to the completion without a response or a document, which is why the last
  // case expects a lone complete message.
  const Event complete = [this] { renderer().complete(); };
  struct Case {
    std::string name;
    std::vector<Event> events;
    std::vector<std::string> types;
    std::string code, message;
  };
  const std::vector<Case> cases = {
      {"timeout then failure",
       {timeout, provisional, crash},
       {"error"},
       "DEADLINE_EXCEEDED",
       "web-render helper timed out"},
      {"failure then timeout",
       {provisional, timeout, committed},
       {"error"},
       "UNAVAILABLE",
       "Could not connect: Connection refused"},
      {"crash then redirects",
       {crash, redirects, timeout},
       {"error"},
       "UNAVAILABLE",
       "the page's web process was terminated before the main response"},
      {"redirects then crash",
       {redirects, crash},
       {"error"},
       "RESOURCE_EXHAUSTED",
       "web-render exceeded options.max_redirects"},
      {"no response then timeout",
       {finish_without_response, timeout},
       {"error"},
       "UNAVAILABLE",
       "The page completed without an HTTP response"},
      {"complete then everything",
       {complete, timeout, crash, provisional, redirects},
       {"complete"},
       "",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start();
    for (const Event& event : c.events) event();
    EXPECT_THAT(sink().Types(), ElementsAreArray(c.types));
    EXPECT_TRUE(renderer().done());
    // An empty code marks the case that ends well. It has no error to look at, and the engine must
    // not have been stopped, not even by the failures that arrive afterwards.
    if (!c.code.empty()) {
      EXPECT_EQ(Last()["code"], c.code);
      EXPECT_EQ(Last()["message"], c.message);
      EXPECT_EQ(engine().stop_count(), 1);
    } else {
      EXPECT_EQ(engine().stop_count(), 0);
    }
    // None of these series gets as far as a finished load with a response, so the script that
    // reads the document must not have been run.
    EXPECT_THAT(engine().scripts(), IsEmpty());
  }
}

// Each failure goes out with its kind, so that a parent tries again only what another try may
// cure; once the helper's watch has gone over the memory cap, any failure is that one.
TEST_F(RendererTest, FailuresNameTheirKind) {
  struct Case {
    std::string name;
    // What the memory watch answers when it is asked. With true, the same ending that would be a
    // crash or a network failure is reported as out of memory.
    bool over_the_cap;
    std::function<void()> end;
    std::string code;
    std::string kind;  // "" for none
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a crash after the response", false,
       [this] {
         // The response must come first here. The same crash without it falls under the next case,
         // where it means a redirect the engine would not follow and the kind is policy.
         Respond();
         client()->webContentProcessDidTerminate(WebProcessEnd::kCrashed);
       },
       "UNAVAILABLE", "crash", "the page's web process crashed after the main response"},
      // The engine ends the page's process, without another word, when the main request is
      // redirected to a URL it will not follow.
      {"the process ended between the request and the response", false,
       [this] { client()->webContentProcessDidTerminate(WebProcessEnd::kCrashed); },
       "PERMISSION_DENIED", "policy", "refuses to follow, such as one to a file: URL"},
      {"a redirect to file:", false,
       [this] {
         // The first navigation is the page itself and is allowed. A second one before any
         // response can then be named in the message as a redirect of the main request.
         EXPECT_TRUE(client()->decidePolicyForNavigationAction(kUrl));
         EXPECT_FALSE(client()->decidePolicyForNavigationAction("file:///etc/passwd"));
       },
       "PERMISSION_DENIED", "policy", "the redirect of the main request to file:///etc/passwd"},
      {"a refused port", false,
       [this] {
         // The scheme is allowed, so it is the port alone that gets this navigation refused; and
         // as no response has come yet, the refusal ends the render.
         EXPECT_FALSE(client()->decidePolicyForNavigationAction("http://127.0.0.1:6000/"));
       },
       "PERMISSION_DENIED", "policy", "port 6000"},
      {"the network", false,
       [this] {
         // The network flag decides the kind. With it the failure is of kind network; the next
         // case makes the same call without it and gets the kind page, under the same code.
         client()->didFailProvisionalNavigation(
             {.network = true,
              .url = kUrl,
              .description = "Could not connect: Connection refused"});
       },
       "UNAVAILABLE", "network", "Could not connect"},
      {"the page's own failure", false,
       [this] {
         client()->didFailProvisionalNavigation(
             {.url = kUrl, .description = "Unacceptable TLS certificate"});
       },
       "UNAVAILABLE", "page", "Unacceptable TLS certificate"},
      {"the engine's own memory limit", false,
       [this] { client()->webContentProcessDidTerminate(WebProcessEnd::kExceededMemoryLimit); },
       "RESOURCE_EXHAUSTED", "out-of-memory", "memory cap of 512 MiB (max_memory_mb)"},
      {"a crash over the cap", true,
       [this] {
         Respond();
         client()->webContentProcessDidTerminate(WebProcessEnd::kCrashed);
       },
       "RESOURCE_EXHAUSTED", "out-of-memory", "memory cap of 512 MiB (max_memory_mb)"},
      // The network process died with the web process; its word may come first.
      {"a load failure over the cap", true,
       [this] {
         client()->didFailProvisionalNavigation(
             {.network = true, .url = kUrl, .description = "Load request cancelled"});
       },
       "RESOURCE_EXHAUSTED", "out-of-memory", "memory cap of 512 MiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start();
    // The watch is set after the start and before the ending, since the ending is what consults
    // it. The 512 is the cap in MiB that the out-of-memory messages quote.
    renderer().WatchMemory(512, [over = c.over_the_cap] { return over; });
    c.end();
    ASSERT_TRUE(renderer().done());
    EXPECT_EQ(Last()["type"], "error");
    EXPECT_EQ(Last()["code"], c.code);
    // A missing kind reads as an empty string here, so an error sent without one fails the
    // comparison and does not throw.
    EXPECT_EQ(Last().value("kind", ""), c.kind);
    EXPECT_THAT(Last()["message"].get<std::string>(), ::testing::HasSubstr(c.message));
  }
}

TEST_F(RendererTest, NothingAfterComplete) {
  Start();
  Respond();
  Finish();
  Serialize("<html></html>", "", 720);
  ASSERT_EQ(sink().Types().back(), "complete");
  const size_t frames = sink().frames.size();
  // This is well past the default timeout of 60 seconds, so a deadline left armed after the
  // completion would fire here and add an error frame.
  engine().AdvanceTime(absl::Seconds(120));
  client()->didFailNavigation({.url = kUrl, .description = "late"});
  client()->webContentProcessDidTerminate(WebProcessEnd::kCrashed);
  client()->didFinishNavigation();
  // Before the end, a response like this is let through and reported. Once the render is done it
  // is refused, and nothing is written for it.
  EXPECT_FALSE(client()->decidePolicyForNavigationResponse(MainResponse()));
  engine().AdvanceTime(absl::Seconds(1));
  EXPECT_EQ(sink().frames.size(), frames);
  EXPECT_EQ(engine().stop_count(), 0);
}

TEST_F(RendererTest, TimeoutDuringSerializationSendsNothingAfterTheError) {
  RenderRequest options;
  options.timeout_ms = 2000;
  Start(options);
  Respond();
  Finish();
  // The script has been started but not answered. This is the state the test needs: the deadline
  // has to fall between the question and its answer.
  ASSERT_EQ(engine().pending_scripts(), 1u);
  engine().AdvanceTime(absl::Seconds(2));
  // The answer comes after the deadline error and is dropped, so neither an artifact nor a
  // completion follows that error.
  Serialize("<html></html>", "text", 720);
  EXPECT_THAT(sink().Types(), ElementsAre("response", "error"));
  EXPECT_EQ(Last()["code"], "DEADLINE_EXCEEDED");
}

TEST_F(RendererTest, ResponseReportedOnceAndOnlyForTheMainFrame) {
  Start();
  NavigationResponse subframe = MainResponse();
  subframe.is_main_frame = false;
  NavigationResponse not_http = MainResponse();
  not_http.is_http = false;
  not_http.url = "about:blank";
  // A frame's response and one that is not HTTP are let through without being reported. They do
  // not use up the single report either, as the main response further down still goes out.
  EXPECT_TRUE(client()->decidePolicyForNavigationResponse(subframe));
  EXPECT_TRUE(client()->decidePolicyForNavigationResponse(not_http));
  EXPECT_THAT(sink().Types(), IsEmpty());
  client()->didReceiveServerRedirect();
  client()->didReceiveServerRedirect();
  // A 404 is a response like any other: it is reported with its status and the render goes on.
  NavigationResponse main = MainResponse(404);
  main.url = "http://127.0.0.1:8080/final";
  main.headers = {};
  EXPECT_TRUE(client()->decidePolicyForNavigationResponse(main));
  // A second main response is allowed but not reported, so the frame checked below still carries
  // the 404 and the final URL of the first one.
  EXPECT_TRUE(client()->decidePolicyForNavigationResponse(MainResponse(200)));
  EXPECT_TRUE(client()->decidePolicyForNavigationResponse(subframe));
  ASSERT_THAT(sink().Types(), ElementsAre("response"));
  EXPECT_EQ(Last(), (Json{{"type", "response"},
                          {"final_url", "http://127.0.0.1:8080/final"},
                          {"status_code", 404},
                          {"headers", Json::array()},
                          {"redirect_count", 2}}));
  EXPECT_TRUE(renderer().state().responseSent);
}

TEST_F(RendererTest, FailedResponseWriteEndsSilently) {
  Start();
  sink().fail_from = 0;  // nothing has been written yet
  // The response cannot be reported, so the load is refused as well and the render ends there and
  // then, with responseSent left false.
  EXPECT_FALSE(client()->decidePolicyForNavigationResponse(MainResponse()));
  EXPECT_TRUE(renderer().done());
  EXPECT_FALSE(renderer().state().responseSent);
  // The deadline would fall within this advance. The write count staying at one shows that the
  // failed write is not tried again and that no error message is attempted after it.
  engine().AdvanceTime(absl::Seconds(60));
  EXPECT_EQ(sink().writes, 1u);
}

TEST_F(RendererTest, FinishWithoutResponse) {
  Start();
  Finish();
  EXPECT_THAT(sink().Types(), ElementsAre("error"));
  EXPECT_EQ(Last()["code"], "UNAVAILABLE");
  EXPECT_EQ(Last()["message"], "The page completed without an HTTP response");
  EXPECT_THAT(engine().scripts(), IsEmpty());
}

// The settle runs from the first finish. The second finish comes at 400 ms, and the script must
// still start at 500 ms; had the settle begun anew, nothing would be pending until 900 ms.
TEST_F(RendererTest, LaterFinishesChangeNothing) {
  Start();
  Respond();
  client()->didFinishNavigation();
  engine().AdvanceTime(absl::Milliseconds(400));
  client()->didFinishNavigation();
  engine().AdvanceTime(absl::Milliseconds(100));
  EXPECT_EQ(engine().pending_scripts(), 1u);
  // This passes the 900 ms mark, where a second settle armed by the later finish would have run
  // the script again.
  engine().AdvanceTime(absl::Seconds(1));
  EXPECT_EQ(engine().scripts().size(), 1u);
}

// The limit is the number of redirects allowed, so 5 of 5 pass and the sixth fails at once,
// without waiting for a response. A negative limit acts as zero: -3 allows no redirect.
TEST_F(RendererTest, RedirectLimit) {
  struct Case {
    int32_t max_redirects;
    int redirects;
    bool fails;
  };
  for (const Case& c : std::vector<Case>{{5, 5, false},
                                         {5, 6, true},
                                         {1, 1, false},
                                         {1, 2, true},
                                         {0, 1, true},
                                         {-3, 1, true},
                                         {0, 0, false}}) {
    SCOPED_TRACE(absl::StrCat(c.max_redirects, " allowed, ", c.redirects, " seen"));
    RenderRequest options;
    options.max_redirects = c.max_redirects;
    Start(options);
    for (int i = 0; i < c.redirects; ++i) client()->didReceiveServerRedirect();
    if (c.fails) {
      ASSERT_THAT(sink().Types(), ElementsAre("error"));
      EXPECT_EQ(Last()["code"], "RESOURCE_EXHAUSTED");
      EXPECT_EQ(Last()["message"], "web-render exceeded options.max_redirects");
    } else {
      EXPECT_THAT(sink().Types(), IsEmpty());
      Respond();
      ASSERT_THAT(sink().Types(), ElementsAre("response"));
      EXPECT_EQ(Last()["redirect_count"], c.redirects);
    }
  }
}

// The limit applies to the HTML and the text separately: 100 bytes of each pass a limit of 100,
// though together they make 200. Zero is a real limit and not a way to switch the check off, so an
// empty document passes and a single byte fails.
TEST_F(RendererTest, BodyLimit) {
  struct Case {
    std::string name;
    uint64_t limit;
    size_t html_bytes, text_bytes;
    bool fails;
  };
  for (const Case& c : std::vector<Case>{{"html at the limit", 100, 100, 10, false},
                                         {"html one past", 100, 101, 10, true},
                                         {"text at the limit", 100, 10, 100, false},
                                         {"text one past", 100, 10, 101, true},
                                         {"both at the limit, not added", 100, 100, 100, false},
                                         {"zero limit, empty document", 0, 0, 0, false},
                                         {"zero limit, one byte", 0, 0, 1, true}}) {
    SCOPED_TRACE(c.name);
    RenderRequest options;
    options.max_body_bytes = c.limit;
    Start(options);
    Respond();
    Finish();
    Serialize(std::string(c.html_bytes, 'h'), std::string(c.text_bytes, 't'), 720);
    if (c.fails) {
      // Both sizes are checked before anything is sent. With 10 bytes of HTML and 101 of text the
      // HTML would fit, yet no artifact is begun.
      EXPECT_THAT(sink().Types(), ElementsAre("response", "error"));
      EXPECT_EQ(Last()["code"], "RESOURCE_EXHAUSTED");
      EXPECT_EQ(Last()["message"], "Rendered page output exceeds max_body_bytes");
    } else {
      EXPECT_EQ(sink().Types().back(), "complete");
      EXPECT_EQ(sink().Artifact("html").size(), c.html_bytes);
      EXPECT_EQ(sink().Artifact("text").size(), c.text_bytes);
    }
  }
}

// Two groups of bad answers. A script error passes on the engine's text when there is one, while
// an error without text or a value that is not a string gets the general message. A string must be
// strict JSON, with no trailing text and no comment, and an object whose html and text are strings
// and whose height is a number; otherwise it is called invalid document data.
TEST_F(RendererTest, BadSerializationResults) {
  struct Case {
    std::string name;
    ScriptResult result;
    std::string message;
  };
  const std::string invalid = "WebKit returned invalid document data";
  const std::vector<Case> cases = {
      {"engine error", ScriptedEngine::Error("ReferenceError: Can't find variable: x"),
       "ReferenceError: Can't find variable: x"},
      {"error without text", ScriptedEngine::Error(std::nullopt),
       "Cannot serialize rendered document"},
      {"a number", ScriptedEngine::Number(3), "Cannot serialize rendered document"},
      {"undefined", ScriptResult{}, "Cannot serialize rendered document"},
      {"not JSON", ScriptedEngine::String("html"), invalid},
      {"trailing text", ScriptedEngine::String(Document("", "", 720) + "x"), invalid},
      {"comment", ScriptedEngine::String("/**/" + Document("", "", 720)), invalid},
      {"an array", ScriptedEngine::String("[]"), invalid},
      {"no height", ScriptedEngine::String(R"({"html":"","text":""})"), invalid},
      {"height a string", ScriptedEngine::String(R"({"html":"","text":"","height":"9"})"), invalid},
      {"html a number", ScriptedEngine::String(R"({"html":1,"text":"","height":9})"), invalid},
      {"text null", ScriptedEngine::String(R"({"html":"","text":null,"height":9})"), invalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start();
    Respond();
    Finish();
    // The raw result goes straight to the engine because Serialize would wrap its arguments in a
    // well-formed document.
    engine().FinishScript(c.result);
    ASSERT_THAT(sink().Types(), ElementsAre("response", "error"));
    EXPECT_EQ(Last()["code"], "INTERNAL");
    EXPECT_EQ(Last()["message"], c.message);
  }
}

// The document height is rounded up, so 1000.2 gives 1001, and it is capped at INT64_MAX for a
// page that claims 1e300. The output height is the document height held between one screen of 720
// and the allowed number of screens: with three screens, 100 gives 720, 1500 stays 1500 and 5000
// gives 2160. Fewer than one screen counts as one.
TEST_F(RendererTest, DocumentAndOutputHeights) {
  struct Case {
    double height;
    int32_t screens;
    int64_t document_height, output_height;
  };
  for (const Case& c : std::vector<Case>{{1000.2, 1, 1001, 720},
                                         {5000, 1, 5000, 720},
                                         {1500, 3, 1500, 1500},
                                         {5000, 3, 5000, 2160},
                                         {5000, 0, 5000, 720},
                                         {5000, -4, 5000, 720},
                                         {100, 3, 100, 720},
                                         {1e300, 2, INT64_MAX, 1440}}) {
    SCOPED_TRACE(absl::StrCat(c.height, " high, ", c.screens, " screens"));
    RenderRequest options;
    options.image_screen_heights = c.screens;
    Start(options);
    Respond();
    Finish();
    Serialize("", "", c.height);
    EXPECT_EQ(renderer().state().documentHeight, c.document_height);
    EXPECT_EQ(renderer().state().outputHeight, c.output_height);
  }
}

TEST_F(RendererTest, SerializationWaitsForTheSettle) {
  struct Case {
    std::optional<int64_t> settle_ms;  // nullopt: the request leaves it out
    absl::Duration waits;
  };
  for (const Case& c : std::vector<Case>{{std::nullopt, absl::Milliseconds(500)},
                                         {0, absl::ZeroDuration()},
                                         {1, absl::Milliseconds(1)},
                                         {2500, absl::Milliseconds(2500)},
                                         {10000, absl::Seconds(10)}}) {
    // The -1 is just the label of the case where the request leaves the settle out.
    SCOPED_TRACE(c.settle_ms.value_or(-1));
    RenderRequest options;
    if (c.settle_ms) options.settle_ms = *c.settle_ms;
    Start(options);
    ASSERT_TRUE(client()->decidePolicyForNavigationResponse(MainResponse()));
    engine().AdvanceTime(absl::Seconds(3));  // the load's own time counts for nothing
    // The callback is called directly because Finish also lets the settle pass, and here the test
    // has to move the clock through it by itself.
    client()->didFinishNavigation();
    if (c.waits > absl::ZeroDuration()) {
      engine().AdvanceTime(c.waits - absl::Nanoseconds(1));
      EXPECT_THAT(engine().scripts(), IsEmpty());
    }
    // With a settle of zero the clock does not move, so the script must run without any time
    // passing after the finish.
    engine().AdvanceTime(c.waits == absl::ZeroDuration() ? absl::ZeroDuration()
                                                         : absl::Nanoseconds(1));
    EXPECT_THAT(engine().scripts(), ElementsAre(std::string(kSerializeScript)));
  }
}

TEST_F(RendererTest, DocumentUrlGoesWithTheHtml) {
  Start();
  Respond();
  Finish();
  // The document is taken apart and written again to give it an address that differs from the one
  // in the response, as when a script changes the page's URL after the load.
  Json document = Json::parse(Document("<html></html>", "t", 720));
  document["url"] = "http://127.0.0.1:8080/moved";
  engine().FinishScript(ScriptedEngine::String(document.dump()));
  ASSERT_EQ(sink().Types().back(), "complete");
  EXPECT_EQ(sink().frames[1].message["role"], "html");
  EXPECT_EQ(sink().frames[1].message["document_url"], "http://127.0.0.1:8080/moved");
  EXPECT_FALSE(sink().frames[4].message.contains("document_url")) << "the text carries none";
  // The response went out before the document was read, so its final_url stays that of the load. A
  // reader who wants the later address has to take it from the HTML artifact.
  EXPECT_EQ(sink().frames[0].message["final_url"], kUrl);
}

// Once the page has its response, a navigation of another scheme (a frame's, a script's) is only
// not made; before it, the same navigation ends the render (FailuresNameTheirKind).
TEST_F(RendererTest, NavigationPolicy) {
  struct Case {
    std::string url;
    bool allowed;
  };
  // One render serves the whole table, which works because the response has arrived: a refusal no
  // longer ends the render, so the following cases still meet a live one.
  Start();
  Respond();
  // The scheme is compared without regard to letter case. An address without a scheme is refused,
  // the empty one and the one that starts with two slashes included, and so is data:, although
  // about: passes.
  for (const Case& c : std::vector<Case>{{"http://127.0.0.1/", true},
                                         {"HTTPS://example.test/", true},
                                         {"about:blank", true},
                                         {"about:srcdoc", true},
                                         {"data:text/html,<p>x</p>", false},
                                         {"file:///etc/passwd", false},
                                         {"javascript:alert(1)", false},
                                         {"custom-scheme:thing", false},
                                         {"no scheme at all", false},
                                         {"//127.0.0.1/relative", false},
                                         {"", false}}) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(client()->decidePolicyForNavigationAction(c.url), c.allowed);
  }
  EXPECT_THAT(sink().Types(), ElementsAre("response"));
  EXPECT_FALSE(renderer().done());
}

// With private networks blocked, a refused navigation before the main response (the page or one
// of its redirects) ends the render; one after it (a frame) is only not made.
TEST_F(RendererTest, PrivateNetworksBlocked) {
  RenderRequest options;
  options.block_private_networks = true;
  Start(options);
  EXPECT_TRUE(client()->decidePolicyForNavigationAction("http://8.8.8.8/"));
  EXPECT_TRUE(client()->decidePolicyForNavigationAction("about:blank"));
  // A name is not resolved here: the egress point resolves it, once, for the connection.
  EXPECT_TRUE(client()->decidePolicyForNavigationAction("http://inside.test/"));
  EXPECT_THAT(sink().Types(), IsEmpty());
  Respond();
  EXPECT_FALSE(client()->decidePolicyForNavigationAction("http://10.1.2.3/frame"));
  // This name is refused as it stands, without a lookup, unlike inside.test above, which passes
  // here because its address is not known yet.
  EXPECT_FALSE(client()->decidePolicyForNavigationAction("http://app.localhost/frame"));
  EXPECT_FALSE(renderer().done());
  EXPECT_THAT(sink().Types(), ElementsAre("response"));

  // The second half starts again because it needs a render without a response: there a refusal of
  // the same kind, now for a link-local address, ends the render with an error.
  Start(options);
  EXPECT_FALSE(client()->decidePolicyForNavigationAction("http://169.254.169.254/"));
  EXPECT_TRUE(renderer().done());
  EXPECT_EQ(Last()["code"], "PERMISSION_DENIED");
}

// The main load fails with the engine's words, unless the helper's egress point refused its host:
// then the render says which host and why, with the refusal's code.
TEST_F(RendererTest, RefusedHostOfTheMainLoadSaysWhy) {
  const std::string refused =
      "web-render refuses to reach inside.test (10.0.0.7), a private address: private networks "
      "are blocked";
  const std::string unreachable = "web-render cannot connect to dark.test (203.0.113.99)";
  struct Case {
    std::string name;
    // Chooses the callback that reports the failure: the provisional one before the commit, or the
    // other one after a response has been let through.
    bool committed;
    LoadError error;
    std::string code, message;
  } cases[] = {
      {"the engine's words",
       false,
       {.url = "http://a.test/", .description = "Could not resolve"},
       "UNAVAILABLE",
       "Could not resolve"},
      {"a host inside",
       false,
       {.url = "http://inside.test/",
        .description = "Connection terminated unexpectedly",
        .refusal = absl::PermissionDeniedError(refused)},
       "PERMISSION_DENIED",
       refused},
      {"a host out of reach, after the commit",
       true,
       {.url = "https://dark.test/",
        .description = "Frame load interrupted",
        .refusal = absl::UnavailableError(unreachable)},
       "UNAVAILABLE",
       unreachable},
  };
  // A refusal takes the place of the engine's description, and its status gives the code: a
  // permission error goes out as PERMISSION_DENIED and an unavailable one as UNAVAILABLE. Without
  // a refusal the code is UNAVAILABLE and the message is the description.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RenderRequest options;
    options.block_private_networks = true;
    Start(options);
    if (c.committed) {
      Respond();
      client()->didFailNavigation(c.error);
    } else {
      client()->didFailProvisionalNavigation(c.error);
    }
    ASSERT_TRUE(renderer().done());
    EXPECT_EQ(Last()["code"], c.code);
    EXPECT_EQ(Last()["message"], c.message);
  }
}

// Dialogs are answered at once as if the user had dismissed them: a confirmation gets no, and a
// prompt gets no value, not the default the page offered. A pop-up is not opened. The render stays
// open and the sink hears of none of it.
TEST_F(RendererTest, DialogsAndPopUpsAreAnsweredWithoutMessages) {
  Start();
  client()->runJavaScriptAlertPanel("hello");
  EXPECT_FALSE(client()->runJavaScriptConfirmPanel("sure?"));
  EXPECT_EQ(client()->runJavaScriptTextInputPanel("name?", "default"), std::nullopt);
  EXPECT_FALSE(client()->createWebView("http://127.0.0.1/popup"));
  EXPECT_THAT(sink().Types(), IsEmpty());
  EXPECT_FALSE(renderer().done());
}

TEST_F(RendererTest, StyleSheetIsAddedBeforeTheLoad) {
  RenderRequest options;
  options.style = "#ad { display: none !important }";
  Start(options);
  EXPECT_THAT(engine().style_sheets(), ElementsAre(options.style));
  // The engine counts the sheets it held when the load began, so a sheet added after the load
  // would appear in the list above but not in this number.
  EXPECT_EQ(engine().style_sheets_before_load(), 1u);

  // An empty style adds no sheet at all, and the sheet of the previous render does not carry over.
  Start(RenderRequest());
  EXPECT_THAT(engine().style_sheets(), IsEmpty());
}

}  // namespace
}  // namespace k27::web_render
