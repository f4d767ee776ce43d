// The web-render command as a user runs it, with the scripted stand-in helper in place of the
// real one: exit statuses, the files it leaves, --json, and Ctrl-C.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>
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
#include "tests/support/test_util.h"
#include "tools/web_render/command_test_util.h"

namespace {

using ::testing::HasSubstr;

using ::k27::testing::ProcessGone;
using ::k27::testing::ReadFile;
using ::k27::testing::WaitFor;
using ::k27::tools::web_render::testing::List;

class CommandTest : public ::k27::tools::web_render::testing::CommandFixture {
 protected:
  // Start runs web-render with the stand-in helper playing `script`. A display is named so that
  // the tool starts none: the stand-in needs no display.
  pid_t Start(const std::string& script, std::vector<std::string> args, int stderr_fd = -1) {
    // The helper flag goes in front, so the flags and pages of the test keep their order behind
    // it.
    args.insert(args.begin(), {"--helper", K27_FAKE_HELPER});
    return CommandFixture::Start(std::move(args),
                                 {absl::StrCat("K27_FAKE_HELPER_SCRIPT=", script), "DISPLAY=:none"},
                                 stderr_fd);
  }

  // Parses the record that the tool left for page `name`. Text that is not JSON comes back as an
  // error status, so callers assert ok() before they index into it.
  absl::StatusOr<k27::Json> Record(const std::string& name) {
    return k27::ParseJson(ReadFile(absl::StrCat(out_, "/", name, ".json")), "NAME.json");
  }

  // Blocks until the tool has ended and gives its exit status: 0 when every page rendered, 1 when
  // a page failed, 2 for a usage error.
  int Run(const std::string& script, std::vector<std::string> args) {
    return Wait(Start(script, std::move(args)));
  }

  // The file's stem becomes the name of the page's output, so Page(7) leads to page7.html,
  // page7.txt and page7.json in out_.
  std::string Page(int i) {
    return WritePage(absl::StrCat("page", i, ".html"), absl::StrCat("<p>page ", i, "</p>"));
  }

  // RunOnMount runs web-render with the stand-in helper playing `script`, `args` after
  // "-o OUT", with OUT a tmpfs of `mount_options` mounted in a mount namespace of the run's own,
  // gone with it; what the run left there is copied to `kept()`. Returns the exit status, or
  // nullopt when this process may not make such a mount (the test then says so and skips).
  std::optional<int> RunOnMount(const std::string& mount_options, const std::string& script,
                                std::vector<std::string> args) {
    const std::string unshare = "/usr/bin/unshare";
    const std::string probe = absl::StrCat(dir_, "/probe");
    mkdir(probe.c_str(), 0755);
    if (Wait(
            ::k27::testing::StartProgram({unshare, "-m", "--propagation", "private", "/bin/sh",
                                          "-c", absl::StrCat("mount -t tmpfs tmpfs '", probe, "'")},
                                         {}, "", "")) != 0) {
      return std::nullopt;
    }
    mkdir(out_.c_str(), 0755);
    mkdir(kept().c_str(), 0755);
    // $0 is the mount point, $1 the folder to copy to, the rest the command.
    std::vector<std::string> command = {
        unshare,
        "-m",
        "--propagation",
        "private",
        "/bin/sh",
        "-c",
        absl::StrCat("mount -t tmpfs -o ", mount_options,
                     " tmpfs \"$0\" || exit 97; kept=$1; shift; \"$@\"; s=$?; "
                     "cp -a \"$0\"/. \"$kept\"/; exit $s"),
        out_,
        kept(),
        K27_WEB_RENDER,
        "-o",
        out_,
        "--helper",
        K27_FAKE_HELPER};
    command.insert(command.end(), args.begin(), args.end());
    return Wait(::k27::testing::StartProgram(
        command, {absl::StrCat("K27_FAKE_HELPER_SCRIPT=", script), "DISPLAY=:none"}, stdout_path(),
        stderr_path()));
  }
  std::string kept() const { return dir_ + "/kept"; }
};

// The script of a render that succeeds. Its text artifact of length 3 is written as "ttt", which
// tests read back. It sends no snapshot, so no PNG results.
constexpr char kGood[] = "hello; read; response; artifact html 10; artifact text 3; complete";

// Five times as many pages as jobs, so each job slot has to be used again and again. The --json
// lines are checked one by one without relying on their order.
TEST_F(CommandTest, TwentyLocalPagesWithFourJobs) {
  std::vector<std::string> args = {"-j", "4", "--json"};
  for (int i = 0; i < 20; ++i) args.push_back(Page(i));
  EXPECT_EQ(Run(kGood, args), 0) << ReadFile(stderr_path());
  std::vector<std::string> lines = absl::StrSplit(ReadFile(stdout_path()), '\n', absl::SkipEmpty());
  ASSERT_EQ(lines.size(), 20u);
  // A set, so that two pages given the same name would leave fewer than 20 entries and show as a
  // failure.
  std::set<std::string> names;
  for (const std::string& line : lines) {
    absl::StatusOr<k27::Json> record = k27::ParseJson(line, "a --json line");
    ASSERT_TRUE(record.ok()) << record.status();
    EXPECT_EQ((*record)["ok"], true);
    // The arguments were file paths, yet the record names a loopback URL: local pages reach the
    // helper over HTTP.
    EXPECT_TRUE(absl::StartsWith((*record)["url"].get<std::string>(), "http://127.0.0.1:"));
    names.insert((*record)["name"].get<std::string>());
  }
  EXPECT_EQ(names.size(), 20u);
  EXPECT_EQ(List(out_).size(), 60u);  // NAME.html, NAME.txt and NAME.json for each page
  EXPECT_EQ(ReadFile(out_ + "/page7.txt"), "ttt");
  EXPECT_THAT(ReadFile(stderr_path()), HasSubstr("20 of 20 pages done, 0 failed"));
}

TEST_F(CommandTest, UserWithoutPasswordNeedsATerminal) {
  // Standard input is /dev/null here: nobody could type the password unseen.
  EXPECT_EQ(Run(kGood, {"--user", "bob", Page(1)}), 2);
  EXPECT_THAT(ReadFile(stderr_path()),
              HasSubstr("--user USER asks for the password on the terminal, and standard input is "
                        "not one; give --user USER:PASSWORD"));
  // The refusal comes before any page is started, so not even a failure record is written.
  EXPECT_THAT(List(out_), ::testing::IsEmpty());
}

TEST_F(CommandTest, FailingPageIsListedAndExitsOne) {
  int status = Run("hello; read; error UNAVAILABLE Could not connect to server",
                   {"http://127.0.0.1:8/missing"});
  EXPECT_EQ(status, 1);
  std::string err = ReadFile(stderr_path());
  EXPECT_THAT(err, HasSubstr("127.0.0.1_8_missing (http://127.0.0.1:8/missing): UNAVAILABLE: "
                             "Could not connect to server"));
  absl::StatusOr<k27::Json> record =
      k27::ParseJson(ReadFile(out_ + "/127.0.0.1_8_missing.json"), "NAME.json");
  ASSERT_TRUE(record.ok()) << record.status();
  EXPECT_EQ((*record)["code"], "UNAVAILABLE");
  EXPECT_EQ((*record)["message"], "Could not connect to server");
  // A failed page leaves its record and nothing else, so a script can tell from the files alone
  // that there is no content.
  EXPECT_THAT(List(out_), ::testing::ElementsAre("127.0.0.1_8_missing.json"));
}

// The client quotes the last line of the helper's standard error in its message; bytes there that
// are not UTF-8 (an overlong form, a surrogate, a lead byte of no sequence) must not cost the page
// its record.
TEST_F(CommandTest, FailureRecordIsWrittenWhateverBytesTheHelperLeft) {
  // The bytes form three bad groups parted by spaces (0x20): C0 80, then ED A0 80, then F5 80 80
  // 80.
  int status =
      Run("stderr-hex C08020EDA08020F5808080; exit 1", {"--json", "http://127.0.0.1:8/bytes"});
  EXPECT_EQ(status, 1);
  // U+FFFD, the replacement character, in UTF-8. One stands for each bad byte, not for each
  // sequence, so the groups become two, three and four of them.
  const std::string r = "\xEF\xBF\xBD";
  const std::string repaired = r + r + " " + r + r + r + " " + r + r + r + r;
  absl::StatusOr<k27::Json> record =
      k27::ParseJson(ReadFile(out_ + "/127.0.0.1_8_bytes.json"), "NAME.json");
  ASSERT_TRUE(record.ok()) << record.status() << "\n" << ReadFile(stderr_path());
  EXPECT_EQ((*record)["code"], "UNAVAILABLE");
  // The message takes the last line without its newline, while stderr_tail below keeps it.
  EXPECT_THAT((*record)["message"].get<std::string>(), ::testing::EndsWith(": " + repaired));
  EXPECT_EQ((*record)["stderr_tail"], repaired + "\n");
  absl::StatusOr<k27::Json> line = k27::ParseJson(ReadFile(stdout_path()), "the --json line");
  ASSERT_TRUE(line.ok()) << line.status();
  // The line on standard output and the file hold the same record, so the repair must reach both.
  EXPECT_EQ(*line, *record);
}

// A page is tried again only when another try may cure its failure: a crash, once without being
// asked; with --retries N, a crash or the network's failure up to N times; never the memory cap,
// a refusal or another limit. The record counts the tries and names the failure's kind.
struct TriesCase {
  std::string name;
  std::vector<std::string> args;
  std::string script;  // after "count FILE"; the run number goes from 1
  int exit_status;
  int tries;
  std::string failure;          // the record's "failure"; empty: none
  std::string retried_because;  // a part of the client's first failure; empty: none
  absl::Duration paused;        // the back-off's pauses, at least
};

std::vector<TriesCase> TriesCases() {
  const std::string rest = "response; artifact html 10; artifact text 3; complete";
  auto error = [](const std::string& code, const std::string& kind) {
    return absl::StrCat(R"(control {"type":"error","code":")", code,
                        R"(","message":"it failed","kind":")", kind, R"("})");
  };
  const std::string network = error("UNAVAILABLE", "network");
  return {
      {"the network failed twice, then rendered",
       {"--retries", "2"},
       "hello; read; before-run 3 " + network + "; before-run 3 exit 0; " + rest,
       0,
       3,
       "",
       "",
       absl::Milliseconds(1500)},
      {"the network failed for good",
       {"--retries=1"},
       "hello; read; " + network,
       1,
       2,
       "network",
       "",
       absl::Milliseconds(500)},
      {"the network's failure is not tried again without --retries",
       {},
       "hello; read; " + network,
       1,
       1,
       "network",
       "",
       absl::ZeroDuration()},
      {"a crash is tried once more without being asked",
       {},
       "hello; read; response; before-run 2 exit 3; artifact html 10; artifact text 3; complete",
       0,
       2,
       "",
       "",
       absl::Milliseconds(500)},
      {"a crash, and again",
       {},
       "hello; read; response; exit 3",
       1,
       2,
       "crash",
       "",
       absl::Milliseconds(500)},
      {"--retries 0 tries a crash no more",
       {"--retries", "0"},
       "hello; read; response; exit 3",
       1,
       1,
       "crash",
       "",
       absl::ZeroDuration()},
      {"the memory cap is never tried again",
       {"--retries", "3"},
       "hello; read; response; " + error("RESOURCE_EXHAUSTED", "out-of-memory"),
       1,
       1,
       "out-of-memory",
       "",
       absl::ZeroDuration()},
      {"nor a refusal",
       {"--retries", "3"},
       "hello; read; " + error("PERMISSION_DENIED", "policy"),
       1,
       1,
       "policy",
       "",
       absl::ZeroDuration()},
      {"nor a limit of the request",
       {"--retries", "3"},
       "hello; read; error RESOURCE_EXHAUSTED too big",
       1,
       1,
       "page",
       "",
       absl::ZeroDuration()},
      {"a helper that failed at start-up is replaced by the client",
       {},
       "before-run 2 exit 4; hello; read; " + rest,
       0,
       1,
       "",
       "exited with status 4 before hello",
       absl::ZeroDuration()},
  };
}

TEST_F(CommandTest, TriesAreCountedInTheRecord) {
  for (const TriesCase& c : TriesCases()) {
    SCOPED_TRACE(c.name);
    const std::string counter = dir_ + "/runs";
    unlink(counter.c_str());
    std::vector<std::string> args = c.args;
    args.push_back("http://127.0.0.1:8/page");
    const absl::Time start = absl::Now();
    EXPECT_EQ(Run(absl::StrCat("count ", counter, "; ", c.script), args), c.exit_status)
        << ReadFile(stderr_path());
    EXPECT_GE(absl::Now() - start, c.paused);
    absl::StatusOr<k27::Json> record =
        k27::ParseJson(ReadFile(out_ + "/127.0.0.1_8_page.json"), "NAME.json");
    ASSERT_TRUE(record.ok()) << record.status();
    EXPECT_EQ((*record)["ok"], c.exit_status == 0);
    EXPECT_EQ((*record)["tries"], c.tries);
    EXPECT_EQ(record->value("failure", ""), c.failure);
    if (c.retried_because.empty()) {
      EXPECT_FALSE(record->contains("retried_because"));
    } else {
      EXPECT_EQ((*record)["retried_because"]["code"], "UNAVAILABLE");
      EXPECT_THAT((*record)["retried_because"]["message"].get<std::string>(),
                  HasSubstr(c.retried_because));
    }
    unlink((out_ + "/127.0.0.1_8_page.json").c_str());
  }
}

TEST_F(CommandTest, HelpersStartedAheadEndWithTheRun) {
  // More pages than jobs: the tool keeps two helpers started ahead, and none outlives it.
  const std::string helpers = dir_ + "/helpers";
  const std::string engines = dir_ + "/engines";
  std::vector<std::string> args = {"-j", "2", "--prestart", "2"};
  for (int i = 0; i < 6; ++i) args.push_back(Page(i));
  // Both log steps come before the hello, so helpers started ahead that never get a page are
  // recorded too, along with the child process of each.
  EXPECT_EQ(Run(absl::StrCat("log ", helpers, "; log-child ", engines, "; ", kGood), args), 0)
      << ReadFile(stderr_path());
  // Six pages with three files each: HTML, text and record.
  EXPECT_EQ(List(out_).size(), 18u);
  auto pids = [](const std::string& path) {
    std::vector<pid_t> found;
    for (absl::string_view line : absl::StrSplit(ReadFile(path), '\n', absl::SkipEmpty())) {
      pid_t pid;
      if (absl::SimpleAtoi(line, &pid)) found.push_back(pid);
    }
    return found;
  };
  // Six rendered; of those started for pages that never came, at most the two kept ahead.
  EXPECT_GE(pids(helpers).size(), 6u);
  EXPECT_LE(pids(helpers).size(), 8u);
  // A process counts as gone when its /proc entry cannot be read or when it is a zombie. The state
  // letter follows the parenthesis that closes the command name, hence the search for ") Z".
  auto gone = [](pid_t pid) {
    std::string stat = ReadFile(absl::StrCat("/proc/", pid, "/stat"));
    return stat.empty() || stat.find(") Z") != std::string::npos;
  };
  for (const std::string& file : {helpers, engines}) {
    for (pid_t pid : pids(file)) {
      // Each process gets up to ten seconds, since its end may lag a little behind the tool's. The
      // poll without descriptors is only a 10 ms sleep.
      absl::Time until = absl::Now() + absl::Seconds(10);
      while (!gone(pid) && absl::Now() < until) poll(nullptr, 0, 10);
      EXPECT_TRUE(gone(pid)) << file << " " << pid;
    }
  }
}

// A bad flag value and a page that does not exist both exit with 2, not with the 1 of a failed
// page. Help that was asked for is no error: it exits with 0 and goes to standard output.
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
      hang, {"-j", "2", "http://127.0.0.1:8/a", "http://127.0.0.1:8/b", "http://127.0.0.1:8/c"});
  // The marker is filled once a helper has started its engine process. A signal sent earlier could
  // find nothing running, and the test would prove nothing about cleaning up.
  ASSERT_TRUE(WaitFor([&] { return !ReadFile(marker).empty(); })) << "no helper started";
  pid_t engine = 0;
  ASSERT_TRUE(absl::SimpleAtoi(ReadFile(marker), &engine));
  ASSERT_EQ(kill(tool, SIGINT), 0);
  // The shell's convention for a process ended by a signal: 128 plus 2, the number of SIGINT.
  EXPECT_EQ(Wait(tool), 130);
  // No page had ended, so the directory must be empty. The loop comes first so that a leftover
  // temporary file is reported by name.
  for (const std::string& name : List(out_)) {
    EXPECT_FALSE(absl::StrContains(name, ".tmp-")) << name;
  }
  EXPECT_TRUE(List(out_).empty());
  // The engine process was reparented when its helper died; it must be gone, or a zombie that
  // its new parent has yet to reap.
  EXPECT_TRUE(WaitFor([&] { return ProcessGone(engine); }, absl::Seconds(10))) << engine;
  EXPECT_THAT(ReadFile(stderr_path()), HasSubstr("interrupted"));
}

TEST_F(CommandTest, UnknownOptionsAndUnreadableListsSayWhy) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The messages are compared whole, so nothing else may reach standard error. "--ver" is not
  // taken as short for --version; it only earns the suggestion.
  const std::vector<Case> cases = {
      {{"-V"}, "web-render: unknown option -V (see web-render --help)\n"},
      {{"--ver"}, "web-render: unknown option --ver (did you mean --version?)\n"},
      {{"--urls-from", "/nonexistent/urls.txt"},
       "web-render: cannot read --urls-from /nonexistent/urls.txt: No such file or directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    EXPECT_EQ(Run(kGood, c.args), 2);
    EXPECT_EQ(ReadFile(stderr_path()), c.message);
  }
  // Bundled short options: -q and -o DIR.
  EXPECT_EQ(Run(kGood, {"-qo", dir_ + "/bundled", Page(1)}), 0) << ReadFile(stderr_path());
  // With -q even the closing summary is left out, so standard error has to be empty after a good
  // run.
  EXPECT_EQ(ReadFile(stderr_path()), "");
  // In the bundle, -o stands last and takes the next argument as its directory.
  EXPECT_THAT(List(dir_ + "/bundled"),
              ::testing::ElementsAre("page1.html", "page1.json", "page1.txt"));
}

TEST_F(CommandTest, UrlListWithByteOrderMarkCommentsAndABadLine) {
  // The byte order mark must be dropped before the first line is read, or its "#" would not be
  // seen as the start of a comment. A "#" after a space starts a comment too, but the one inside
  // "b#part" belongs to the URL and stays.
  std::string list = WritePage("urls.txt",
                               "\xEF\xBB\xBF# pages to check\n"
                               "http://127.0.0.1:8/fixed.html # the fixed one\n"
                               "http://127.0.0.1:8/b#part\n");
  EXPECT_EQ(Run(kGood, {"--json", "--urls-from", list}), 0) << ReadFile(stderr_path());
  std::vector<std::string> urls;
  for (const std::string& line :
       std::vector<std::string>(absl::StrSplit(ReadFile(stdout_path()), '\n', absl::SkipEmpty()))) {
    absl::StatusOr<k27::Json> record = k27::ParseJson(line, "a --json line");
    ASSERT_TRUE(record.ok()) << record.status();
    urls.push_back((*record)["url"].get<std::string>());
  }
  EXPECT_THAT(urls, ::testing::UnorderedElementsAre("http://127.0.0.1:8/fixed.html",
                                                    "http://127.0.0.1:8/b#part"));
  // The name comes from the URL alone; had the trailing comment been kept, it would show up here.
  EXPECT_THAT(List(out_), ::testing::Contains("127.0.0.1_8_fixed.html"));
  EXPECT_THAT(List(out_), ::testing::Contains("127.0.0.1_8_fixed.json"));

  std::string bad = WritePage("bad.txt", "http://127.0.0.1:8/a\n\nwww.example.com\n");
  EXPECT_EQ(Run(kGood, {"-o", dir_ + "/never", "--urls-from", bad}), 2);
  EXPECT_EQ(ReadFile(stderr_path()),
            absl::StrCat("web-render: ", bad,
                         ":3: no such file, and not an http(s) URL: www.example.com\n"));
  EXPECT_TRUE(List(dir_ + "/never").empty()) << "nothing is rendered after a usage error";
}

// A page that fails on a re-run keeps only its new record: no HTML, text or PNG of the earlier
// run beside it. A re-run without --image drops the old PNG the same way.
TEST_F(CommandTest, ReRunLeavesOnlyThisRunsFilesOfAPage) {
  const std::string url = "http://127.0.0.1:8/page";
  const std::string name = "127.0.0.1_8_page";
  // A snapshot artifact is what becomes the PNG, so this script leaves four files where kGood
  // leaves three.
  const std::string with_image =
      "hello; read; response; artifact html 10; artifact text 3; artifact snapshot 8; complete";
  ASSERT_EQ(Run(with_image, {"--image", url}), 0) << ReadFile(stderr_path());
  ASSERT_THAT(List(out_),
              ::testing::ElementsAre(name + ".html", name + ".json", name + ".png", name + ".txt"));
  EXPECT_EQ(Run(kGood, {url}), 0) << ReadFile(stderr_path());
  EXPECT_THAT(List(out_), ::testing::ElementsAre(name + ".html", name + ".json", name + ".txt"));
  // Brings the PNG back, so that the failing run after it has all three content files to remove.
  ASSERT_EQ(Run(with_image, {"--image", url}), 0);
  EXPECT_EQ(Run("hello; read; error UNAVAILABLE Could not connect to server", {url}), 1);
  EXPECT_THAT(List(out_), ::testing::ElementsAre(name + ".json"));
  absl::StatusOr<k27::Json> record = Record(name);
  ASSERT_TRUE(record.ok()) << record.status();
  EXPECT_EQ((*record)["ok"], false);
  // The record lists only files that exist after this run, which for a failed page is the record
  // itself.
  EXPECT_EQ((*record)["files"], k27::Json({{"json", out_ + "/" + name + ".json"}}));
}

TEST_F(CommandTest, FailOnHttpErrorCountsA404AsFailed) {
  // The plain "response" step offers no choice of status, so the script sends the control message
  // itself, with a 404 in it.
  const std::string not_found =
      "hello; read; control {\"type\":\"response\",\"final_url\":\"http://127.0.0.1:8/gone\","
      "\"status_code\":404,\"headers\":[],\"redirect_count\":0}; artifact html 10; "
      "artifact text 3; complete";
  const std::string url = "http://127.0.0.1:8/gone";
  const std::string name = "127.0.0.1_8_gone";
  // Without the flag an error page is a page like any other.
  EXPECT_EQ(Run(not_found, {url}), 0) << ReadFile(stderr_path());
  absl::StatusOr<k27::Json> record = Record(name);
  ASSERT_TRUE(record.ok()) << record.status();
  EXPECT_EQ((*record)["ok"], true);
  EXPECT_EQ((*record)["response"]["status_code"], 404);

  // The same page and script again, now with the flag. The second record replaces the first under
  // the same name, so it has to be read anew.
  EXPECT_EQ(Run(not_found, {"--fail-on-http-error", url}), 1) << ReadFile(stderr_path());
  record = Record(name);
  ASSERT_TRUE(record.ok()) << record.status();
  EXPECT_EQ((*record)["ok"], false);
  EXPECT_EQ((*record)["code"], "NOT_FOUND");
  EXPECT_EQ((*record)["message"],
            "the server answered HTTP 404, a failure with --fail-on-http-error");
  // The verdict changes ok, code and message, but the response is still reported as it came.
  EXPECT_EQ((*record)["response"]["status_code"], 404);
  std::string err = ReadFile(stderr_path());
  EXPECT_THAT(err, HasSubstr("1 of 1 pages done, 1 failed"));
  EXPECT_THAT(err, HasSubstr(absl::StrCat("FAILED ", name, " (", url,
                                          "): NOT_FOUND: the server "
                                          "answered HTTP 404")));
  // What the server sent is still kept: the error page is the page's content.
  EXPECT_EQ(ReadFile(out_ + "/" + name + ".txt"), "ttt");
}

TEST_F(CommandTest, FailuresAreToldInTheToolsTerms) {
  struct Case {
    std::string script;
    std::vector<std::string> args;
    std::string message;
    std::string hint;
    std::string helper_message;  // "" when `message` is the helper's
  };
  // The first case keeps the helper's message and adds only a hint, so "helper_message" is empty.
  // In the second the tool puts its own message in place, and the helper's words must survive in
  // "helper_message".
  const std::vector<Case> cases = {
      // The helper's words stay; the hint names the flag.
      {"hello; read; response; error RESOURCE_EXHAUSTED web-render exceeded options.max_redirects",
       {"--max-redirects", "2", "http://127.0.0.1:8080/loop"},
       "web-render exceeded options.max_redirects",
       "the page redirected more often than --max-redirects allows (2 in this run); raise it with "
       "--max-redirects N",
       ""},
      // All the helper could say is that no response came; the tool knows the port.
      {"hello; read; error UNAVAILABLE The page completed without an HTTP response",
       {"http://127.0.0.1:6000/"},
       "the engine refuses to connect to port 6000, which browsers block as unsafe",
       "serve the page on another port",
       "The page completed without an HTTP response"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    ASSERT_EQ(Run(c.script, c.args), 1);
    // The name is taken from the listing rather than worked out from the URL, which needs exactly
    // one file in the directory.
    std::vector<std::string> files = List(out_);
    ASSERT_EQ(files.size(), 1u);
    absl::StatusOr<k27::Json> record = k27::ParseJson(ReadFile(out_ + "/" + files[0]), "NAME.json");
    ASSERT_TRUE(record.ok()) << record.status();
    EXPECT_EQ((*record)["message"], c.message);
    EXPECT_EQ((*record)["hint"], c.hint);
    if (c.helper_message.empty()) {
      EXPECT_FALSE(record->contains("helper_message"));
    } else {
      EXPECT_EQ((*record)["helper_message"], c.helper_message);
    }
    std::string err = ReadFile(stderr_path());
    // The closing newline pins the hint to the end of its line, so nothing may follow it.
    EXPECT_THAT(err, HasSubstr(absl::StrCat(c.message, "; hint: ", c.hint, "\n")));
    // Clears the output for the next case, whose page has another name; the old record would
    // otherwise make it two files.
    ASSERT_EQ(system(absl::StrCat("rm -rf '", out_, "'").c_str()), 0);
  }
}

// On a terminal the live line shows the renders in flight before any page has ended.
TEST_F(CommandTest, LiveLineShowsRendersInFlightFromTheStart) {
  // A pseudo-terminal stands in for the user's: the tool gets one end as its standard error, and
  // the test reads the other.
  int master = -1, terminal = -1;
  ASSERT_EQ(openpty(&master, &terminal, nullptr, nullptr, nullptr), 0);
  // Both renders hang, so "0/2 done, 2 rendering" stays true until the interrupt and the test does
  // not race against a page that ends.
  pid_t tool = Start("hello; read; response; hang",
                     {"-j", "2", "http://127.0.0.1:8/a", "http://127.0.0.1:8/b"}, terminal);
  // The tool holds its own copy. If this one stayed open, the reads on the master side would not
  // fail once the tool has gone, and the draining loop would have to wait out its timeout.
  close(terminal);
  std::string seen;
  absl::Time until = absl::Now() + absl::Seconds(30);
  // Output is gathered until the text appears, because one read may bring only a part of the line.
  // A poll that times out after a second just leads back to the check of the 30 s limit.
  while (!absl::StrContains(seen, "0/2 done, 2 rendering") && absl::Now() < until) {
    pollfd entry = {master, POLLIN, 0};
    if (poll(&entry, 1, 1000) <= 0) continue;
    char buffer[1024];
    ssize_t n = read(master, buffer, sizeof(buffer));
    if (n > 0) seen.append(buffer, static_cast<size_t>(n));
  }
  EXPECT_THAT(seen, HasSubstr("0/2 done, 2 rendering, "));
  ASSERT_EQ(kill(tool, SIGINT), 0);
  // The tool must not block on a full terminal while it ends.
  for (;;) {
    pollfd entry = {master, POLLIN, 0};
    // Ends after 30 s of silence. The usual end is the read below, which returns an error or
    // nothing when the terminal's other side is closed.
    if (poll(&entry, 1, 30000) <= 0) break;
    char buffer[1024];
    if (read(master, buffer, sizeof(buffer)) <= 0) break;
  }
  // Waiting comes only after the draining; the other way round, a tool stuck on a full terminal
  // would never be reaped.
  EXPECT_EQ(Wait(tool), 130);
  close(master);
}

// Nothing the run reads is ever written over or removed, whatever name it goes by in the output
// folder: the run is refused before any helper starts. A link to an input is not the input.
TEST_F(CommandTest, NoOutputOverwritesWhatTheRunReads) {
  const std::string url = "http://127.0.0.1:8/x";
  const std::string name = "127.0.0.1_8_x";
  struct Case {
    std::string name;
    // Makes the input in `dir_` or in `out_`, returns the arguments and the file to keep safe.
    std::function<std::pair<std::vector<std::string>, std::string>()> scene;
    std::string refusal;  // empty: the run goes on
  };
  const std::vector<Case> cases = {
      {"a page rendered into its own folder",
       [&] {
         const std::string page = WritePage("page.html", "<p>mine</p>");
         return std::make_pair(std::vector<std::string>{"-o", dir_, page}, page);
       },
       "the output would overwrite the page " + dir_ + "/page.html"},
      {"a page whose text would take a name it has",
       [&] {
         const std::string notes = WritePage("notes.txt", "mine");
         return std::make_pair(std::vector<std::string>{"-o", dir_, notes}, notes);
       },
       "notes.txt"},
      {"a hard link of a page in the output folder",
       [&] {
         const std::string page = WritePage("page.html", "<p>mine</p>");
         EXPECT_EQ(link(page.c_str(), (out_ + "/page.html").c_str()), 0);
         return std::make_pair(std::vector<std::string>{page}, page);
       },
       "is the same file"},
      {"a --cookies file that the page's cookies would replace",
       [&] {
         const std::string cookies = out_ + "/" + name + ".cookies.json";
         std::ofstream(cookies) << "[]";
         return std::make_pair(std::vector<std::string>{"--cookies", cookies, url}, cookies);
       },
       "the --cookies file"},
      {"a --script file in a page file's name",
       [&] {
         const std::string script = out_ + "/" + name + ".har";
         std::ofstream(script) << "1";
         return std::make_pair(std::vector<std::string>{"--script", script, url}, script);
       },
       "the --script file"},
      {"a --style file in a page file's name",
       [&] {
         const std::string style = out_ + "/" + name + ".console.json";
         std::ofstream(style) << "p{}";
         return std::make_pair(std::vector<std::string>{"--style", style, url}, style);
       },
       "the --style file"},
      {"the --urls-from list in the record's name",
       [&] {
         const std::string list = out_ + "/" + name + ".json";
         std::ofstream(list) << url << "\n";
         return std::make_pair(std::vector<std::string>{"--urls-from", list}, list);
       },
       "the --urls-from list"},
      {"a link in the output folder to the page, which is replaced",
       [&] {
         const std::string page = WritePage("page.html", "<p>mine</p>");
         EXPECT_EQ(symlink(page.c_str(), (out_ + "/page.html").c_str()), 0);
         return std::make_pair(std::vector<std::string>{page}, page);
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(system(absl::StrCat("rm -rf '", out_, "' && mkdir '", out_, "'").c_str()), 0);
    const std::string helpers = dir_ + "/helpers";
    unlink(helpers.c_str());
    const auto [args, safe] = c.scene();
    const std::string before = ReadFile(safe);
    ASSERT_FALSE(before.empty());
    const int status = Run(absl::StrCat("log ", helpers, "; ", kGood), args);
    EXPECT_EQ(ReadFile(safe), before);
    if (c.refusal.empty()) {
      EXPECT_EQ(status, 0) << ReadFile(stderr_path());
      continue;
    }
    EXPECT_EQ(status, 2);
    EXPECT_THAT(ReadFile(stderr_path()), HasSubstr(c.refusal));
    EXPECT_THAT(ReadFile(stderr_path()), HasSubstr("give the pages an output folder of their own"));
    EXPECT_EQ(ReadFile(helpers), "") << "a helper started";
  }
}

// A folder that takes no file is found out before the first page, not after every render.
TEST_F(CommandTest, FolderThatTakesNoFileIsRefusedBeforeAnyPage) {
  const std::string helpers = dir_ + "/helpers";
  const std::string script = absl::StrCat("log ", helpers, "; ", kGood);
  int status = 0;
  if (geteuid() == 0) {
    // Root writes into any folder whatever its mode: only a read-only file system stops it.
    std::optional<int> run = RunOnMount("ro,size=64k", script, {Page(1)});
    if (!run.has_value()) GTEST_SKIP() << "no private mount namespace here (unshare -m)";
    status = *run;
  } else {
    ASSERT_EQ(mkdir(out_.c_str(), 0555), 0);
    status = Run(script, {Page(1)});
  }
  EXPECT_EQ(status, 2);
  EXPECT_THAT(ReadFile(stderr_path()),
              HasSubstr(absl::StrCat("web-render: cannot write into the output folder ", out_, ": ",
                                     geteuid() == 0 ? "Read-only file system" : "Permission denied",
                                     " (-o DIR names another)")));
  EXPECT_EQ(ReadFile(helpers), "") << "a helper started";
}

// On a full disk the run stops starting pages: each page has its whole set of files with its
// record, or its record alone saying what is missing, or nothing; every --json line names only
// files that are there, and the summary says why the run stopped.
TEST_F(CommandTest, FullDiskStopsTheRunAndLeavesNoPartOfAPage) {
  // Each page takes about 40 KiB of the 128 KiB: the fourth finds the disk full.
  const std::string big = "hello; read; response; artifact html 30000; artifact text 3; complete";
  std::vector<std::string> args = {"-j", "1", "--json"};
  for (int i = 0; i < 12; ++i) args.push_back(absl::StrCat("http://127.0.0.1:8/p", i));
  std::optional<int> status = RunOnMount("size=128k", big, args);
  if (!status.has_value()) GTEST_SKIP() << "no private mount namespace here (unshare -m)";
  EXPECT_EQ(*status, 1) << ReadFile(stderr_path());
  const std::string err = ReadFile(stderr_path());
  EXPECT_THAT(err, HasSubstr("No space left on device"));
  EXPECT_THAT(err, HasSubstr("pages not started: RESOURCE_EXHAUSTED"));
  EXPECT_THAT(err, HasSubstr("hint: make room on the output folder's file system"));
  EXPECT_THAT(err, ::testing::Not(HasSubstr("INTERNAL")));

  // What was left, by page.
  std::map<std::string, std::set<std::string>> left;
  for (const std::string& file : List(kept())) {
    EXPECT_FALSE(absl::StrContains(file, ".tmp-")) << file;
    EXPECT_FALSE(absl::StrContains(file, "probe")) << file;
    const size_t dot = file.find('.', file.find("_p"));
    left[file.substr(0, dot)].insert(file.substr(dot));
  }
  std::vector<std::string> lines = absl::StrSplit(ReadFile(stdout_path()), '\n', absl::SkipEmpty());
  ASSERT_EQ(lines.size(), 12u);
  int whole = 0, record_alone = 0, not_started = 0;
  for (const std::string& line : lines) {
    absl::StatusOr<k27::Json> record = k27::ParseJson(line, "a --json line");
    ASSERT_TRUE(record.ok()) << record.status();
    const std::string name = (*record)["name"];
    SCOPED_TRACE(name);
    for (const auto& [key, path] : (*record)["files"].items()) {
      const std::string file = path.get<std::string>();
      ASSERT_TRUE(absl::StartsWith(file, out_ + "/")) << file;
      EXPECT_TRUE(left[name].count(file.substr(out_.size() + 1 + name.size())) == 1)
          << "the --json line names " << file << ", which is not there";
    }
    const std::set<std::string>& files = left[name];
    if ((*record)["ok"] == true) {
      EXPECT_EQ(files, (std::set<std::string>{".html", ".json", ".txt"}));
      ++whole;
    } else if (record->value("rendered", true) == false) {
      EXPECT_EQ((*record)["code"], "RESOURCE_EXHAUSTED");
      EXPECT_TRUE(files.empty());
      ++not_started;
    } else {
      EXPECT_EQ((*record)["code"], "RESOURCE_EXHAUSTED");
      EXPECT_THAT((*record)["message"].get<std::string>(), HasSubstr("No space left on device"));
      EXPECT_EQ((*record)["missing"], k27::Json({"html", "text"}));
      if (!files.empty()) {
        EXPECT_EQ(files, std::set<std::string>{".json"});
        absl::StatusOr<k27::Json> kept_record =
            k27::ParseJson(ReadFile(kept() + "/" + name + ".json"), "NAME.json");
        ASSERT_TRUE(kept_record.ok()) << kept_record.status();
        EXPECT_EQ(*kept_record, *record);
        ++record_alone;
      }
    }
  }
  EXPECT_GE(whole, 1);
  EXPECT_GE(record_alone + not_started, 1);
  EXPECT_GE(not_started, 1) << "the run went on after the disk was full";
  EXPECT_THAT(err, HasSubstr(absl::StrCat("stopped, ", not_started, " pages not started")));
}

}  // namespace
