// The render client on fibers of the worker pool, with the scripted stand-in helper. CMake runs
// this binary with one worker, where any wait that held the worker thread would stall every other
// fiber, and with three.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_replace.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "sdk/http/render_client/client.h"
#include "sdk/http/render_client/client_test_util.h"
#include "tests/support/test_util.h"
#include "thread/thread/fiber.h"
#include "thread/thread/select.h"

namespace k27::sdk::http::render_client {
namespace {

using ::k27::testing::ProcessGone;
using ::k27::testing::WaitFor;
using ::testing::HasSubstr;
using testing::TempPath;
using testing::WaitForPid;

constexpr absl::Duration kBound = absl::Seconds(60);

// RenderFiber renders on a root fiber of the pool and tells when it is done.
class RenderFiber {
 public:
  RenderFiber(ClientOptions options, RenderRequest request)
      : fiber_(
            thread::Fiber::Unstarted{},
            [this, options = std::move(options), request = std::move(request)] {
              result_ = RenderClient(options).Render(request);
              done_.Notify();
            },
            thread::TreeOptions{}) {
    fiber_.Start();
  }
  ~RenderFiber() { fiber_.Join(); }

  // Wait waits for the render's end; false when it did not end within a generous bound.
  bool Wait() { return thread::SelectUntil(absl::Now() + kBound, {{&done_}}) == 0; }
  bool done() const { return done_.HasBeenNotified(); }
  void Cancel() { fiber_.Cancel(); }
  const RenderResult& result() const { return result_; }

 private:
  RenderResult result_;
  thread::PermanentEvent done_;
  thread::Fiber fiber_;
};

ClientOptions StandIn(const std::string& script) {
  ClientOptions options;
  options.helper_path = K27_FAKE_HELPER;
  options.environment.emplace_back("K27_FAKE_HELPER_SCRIPT", script);
  return options;
}

RenderRequest Request() {
  RenderRequest request;
  request.url = "http://127.0.0.1/";
  return request;
}

constexpr char kQuick[] = "hello; read; response; artifact html 10; artifact text 3; complete";

// Each case parks a render at one of the client's waits, shows that another render still runs to
// its end meanwhile, then cancels the parked one.
TEST(ClientOnFiber, WaitsLeaveTheWorkerFreeAndCancelEndsThem) {
  struct Case {
    std::string name;
    std::string script;  // must "spawn-child CHILD" and "mark MARK" before it hangs
    bool big_request;
    absl::StatusCode code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"waiting for frames", "spawn-child CHILD; hello; read; response; drained; mark MARK; hang",
       false, absl::StatusCode::kCancelled,
       "web-render render cancelled (after the response); the helper was killed"},
      {"waiting to send the request", "spawn-child CHILD; mark MARK; hang", true,
       absl::StatusCode::kCancelled, "cancelled (before hello)"},
      // The render is complete; the client drains the rest of the output, then awaits the exit.
      // A cancellation stops either wait; the result stays whole.
      {"draining the output",
       "spawn-child CHILD; hello; read; response; artifact html 1; artifact text 1; complete; "
       "drained; mark MARK; hang",
       false, absl::StatusCode::kOk, ""},
      {"waiting for the exit",
       "spawn-child CHILD; hello; read; response; artifact html 1; artifact text 1; complete; "
       "drained; close-stdout; mark MARK; hang",
       false, absl::StatusCode::kOk, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string mark = TempPath("mark");
    std::string child_file = TempPath("child");
    unlink(mark.c_str());
    unlink(child_file.c_str());
    std::string script = absl::StrReplaceAll(c.script, {{"MARK", mark}, {"CHILD", child_file}});
    ClientOptions options = StandIn(script);
    options.exit_grace = absl::Hours(1);
    RenderRequest request = Request();
    if (c.big_request) request.headers.emplace_back("X-Big", std::string(900000, 'b'));

    RenderFiber parked(options, request);
    std::optional<pid_t> helper = WaitForPid(mark);
    ASSERT_TRUE(helper.has_value());
    std::optional<pid_t> child = WaitForPid(child_file);
    ASSERT_TRUE(child.has_value());

    RenderFiber other(StandIn(kQuick), Request());
    ASSERT_TRUE(other.Wait()) << "a parked render held the worker";
    EXPECT_TRUE(other.result().status.ok()) << other.result().status;
    EXPECT_FALSE(parked.done());

    parked.Cancel();
    ASSERT_TRUE(parked.Wait());
    const RenderResult& result = parked.result();
    EXPECT_EQ(result.status.code(), c.code) << result.status;
    EXPECT_THAT(std::string(result.status.message()), HasSubstr(c.message));
    EXPECT_TRUE(result.exit.killed_by_client);
    EXPECT_EQ(result.exit.signal, SIGKILL);
    EXPECT_EQ(result.exit.pid, *helper);
    // Reaped by the client, and the engine stand-in in its group killed with it.
    EXPECT_EQ(waitpid(*helper, nullptr, WNOHANG), -1);
    EXPECT_TRUE(WaitFor([&] { return ProcessGone(*child); })) << *child;
    unlink(mark.c_str());
    unlink(child_file.c_str());
  }
}

TEST(ClientOnFiber, CancelledFiberStartsNoHelper) {
  RenderResult result;
  thread::Fiber fiber(
      thread::Fiber::Unstarted{},
      [&] {
        thread::Fiber::Current()->Cancel();
        result = RenderClient(StandIn(kQuick)).Render(Request());
      },
      thread::TreeOptions{});
  fiber.Start();
  fiber.Join();
  EXPECT_EQ(result.status.code(), absl::StatusCode::kCancelled) << result.status;
  EXPECT_FALSE(result.exit.started);
}

TEST(ClientOnFiber, ConcurrentRendersAllComplete) {
  // More renders than workers, each with a body that does not fit the pipe at once.
  const std::string script =
      "hello; read; response; stderr 200000; artifact html 300000; artifact text 10; complete";
  std::vector<std::unique_ptr<RenderFiber>> renders;
  for (int i = 0; i < 8; ++i) {
    renders.push_back(std::make_unique<RenderFiber>(StandIn(script), Request()));
  }
  for (auto& render : renders) {
    ASSERT_TRUE(render->Wait());
    EXPECT_TRUE(render->result().status.ok()) << render->result().status;
    EXPECT_EQ(render->result().html->size(), 300000u);
    EXPECT_FALSE(render->result().exit.killed_by_client);
  }
}

}  // namespace
}  // namespace k27::sdk::http::render_client
