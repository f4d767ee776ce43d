// The render client against the real web-render-helper: real WebKit, a local HTTP server on
// 127.0.0.1, the shared headless display of the test run. The misbehaviours of a helper are
// tried with the stand-in (client_test.cc); here are the main paths as a program meets them.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "sdk/http/render/messages.h"
#include "sdk/http/render_client/client.h"
#include "sdk/http/render_client/client_test_util.h"
#include "sdk/http/render_display/client_display.h"
#include "tests/support/test_http_server.h"
#include "tests/support/test_util.h"
#include "thread/thread/fiber.h"
#include "thread/thread/select.h"

namespace k27::sdk::http::render_client {
namespace {

namespace render_protocol = ::k27::sdk::http::render_protocol;
using ::k27::testing::ProcessGone;
using ::k27::testing::WaitFor;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Pair;
using ::testing::StartsWith;

// PngSize reads the width and height from a PNG's header chunk; nullopt for anything else.
std::optional<std::pair<uint32_t, uint32_t>> PngSize(const std::string& png) {
  // The array also holds the terminating NUL, nine bytes in all, so the comparison below names its
  // length of 8.
  static constexpr char kSignature[] = "\x89PNG\r\n\x1a\n";
  // The length check has to come first: compare() throws when its start lies past the end, and the
  // height read below ends at byte 23. The 24 bytes are the signature (8), the chunk's length (4),
  // its type (4), the width (4) and the height (4).
  if (png.size() < 24 || png.compare(0, 8, kSignature, 8) != 0 || png.compare(12, 4, "IHDR") != 0)
    return std::nullopt;
  // PNG stores integers with the high byte first. Each char passes through uint8_t because a
  // signed char would extend its sign: 1440 is 00 00 05 A0, and A0 taken as negative would set the
  // upper 24 bits of the result.
  auto be32 = [&](size_t at) {
    return (static_cast<uint32_t>(static_cast<uint8_t>(png[at])) << 24) |
           (static_cast<uint32_t>(static_cast<uint8_t>(png[at + 1])) << 16) |
           (static_cast<uint32_t>(static_cast<uint8_t>(png[at + 2])) << 8) |
           static_cast<uint32_t>(static_cast<uint8_t>(png[at + 3]));
  };
  return std::make_pair(be32(16), be32(20));
}

// The display is static and serves the whole suite, while gtest builds a new fixture, and with it
// a new server_, for each test. Routes and recorded requests therefore do not carry over from one
// test to the next.
class ClientE2eTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The run's shared display when CTest provides one; otherwise one for this binary.
    if (std::optional<std::string> shared = k27::testing::SharedTestDisplay()) {
      // own_display_ stays null on this path, which is how the rest of the fixture knows that the
      // display is not its own to stop or to account for.
      display_name_ = new std::string(*shared);
    } else {
      absl::StatusOr<std::unique_ptr<HeadlessDisplay>> started = HeadlessDisplay::UseOrStart();
      ASSERT_TRUE(started.ok()) << started.status();
      // Ownership moves from the unique_ptr to the static pointer, and TearDownTestSuite deletes
      // it.
      own_display_ = started->release();
      display_name_ = new std::string(own_display_->display());
    }
  }
  static void TearDownTestSuite() {
    // With a shared display this deletes a null pointer, which does nothing. Both pointers are
    // reset so that a repeated run of the suite starts from the same state.
    delete own_display_;
    own_display_ = nullptr;
    delete display_name_;
    display_name_ = nullptr;
  }

  ClientOptions Options() const {
    ClientOptions options;
    options.helper_path = K27_HELPER;
    options.display = *display_name_;
    return options;
  }

  // The request comes back by value, so a test can change it freely; those about time-outs and
  // cancellation replace the 30 seconds.
  RenderRequest Request(const std::string& path) const {
    RenderRequest request;
    request.url = server_.Url(path);
    request.timeout_ms = 30000;
    return request;
  }

  // waitpid gives -1 when the pid is no longer a child of this process, so the client has already
  // collected it. A 0 would mean that the helper still runs, and the pid itself that it was left
  // as a zombie. The ASSERT leaves just this function, not the calling test.
  static void ExpectReaped(const RenderResult& result) {
    ASSERT_TRUE(result.exit.started);
    EXPECT_EQ(waitpid(static_cast<pid_t>(result.exit.pid), nullptr, WNOHANG), -1);
  }

  static std::string* display_name_;
  static HeadlessDisplay* own_display_;
  k27::testing::TestHttpServer server_;
};

std::string* ClientE2eTest::display_name_ = nullptr;
HeadlessDisplay* ClientE2eTest::own_display_ = nullptr;

TEST_F(ClientE2eTest, RendersAPageWithEverything) {
  // Three screens of content behind a redirect; the request asks for two.
  server_.Serve("/page", {.body = "<html><head><title>Client</title></head><body style='margin:0'>"
                                  "<p>Hello from the <b>client</b> test</p>"
                                  "<div style='height:2000px;background:#39c'></div></body></html>",
                          .headers = {{"X-Served-By", "TestServer"}}});
  server_.Redirect("/start", "/page");
  RenderRequest request = Request("/start");
  request.include_image = true;
  // The 2000px block alone is taller than two screens, so the image's height is set by this limit
  // and not by the end of the page.
  request.image_screen_heights = 2;
  request.user_agent = "ClientTest/1.0";
  request.headers = {{"X-Client-Test", "yes"}};
  RenderResult result = RenderClient(Options()).Render(request);
  ASSERT_TRUE(result.status.ok()) << result.status << "\n" << result.stderr_tail;
  ExpectReaped(result);

  ASSERT_TRUE(result.hello.has_value());
  EXPECT_EQ(result.hello->protocol, "k27.web-render-helper/v1");
  EXPECT_EQ(result.hello->implementation, "webkitgtk");
  EXPECT_THAT(result.hello->engine_version, StartsWith("WebKitGTK "));
  // The features are the table's (messages.h), as the protocol builds them.
  EXPECT_EQ(result.hello->features, render_protocol::HelloFrom("", "").features);

  ASSERT_TRUE(result.response.has_value());
  EXPECT_EQ(result.response->final_url, server_.Url("/page"));
  EXPECT_EQ(result.response->status_code, 200);
  EXPECT_EQ(result.response->redirect_count, 1);
  // The server sends the name as X-Served-By; the result holds it in lower case.
  EXPECT_THAT(result.response->headers, Contains(Pair("x-served-by", "TestServer")));

  // The meta charset element is not in the body served above: the html is what the helper hands
  // over after loading, not a copy of the bytes received.
  EXPECT_THAT(*result.html, AllOf(StartsWith("<html><head><meta charset=\"utf-8\"><title>Client"
                                             "</title>"),
                                  HasSubstr("<p>Hello from the <b>client</b> test</p>")));
  EXPECT_EQ(absl::StripTrailingAsciiWhitespace(*result.text), "Hello from the client test");

  ASSERT_TRUE(result.snapshot.has_value());
  EXPECT_EQ(result.snapshot->width, 1280);
  // Two screens of 720 pixels make 1440, and the image is made of two tiles.
  EXPECT_EQ(result.snapshot->height, 1440);
  EXPECT_EQ(result.snapshot->tile_count, 2);
  EXPECT_EQ(result.snapshot->pixel_scale, 1);
  // The size is read again from the image's own bytes, so that a snapshot whose description and
  // PNG disagree fails here.
  std::optional<std::pair<uint32_t, uint32_t>> size = PngSize(result.snapshot->png);
  ASSERT_TRUE(size.has_value());
  EXPECT_EQ(size->first, 1280u);
  EXPECT_EQ(size->second, 1440u);

  std::vector<k27::testing::RecordedRequest> seen = server_.RequestsFor("/page");
  // Exactly one request means that the image, the html and the text came from a single load of the
  // page; it also makes seen[0] below valid.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Header("user-agent"), "ClientTest/1.0");
  EXPECT_EQ(seen[0].Header("X-Client-Test"), "yes");

  const PhaseTimes& t = result.times;
  // Each time is an optional, so all seven must be set before the comparisons read them.
  ASSERT_TRUE(t.hello && t.response && t.html && t.text && t.snapshot && t.complete && t.exit);
  // The first two comparisons are strict because a page load, then the settle, lies between the
  // events. The later ones allow equal times, as those results can arrive together.
  EXPECT_LT(*t.hello, *t.response);
  EXPECT_LT(*t.response, *t.html);
  EXPECT_LE(*t.html, *t.text);
  EXPECT_LE(*t.text, *t.snapshot);
  EXPECT_LE(*t.snapshot, *t.complete);
  EXPECT_LE(*t.complete, *t.exit);
  EXPECT_EQ(result.exit.exit_code, 0);
  EXPECT_FALSE(result.exit.killed_by_client);
}

TEST_F(ClientE2eTest, ThePageIsReadAfterTheSettle) {
  server_.Serve("/page", {.body = "<p>settled</p>"});
  struct Case {
    std::optional<int64_t> settle_ms;  // nullopt: the request leaves it out
    absl::Duration at_least;
  };
  for (const Case& c : std::vector<Case>{{std::nullopt, absl::Milliseconds(500)},
                                         {0, absl::ZeroDuration()},
                                         {2000, absl::Seconds(2)}}) {
    // The trace shows -1 for the case that leaves the settle out.
    SCOPED_TRACE(c.settle_ms.value_or(-1));
    RenderRequest request = Request("/page");
    // Leaving the field untouched tests the request's default, for which the table expects at
    // least 500 ms.
    if (c.settle_ms) request.settle_ms = *c.settle_ms;
    RenderResult result = RenderClient(Options()).Render(request);
    ASSERT_TRUE(result.status.ok()) << result.status << "\n" << result.stderr_tail;
    ExpectReaped(result);
    EXPECT_EQ(absl::StripTrailingAsciiWhitespace(*result.text), "settled");
    // The page cannot finish loading before its response, nor be read before the settle has
    // passed; only this lower bound holds whatever the machine's load.
    const PhaseTimes& t = result.times;
    ASSERT_TRUE(t.response && t.complete);
    EXPECT_GE(*t.complete - *t.response, c.at_least);
  }
}

TEST_F(ClientE2eTest, PrestartedHelpersRenderAndNothingOutlivesTheClient) {
  server_.Serve("/page", {.body = "<p>ready</p>"});
  // Processes that already run, such as a display started by this binary, are noted here so that
  // they are not taken for the client's below.
  const std::vector<pid_t> before = testing::Descendants(getpid());
  // The list is declared outside the block because it is checked after the block's end has
  // destroyed the client.
  std::vector<pid_t> started;
  {
    ClientOptions options = Options();
    options.prestarted_helpers = 1;
    RenderClient client(options);
    for (int i = 0; i < 2; ++i) {
      SCOPED_TRACE(i);
      RenderRequest request = Request("/page");
      request.user_agent = "Prestarted/1";
      RenderResult result = client.Render(request);
      ASSERT_TRUE(result.status.ok()) << result.status << "\n" << result.stderr_tail;
      ExpectReaped(result);
      EXPECT_EQ(absl::StripTrailingAsciiWhitespace(*result.text), "ready");
    }
    // What the command sets reached engines made before it came.
    for (const auto& seen : server_.RequestsFor("/page")) {
      EXPECT_EQ(seen.Header("user-agent"), "Prestarted/1");
    }
    // The helper waiting for a third page, and the network process its engine starts before any
    // page is asked for (the web process comes with the first load).
    ASSERT_TRUE(::k27::testing::WaitFor([&] {
      // The predicate runs again at each poll, so the list is emptied first; otherwise one pid
      // found twice would pass for two processes.
      started.clear();
      for (pid_t pid : testing::Descendants(getpid())) {
        if (std::find(before.begin(), before.end(), pid) == before.end()) started.push_back(pid);
      }
      return started.size() >= 2;
    }));
  }
  // The wait above made sure of at least two pids, so this loop cannot pass by having nothing to
  // check. It polls because a process may take a moment to disappear after the client is gone.
  for (pid_t pid : started) {
    EXPECT_TRUE(::k27::testing::WaitFor([&] { return ProcessGone(pid); })) << pid << " outlived it";
  }
}

TEST_F(ClientE2eTest, HelperErrorsBecomeTheStatusWithWhatCameBefore) {
  server_.Hang("/slow");
  RenderRequest slow = Request("/slow");
  slow.timeout_ms = 4000;
  RenderResult timed_out = RenderClient(Options()).Render(slow);
  EXPECT_EQ(timed_out.status, absl::DeadlineExceededError("web-render helper timed out"));
  ExpectReaped(timed_out);
  ASSERT_TRUE(timed_out.response.has_value()) << "the response came before the time-out";
  EXPECT_EQ(timed_out.response->final_url, server_.Url("/slow"));
  EXPECT_EQ(timed_out.response->status_code, 200);
  EXPECT_FALSE(timed_out.html.has_value());
  // A status of 0 without a kill shows that the helper noticed the time-out itself, reported it
  // and ended normally; the client did not have to stop it.
  EXPECT_EQ(timed_out.exit.exit_code, 0);
  EXPECT_FALSE(timed_out.exit.killed_by_client);

  RenderRequest unreachable;
  // Nothing listens on this port, so the connection fails before there is any response. Request()
  // would have pointed at the running server.
  unreachable.url = absl::StrCat("http://127.0.0.1:", k27::testing::UnusedLocalPort(), "/");
  unreachable.timeout_ms = 30000;
  RenderResult refused = RenderClient(Options()).Render(unreachable);
  EXPECT_EQ(refused.status.code(), absl::StatusCode::kUnavailable) << refused.status;
  // The engine's own words, not the client's account of a helper that went wrong.
  EXPECT_THAT(std::string(refused.status.message()), HasSubstr("Connection refused"));
  EXPECT_FALSE(refused.response.has_value());
  ExpectReaped(refused);
  EXPECT_EQ(refused.exit.exit_code, 0);
}

TEST_F(ClientE2eTest, CancellingTheFiberKillsTheHelperAndItsEngine) {
  server_.Hang("/slow");
  RenderRequest request = Request("/slow");
  // The time-out is longer than the 60 seconds waited below, so a render that ends within that
  // wait was not ended by its own time-out.
  request.timeout_ms = 120000;
  RenderResult result;
  thread::PermanentEvent done;
  const ClientOptions options = Options();
  // The lambda holds options, result and done by reference; they are declared before the fiber and
  // must outlive it.
  thread::Fiber fiber(
      thread::Fiber::Unstarted{},
      [&] {
        result = RenderClient(options).Render(request);
        done.Notify();
      },
      thread::TreeOptions{});
  fiber.Start();
  // Once the page's request has arrived the helper runs its engine processes.
  ASSERT_TRUE(WaitFor([&] { return !server_.RequestsFor("/slow").empty(); }));
  // The list has to be taken before the cancellation, while the processes still hang below this
  // one.
  std::vector<pid_t> processes = testing::Descendants(getpid());
  if (own_display_ != nullptr) {
    // A display started by this binary is a descendant too, but it must survive the render. Its
    // processes are recognised by their group, whose id is the display's pid; left in, they would
    // make the last loop wait for something that should not end.
    std::erase_if(processes, [](pid_t pid) { return getpgid(pid) == own_display_->pid(); });
  }
  ASSERT_GE(processes.size(), 2u) << "the helper and at least one engine process";

  fiber.Cancel();
  // 0 is the index of the single case, done; running into the deadline gives another value.
  EXPECT_EQ(thread::SelectUntil(absl::Now() + absl::Seconds(60), {{&done}}), 0);
  // Joining before the checks ensures that the fiber has finished with result.
  fiber.Join();
  EXPECT_EQ(result.status.code(), absl::StatusCode::kCancelled) << result.status;
  EXPECT_THAT(std::string(result.status.message()), HasSubstr("the helper was killed"));
  EXPECT_TRUE(result.exit.killed_by_client);
  EXPECT_EQ(result.exit.signal, SIGKILL);
  ExpectReaped(result);
  // ExpectReaped covers the helper alone; this loop also covers the engine processes that it
  // started.
  for (pid_t pid : processes) {
    EXPECT_TRUE(WaitFor([&] { return ProcessGone(pid); })) << pid << " outlived it";
  }
}

}  // namespace
}  // namespace k27::sdk::http::render_client
