/*
 * Runs `RunCommandCycle` whole and in process, and checks its exit status, the frames it wrote and
 * what each engine was asked to load. A pipe stands in for the parent, a `RecordingSink` keeps the
 * frames, and a `ScriptedPlatform` hands out the engines a test has prepared. The cycle runs on
 * the test's own thread, so a command is either in the pipe before the call or written from a hook
 * the cycle runs, such as `input_waiter`. The cycle also destroys the engines it used, so a test
 * copies what it wants to know from a queued step or from `on_teardown`. The later tests use
 * `keep_alive` to follow several pages through one cycle.
 */
#include "helpers/web_render/command_cycle.h"

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "helpers/web_render/renderer.h"
#include "helpers/web_render/testing/scripted_engine.h"
#include "sdk/http/render/protocol.h"
#include "sdk/http/render/testing/recording_sink.h"

namespace k27::web_render {
namespace {

namespace render_protocol = ::k27::sdk::http::render_protocol;
using ::k27::sdk::http::render_protocol::testing::RecordingSink;
using ::k27::web_render::testing::ScriptedEngine;
using ::k27::web_render::testing::ScriptedPlatform;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Input is the helper's standard input: a pipe the test fills and then closes, or leaves open.
class Input {
 public:
  // A fatal ASSERT returns from its function, which a constructor does not allow, hence the EXPECT
  // on the pipe.
  Input() {
    int fds[2];
    // O_CLOEXEC keeps both ends out of any program this process might execute; a copy of the write
    // end held elsewhere would keep the reader from ever seeing the end of the input.
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    read_ = fds[0];
    write_ = fds[1];
  }
  ~Input() {
    // A test may have closed the writer already; `CloseWriter` does nothing the second time.
    close(read_);
    CloseWriter();
  }
  // The pipe is a blocking one and its reader runs on this same thread, so what a test sends
  // before the cycle starts has to fit in the pipe's buffer; a longer write would wait for ever.
  void Control(const Json& message) {
    ASSERT_TRUE(render_protocol::WriteControl(write_, message).ok());
  }
  void Data(std::string_view bytes) { ASSERT_TRUE(render_protocol::WriteData(write_, bytes).ok()); }
  // Writes the bytes with no framing of its own: for frames that are cut short, and for encoded
  // frames whose exact bytes a test later compares with `Leftover`.
  void Raw(const std::string& bytes) {
    ASSERT_EQ(write(write_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void CloseWriter() {
    if (write_ >= 0) close(write_);
    // The -1 marks the writer as closed. Without it the destructor would close the same number
    // again, which by then may belong to another descriptor.
    write_ = -1;
  }
  // Leftover is what is still unread in the pipe (the writer must be closed).
  std::string Leftover() {
    std::string bytes;
    char buffer[4096];
    // `read` gives 0 only once the write end is closed; with the writer open it would block on the
    // drained pipe and this loop would not end.
    ssize_t got;
    while ((got = read(read_, buffer, sizeof buffer)) > 0) bytes.append(buffer, got);
    return bytes;
  }
  int fd() const { return read_; }

 private:
  int read_ = -1;
  int write_ = -1;
};

// Takes the payload as text and not as `Json`, so that a well-formed frame can carry JSON that is
// broken.
std::string RawControl(const std::string& payload) {
  return ::k27::sdk::http::render_protocol::EncodeFrame(
      ::k27::sdk::http::render_protocol::FrameKind::kControl, payload);
}

// FinishCleanLoad answers the load of `e` with a 200 main response for `url` and ends it.
void FinishCleanLoad(ScriptedEngine& e, const std::string& url) {
  // `client()` is the `Renderer` that `RenderPage` sets before it runs the loop, so this belongs
  // in a step queued on the engine and not in the test's body. The response is reported before the
  // finish, the order in which a load goes.
  e.client()->decidePolicyForNavigationResponse(
      {.is_main_frame = true, .is_http = true, .url = url, .status_code = 200, .headers = {}});
  e.client()->didFinishNavigation();
}

// AnswerSerialization makes `engine` answer the serialization script with a small page.
void AnswerSerialization(ScriptedEngine& engine) {
  // Replaces the engine's whole responder: a test that must answer other scripts too sets its own
  // instead. Only the exact text of `kSerializeScript` is answered here.
  engine.script_responder = [](std::string_view script) -> std::optional<ScriptResult> {
    if (script != kSerializeScript) return std::nullopt;
    // The result is a string that itself holds JSON, with the markup, the text and the page's
    // height as its members.
    return ScriptedEngine::String(R"({"html":"<html></html>","text":"hi","height":720})");
  };
}

TEST(CommandCycle, HelloComesFirst) {
  Input input;
  // With nothing in the pipe the first read meets the end of the input at once. For a first
  // command that is a refusal, so other frames may follow `hello`; only the first is looked at
  // here.
  input.CloseWriter();
  RecordingSink sink;
  ScriptedPlatform platform(nullptr);
  RunCommandCycle(input.fd(), sink, platform);
  ASSERT_FALSE(sink.frames.empty());
  // The features are the table's (messages.h); what a parent reads is the hello of this platform.
  EXPECT_EQ(sink.frames[0].message,
            render_protocol::EncodeHello(render_protocol::HelloFrom("scripted", "Scripted 1.0")));
  // The comparison above builds its expectation with the encoder the cycle uses, so it would
  // follow a change of the wire format. These literals do not: a renamed protocol or a dropped
  // feature fails here.
  EXPECT_EQ(sink.frames[0].message["protocol"], "k27.web-render-helper/v1");
  // A superset, so that a new feature can be added to the table without a change here.
  EXPECT_THAT(
      sink.frames[0].message["features"].get<std::vector<std::string>>(),
      ::testing::IsSupersetOf({"html", "text", "snapshot-png", "artifacts-v1", "keep-alive"}));
}

// What a rejected command may be: anything from a broken frame to one option out of its range.
struct IntakeRejection {
  std::string name;
  // A function and not a message, because some cases send a data frame, raw bytes or nothing at
  // all.
  std::function<void(Input&)> send;
  std::string message;  // a prefix for the codec's messages
};

// Control sends `message` as a control frame; Option a render command of 127.0.0.1 with `value`
// for `key`.
std::function<void(Input&)> Control(Json message) {
  // The message is captured by value: the function runs long after the table's initializer, whose
  // temporaries are gone by then.
  return [message](Input& in) { in.Control(message); };
}
std::function<void(Input&)> Option(const std::string& key, Json value) {
  // The type and the URL are valid, so a refusal can only come from the option under test.
  return Control({{"type", "render"}, {"url", "http://127.0.0.1/"}, {key, std::move(value)}});
}

// The table below copies these strings while it is being built. Objects at namespace scope are
// constructed in the order of their definitions within a source file, so they have to stay above
// it.
const std::string kInvalid = "invalid render request";
const std::string kNeedsUrl = "web-render requires an HTTP(S) URL";
// The ranges are tried one step outside each end: -1 and 10001 for `settle_ms` (0 to 10000), -1
// and 600001 for `delay_ms` (0 to 600000). The half frame is three bytes of a five-byte header,
// given with its length because a C string would end at the first zero byte; it is reported just
// like an input with no frame at all. A case with the bare `kInvalid` checks only how the message
// begins, not which reason follows.
const std::vector<IntakeRejection> kIntakeRejections = {
    {"closed without a frame", [](Input&) {}, "web-render helper closed its output"},
    {"a data frame", [](Input& in) { in.Data("x"); }, "expected a web-render control frame"},
    {"bad JSON", [](Input& in) { in.Raw(RawControl("{\"type\":")); },
     "Failed to parse a web-render control frame: "},
    {"bad UTF-8 quoted back", [](Input& in) { in.Raw(RawControl("{\"type\":\"\xFF\"}")); },
     "Failed to parse a web-render control frame: "},
    {"a half frame", [](Input& in) { in.Raw(std::string("\0\0\0", 3)); },
     "web-render helper closed its output"},
    {"an array", Control(Json::array()), kInvalid},
    {"a string", Control("render"), kInvalid},
    {"type in capitals", Control({{"type", "Render"}}), kInvalid},
    {"type a number", Control({{"type", 1}, {"url", "http://127.0.0.1/"}}), kInvalid},
    {"an empty object", Control(Json::object()), kInvalid},
    {"no url", Control({{"type", "render"}}), kNeedsUrl},
    {"ftp", Control({{"type", "render"}, {"url", "ftp://127.0.0.1/"}}), kNeedsUrl},
    {"about", Control({{"type", "render"}, {"url", "about:blank"}}), kNeedsUrl},
    {"no scheme", Control({{"type", "render"}, {"url", "127.0.0.1/page"}}), kNeedsUrl},
    {"url not a string", Control({{"type", "render"}, {"url", Json::array({"http://a/"})}}),
     kNeedsUrl},
    {"option of the wrong type", Option("include_image", 1),
     "invalid render request: include_image must be a boolean"},
    {"null option", Option("timeout_ms", nullptr),
     "invalid render request: timeout_ms must be a number"},
    {"settle not a number", Option("settle_ms", "0"),
     "invalid render request: settle_ms must be a number"},
    {"negative settle", Option("settle_ms", -1),
     "invalid render request: settle_ms must be from 0 to 10000"},
    {"settle too long", Option("settle_ms", 10001),
     "invalid render request: settle_ms must be from 0 to 10000"},
    // When the page is read.
    {"wait_until unknown", Option("wait_until", "domready"),
     "invalid render request: wait_until must be \"load\", \"domcontentloaded\" or "
     "\"networkidle\""},
    {"selector not a string", Option("wait_for_selector", 1),
     "invalid render request: wait_for_selector must be a string"},
    {"function null", Option("wait_for_function", nullptr),
     "invalid render request: wait_for_function must be a string"},
    {"negative delay", Option("delay_ms", -1),
     "invalid render request: delay_ms must be from 0 to 600000"},
    {"delay too long", Option("delay_ms", 600001),
     "invalid render request: delay_ms must be from 0 to 600000"},
    {"scripts not all strings", Option("scripts", {"a()", 1}),
     "invalid render request: scripts must be an array of strings"},
    {"scripts a string", Option("scripts", "a()"),
     "invalid render request: scripts must be an array of strings"},
    {"style an array", Option("style", Json::array()),
     "invalid render request: style must be a string"},
    {"on_timeout unknown", Option("on_timeout", "ignore"),
     "invalid render request: on_timeout must be \"error\" or \"capture\""},
    {"scroll_through a number", Option("scroll_through", 1),
     "invalid render request: scroll_through must be a boolean"},
    {"headers for some frames", Option("headers_scope", "frames"),
     "invalid render request: headers_scope must be \"main\" or \"all\""},
    {"network capture not a boolean", Option("capture_network", "yes"),
     "invalid render request: capture_network must be a boolean"},
    {"console capture null", Option("capture_console", nullptr),
     "invalid render request: capture_console must be a boolean"},
    {"a block rule of an unknown type", Option("block", Json::array({{{"type", "xhr"}}})),
     "invalid render request: block must be an array of rules"},
};

// None of the commands is accepted with `keep_alive`, so after the refusal `RenderPage` tells the
// cycle not to go on, and the cycle itself tears down the early engine that the command never
// touched.
TEST(CommandCycle, IntakeRejections) {
  for (const IntakeRejection& c : kIntakeRejections) {
    SCOPED_TRACE(c.name);
    Input input;
    c.send(input);
    input.CloseWriter();
    RecordingSink sink;
    auto engine = std::make_unique<ScriptedEngine>();
    bool torn_down = false;
    std::optional<HttpRequest> loaded;
    // The hook is set before the engine moves into the platform, and it copies the request out
    // because the engine is destroyed right after its teardown.
    engine->on_teardown = [&](const ScriptedEngine& e) {
      torn_down = true;
      loaded = e.loaded_request();
    };
    ScriptedPlatform platform(std::move(engine));
    EXPECT_EQ(RunCommandCycle(input.fd(), sink, platform), 2);
    ASSERT_THAT(sink.Types(), ElementsAre("hello", "error"));
    // This holds for the closed input too: the end of the input is a normal end only after a page,
    // and for the first command it is a refusal like the others.
    EXPECT_EQ(sink.frames[1].message["code"], "INVALID_ARGUMENT");
    // Only the beginning is compared, since a JSON parser's own wording follows the prefix in the
    // codec's messages.
    EXPECT_THAT(sink.frames[1].message["message"].get<std::string>(), StartsWith(c.message));
    EXPECT_FALSE(loaded.has_value()) << "nothing may load for a rejected command";
    EXPECT_TRUE(torn_down) << "the engine started for the command goes with it";
  }
}

TEST(CommandCycle, FailedHelloReadsNothing) {
  Input input;
  input.Control({{"type", "render"}, {"url", "http://127.0.0.1/"}});
  input.CloseWriter();
  RecordingSink sink;
  // Fails the sink from its very first write, which is `hello`.
  sink.fail_from = 0;
  ScriptedPlatform platform(std::make_unique<ScriptedEngine>());
  EXPECT_EQ(RunCommandCycle(input.fd(), sink, platform), 1);
  EXPECT_TRUE(sink.frames.empty());
  // One attempt in all: once `hello` has failed, the cycle does not try to send an `error` over
  // the same output.
  EXPECT_EQ(sink.writes, 1u);
  // The whole frame is still in the pipe: a header of 5 bytes and a payload of 43, so 48 bytes.
  EXPECT_EQ(input.Leftover().size(),
            5 + std::string(R"({"type":"render","url":"http://127.0.0.1/"})").size());
}

// With no engine there is nothing to wait on, so the cycle goes straight to reading the command.
// The command is accepted first, and only then does `RenderPage` report the missing engine.
TEST(CommandCycle, NoEngineIsAnUnavailableRender) {
  Input input;
  input.Control({{"type", "render"}, {"url", "http://127.0.0.1/"}});
  input.CloseWriter();
  RecordingSink sink;
  ScriptedPlatform platform(nullptr, absl::UnavailableError("cannot open the display DISPLAY=:99"));
  // The status is 0 although nothing was rendered: the command was a good one, and the failure is
  // told in the `error` frame.
  EXPECT_EQ(RunCommandCycle(input.fd(), sink, platform), 0);
  ASSERT_THAT(sink.Types(), ElementsAre("hello", "error"));
  EXPECT_EQ(sink.frames[1].message["code"], "UNAVAILABLE");
  EXPECT_EQ(sink.frames[1].message["message"], "cannot open the display DISPLAY=:99");
}

// The platform fails as in the test before, but the command is a bad one. `RenderPage` runs the
// intake before it looks at the engine, so the parent learns of its own mistake, with status 2,
// and not of the display.
TEST(CommandCycle, RefusalComesBeforeAMissingEngine) {
  Input input;
  input.Control({{"type", "render"}, {"url", "ftp://127.0.0.1/"}});
  input.CloseWriter();
  RecordingSink sink;
  ScriptedPlatform platform(nullptr, absl::UnavailableError("cannot open the display DISPLAY=:99"));
  EXPECT_EQ(RunCommandCycle(input.fd(), sink, platform), 2);
  ASSERT_THAT(sink.Types(), ElementsAre("hello", "error"));
  EXPECT_EQ(sink.frames[1].message["code"], "INVALID_ARGUMENT");
}

TEST(CommandCycle, EngineStartsBeforeTheCommandArrives) {
  Input input;
  RecordingSink sink;
  auto engine = std::make_unique<ScriptedEngine>();
  // The pointer stays good after the move below, which hands over ownership and leaves the object
  // where it is; it must not be used once the cycle has torn the engine down.
  ScriptedEngine* view = engine.get();
  // The parent sends its command only once the engine exists and waits for it.
  engine->input_waiter = [&](int fd) {
    EXPECT_EQ(fd, input.fd());
    EXPECT_THAT(sink.Types(), ElementsAre("hello"));
    EXPECT_FALSE(view->loaded_request().has_value());
    // The pipe is empty and open until this hook fills it. A cycle that read before it waited
    // would block here for ever, since no other thread could send the command.
    input.Control({{"type", "render"}, {"url", "http://127.0.0.1/page"}, {"user_agent", "A/1"}});
    input.CloseWriter();
  };
  std::optional<std::string> user_agent;
  // The step runs from the engine's loop, after the options were applied, so it sees the user
  // agent the page is loaded with.
  engine->Queue([&](ScriptedEngine& e) {
    user_agent = e.user_agent();
    FinishCleanLoad(e, "http://127.0.0.1/page");
  });
  AnswerSerialization(*engine);
  ScriptedPlatform platform(std::move(engine));
  EXPECT_EQ(RunCommandCycle(input.fd(), sink, platform), 0);
  // Without `keep_alive` no engine is made ahead for a next page, so the early one is the only
  // one.
  EXPECT_EQ(platform.engines_created(), 1);
  EXPECT_THAT(sink.Types(),
              ElementsAre("hello", "response", "artifact_begin", "data", "artifact_end",
                          "artifact_begin", "data", "artifact_end", "complete"));
  EXPECT_EQ(user_agent, "A/1") << "what the command sets is applied after the wait";
}

// A command whose start settings the early engine lacks renders on an engine made for them,
// once the early one is torn down; the others on the early engine.
TEST(CommandCycle, StartSettingsTheEarlyEngineLacksGetAnEngineOfTheirOwn) {
  struct Case {
    // Merged into a plain render command, over its own members.
    Json members;
    std::vector<StartSettings> engines;  // the settings of the engines made, in order
  };
  const StartSettings early;
  // A scale of 1 with a locale needs nothing the early engine lacks, so one engine does. A scale
  // of 1.5 gets an engine started at 2, the next whole number, just as a scale of 2 does.
  for (const Case& c : std::vector<Case>{
           {{{"device_scale_factor", 1}, {"locale", "fr-FR"}}, {early}},
           {{{"device_scale_factor", 2}}, {early, {.device_scale = 2, .timezone = ""}}},
           {{{"device_scale_factor", 1.5}}, {early, {.device_scale = 2, .timezone = ""}}},
           {{{"timezone", "Europe/Paris"}},
            {early, {.device_scale = 1, .timezone = "Europe/Paris"}}},
       }) {
    SCOPED_TRACE(c.members.dump());
    Input input;
    Json command = {{"type", "render"}, {"url", "http://127.0.0.1/page"}};
    command.update(c.members);
    input.Control(command);
    input.CloseWriter();
    auto first = std::make_unique<ScriptedEngine>();
    auto own = std::make_unique<ScriptedEngine>();
    bool first_torn_down_unused = false;
    // The second engine is made inside `RenderPage`, when the command has been read already; the
    // cycle waits for input only at the top of its loop.
    own->input_waiter = [](int) { ADD_FAILURE() << "the command is read once"; };
    // Which of the two renders depends on the case, so both are able to.
    for (ScriptedEngine* engine : {first.get(), own.get()}) {
      engine->Queue([](ScriptedEngine& e) { FinishCleanLoad(e, "http://127.0.0.1/page"); });
      AnswerSerialization(*engine);
    }
    first->on_teardown = [&](const ScriptedEngine& e) {
      first_torn_down_unused = !e.loaded_request().has_value();
    };
    RecordingSink sink;
    // The platform hands its engines out in the order they were given to it: the early one first,
    // then the one for the command's own settings.
    ScriptedPlatform platform(std::move(first));
    platform.AddEngine(std::move(own));
    EXPECT_EQ(RunCommandCycle(input.fd(), sink, platform), 0);
    EXPECT_EQ(sink.Types().back(), "complete");
    EXPECT_EQ(platform.created_with(), c.engines);
    // With one engine in the list the early one loads the page, so this is false; with two it goes
    // before it has loaded anything.
    EXPECT_EQ(first_torn_down_unused, c.engines.size() > 1);
  }
}

TEST(CommandCycle, RendersOneCommandAndReadsNoMore) {
  Input input;
  input.Control({{"type", "render"},
                 {"url", "HTTPS://127.0.0.1/page"},
                 {"user_agent", "Agent/2"},
                 {"headers", Json::array({Json::array({"X-A", "1"})})},
                 {"max_redirects", 0}});
  // Kept as encoded bytes, so that what is left in the pipe can be compared with it exactly.
  const std::string second = RawControl(R"({"type":"render","url":"http://127.0.0.1/2"})");
  input.Raw(second);
  input.CloseWriter();

  auto engine = std::make_unique<ScriptedEngine>();
  std::optional<HttpRequest> request;
  std::optional<std::string> user_agent;
  engine->Queue([&](ScriptedEngine& e) {
    request = e.loaded_request();
    user_agent = e.user_agent();
    FinishCleanLoad(e, "https://127.0.0.1/page");
  });
  AnswerSerialization(*engine);
  RecordingSink sink;
  ScriptedPlatform platform(std::move(engine));
  EXPECT_EQ(RunCommandCycle(input.fd(), sink, platform), 0);
  EXPECT_THAT(sink.Types(),
              ElementsAre("hello", "response", "artifact_begin", "data", "artifact_end",
                          "artifact_begin", "data", "artifact_end", "complete"));
  ASSERT_TRUE(request.has_value());
  // The scheme is accepted in capitals and the URL reaches the engine as the parent wrote it.
  EXPECT_EQ(request->url, "HTTPS://127.0.0.1/page");
  EXPECT_EQ(request->headers, (HeaderList{{"X-A", "1"}}));
  EXPECT_EQ(user_agent, "Agent/2");
  // The second command is untouched to the last byte: the reader takes one frame and nothing
  // beyond it, and without `keep_alive` the cycle does not come back for more.
  EXPECT_EQ(input.Leftover(), second);
}

TEST(CommandCycle, ZeroTimeoutEndsAtTheFirstStep) {
  Input input;
  input.Control({{"type", "render"}, {"url", "http://127.0.0.1/"}, {"timeout_ms", 0}});
  input.CloseWriter();
  RecordingSink sink;
  // The engine has no step queued that would finish a load, so the time-out is what ends the loop.
  ScriptedPlatform platform(std::make_unique<ScriptedEngine>());
  // A time-out is the end of a render that was started, hence 0; the failure is in the `error`
  // frame.
  EXPECT_EQ(RunCommandCycle(input.fd(), sink, platform), 0);
  ASSERT_THAT(sink.Types(), ElementsAre("hello", "error"));
  EXPECT_EQ(sink.frames[1].message["code"], "DEADLINE_EXCEEDED");
  EXPECT_EQ(sink.frames[1].message["message"], "web-render helper timed out");
}

// The sandbox is chosen first; on a machine that cannot start it a render that asks for it (as
// every request does unless it says "sandbox": false) fails before anything loads, and nothing
// renders unsandboxed in its place.
TEST(CommandCycle, TheSandboxIsChosenFirstAndNeverDroppedInSilence) {
  struct Case {
    std::string what;
    Json extra;
    bool machine_can;
    // What `UseSandbox` was asked for, not whether it worked: the second case expects true
    // although the sandbox cannot start there.
    bool wished;
    std::vector<std::string> types;
  };
  const std::vector<std::string> rendered = {"hello", "response",     "artifact_begin",
                                             "data",  "artifact_end", "artifact_begin",
                                             "data",  "artifact_end", "complete"};
  const std::vector<Case> cases = {
      {"the default, on a machine that can", Json::object(), true, true, rendered},
      {"the default, on one that cannot", Json::object(), false, true, {"hello", "error"}},
      {"without it, on one that cannot", {{"sandbox", false}}, false, false, rendered},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Json command = {{"type", "render"}, {"url", "http://127.0.0.1/"}};
    command.update(c.extra);
    Input input;
    input.Control(command);
    input.CloseWriter();
    auto engine = std::make_unique<ScriptedEngine>();
    if (!c.machine_can) {
      // The code matters: `RenderPage` reports a failed precondition as the kind `environment`,
      // and any other failure of the sandbox as a startup failure.
      engine->sandbox_status = absl::FailedPreconditionError(
          "the web process sandbox cannot start: the kernel refuses it");
    }
    std::optional<bool> wished;
    std::optional<HttpRequest> loaded;
    engine->on_teardown = [&](const ScriptedEngine& e) {
      wished = e.sandboxed();
      loaded = e.loaded_request();
    };
    engine->Queue([](ScriptedEngine& e) { FinishCleanLoad(e, "http://127.0.0.1/"); });
    AnswerSerialization(*engine);
    RecordingSink sink;
    ScriptedPlatform platform(std::move(engine));
    EXPECT_EQ(RunCommandCycle(input.fd(), sink, platform), 0);
    EXPECT_EQ(sink.Types(), c.types);
    // An engine that was never torn down leaves `wished` empty, which equals neither true nor
    // false and so fails as well.
    EXPECT_EQ(wished, c.wished);
    if (c.types.back() == "error") {
      EXPECT_EQ(sink.frames.back().message["code"], "FAILED_PRECONDITION");
      EXPECT_EQ(sink.frames.back().message["kind"], "environment");
      EXPECT_FALSE(loaded.has_value());
    }
  }
}

// The engine, up since `hello`, judges the selector and the expression of the waits in its blank
// page; what it refuses is refused like any other request, before anything loads.
TEST(CommandCycle, TheEngineJudgesTheWaitsBeforeTheLoad) {
  struct Case {
    std::string what;
    Json extra;
    std::string verdict;  // the check's answer
    int exit_status;
    std::vector<std::string> types;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"selector that parses",
       {{"wait_for_selector", "p.x"}},
       "",
       0,
       {"hello", "response", "artifact_begin", "data", "artifact_end", "artifact_begin", "data",
        "artifact_end", "complete"},
       ""},
      {"selector that does not",
       {{"wait_for_selector", "p["}},
       "wait_for_selector",
       2,
       {"hello", "error"},
       "invalid render request: wait_for_selector must be a valid CSS selector"},
      {"expression that does not compile",
       {{"wait_for_function", "1 +"}},
       "wait_for_function",
       2,
       {"hello", "error"},
       "invalid render request: wait_for_function must be a JavaScript expression"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Json command = {{"type", "render"}, {"url", "http://127.0.0.1/"}};
    command.update(c.extra);
    Input input;
    input.Control(command);
    input.CloseWriter();
    auto engine = std::make_unique<ScriptedEngine>();
    ScriptedEngine* view = engine.get();
    std::optional<HttpRequest> loaded_at_check;
    bool checked = false;
    std::optional<HttpRequest> loaded;
    engine->on_teardown = [&](const ScriptedEngine& e) { loaded = e.loaded_request(); };
    // The first script to arrive is taken for the check of the waits, whatever its text; those
    // after it are told apart by their text.
    engine->script_responder = [&](std::string_view script) -> std::optional<ScriptResult> {
      if (!checked) {
        checked = true;
        // Taken at the moment of the check, because by the end of a case that renders a request
        // has been loaded.
        loaded_at_check = view->loaded_request();
        // The page loads only once the engine has answered.
        view->Queue([](ScriptedEngine& e) { FinishCleanLoad(e, "http://127.0.0.1/"); });
        // The scripted verdict names the option that is unusable; the case that renders gives an
        // empty one.
        return ScriptedEngine::String(c.verdict);
      }
      if (script == kSerializeScript) {
        return ScriptedEngine::String(R"({"html":"<p class=x>x</p>","text":"x","height":720})");
      }
      return ScriptedEngine::Number(1);  // the selector finds its element
    };
    RecordingSink sink;
    ScriptedPlatform platform(std::move(engine));
    EXPECT_EQ(RunCommandCycle(input.fd(), sink, platform), c.exit_status);
    // Without this the next expectation would pass even if the check had never been made, since
    // `loaded_at_check` starts out empty.
    EXPECT_TRUE(checked);
    EXPECT_FALSE(loaded_at_check.has_value());
    EXPECT_EQ(sink.Types(), c.types);
    if (!c.message.empty()) {
      EXPECT_EQ(sink.frames.back().message["code"], "INVALID_ARGUMENT");
      EXPECT_EQ(sink.frames.back().message["message"], c.message);
      EXPECT_FALSE(loaded.has_value());
    }
  }
}

// A helper of many pages ------------------------------------------------------------------------

// KeptPage is a render command of `path` that asks the helper to go on, with `render_id`.
Json KeptPage(const std::string& path, int64_t render_id, Json extra = Json::object()) {
  Json command = {{"type", "render"},
                  {"url", "http://127.0.0.1" + path},
                  {"keep_alive", true},
                  {"render_id", render_id}};
  // Applied last, so `extra` can replace a member set above as well as add one.
  command.update(extra);
  return command;
}

// CleanEngine is an engine that loads `url` cleanly and answers the serialization.
std::unique_ptr<ScriptedEngine> CleanEngine(const std::string& url) {
  auto engine = std::make_unique<ScriptedEngine>();
  // `url` is captured by value, as the step runs only after this function has returned.
  engine->Queue([url](ScriptedEngine& e) { FinishCleanLoad(e, url); });
  AnswerSerialization(*engine);
  return engine;
}

// Messages are the control messages of `sink` after `hello`, data frames left out.
std::vector<Json> Messages(const RecordingSink& sink) {
  std::vector<Json> messages;
  for (size_t i = 1; i < sink.frames.size(); ++i) {
    // A data frame has no JSON object as its message, and that is how it is told apart.
    if (sink.frames[i].message.is_object()) messages.push_back(sink.frames[i].message);
  }
  return messages;
}

TEST(CommandCycle, KeptHelperRendersEachPageOnAnEngineOfItsOwn) {
  Input input;
  input.Control(KeptPage("/1", 7));
  // Engine 0 is the early one and engine 1 is made while the first page loads. None is left for a
  // third page, yet the cycle ends with 0: it checks for the end of the input before it needs an
  // engine.
  std::vector<std::unique_ptr<ScriptedEngine>> engines;
  engines.push_back(CleanEngine("http://127.0.0.1/1"));
  engines.push_back(CleanEngine("http://127.0.0.1/2"));
  RecordingSink sink;
  // The engines' hooks are written before the platform exists, so they reach it through this
  // pointer, which is set once it is built.
  ScriptedPlatform* platform_seen = nullptr;
  // What each engine loaded, and what the cycle had done when it went.
  std::vector<std::string> loaded;
  int engines_made_during_first_load = 0;
  bool first_gone_before_second_command = false;
  for (auto& engine : engines) {
    engine->on_teardown = [&](const ScriptedEngine& e) {
      EXPECT_EQ(sink.Types().back(), "complete") << "an engine goes after its page's last frame";
      loaded.push_back(e.loaded_request().has_value() ? e.loaded_request()->url : "(none)");
    };
  }
  // The next engine is made after the page is set up and before the loop's first step, so a queued
  // step already counts 2. Had the step not run, the count would have stayed at 0.
  engines[0]->Queue(
      [&](ScriptedEngine&) { engines_made_during_first_load = platform_seen->engines_created(); });
  // The second command is written only when the second engine is waiting for it, which shows that
  // the cycle waits on the engine made ahead. By then exactly one engine, the first page's, must
  // have gone.
  engines[1]->input_waiter = [&](int) {
    first_gone_before_second_command = loaded.size() == 1;
    input.Control(KeptPage("/2", 8));
    input.CloseWriter();
  };
  ScriptedPlatform platform(std::move(engines));
  platform_seen = &platform;
  EXPECT_EQ(RunCommandCycle(input.fd(), sink, platform), 0) << "the end of input ends it";
  EXPECT_EQ(engines_made_during_first_load, 2) << "the next page's engine is made ahead";
  EXPECT_TRUE(first_gone_before_second_command);
  EXPECT_THAT(loaded, ElementsAre("http://127.0.0.1/1", "http://127.0.0.1/2"));
  std::vector<std::string> kinds;
  std::vector<int64_t> ids;
  for (const Json& m : Messages(sink)) {
    if (m["type"] == "artifact_end") continue;
    kinds.push_back(m["type"]);
    // A message without an id counts as 0, which matches neither page and so fails the comparison
    // below.
    ids.push_back(m.value("render_id", int64_t{0}));
    EXPECT_FALSE(m.contains("retiring")) << m;
  }
  EXPECT_THAT(kinds, ElementsAre("response", "artifact_begin", "artifact_begin", "complete",
                                 "response", "artifact_begin", "artifact_begin", "complete"));
  EXPECT_THAT(ids, ElementsAre(7, 7, 7, 7, 8, 8, 8, 8));
}

// After a page whose end leaves the helper in doubt, or past its memory bound, the helper says so
// on the page's last frame and reads nothing more.
TEST(CommandCycle, KeptHelperRetiresAfterAPageThatLeavesItInDoubt) {
  struct Case {
    std::string name;
    Json extra;
    // What the cycle is told the helper's own memory is, in place of the real figure from /proc.
    int64_t resident;
    std::string last;
  };
  // The time-out case reports 0 bytes, so memory cannot be its reason to retire. The bound itself
  // is still allowed: the second case is one byte past 512 MiB, 536870913 against 536870912, and
  // its page still ends with `complete`.
  const std::vector<Case> cases = {
      {"a time-out", {{"timeout_ms", 0}}, 0, "error"},
      {"past the memory bound", Json::object(), kRetireAboveBytes + 1, "complete"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Input input;
    input.Control(KeptPage("/1", 5, c.extra));
    const std::string second = RawControl(KeptPage("/2", 6).dump());
    input.Raw(second);
    input.CloseWriter();
    RecordingSink sink;
    ScriptedPlatform platform(CleanEngine("http://127.0.0.1/1"));
    EXPECT_EQ(RunCommandCycle(input.fd(), sink, platform,
                              {.resident_bytes = [&c] { return c.resident; },
                               .retire_above_bytes = kRetireAboveBytes}),
              0);
    ASSERT_FALSE(sink.frames.empty());
    const Json& last = sink.frames.back().message;
    EXPECT_EQ(last["type"], c.last);
    EXPECT_EQ(last["render_id"], 5);
    EXPECT_EQ(last["retiring"], true);
    // The second command was there to be read all along, so it was the helper's decision to stop
    // and not the end of the input.
    EXPECT_EQ(input.Leftover(), second);
  }
}

// Start settings hold for the whole process: beside a page of its own settings no engine is made
// ahead, and the page after it gets the usual ones again.
TEST(CommandCycle, KeptHelperMakesNoEngineBesideAPageOfItsOwnStartSettings) {
  Input input;
  input.Control(KeptPage("/1", 1, {{"device_scale_factor", 2}}));
  input.Control(KeptPage("/2", 2));
  input.CloseWriter();
  // In the order the cycle asks for them. The second serves the first page; the third is made only
  // after that page has gone, and renders the second.
  std::vector<std::unique_ptr<ScriptedEngine>> engines;
  engines.push_back(std::make_unique<ScriptedEngine>());  // the early one, torn down unused
  engines.push_back(CleanEngine("http://127.0.0.1/1"));
  engines.push_back(CleanEngine("http://127.0.0.1/2"));
  engines.push_back(std::make_unique<ScriptedEngine>());  // made ahead for a third page
  ScriptedPlatform* platform_seen = nullptr;
  int engines_made_during_first_load = 0;
  engines[1]->Queue(
      [&](ScriptedEngine&) { engines_made_during_first_load = platform_seen->engines_created(); });
  RecordingSink sink;
  ScriptedPlatform platform(std::move(engines));
  platform_seen = &platform;
  EXPECT_EQ(RunCommandCycle(input.fd(), sink, platform), 0);
  // The early engine and the page's own; one made ahead beside this page would make it 3.
  EXPECT_EQ(engines_made_during_first_load, 2);
  const StartSettings usual;
  EXPECT_THAT(platform.created_with(),
              ElementsAre(usual, StartSettings{.device_scale = 2, .timezone = ""}, usual, usual));
  // The end of the input writes nothing, so the last frame is still the second page's.
  EXPECT_EQ(sink.frames.back().message["type"], "complete");
  EXPECT_EQ(sink.frames.back().message["render_id"], 2);
}

TEST(CommandCycle, KeptHelperGoesOnAfterARefusedCommand) {
  Input input;
  // A `settle_ms` of -1 is out of range, so the command is refused; its `keep_alive` still counts,
  // and the cycle goes on.
  input.Control(KeptPage("/1", 3, {{"settle_ms", -1}}));
  input.Control(KeptPage("/2", 4));
  input.CloseWriter();
  auto engine = CleanEngine("http://127.0.0.1/2");
  std::optional<HttpRequest> loaded;
  engine->on_teardown = [&](const ScriptedEngine& e) { loaded = e.loaded_request(); };
  RecordingSink sink;
  ScriptedPlatform platform(std::move(engine));
  EXPECT_EQ(RunCommandCycle(input.fd(), sink, platform), 0);
  const std::vector<Json> messages = Messages(sink);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages[0]["type"], "error");
  EXPECT_EQ(messages[0]["code"], "INVALID_ARGUMENT");
  // The tags are taken from the command before the intake judges it, so even a refusal carries the
  // id the parent gave.
  EXPECT_EQ(messages[0]["render_id"], 3);
  EXPECT_FALSE(messages[0].contains("retiring"));
  EXPECT_EQ(messages.back()["type"], "complete");
  EXPECT_EQ(messages.back()["render_id"], 4);
  // The platform has one engine: had the refusal used it up, the second page would have none.
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->url, "http://127.0.0.1/2");
}

}  // namespace
}  // namespace k27::web_render
