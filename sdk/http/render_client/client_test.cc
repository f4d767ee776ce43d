#include "sdk/http/render_client/client.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/strings/string_view.h"
#include "absl/strings/strip.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "sdk/http/render_client/client_test_util.h"
#include "sdk/http/render_client/helper_folders.h"
#include "tests/support/test_util.h"

namespace k27::sdk::http::render_client {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;

using ::k27::testing::ProcessGone;
using ::k27::testing::ReadFile;
using ::k27::testing::WaitFor;
using testing::TempPath;

// GoogleTest makes a new fixture for each test, so changes to options_ don't reach other tests.
// Within one test they stay in force for later Run calls and loop rounds.
class ClientTest : public ::testing::Test {
 protected:
  // The script is in the environment for one render only, so in a loop over cases each helper sees
  // just its own. A request without a URL gets a loopback one; a URL set by the test is kept.
  RenderResult Run(std::string script, RenderRequest request = {}) {
    if (request.url.empty()) request.url = "http://127.0.0.1/";
    options_.helper_path = K27_FAKE_HELPER;
    // This must still be the last entry when the render is over, because pop_back below removes
    // whatever is last.
    options_.environment.emplace_back("K27_FAKE_HELPER_SCRIPT", std::move(script));
    // The client is a temporary that is destroyed at the end of this statement, so everything
    // checked later holds after the client's end as well as the render's.
    RenderResult result = RenderClient(options_).Render(request);
    options_.environment.pop_back();
    // The helper has always been reaped when Render returns.
    if (result.exit.pid > 0) {
      // waitpid returns -1 for a pid that is no longer a child of this process. An unreaped helper
      // would give its own pid and a running one 0, so both fail here, and WNOHANG keeps a running
      // one from blocking the test.
      EXPECT_EQ(waitpid(static_cast<pid_t>(result.exit.pid), nullptr, WNOHANG), -1);
    }
    return result;
  }

  ClientOptions options_;
};

TEST_F(ClientTest, SuccessfulRenderCarriesEverything) {
  RenderRequest request;
  request.include_image = true;
  RenderResult result =
      Run("hello; read; response; artifact html 100000; artifact text 3; artifact snapshot 70000; "
          "complete",
          request);
  ASSERT_TRUE(result.status.ok()) << result.status << result.stderr_tail;
  EXPECT_EQ(result.hello->implementation, "fake");
  EXPECT_EQ(result.response->status_code, 200);
  EXPECT_EQ(*result.html, std::string(100000, 'h'));
  EXPECT_EQ(*result.text, "ttt");
  EXPECT_EQ(result.snapshot->png.size(), 70000u);
  EXPECT_EQ(result.snapshot->width, 1280);
  EXPECT_EQ(result.exit.exit_code, 0);
  EXPECT_FALSE(result.exit.killed_by_client);
  // The times are dereferenced below, so a missing one has to stop the test here.
  ASSERT_TRUE(result.times.hello && result.times.response && result.times.html &&
              result.times.text && result.times.snapshot && result.times.complete &&
              result.times.exit);
  // Only pairs whose order the script fixes are compared. Equal times are allowed, as two frames
  // may be handled within one tick of the clock.
  EXPECT_LE(*result.times.hello, *result.times.response);
  EXPECT_LE(*result.times.html, *result.times.text);
  EXPECT_LE(*result.times.complete, *result.times.exit);
}

// The request is compared as one whole JSON text, so a missing, renamed or additional member fails
// the test. Members come in alphabetical order, while headers are an array of pairs that keeps
// their order and the case of their names, as X-A and x-b show.
TEST_F(ClientTest, RequestCarriesEveryMember) {
  std::string file = TempPath("request.json");
  RenderRequest request;
  request.url = "https://example.test/a?b=c";
  request.max_redirects = 2;
  request.max_body_bytes = 1000;
  request.include_image = true;
  request.image_screen_heights = 3;
  request.max_image_bytes = 2000;
  request.user_agent = "UA/1";
  request.headers = {{"X-A", "1"}, {"x-b", "two"}};
  request.timeout_ms = 1234;
  // The helper exits without a response, so the result goes unchecked; only the request it saved
  // matters.
  RenderResult result = Run(absl::StrCat("hello; read ", file, "; exit 0"), request);
  EXPECT_EQ(ReadFile(file), R"({"headers":[["X-A","1"],["x-b","two"]],"image_screen_heights":3,)"
                            R"("include_image":true,"max_body_bytes":1000,"max_image_bytes":2000,)"
                            R"("max_redirects":2,"timeout_ms":1234,"type":"render",)"
                            R"("url":"https://example.test/a?b=c","user_agent":"UA/1"})");
  unlink(file.c_str());
}

TEST_F(ClientTest, HelperErrorBecomesTheStatus) {
  RenderResult result =
      Run("hello; read; response; error DEADLINE_EXCEEDED web-render helper timed out; exit 0");
  // Equality of statuses covers the message too, so the client may add nothing to the helper's
  // words, and the helper's later exit with 0 may not replace them.
  EXPECT_EQ(result.status, absl::DeadlineExceededError("web-render helper timed out"));
  ASSERT_TRUE(result.response.has_value());
  EXPECT_EQ(result.response->final_url, "http://127.0.0.1/");
  EXPECT_FALSE(result.html.has_value());
}

TEST_F(ClientTest, ArtifactsAfterAnErrorAreDrainedNotTaken) {
  // A document script that completes after a time-out still sends its artifacts; a large one
  // must not leave the helper stuck on a full pipe.
  RenderResult result =
      Run("hello; read; response; error DEADLINE_EXCEEDED web-render helper timed out; "
          "artifact html 1000000; artifact text 10; exit 0");
  EXPECT_EQ(result.status.code(), absl::StatusCode::kDeadlineExceeded);
  EXPECT_FALSE(result.html.has_value());
  // Not killed and exit code 0 together show that the helper got through writing the whole 1000000
  // bytes and left by itself, which needs the client to keep reading after the error.
  EXPECT_FALSE(result.exit.killed_by_client);
  EXPECT_EQ(result.exit.exit_code, 0);
}

// A helper that breaks the protocol is killed by the client, whereas one that exits by itself
// gives UNAVAILABLE with its exit status. The scripts of the first group end in hang, so those
// processes would live on if the client didn't end them.
TEST_F(ClientTest, MisbehavingHelpers) {
  options_.exit_grace = absl::Seconds(2);
  struct Case {
    std::string name;
    std::string script;
    absl::StatusCode code;
    std::string message;
    bool killed;
  };
  // The sizes in the messages follow from the scripts: "artifact html 5 10" sends 5 bytes under a
  // declared size of 10, and the artifact_begin of size 9 is followed by 4 bytes of data, hence "4
  // of 9". Messages also say how far the helper had come, such as before hello or after the
  // response, and take in the last line of its stderr if it wrote one.
  const std::vector<Case> cases = {
      {"garbage", "raw 474152424147452121; hang", absl::StatusCode::kInternal,
       "broke the protocol: web-render helper sent an invalid frame header (before hello)", true},
      {"empty frame", "raw 0000000001; hang", absl::StatusCode::kInternal, "empty frame", true},
      {"wrong protocol", "hello-protocol k27.web-render-helper/v0; read; hang",
       absl::StatusCode::kFailedPrecondition, "speaks protocol \"k27.web-render-helper/v0\"", true},
      {"data outside an artifact", "hello; read; response; data 3; hang",
       absl::StatusCode::kInternal, "a data frame after the response", true},
      {"size mismatch", "hello; read; response; artifact html 5 10; hang",
       absl::StatusCode::kInternal, "the html artifact ended after 5 of 10 bytes", true},
      {"early exit", "hello; read; response; stderr 0; exit 3", absl::StatusCode::kUnavailable,
       "web-render helper exited with status 3 after the response: last words of the stand-in",
       false},
      {"exit inside an artifact",
       "hello; read; response; control "
       R"({"mimetype":"m","role":"html","size":9,"type":"artifact_begin"})"
       "; data 4; exit 0",
       absl::StatusCode::kUnavailable, "exited with status 0 inside the html artifact (4 of 9",
       false},
      {"exit before hello", "exit 1", absl::StatusCode::kUnavailable,
       "exited with status 1 before hello", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RenderResult result = Run(c.script);
    EXPECT_EQ(result.status.code(), c.code) << result.status;
    EXPECT_THAT(std::string(result.status.message()), HasSubstr(c.message));
    EXPECT_EQ(result.exit.killed_by_client, c.killed);
  }
}

// A failure at start-up gets one more helper and no third. Saying hello doesn't settle which kind
// a failure is: after it, an UNAVAILABLE about the display is still retried, while "Could not
// connect" is not.
TEST_F(ClientTest, StartupFailuresAreTriedOnceMore) {
  struct Case {
    std::string name;
    std::string script;  // after "count FILE"; the run number goes from 1
    bool retry = true;   // ClientOptions::retry_startup_failure
    // Kept as text because it is compared with the content of the counter file.
    std::string runs;    // how many helpers were started
    absl::StatusCode code;
    std::string message;          // a part of the final status's message
    std::string retried_because;  // a part of the first failure's; empty: no retry
  };
  const std::string rest = "response; artifact html 2; artifact text 1; complete";
  // Steps marked "before-run 2" are played in run 1 only. In the first case run 1 exits with 4
  // before hello, then run 2 skips that step and renders, so the counter reads 2, the status is OK
  // and retried_because holds the failure of run 1.
  const std::vector<Case> cases = {
      {"exit before hello, then fine", "before-run 2 exit 4; hello; read; " + rest, true, "2",
       absl::StatusCode::kOk, "", "exited with status 4 before hello"},
      {"no display, then fine",
       "hello; read; before-run 2 error UNAVAILABLE cannot open the display DISPLAY=:99; "
       "before-run 2 exit 0; " +
           rest,
       true, "2", absl::StatusCode::kOk, "", "cannot open the display DISPLAY=:99"},
      {"garbage before hello, then fine",
       "before-run 2 raw 474152424147452121; hello; read; " + rest, true, "2",
       absl::StatusCode::kOk, "", "invalid frame header (before hello)"},
      {"exit before hello twice", "stderr 0; exit 4", true, "2", absl::StatusCode::kUnavailable,
       "web-render helper failed at start-up (web-render helper exited with status 4 before hello: "
       "last words of the stand-in), and so did a second one: web-render helper exited with "
       "status 4 before hello: last words of the stand-in",
       "exited with status 4 before hello"},
      {"no display twice", "hello; read; error UNAVAILABLE cannot open the display DISPLAY=:99",
       true, "2", absl::StatusCode::kUnavailable,
       "web-render helper failed at start-up (cannot open the display DISPLAY=:99), and so did a "
       "second one: cannot open the display DISPLAY=:99",
       "cannot open the display"},
      // A failure of the page is not one of the start-up: the page may have seen a request.
      {"failure after hello", "hello; read; error UNAVAILABLE Could not connect", true, "1",
       absl::StatusCode::kUnavailable, "Could not connect", ""},
      {"exit after the response", "hello; read; response; exit 3", true, "1",
       absl::StatusCode::kUnavailable, "exited with status 3 after the response", ""},
      {"retries turned off", "exit 4", false, "1", absl::StatusCode::kUnavailable,
       "exited with status 4 before hello", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string counter = TempPath("runs");
    // The run number is counted in this file, so a leftover would make the first helper a later
    // run, and its "before-run 2" steps would be skipped.
    unlink(counter.c_str());
    options_.retry_startup_failure = c.retry;
    RenderResult result = Run(absl::StrCat("count ", counter, "; ", c.script));
    EXPECT_EQ(ReadFile(counter), c.runs);
    EXPECT_EQ(result.status.code(), c.code) << result.status;
    EXPECT_THAT(std::string(result.status.message()), HasSubstr(c.message));
    if (c.retried_because.empty()) {
      // An OK retried_because means that no second helper was tried.
      EXPECT_TRUE(result.retried_because.ok()) << result.retried_because;
    } else {
      EXPECT_FALSE(result.retried_because.ok());
      EXPECT_THAT(std::string(result.retried_because.message()), HasSubstr(c.retried_because));
    }
    if (c.code == absl::StatusCode::kOk) {
      ASSERT_TRUE(result.html.has_value());
      // The cases that end OK all fail in run 1, so this html is the second helper's.
      EXPECT_EQ(*result.html, "hh");
    }
    unlink(counter.c_str());
  }
}

// The client waits for the request's time-out plus the start-up margin: 100 ms + 300 ms gives the
// 400 ms in the message. The lower bound on the time taken catches a kill that comes too early;
// the upper one is wide enough for a slow machine.
TEST_F(ClientTest, SilencePastTheDeadlineKillsTheHelper) {
  options_.startup_margin = absl::Milliseconds(300);
  RenderRequest request;
  request.timeout_ms = 100;
  absl::Time start = absl::Now();
  RenderResult result = Run("hello; read; response; hang", request);
  absl::Duration took = absl::Now() - start;
  EXPECT_EQ(result.status.code(), absl::StatusCode::kDeadlineExceeded) << result.status;
  EXPECT_THAT(std::string(result.status.message()),
              HasSubstr("did not finish within 400ms (after the response); it was killed"));
  EXPECT_TRUE(result.exit.killed_by_client);
  EXPECT_EQ(result.exit.signal, SIGKILL);
  EXPECT_GE(took, absl::Milliseconds(400));
  EXPECT_LT(took, absl::Seconds(20));
}

// Once complete has arrived the page is good, and the helper gets exit_grace, here 200 ms, to
// leave. The kill that follows shows in exit only and doesn't turn the status into a failure.
TEST_F(ClientTest, HelperThatNeverExitsIsKilledAfterTheGrace) {
  options_.exit_grace = absl::Milliseconds(200);
  RenderResult result =
      Run("hello; read; response; artifact html 1; artifact text 1; complete; hang");
  EXPECT_TRUE(result.status.ok()) << result.status;
  EXPECT_TRUE(result.exit.killed_by_client);
  EXPECT_EQ(result.exit.signal, SIGKILL);
}

// Writing to a peer that has closed its end raises SIGPIPE, which by default ends the process, so
// getting as far as the checks is part of the test.
TEST_F(ClientTest, HelperGoneBeforeTheRequestGivesAStatusNotSigpipe) {
  struct sigaction before;
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &before), 0);
  // A request far larger than the socket's buffer is still being written when the helper closes
  // its input.
  RenderRequest request;
  request.headers.emplace_back("X-Big", std::string(900000, 'b'));
  RenderResult result = Run("close-stdin; hello; stderr 1; exit 4", request);
  EXPECT_EQ(result.status.code(), absl::StatusCode::kUnavailable) << result.status;
  EXPECT_THAT(std::string(result.status.message()), HasSubstr("exited with status 4"));
  struct sigaction after;
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &after), 0);
  // The client has to hold the signal off without leaving a changed handler behind in the process
  // that uses it.
  EXPECT_EQ(after.sa_handler, before.sa_handler);
  // A SIGPIPE that was blocked but not consumed would still be pending here and would strike once
  // the thread unblocked it.
  sigset_t pending;
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

// The 5000000 bytes come before the artifacts and are far more than a pipe holds by default, so
// the page can complete only if stderr is read all along. Of them the result keeps the last 1000
// bytes, not the first.
TEST_F(ClientTest, ChattyStderrNeitherBlocksNorGrowsPastTheTail) {
  options_.stderr_tail_bytes = 1000;
  RenderResult result =
      Run("hello; read; response; stderr 5000000; artifact html 1; artifact text 1; complete");
  ASSERT_TRUE(result.status.ok()) << result.status;
  EXPECT_EQ(result.stderr_tail.size(), 1000u);
  EXPECT_THAT(result.stderr_tail, EndsWith("last words of the stand-in\n"));
}

// Without close-on-exec a descriptor survives fork and exec, so the stray one would appear in the
// helper's list unless the client closes it on the way. It has to stay open until Run returns for
// the check to mean anything.
TEST_F(ClientTest, OnlyStandardDescriptorsAreInherited) {
  // A descriptor opened without close-on-exec by other code of the process.
  int stray = open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 0);
  std::string file = TempPath("fds");
  RenderResult result = Run(absl::StrCat("fds ", file, "; exit 0"));
  close(stray);
  std::vector<std::string> fds = absl::StrSplit(ReadFile(file), '\n', absl::SkipEmpty());
  EXPECT_THAT(fds, ElementsAre("0", "1", "2"));
  unlink(file.c_str());
}

TEST_F(ClientTest, EnvironmentCarriesTheDisplay) {
  setenv("WAYLAND_DISPLAY", "wayland-test", 1);
  options_.display = ":4242";
  std::string display = TempPath("display");
  std::string wayland = TempPath("wayland");
  Run(absl::StrCat("env ", display, " DISPLAY; env ", wayland, " WAYLAND_DISPLAY; exit 0"));
  // The environment belongs to the whole process, so the variable is taken out again before later
  // tests start helpers.
  unsetenv("WAYLAND_DISPLAY");
  EXPECT_EQ(ReadFile(display), ":4242");
  EXPECT_EQ(ReadFile(wayland), "<unset>");
  unlink(display.c_str());
  unlink(wayland.c_str());
}

// The result says what kind of end a failure was: what the client did comes first, then a helper
// that failed at start-up, the kind its `error` named, a helper that died in the middle.
TEST_F(ClientTest, FailuresAreToldApart) {
  struct Case {
    std::string name;
    std::string script;
    int64_t timeout_ms = 60000;
    FailureKind want;
  };
  // With retries on, the helper that dies before hello would be followed by a second one; off,
  // each kind comes from a single helper.
  options_.retry_startup_failure = false;
  options_.startup_margin = absl::Milliseconds(300);
  // The code alone doesn't decide the kind. UNAVAILABLE with kind "crash" is kCrash, the same code
  // without a kind is kPage, and a helper that dies unasked is kCrash after the response but
  // kStartup before hello. Only the last case has a short time-out, so it is killed after 100 +
  // 300 ms.
  const std::vector<Case> cases = {
      {"completed", "hello; read; response; artifact html 1; artifact text 1; complete", 60000,
       FailureKind::kNone},
      {"the helper named a refusal",
       R"(hello; read; control {"type":"error","code":"PERMISSION_DENIED","message":"file:",)"
       R"("kind":"policy"})",
       60000, FailureKind::kPolicy},
      {"the helper named its web process's crash",
       R"(hello; read; response; control {"type":"error","code":"UNAVAILABLE","message":"c",)"
       R"("kind":"crash"})",
       60000, FailureKind::kCrash},
      {"an error of no kind", "hello; read; error UNAVAILABLE Could not connect", 60000,
       FailureKind::kPage},
      {"the helper died after the response", "hello; read; response; exit 3", 60000,
       FailureKind::kCrash},
      {"the helper died before hello", "exit 4", 60000, FailureKind::kStartup},
      {"killed at the deadline", "hello; read; response; hang", 100, FailureKind::kKilled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RenderRequest request;
    request.timeout_ms = c.timeout_ms;
    RenderResult result = Run(c.script, request);
    EXPECT_EQ(result.failure_kind, c.want) << result.status;
  }
}

// The client's own watch ends a helper whose processes hold more than the request's cap, the
// helper's children included, whatever the helper says; a tree under the cap renders, and its
// peak is kept.
TEST_F(ClientTest, TheMemoryCapEndsTheHelpersTree) {
  RenderRequest request;
  // The memory is taken by the helper's child, 400 against a cap of 128, so a watch that looked at
  // the helper alone would let this pass.
  request.max_memory_mb = 128;
  const std::string pids = TempPath("allocating");
  unlink(pids.c_str());
  RenderResult over =
      Run(absl::StrCat("hello; read; response; log-child ", pids, "; allocate-child 400; hang"),
          request);
  EXPECT_EQ(over.status.code(), absl::StatusCode::kResourceExhausted) << over.status;
  EXPECT_THAT(std::string(over.status.message()), HasSubstr("memory cap of 128 MiB"));
  EXPECT_EQ(over.failure_kind, FailureKind::kOutOfMemory);
  EXPECT_TRUE(over.exit.killed_by_client);
  // 128 << 20 is 134217728 bytes: the peak kept is the reading that broke the cap, not the cap
  // itself.
  EXPECT_GT(over.exit.peak_memory_bytes, int64_t{128} << 20);
  for (absl::string_view line : absl::StrSplit(ReadFile(pids), '\n', absl::SkipEmpty())) {
    pid_t pid;
    ASSERT_TRUE(absl::SimpleAtoi(line, &pid));
    // SIGKILL ends a process when the kernel has torn it down, which for one holding hundreds of
    // megabytes can outlast the render's return.
    EXPECT_TRUE(WaitFor([&] { return ProcessGone(pid); })) << pid;
  }
  unlink(pids.c_str());

  // The helper holds its memory until the client gives up waiting for its exit, so that the
  // watch reads it however late it looks. The cap leaves room for what a sanitizer's build of the
  // scripted helper holds of its own (some 100 MiB under ThreadSanitizer).
  options_.exit_grace = absl::Milliseconds(300);
  request.max_memory_mb = 1024;
  RenderResult under = Run(
      "hello; read; allocate-child 40; allocate 40; response; artifact html 1; artifact text 1; "
      "complete; hang",
      request);
  EXPECT_TRUE(under.status.ok()) << under.status;
  EXPECT_EQ(under.failure_kind, FailureKind::kNone);
  // Helper and child take 40 each, and the bound asks for more than one such share. The upper
  // bound is the cap, which this render must not have reached.
  EXPECT_GT(under.exit.peak_memory_bytes, int64_t{40} << 20);
  EXPECT_LT(under.exit.peak_memory_bytes, int64_t{1024} << 20);
}

// What a helper writes into its TMPDIR is in a folder of the client's, which is gone once the
// render returns, however the helper ended: it exited, it was killed at the deadline, or it left
// a folder it had made read-only.
TEST_F(ClientTest, TheHelpersTemporaryFolderGoesWithIt) {
  struct Case {
    std::string name;
    std::string rest;
    int64_t timeout_ms;
  };
  // Only the case with the 100 ms time-out reaches its deadline, 400 ms after the start with this
  // margin; the others end long before their 60 s.
  options_.startup_margin = absl::Milliseconds(300);
  const std::vector<Case> cases = {
      {"exited", "response; artifact html 1; artifact text 1; complete", 60000},
      {"killed at the deadline", "response; hang", 100},
      {"died", "exit 3", 60000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string where = TempPath("tmpdir");
    unlink(where.c_str());
    RenderRequest request;
    request.timeout_ms = c.timeout_ms;
    // The folder's path is known to the test only through the helper, which saves its TMPDIR
    // before write-tmp puts something there. The case's own ending follows, so the folder is never
    // empty when the helper goes.
    Run(absl::StrCat("hello; read; env ", where, " TMPDIR; write-tmp; ", c.rest), request);
    const std::string folder = ReadFile(where);
    const std::string name = folder.substr(folder.rfind('/') + 1);
    // This check also gives the one on lstat its worth: had the helper saved no path, lstat would
    // fail on the empty string and look like a removed folder.
    EXPECT_TRUE(absl::StartsWith(name, absl::StrCat(kHelperFolderPrefix))) << folder;
    // The client runs in the test's process, so the pid in the folder's name is the test's own and
    // not the helper's.
    EXPECT_THAT(name, HasSubstr(absl::StrCat("-", getpid(), "-")));
    struct stat info;
    // lstat doesn't follow links, so even a dangling link left at this path would count as still
    // there.
    EXPECT_NE(lstat(folder.c_str(), &info), 0) << folder << " is still there";
    unlink(where.c_str());
  }
}

// The helper's child must go both when the helper leaves by itself and when it is killed, here
// after 1 ms + 200 ms. The child is started before hello, so it exists by the time either ending
// comes.
TEST_F(ClientTest, ProcessGroupDiesWithTheRender) {
  std::string file = TempPath("child");
  for (const char* ending : {"exit 0", "hang"}) {
    SCOPED_TRACE(ending);
    options_.startup_margin = absl::Milliseconds(200);
    RenderRequest request;
    request.timeout_ms = 1;
    Run(absl::StrCat("spawn-child ", file, "; hello; read; ", ending), request);
    pid_t child = 0;
    ASSERT_TRUE(absl::SimpleAtoi(ReadFile(file), &child));
    // The orphan is reparented and reaped by someone else.
    EXPECT_TRUE(WaitFor([&] { return ProcessGone(child); })) << child;
  }
  unlink(file.c_str());
}

// Pids are the process ids of a stand-in's `log` or `log-child` file, in the order written.
std::vector<pid_t> Pids(const std::string& path) {
  std::vector<pid_t> pids;
  for (absl::string_view line : absl::StrSplit(ReadFile(path), '\n', absl::SkipEmpty())) {
    pid_t pid;
    // Lines that aren't numbers are left out, so the counts that callers wait for are counts of
    // pids.
    if (absl::SimpleAtoi(line, &pid)) pids.push_back(pid);
  }
  return pids;
}

// Follows the number of helpers ever started: 2 at first, 3 once the first render has taken one,
// and 5 after the second render, when the one taken and the one killed have both been replaced.
TEST_F(ClientTest, PrestartedHelpersAreTakenReplacedAndEndedWithTheClient) {
  const std::string helpers = TempPath("pool_helpers");
  const std::string engines = TempPath("pool_engines");
  unlink(helpers.c_str());
  unlink(engines.c_str());
  options_.helper_path = K27_FAKE_HELPER;
  options_.prestarted_helpers = 2;
  // Set here and not through Run, because one client has to live across both renders. A
  // pre-started helper logs itself and its child, says hello and then waits at read until a page
  // is given to it.
  options_.environment.emplace_back(
      "K27_FAKE_HELPER_SCRIPT",
      absl::StrCat("log ", helpers, "; log-child ", engines,
                   "; hello; read; response; artifact html 2; artifact text 1; complete"));
  RenderRequest request;
  request.url = "http://127.0.0.1/";
  std::vector<pid_t> started;
  {
    RenderClient client(options_);
    ASSERT_TRUE(::k27::testing::WaitFor([&] { return Pids(helpers).size() == 2; }));
    // Started at once, they may log in either order.
    const std::vector<pid_t> first = Pids(helpers);

    RenderResult result = client.Render(request);
    ASSERT_TRUE(result.status.ok()) << result.status;
    EXPECT_THAT(first, Contains(result.exit.pid)) << "a pre-started helper renders";
    EXPECT_EQ(waitpid(static_cast<pid_t>(result.exit.pid), nullptr, WNOHANG), -1);
    // Of the two first helpers, the one that did not render is still waiting.
    const pid_t waiting = first[0] == result.exit.pid ? first[1] : first[0];
    // The helper taken is replaced.
    ASSERT_TRUE(::k27::testing::WaitFor([&] { return Pids(helpers).size() == 3; }));
    // The log is in the order written, so its third line is the helper started after the first
    // two.
    const pid_t replacement = Pids(helpers)[2];

    // A waiting helper that died is reaped and passed over; both places are filled again.
    ASSERT_EQ(kill(waiting, SIGKILL), 0);
    // The render must find the helper already dead, so its end is awaited first.
    ASSERT_TRUE(::k27::testing::WaitFor([&] { return ProcessGone(waiting); }));
    result = client.Render(request);
    ASSERT_TRUE(result.status.ok()) << result.status;
    // Passing over a dead waiting helper is not a failed start-up, so no retry is reported.
    EXPECT_TRUE(result.retried_because.ok()) << result.retried_because;
    // With the other waiting helper killed, the replacement is the only live one left to take.
    EXPECT_EQ(result.exit.pid, replacement);
    EXPECT_EQ(waitpid(waiting, nullptr, WNOHANG), -1) << "the dead helper was reaped";
    ASSERT_TRUE(::k27::testing::WaitFor([&] { return Pids(helpers).size() == 5; }));
    // Each helper logs itself before its child, so five helpers in one file don't yet mean five
    // children in the other. Waiting for both makes sure that the checks after the client's end
    // cover all of them.
    ASSERT_TRUE(::k27::testing::WaitFor([&] { return Pids(engines).size() == 5; }));
    started = Pids(helpers);
  }
  // The client is gone: so are its waiting helpers, reaped, and the processes they started.
  for (pid_t helper : started) EXPECT_EQ(waitpid(helper, nullptr, WNOHANG), -1) << helper;
  // The children are not children of this process, so waitpid can't tell about them and their
  // disappearance is awaited instead.
  for (pid_t engine : Pids(engines)) {
    EXPECT_TRUE(::k27::testing::WaitFor([&] { return ProcessGone(engine); })) << engine;
  }
  options_.environment.pop_back();
  unlink(helpers.c_str());
  unlink(engines.c_str());
}

// Neither render gets as far as a page: the first has no program to start, the second a request
// that can't be sent.
TEST_F(ClientTest, StartFailures) {
  options_.helper_path = "/nonexistent/web-render-helper";
  RenderRequest request;
  request.url = "http://127.0.0.1/";
  RenderResult result = RenderClient(options_).Render(request);
  EXPECT_EQ(result.status.code(), absl::StatusCode::kNotFound) << result.status;
  EXPECT_FALSE(result.exit.started);

  RenderRequest bad;
  // The byte 0xff occurs nowhere in valid UTF-8, so this URL can't be written as JSON text.
  // options_ still names the missing helper, so getting kInvalidArgument and not kNotFound shows
  // that the bad request is what gets reported.
  bad.url = "http://127.0.0.1/\xff";
  result = RenderClient(options_).Render(bad);
  EXPECT_EQ(result.status.code(), absl::StatusCode::kInvalidArgument) << result.status;
}

}  // namespace
}  // namespace k27::sdk::http::render_client
