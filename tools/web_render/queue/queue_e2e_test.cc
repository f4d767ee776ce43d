// The queue's commands end to end, as a user runs them on one machine: a redis-server of the
// test's own (AOF, so that a restart keeps what was acknowledged), local pages from the test's
// HTTP server, workers of the real command with the real helper. One worker is killed with
// SIGKILL in the middle of its renders; Redis is stopped and started again under running workers.

#include <httplib.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "k27/json_codec.h"
#include "tests/support/test_http_server.h"
#include "tests/support/test_util.h"
#include "tools/web_render/queue/job.h"
#include "tools/web_render/queue/queue_store.h"
#include "tools/web_render/queue/test_redis_server.h"

namespace k27::tools::web_render::queue {
namespace {

using ::k27::testing::ReadFile;
using ::k27::testing::WaitFor;
using ::testing::HasSubstr;

// Renders on a loaded machine with two cores take their time: the bounds only stop a hang.
constexpr absl::Duration kRunBound = absl::Minutes(12);

class QueueE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = absl::StrCat(::testing::TempDir(), "/queue_e2e_XXXXXX");
    ASSERT_NE(mkdtemp(dir_.data()), nullptr);
    out_ = dir_ + "/out";
    redis_ = std::make_unique<testing::TestRedisServer>(dir_, /*aof=*/true);
    ASSERT_TRUE(redis_->Start()) << "cannot start " << testing::kRedisServer;
    look_ = std::make_unique<RedisConnection>(redis_->target());
    std::optional<std::string> display = ::k27::testing::SharedTestDisplay();
    if (display.has_value()) env_.push_back("DISPLAY=" + *display);
  }
  void TearDown() override {
    for (auto& [name, pid] : workers_) {
      if (pid > 0) kill(pid, SIGKILL), waitpid(pid, nullptr, 0);
    }
    redis_.reset();
    ASSERT_EQ(system(absl::StrCat("rm -rf '", dir_, "'").c_str()), 0);
  }

  // Pages serves `count` pages, each naming its number, and returns their URLs.
  std::vector<std::string> Pages(int count) {
    std::vector<std::string> urls;
    for (int i = 0; i < count; ++i) {
      const std::string path = absl::StrCat("/page/", i);
      http_.Serve(path, {.body = absl::StrCat("<!doctype html><title>page ", i,
                                              "</title><body><h1>page number ", i, "</h1><p>",
                                              std::string(2000, 'x'), "</p></body>")});
      urls.push_back(http_.Url(path));
    }
    return urls;
  }

  int Run(std::vector<std::string> args) {
    args.insert(args.begin(), K27_WEB_RENDER);
    pid_t pid = ::k27::testing::StartProgram(args, env_, dir_ + "/run.out", dir_ + "/run.err");
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  void Enqueue(const std::vector<std::string>& urls) {
    std::ofstream(dir_ + "/urls") << absl::StrJoin(urls, "\n") << "\n";
    ASSERT_EQ(Run({"enqueue", "--redis", redis_->url(), "--stream", "pages", "--urls-from",
                   dir_ + "/urls", "--timeout", "30"}),
              0)
        << ReadFile(dir_ + "/run.err");
    EXPECT_THAT(ReadFile(dir_ + "/run.out"), HasSubstr(absl::StrCat(urls.size(), " jobs added")));
  }

  void StartWorker(const std::string& name) {
    workers_[name] = ::k27::testing::StartProgram(
        {K27_WEB_RENDER, "worker", "--redis", redis_->url(), "--stream", "pages", "--name", name,
         "-j", "4", "-o", out_, "--claim-after", "10", "--max-deliveries", "2", "-q"},
        env_, "", absl::StrCat(dir_, "/", name, ".err"));
    ASSERT_GT(workers_[name], 0);
  }

  // StopWorker sends SIGTERM and returns the exit status.
  int StopWorker(const std::string& name) {
    pid_t pid = workers_[name];
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    workers_[name] = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  int64_t Length(const std::string& key) {
    absl::StatusOr<Reply> reply = look_->Command({"XLEN", key});
    return reply.ok() ? Integer(reply->get()) : -1;
  }

  std::vector<Delivery> Entries(const std::string& key) {
    absl::StatusOr<Reply> reply = look_->Command({"XRANGE", key, "-", "+"});
    return reply.ok() ? ParseEntries(reply->get()) : std::vector<Delivery>();
  }

  // PendingOf is the entries pending with `consumer`.
  std::set<std::string> PendingOf(const std::string& consumer) {
    std::set<std::string> entries;
    absl::StatusOr<Reply> reply =
        look_->Command({"XPENDING", "pages", "web-render", "-", "+", "1000", consumer});
    for (size_t i = 0; reply.ok() && i < Size(reply->get()); ++i) {
      entries.insert(Text(At(At(reply->get(), i), 0)));
    }
    return entries;
  }

  // Records reads the results stream: each record by job id, in order (a job twice is a fault).
  std::multimap<std::string, Json> Records() {
    std::multimap<std::string, Json> records;
    for (const Delivery& entry : Entries("pages:results")) {
      absl::StatusOr<Json> record = ParseJson(*Field(entry.fields, kRecordField), "a record");
      EXPECT_TRUE(record.ok()) << record.status();
      if (record.ok()) records.emplace(*Field(entry.fields, kJobField), *record);
    }
    return records;
  }

  // ExpectWhole checks that the files a record names exist and are the page's, whole.
  void ExpectWhole(const Json& record, int page) {
    SCOPED_TRACE(record.dump());
    ASSERT_TRUE(record.value("ok", false));
    const std::string html = ReadFile(record["files"]["html"].get<std::string>());
    EXPECT_THAT(html, HasSubstr(absl::StrCat("page number ", page, "<")));
    EXPECT_THAT(html, HasSubstr("</html>"));
    EXPECT_THAT(ReadFile(record["files"]["text"].get<std::string>()),
                HasSubstr(absl::StrCat("page number ", page)));
    absl::StatusOr<Json> json =
        ParseJson(ReadFile(record["files"]["json"].get<std::string>()), "NAME.json");
    ASSERT_TRUE(json.ok()) << json.status();
    EXPECT_EQ((*json)["name"], record["job"]);
  }

  // JobsByUrl maps each job's URL to its id and entry, from the jobs stream.
  std::map<std::string, std::pair<std::string, std::string>> JobsByUrl() {
    std::map<std::string, std::pair<std::string, std::string>> jobs;
    for (const Delivery& entry : Entries("pages")) {
      jobs[*Field(entry.fields, kUrlField)] = {*Field(entry.fields, kIdField), entry.entry};
    }
    return jobs;
  }

  std::string dir_, out_;
  std::vector<std::string> env_;
  ::k27::testing::TestHttpServer http_;
  std::unique_ptr<testing::TestRedisServer> redis_;
  std::unique_ptr<RedisConnection> look_;
  std::map<std::string, pid_t> workers_;
};

TEST_F(QueueE2eTest, AKilledWorkersJobsAreRenderedOnceByTheOthers) {
  std::vector<std::string> urls = Pages(300);
  // A page whose server is never there: every delivery fails UNAVAILABLE and hands it back,
  // until it goes to the dead-letter stream.
  const std::string never =
      absl::StrCat("http://127.0.0.1:", ::k27::testing::UnusedLocalPort(), "/never");
  urls.push_back(never);
  Enqueue(urls);
  for (const char* name : {"a", "b", "c"}) StartWorker(name);

  // In the middle of its renders: a fifth of the batch done and jobs in B's hands.
  ASSERT_TRUE(
      WaitFor([&] { return Length("pages:results") >= 60 && !PendingOf("b").empty(); }, kRunBound))
      << ReadFile(dir_ + "/b.err");
  // Writes are held while B dies, so that what B held is read before anyone claims it.
  ASSERT_TRUE(look_->Command({"CLIENT", "PAUSE", "60000", "WRITE"}).ok());
  kill(workers_["b"], SIGKILL);
  waitpid(workers_["b"], nullptr, 0);
  workers_["b"] = -1;
  const std::set<std::string> held = PendingOf("b");
  ASSERT_TRUE(look_->Command({"CLIENT", "UNPAUSE"}).ok());
  ASSERT_FALSE(held.empty());

  ASSERT_TRUE(WaitFor(
      [&] {
        return Length("pages:results") + Length("pages:dead") >= 301 && PendingOf("b").empty();
      },
      kRunBound))
      << "results " << Length("pages:results") << ", dead " << Length("pages:dead") << "\n"
      << ReadFile(dir_ + "/a.err") << ReadFile(dir_ + "/c.err");
  EXPECT_EQ(StopWorker("a"), 0) << ReadFile(dir_ + "/a.err");
  EXPECT_EQ(StopWorker("c"), 0) << ReadFile(dir_ + "/c.err");

  const std::map<std::string, std::pair<std::string, std::string>> jobs = JobsByUrl();
  const std::multimap<std::string, Json> records = Records();
  ASSERT_EQ(records.size(), 300u);
  size_t delivered_twice = 0;
  for (int i = 0; i < 300; ++i) {
    const auto& [id, entry] = jobs.at(urls[i]);
    SCOPED_TRACE(absl::StrCat(urls[i], " ", id, " ", entry));
    ASSERT_EQ(records.count(id), 1u);
    const Json& record = records.find(id)->second;
    ExpectWhole(record, i);
    EXPECT_THAT(record["worker"].get<std::string>(), ::testing::AnyOf("a", "b", "c"));
    const int64_t deliveries = record["deliveries"].get<int64_t>();
    // Only what B held when it died was delivered twice, and it all was.
    EXPECT_EQ(deliveries, held.contains(entry) ? 2 : 1);
    if (deliveries == 2) {
      ++delivered_twice;
      EXPECT_NE(record["worker"], "b");
    }
  }
  const bool never_held = held.contains(jobs.at(never).second);
  EXPECT_EQ(delivered_twice, held.size() - (never_held ? 1 : 0));

  std::vector<Delivery> dead = Entries("pages:dead");
  ASSERT_EQ(dead.size(), 1u);
  EXPECT_EQ(*Field(dead[0].fields, kUrlField), never);
  EXPECT_EQ(*Field(dead[0].fields, "deliveries"), "3");
  EXPECT_THAT(*Field(dead[0].fields, "error"), HasSubstr("UNAVAILABLE"));

  // What queue-status and results show of it.
  ASSERT_EQ(Run({"queue-status", "--redis", redis_->url(), "--stream", "pages", "--json"}), 0);
  absl::StatusOr<Json> status = ParseJson(ReadFile(dir_ + "/run.out"), "queue-status");
  ASSERT_TRUE(status.ok()) << status.status();
  EXPECT_EQ((*status)["done"], 300);
  EXPECT_EQ((*status)["dead"], 1);
  EXPECT_EQ((*status)["pending"], 0);
  EXPECT_EQ((*status)["waiting"], 0);
  ASSERT_EQ(Run({"results", "--redis", redis_->url(), "--stream", "pages"}), 0);
  std::vector<std::string> lines =
      absl::StrSplit(ReadFile(dir_ + "/run.out"), '\n', absl::SkipEmpty());
  EXPECT_EQ(lines.size(), 300u);
}

TEST_F(QueueE2eTest, ARedisRestartLosesNoAcknowledgedWork) {
  std::vector<std::string> urls = Pages(80);
  Enqueue(urls);
  StartWorker("a");
  StartWorker("b");
  ASSERT_TRUE(WaitFor([&] { return Length("pages:results") >= 20; }, kRunBound))
      << ReadFile(dir_ + "/a.err");
  redis_->Stop();
  // Each worker sees the connection go, and waits with back-off while it renders on.
  ASSERT_TRUE(WaitFor(
      [&] {
        return absl::StrContains(ReadFile(dir_ + "/a.err"), "tries again") &&
               absl::StrContains(ReadFile(dir_ + "/b.err"), "tries again");
      },
      kRunBound));
  ASSERT_TRUE(redis_->Restart());
  look_->Close();
  const std::vector<Delivery> before = Entries("pages:results");
  ASSERT_GE(before.size(), 20u);

  ASSERT_TRUE(WaitFor([&] { return Length("pages:results") >= 80; }, kRunBound))
      << ReadFile(dir_ + "/a.err") << ReadFile(dir_ + "/b.err");
  EXPECT_EQ(StopWorker("a"), 0) << ReadFile(dir_ + "/a.err");
  EXPECT_EQ(StopWorker("b"), 0) << ReadFile(dir_ + "/b.err");
  EXPECT_THAT(ReadFile(dir_ + "/a.err"), HasSubstr("again"));

  const std::vector<Delivery> after = Entries("pages:results");
  // What was acknowledged before the stop is still there, first, unchanged.
  ASSERT_GE(after.size(), before.size());
  for (size_t i = 0; i < before.size(); ++i) {
    EXPECT_EQ(after[i].entry, before[i].entry);
    EXPECT_EQ(after[i].fields, before[i].fields);
  }
  const std::map<std::string, std::pair<std::string, std::string>> jobs = JobsByUrl();
  const std::multimap<std::string, Json> records = Records();
  EXPECT_EQ(records.size(), 80u);
  for (int i = 0; i < 80; ++i) {
    const std::string& id = jobs.at(urls[i]).first;
    SCOPED_TRACE(id);
    ASSERT_EQ(records.count(id), 1u);
    ExpectWhole(records.find(id)->second, i);
  }
  EXPECT_EQ(PendingOf("a").size() + PendingOf("b").size(), 0u);
}

TEST_F(QueueE2eTest, SigtermHandsBackAJobStillRenderingAndTheNextWorkerTakesItAtOnce) {
  http_.Hang("/slow");
  Enqueue({http_.Url("/slow")});
  workers_["a"] = ::k27::testing::StartProgram(
      {K27_WEB_RENDER, "worker", "--redis", redis_->url(), "--stream", "pages", "--name", "a", "-j",
       "2", "-o", out_, "--grace", "1", "--metrics-port", "0"},
      env_, "", dir_ + "/a.err");
  ASSERT_TRUE(WaitFor([&] { return !http_.RequestsFor("/slow").empty(); }, kRunBound))
      << ReadFile(dir_ + "/a.err");
  ASSERT_EQ(PendingOf("a").size(), 1u);
  const std::string entry = *PendingOf("a").begin();
  // /metrics, on the port the worker chose, counts the job in hand.
  std::string port;
  ASSERT_TRUE(WaitFor([&] {
    const std::string log = ReadFile(dir_ + "/a.err");
    const size_t at = log.find("metrics on http://127.0.0.1:");
    if (at == std::string::npos) return false;
    port = log.substr(at + 28, log.find('/', at + 28) - at - 28);
    return true;
  }));
  httplib::Client metrics("127.0.0.1", std::stoi(port));
  httplib::Result page = metrics.Get("/metrics");
  ASSERT_TRUE(page) << port;
  EXPECT_THAT(page->body, HasSubstr("web_render_queue_in_hand 1\n"));
  EXPECT_THAT(page->body, HasSubstr("web_render_in_flight 1\n"));

  // The render hangs past the grace: the job goes back, and the worker exits 0.
  EXPECT_EQ(StopWorker("a"), 0) << ReadFile(dir_ + "/a.err");
  EXPECT_THAT(ReadFile(dir_ + "/a.err"), HasSubstr("go back to the queue"));
  absl::StatusOr<Reply> error = look_->Command({"HGET", "pages:errors", entry});
  ASSERT_TRUE(error.ok());
  EXPECT_THAT(Text(error->get()), HasSubstr("stopped before the render ended"));
  EXPECT_EQ(PendingOf("a").size(), 1u) << "a job handed back stays pending";
  // However long a worker waits before claiming, a job handed back is claimed at once.
  workers_["b"] = ::k27::testing::StartProgram(
      {K27_WEB_RENDER, "worker", "--redis", redis_->url(), "--stream", "pages", "--name", "b", "-j",
       "1", "-o", out_, "--grace", "1", "--claim-after", "3600"},
      env_, "", dir_ + "/b.err");
  ASSERT_TRUE(WaitFor([&] { return PendingOf("b").contains(entry); }, kRunBound))
      << ReadFile(dir_ + "/b.err");
  EXPECT_EQ(StopWorker("b"), 0) << ReadFile(dir_ + "/b.err");
  EXPECT_EQ(Length("pages:results"), 0);
}

TEST_F(QueueE2eTest, APasswordIsNeitherShownNorLeftInTheArguments) {
  ASSERT_TRUE(look_->Command({"CONFIG", "SET", "requirepass", "s3cret-pw"}).ok());
  const std::string url = absl::StrCat("redis://:s3cret-pw@127.0.0.1:", redis_->port(), "/0");
  // A wrong one is refused without being repeated.
  EXPECT_EQ(
      Run({"queue-status", "--redis",
           absl::StrCat("redis://:not-it@127.0.0.1:", redis_->port(), "/0"), "--stream", "pages"}),
      1);
  EXPECT_THAT(ReadFile(dir_ + "/run.err"), HasSubstr("refused the login"));
  EXPECT_THAT(ReadFile(dir_ + "/run.err"), ::testing::Not(HasSubstr("not-it")));
  // The right one, in the URL: `ps` soon shows it starred out, while the command runs on.
  pid_t follow = ::k27::testing::StartProgram(
      {K27_WEB_RENDER, "results", "--follow", "--redis", url, "--stream", "pages"}, env_,
      dir_ + "/follow.out", dir_ + "/follow.err");
  ASSERT_GT(follow, 0);
  const std::string cmdline = absl::StrCat("/proc/", follow, "/cmdline");
  EXPECT_TRUE(WaitFor([&] { return absl::StrContains(ReadFile(cmdline), "redis://:*********@"); }))
      << ReadFile(cmdline);
  EXPECT_THAT(ReadFile(cmdline), ::testing::Not(HasSubstr("s3cret")));
  kill(follow, SIGTERM);
  int status = 0;
  waitpid(follow, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadFile(dir_ + "/follow.err");
  // From a file, the same.
  std::ofstream(dir_ + "/password") << "s3cret-pw\n";
  EXPECT_EQ(Run({"queue-status", "--redis", redis_->url(), "--redis-password-file",
                 dir_ + "/password", "--stream", "pages", "--json"}),
            0)
      << ReadFile(dir_ + "/run.err");
  EXPECT_THAT(ReadFile(dir_ + "/run.out"), HasSubstr("\"waiting\":0"));
  EXPECT_THAT(
      ReadFile(dir_ + "/run.out") + ReadFile(dir_ + "/run.err") + ReadFile(dir_ + "/follow.err"),
      ::testing::Not(HasSubstr("s3cret")));
}

}  // namespace
}  // namespace k27::tools::web_render::queue
