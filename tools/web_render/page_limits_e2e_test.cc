// The safety defaults of the web-render command with the real helper, as a user meets them: a page
// that allocates without end is ended at --max-memory while the batch goes on, the web process
// sandbox is never dropped in silence where the machine cannot start it, and renders killed at any
// moment leave no temporary folder behind.

#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "k27/json_codec.h"
#include "sdk/http/render_client/client_test_util.h"
#include "tests/support/memory_bomb.h"
#include "tests/support/test_http_server.h"
#include "tests/support/test_util.h"
#include "tools/web_render/command_test_util.h"

namespace k27::tools::web_render {
namespace {

using ::k27::sdk::http::render_client::testing::Descendants;
using ::k27::testing::ProcessGone;
using ::k27::testing::ReadFile;
using ::k27::testing::WaitFor;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr uid_t kNobody = 65534;

class PageLimitsTest : public testing::CommandFixture {
 protected:
  void SetUp() override {
    CommandFixture::SetUp();
    // The helpers' folders go here, so that what a run leaves is this test's to see. The name is
    // short: the engine's sockets live deep inside.
    char folder[] = "/tmp/k27-e-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    tmpdir_ = folder;
    chmod(tmpdir_.c_str(), 0777);
  }
  void TearDown() override {
    ASSERT_EQ(system(absl::StrCat("rm -rf '", tmpdir_, "'").c_str()), 0);
    CommandFixture::TearDown();
  }

  std::vector<std::string> Environment() const {
    std::vector<std::string> env = {absl::StrCat("TMPDIR=", tmpdir_)};
    std::optional<std::string> display = k27::testing::SharedTestDisplay();
    if (display.has_value()) env.push_back(absl::StrCat("DISPLAY=", *display));
    return env;
  }
  pid_t Start(std::vector<std::string> args) {
    return CommandFixture::Start(std::move(args), Environment());
  }
  int Run(std::vector<std::string> args) { return Wait(Start(std::move(args))); }

  absl::StatusOr<Json> Record(const std::string& name) {
    return k27::ParseJson(ReadFile(absl::StrCat(out_, "/", name, ".json")), "NAME.json");
  }

  // Left is what the runs left in their TMPDIR.
  std::vector<std::string> Left() const { return testing::List(tmpdir_); }

  k27::testing::TestHttpServer server_;
  std::string tmpdir_;
};

// The page over the cap fails with RESOURCE_EXHAUSTED, a hint naming the flag and one try; the
// pages rendered beside it are not touched. The bomb stops by itself at four times the cap.
TEST_F(PageLimitsTest, TheMemoryCapEndsThePageAndTheBatchGoesOn) {
  server_.Hang("/bomb", k27::testing::MemoryBombPage(k27::testing::MemoryBomb::kTypedArrays,
                                                     /*yields=*/false, 2048));
  server_.Serve("/a", {.body = "<p>page a</p>"});
  server_.Serve("/b", {.body = "<p>page b</p>"});
  EXPECT_EQ(Run({"-j", "3", "--max-memory", "512", "--timeout", "60", server_.Url("/bomb"),
                 server_.Url("/a"), server_.Url("/b")}),
            1)
      << ReadFile(stderr_path());
  const std::string stem = absl::StrCat("127.0.0.1_", server_.port(), "_");
  absl::StatusOr<Json> bomb = Record(stem + "bomb");
  ASSERT_TRUE(bomb.ok()) << bomb.status();
  EXPECT_EQ((*bomb)["code"], "RESOURCE_EXHAUSTED");
  EXPECT_EQ((*bomb)["failure"], "out-of-memory");
  EXPECT_EQ((*bomb)["tries"], 1) << "a page over the cap would only go over it again";
  EXPECT_THAT((*bomb)["message"].get<std::string>(), HasSubstr("memory cap of 512 MiB"));
  EXPECT_THAT(
      (*bomb)["hint"].get<std::string>(),
      HasSubstr("went over --max-memory (512 MiB in this run); raise it with --max-memory"));
  for (const char* page : {"a", "b"}) {
    SCOPED_TRACE(page);
    EXPECT_EQ(ReadFile(absl::StrCat(out_, "/", stem, page, ".txt")), absl::StrCat("page ", page));
  }
  EXPECT_THAT(ReadFile(stderr_path()), HasSubstr("hint: the page's processes went over"));
  EXPECT_THAT(Left(), IsEmpty());
}

// Where the kernel refuses the sandbox (a user namespace that may make none, as an ordinary
// user), the render fails with FAILED_PRECONDITION and a hint naming --no-sandbox, and nothing
// runs unsandboxed; --no-sandbox then renders.
TEST_F(PageLimitsTest, WhereTheSandboxCannotStartNothingRendersWithoutIt) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to map the users of a user namespace";
  server_.Serve("/page", {.body = "<p>the page</p>"});
  // The user the run becomes must reach the output folder.
  chmod(dir_.c_str(), 0755);
  mkdir(out_.c_str(), 0777);
  chmod(out_.c_str(), 0777);
  auto run_as_nobody = [&](std::vector<std::string> flags) {
    std::vector<std::string> args = {K27_WITHOUT_USER_NAMESPACES, absl::StrCat(kNobody),
                                     K27_WEB_RENDER, "-o", out_};
    args.insert(args.end(), flags.begin(), flags.end());
    args.push_back(server_.Url("/page"));
    return Wait(k27::testing::StartProgram(args, Environment(), stdout_path(), stderr_path()));
  };
  const std::string name = absl::StrCat("127.0.0.1_", server_.port(), "_page");
  ASSERT_EQ(run_as_nobody({}), 1) << ReadFile(stderr_path());
  absl::StatusOr<Json> refused = Record(name);
  ASSERT_TRUE(refused.ok()) << refused.status();
  EXPECT_EQ((*refused)["code"], "FAILED_PRECONDITION");
  EXPECT_EQ((*refused)["failure"], "environment");
  EXPECT_THAT((*refused)["message"].get<std::string>(),
              HasSubstr("the web process sandbox cannot start: the kernel refuses it"));
  EXPECT_THAT((*refused)["hint"].get<std::string>(), HasSubstr("--no-sandbox renders without it"));
  EXPECT_THAT(server_.RequestsFor("/page"), IsEmpty()) << "nothing loaded without the sandbox";

  ASSERT_EQ(run_as_nobody({"--no-sandbox"}), 0) << ReadFile(stderr_path());
  EXPECT_EQ(ReadFile(absl::StrCat(out_, "/", name, ".txt")), "the page");
  EXPECT_THAT(Left(), IsEmpty());
}

// Renders ended at any moment, however: the helper killed, the render's own deadline, Ctrl-C of
// the tool, the tool itself killed. Nothing of theirs stays in TMPDIR; what a killed tool leaves
// (its helpers' folders) the next run removes at its start. The moments come from a seeded
// generator, so that a failure can be replayed.
TEST_F(PageLimitsTest, RendersKilledAtAnyMomentLeaveNoTemporaryFolder) {
  // Fifty renders: ten runs of five pages.
  constexpr int kRuns = 10;
  constexpr int kPagesPerRun = 5;
  server_.Serve("/quick", {.body = "<p>quick</p>"});
  std::mt19937 random(27);
  std::uniform_int_distribution<int> moment_ms(0, 1500);
  enum Ending { kHelperKilled, kDeadline, kInterrupt, kToolKilled };
  for (int run = 0; run < kRuns; ++run) {
    const Ending ending = static_cast<Ending>(run % 4);
    const int moment = moment_ms(random);
    SCOPED_TRACE(absl::StrCat("run ", run, ", ending ", ending, " at ", moment, " ms"));
    // A server of the run's own: its pages never finish, and each holds one of its threads
    // until the server stops, at the end of the run.
    k27::testing::TestHttpServer hanging;
    std::vector<std::string> pages;
    for (int i = 0; i < kPagesPerRun; ++i) {
      const std::string path = absl::StrCat("/hang", i);
      hanging.Hang(path);
      pages.push_back(hanging.Url(path));
    }
    std::vector<std::string> args = {"-j", absl::StrCat(kPagesPerRun), "--retries", "0", "--pdf"};
    // A deadline somewhere in the render: before the engine is up, in the load. The renders
    // beside a killed helper end at theirs.
    const std::string timeout = ending == kDeadline       ? absl::StrCat(0.1 + moment / 1000.0)
                                : ending == kHelperKilled ? std::string("3")
                                                          : std::string("30");
    args.insert(args.end(), {"--timeout", timeout});
    args.insert(args.end(), pages.begin(), pages.end());
    const pid_t tool = Start(args);
    absl::SleepFor(absl::Milliseconds(moment));
    std::vector<pid_t> below = Descendants(tool);
    if (ending == kHelperKilled) {
      for (pid_t pid : below) {
        if (absl::StartsWith(ReadFile(absl::StrCat("/proc/", pid, "/comm")), "web-render-help")) {
          kill(pid, SIGKILL);
        }
      }
    } else if (ending == kInterrupt) {
      kill(tool, SIGINT);
    } else if (ending == kToolKilled) {
      kill(tool, SIGKILL);
    }
    Wait(tool);
    // A tool that was killed could not end its helpers: they end as their parent goes.
    for (pid_t pid : below) {
      EXPECT_TRUE(WaitFor([&] { return ProcessGone(pid); })) << pid << " outlived the tool";
    }
    if (ending == kToolKilled) {
      // The next run finds its predecessor's folders and removes them before it renders.
      EXPECT_EQ(Run({server_.Url("/quick")}), 0) << ReadFile(stderr_path());
    }
    EXPECT_THAT(Left(), IsEmpty());
  }
}

}  // namespace
}  // namespace k27::tools::web_render
