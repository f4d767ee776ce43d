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

extern char** environ;

namespace {

using ::testing::HasSubstr;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> List(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

class CommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = absl::StrCat(::testing::TempDir(), "/web_render_command_test_XXXXXX");
    ASSERT_NE(mkdtemp(dir_.data()), nullptr);
    out_ = dir_ + "/out";
  }
  void TearDown() override { ASSERT_EQ(system(absl::StrCat("rm -rf '", dir_, "'").c_str()), 0); }

  // Start runs web-render with the stand-in helper playing `script`; standard output and error
  // go to files in the test's folder.
  pid_t Start(const std::string& script, std::vector<std::string> args) {
    args.insert(args.begin(), {K27_WEB_RENDER, "--helper", K27_FAKE_HELPER, "-o", out_});
    std::vector<std::string> env = {absl::StrCat("K27_FAKE_HELPER_SCRIPT=", script),
                                    "PATH=/usr/bin:/bin"};
    if (const char* display = getenv("DISPLAY")) env.push_back(absl::StrCat("DISPLAY=", display));
    std::vector<char*> argv, envp;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, (dir_ + "/stdout").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, (dir_ + "/stderr").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }

  int Wait(pid_t pid) {
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  int Run(const std::string& script, std::vector<std::string> args) {
    return Wait(Start(script, std::move(args)));
  }

  std::string Page(int i) {
    std::string path = absl::StrCat(dir_, "/page", i, ".html");
    std::ofstream(path) << "<p>page " << i << "</p>";
    return path;
  }

  std::string dir_;
  std::string out_;
};

constexpr char kGood[] = "hello; read; response; artifact html 10; artifact text 3; complete";

TEST_F(CommandTest, TwentyLocalPagesWithFourJobs) {
  std::vector<std::string> args = {"-j", "4", "--json"};
  for (int i = 0; i < 20; ++i) args.push_back(Page(i));
  EXPECT_EQ(Run(kGood, args), 0) << ReadFile(dir_ + "/stderr");
  std::vector<std::string> lines =
      absl::StrSplit(ReadFile(dir_ + "/stdout"), '\n', absl::SkipEmpty());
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
  EXPECT_THAT(ReadFile(dir_ + "/stderr"), HasSubstr("20 of 20 pages done, 0 failed"));
}

TEST_F(CommandTest, FailingPageIsListedAndExitsOne) {
  int status = Run("hello; read; error UNAVAILABLE Could not connect to server",
                   {"http://127.0.0.1:9/missing"});
  EXPECT_EQ(status, 1);
  std::string err = ReadFile(dir_ + "/stderr");
  EXPECT_THAT(err, HasSubstr("127.0.0.1_9_missing (http://127.0.0.1:9/missing): UNAVAILABLE: "
                             "Could not connect to server"));
  absl::StatusOr<k27::Json> record =
      k27::ParseJson(ReadFile(out_ + "/127.0.0.1_9_missing.json"), "NAME.json");
  ASSERT_TRUE(record.ok()) << record.status();
  EXPECT_EQ((*record)["code"], "UNAVAILABLE");
  EXPECT_EQ((*record)["message"], "Could not connect to server");
  EXPECT_THAT(List(out_), ::testing::ElementsAre("127.0.0.1_9_missing.json"));
}

TEST_F(CommandTest, UsageErrorsExitTwo) {
  EXPECT_EQ(Run(kGood, {"--screens", "x", "http://a/"}), 2);
  EXPECT_THAT(ReadFile(dir_ + "/stderr"), HasSubstr("web-render: --screens wants"));
  EXPECT_EQ(Run(kGood, {dir_ + "/no-such-page.html"}), 2);
  EXPECT_EQ(Run(kGood, {"--help"}), 0);
  EXPECT_THAT(ReadFile(dir_ + "/stdout"), HasSubstr("Examples:"));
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
  EXPECT_THAT(ReadFile(dir_ + "/stderr"), HasSubstr("interrupted"));
}

}  // namespace
