// The web-render command as a user runs it, with the scripted stand-in helper in place of the
// real one: exit statuses, the files it leaves, --json, and Ctrl-C.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/time/time.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "k27/json_codec.h"
#include "tools/web_render/command_test_util.h"

namespace {

using ::testing::HasSubstr;

using ::k27::tools::web_render::testing::List;
using ::k27::tools::web_render::testing::ReadFile;

class CommandTest : public ::k27::tools::web_render::testing::CommandFixture {
 protected:
  // Start runs web-render with the stand-in helper playing `script`. A display is named so that
  // the tool starts none: the stand-in needs no display.
  pid_t Start(const std::string& script, std::vector<std::string> args) {
    args.insert(args.begin(), {"--helper", K27_FAKE_HELPER});
    return CommandFixture::Start(
        std::move(args), {absl::StrCat("K27_FAKE_HELPER_SCRIPT=", script), "DISPLAY=:none"});
  }

  int Run(const std::string& script, std::vector<std::string> args) {
    return Wait(Start(script, std::move(args)));
  }

  std::string Page(int i) {
    return WritePage(absl::StrCat("page", i, ".html"), absl::StrCat("<p>page ", i, "</p>"));
  }
};

constexpr char kGood[] = "hello; read; response; artifact html 10; artifact text 3; complete";

TEST_F(CommandTest, TwentyLocalPagesWithFourJobs) {
  std::vector<std::string> args = {"-j", "4", "--json"};
  for (int i = 0; i < 20; ++i) args.push_back(Page(i));
  EXPECT_EQ(Run(kGood, args), 0) << ReadFile(stderr_path());
  std::vector<std::string> lines = absl::StrSplit(ReadFile(stdout_path()), '\n', absl::SkipEmpty());
  ASSERT_EQ(lines.size(), 20u);
  std::set<std::string> names;
  for (const std::string& line : lines) {
    absl::StatusOr<k27::Json> record = k27::ParseJson(line, "a --json line");
    ASSERT_TRUE(record.ok()) << record.status();
    EXPECT_EQ((*record)["ok"], true);
    EXPECT_TRUE(absl::StartsWith((*record)["url"].get<std::string>(), "http://127.0.0.1:"));
    names.insert((*record)["name"].get<std::string>());
  }
  EXPECT_EQ(names.size(), 20u);
  EXPECT_EQ(List(out_).size(), 60u);  // NAME.html, NAME.txt and NAME.json for each page
  EXPECT_EQ(ReadFile(out_ + "/page7.txt"), "ttt");
  EXPECT_THAT(ReadFile(stderr_path()), HasSubstr("20 of 20 pages done, 0 failed"));
}

TEST_F(CommandTest, FailingPageIsListedAndExitsOne) {
  int status = Run("hello; read; error UNAVAILABLE Could not connect to server",
                   {"http://127.0.0.1:9/missing"});
  EXPECT_EQ(status, 1);
  std::string err = ReadFile(stderr_path());
  EXPECT_THAT(err, HasSubstr("127.0.0.1_9_missing (http://127.0.0.1:9/missing): UNAVAILABLE: "
                             "Could not connect to server"));
  absl::StatusOr<k27::Json> record =
      k27::ParseJson(ReadFile(out_ + "/127.0.0.1_9_missing.json"), "NAME.json");
  ASSERT_TRUE(record.ok()) << record.status();
  EXPECT_EQ((*record)["code"], "UNAVAILABLE");
  EXPECT_EQ((*record)["message"], "Could not connect to server");
  EXPECT_THAT(List(out_), ::testing::ElementsAre("127.0.0.1_9_missing.json"));
}

// The client quotes the last line of the helper's standard error in its message; bytes there that
// are not UTF-8 (an overlong form, a surrogate, a lead byte of no sequence) must not cost the page
// its record.
TEST_F(CommandTest, FailureRecordIsWrittenWhateverBytesTheHelperLeft) {
  int status =
      Run("stderr-hex C08020EDA08020F5808080; exit 1", {"--json", "http://127.0.0.1:9/bytes"});
  EXPECT_EQ(status, 1);
  const std::string r = "\xEF\xBF\xBD";
  const std::string repaired = r + r + " " + r + r + r + " " + r + r + r + r;
  absl::StatusOr<k27::Json> record =
      k27::ParseJson(ReadFile(out_ + "/127.0.0.1_9_bytes.json"), "NAME.json");
  ASSERT_TRUE(record.ok()) << record.status() << "\n" << ReadFile(stderr_path());
  EXPECT_EQ((*record)["code"], "UNAVAILABLE");
  EXPECT_THAT((*record)["message"].get<std::string>(), ::testing::EndsWith(": " + repaired));
  EXPECT_EQ((*record)["stderr_tail"], repaired + "\n");
  absl::StatusOr<k27::Json> line = k27::ParseJson(ReadFile(stdout_path()), "the --json line");
  ASSERT_TRUE(line.ok()) << line.status();
  EXPECT_EQ(*line, *record);
}

TEST_F(CommandTest, TriesAreCountedInTheRecord) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string script;  // after "count FILE"; the run number goes from 1
    int exit_status;
    int tries;
    std::string retried_because;  // a part of the client's first failure; empty: none
    absl::Duration paused;        // the back-off's pauses, at least
  };
  const std::string rest = "response; artifact html 10; artifact text 3; complete";
  const std::vector<Case> cases = {
      {"unavailable twice, then rendered",
       {"--retries", "2"},
       "hello; read; before-run 3 error UNAVAILABLE Could not connect; before-run 3 exit 0; " +
           rest,
       0,
       3,
       "",
       absl::Milliseconds(1500)},
      {"unavailable for good",
       {"--retries=1"},
       "hello; read; error UNAVAILABLE Could not connect",
       1,
       2,
       "",
       absl::Milliseconds(500)},
      {"not tried again without --retries",
       {},
       "hello; read; error UNAVAILABLE Could not connect",
       1,
       1,
       "",
       absl::ZeroDuration()},
      {"only UNAVAILABLE is tried again",
       {"--retries", "3"},
       "hello; read; error RESOURCE_EXHAUSTED too big",
       1,
       1,
       "",
       absl::ZeroDuration()},
      {"a helper that failed at start-up is replaced by the client",
       {},
       "before-run 2 exit 4; hello; read; " + rest,
       0,
       1,
       "exited with status 4 before hello",
       absl::ZeroDuration()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string counter = dir_ + "/runs";
    unlink(counter.c_str());
    std::vector<std::string> args = c.args;
    args.push_back("http://127.0.0.1:9/page");
    EXPECT_EQ(Run(absl::StrCat("count ", counter, "; ", c.script), args), c.exit_status)
        << ReadFile(stderr_path());
    absl::StatusOr<k27::Json> record =
        k27::ParseJson(ReadFile(out_ + "/127.0.0.1_9_page.json"), "NAME.json");
    ASSERT_TRUE(record.ok()) << record.status();
    EXPECT_EQ((*record)["ok"], c.exit_status == 0);
    EXPECT_EQ((*record)["tries"], c.tries);
    if (c.retried_because.empty()) {
      EXPECT_FALSE(record->contains("retried_because"));
    } else {
      EXPECT_EQ((*record)["retried_because"]["code"], "UNAVAILABLE");
      EXPECT_THAT((*record)["retried_because"]["message"].get<std::string>(),
                  HasSubstr(c.retried_because));
    }
    unlink((out_ + "/127.0.0.1_9_page.json").c_str());
  }
}

TEST_F(CommandTest, HelpersStartedAheadEndWithTheRun) {
  // More pages than jobs: the tool keeps a helper started per job, and none outlives it.
  const std::string helpers = dir_ + "/helpers";
  const std::string engines = dir_ + "/engines";
  std::vector<std::string> args = {"-j", "2"};
  for (int i = 0; i < 6; ++i) args.push_back(Page(i));
  EXPECT_EQ(Run(absl::StrCat("log ", helpers, "; log-child ", engines, "; ", kGood), args), 0)
      << ReadFile(stderr_path());
  EXPECT_EQ(List(out_).size(), 18u);
  auto pids = [](const std::string& path) {
    std::vector<pid_t> found;
    for (absl::string_view line : absl::StrSplit(ReadFile(path), '\n', absl::SkipEmpty())) {
      pid_t pid;
      if (absl::SimpleAtoi(line, &pid)) found.push_back(pid);
    }
    return found;
  };
  // Six rendered; of those started for pages that never came, at most one per job.
  EXPECT_GE(pids(helpers).size(), 6u);
  EXPECT_LE(pids(helpers).size(), 8u);
  auto gone = [](pid_t pid) {
    std::string stat = ReadFile(absl::StrCat("/proc/", pid, "/stat"));
    return stat.empty() || stat.find(") Z") != std::string::npos;
  };
  for (const std::string& file : {helpers, engines}) {
    for (pid_t pid : pids(file)) {
      absl::Time until = absl::Now() + absl::Seconds(10);
      while (!gone(pid) && absl::Now() < until) poll(nullptr, 0, 10);
      EXPECT_TRUE(gone(pid)) << file << " " << pid;
    }
  }
}

TEST_F(CommandTest, UsageErrorsExitTwo) {
  EXPECT_EQ(Run(kGood, {"--screens", "x", "http://a/"}), 2);
  EXPECT_THAT(ReadFile(stderr_path()), HasSubstr("web-render: --screens wants"));
  EXPECT_EQ(Run(kGood, {dir_ + "/no-such-page.html"}), 2);
  EXPECT_EQ(Run(kGood, {"--help"}), 0);
  EXPECT_THAT(ReadFile(stdout_path()), HasSubstr("Examples:"));
}

TEST_F(CommandTest, InterruptKeepsWhatWasWrittenAndLeavesNoProcess) {
  std::string marker = dir_ + "/running";
  // Every page hangs until Ctrl-C, each helper with an engine process of its own that must die
  // with it.
  std::string hang = absl::StrCat("spawn-child ", marker, "; hello; read; response; hang");
  pid_t tool = Start(
      hang, {"-j", "2", "http://127.0.0.1:9/a", "http://127.0.0.1:9/b", "http://127.0.0.1:9/c"});
  absl::Time until = absl::Now() + absl::Seconds(30);
  while (ReadFile(marker).empty() && absl::Now() < until) poll(nullptr, 0, 10);
  pid_t engine = 0;
  ASSERT_TRUE(absl::SimpleAtoi(ReadFile(marker), &engine));
  ASSERT_EQ(kill(tool, SIGINT), 0);
  EXPECT_EQ(Wait(tool), 130);
  for (const std::string& name : List(out_)) {
    EXPECT_FALSE(absl::StrContains(name, ".tmp-")) << name;
  }
  EXPECT_TRUE(List(out_).empty());
  // The engine process was reparented when its helper died; it must be gone, or a zombie that
  // its new parent has yet to reap.
  until = absl::Now() + absl::Seconds(10);
  auto gone = [&] {
    std::string stat = ReadFile(absl::StrCat("/proc/", engine, "/stat"));
    return stat.empty() || stat.find(") Z") != std::string::npos;
  };
  while (!gone() && absl::Now() < until) poll(nullptr, 0, 10);
  EXPECT_TRUE(gone());
  EXPECT_THAT(ReadFile(stderr_path()), HasSubstr("interrupted"));
}

}  // namespace
