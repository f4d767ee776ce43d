// The deployment files of deploy/ as shipped: nginx (Debian's nginx-light, run unprivileged with
// its own prefix on loopback) in front of three `web-render serve` instances takes a burst of
// renders while one instance is killed, and answers every one, and passes on the 503 of a full
// service with its Retry-After; the systemd unit passes
// `systemd-analyze verify`, and so does the queue worker's.

#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_replace.h"
#include "absl/strings/str_split.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "sdk/http/render_client/client_test_util.h"
#include "tests/support/test_http_server.h"
#include "tests/support/test_util.h"
#include "tools/web_render/serve/serve_test_util.h"

namespace k27 {
namespace {

using ::k27::sdk::http::render_client::testing::Descendants;
using ::k27::testing::ProcessGone;
using ::k27::testing::ReadFile;
using ::k27::testing::WaitFor;
using ::k27::tools::web_render::testing::HeldPage;
using ::k27::tools::web_render::testing::ServeProcess;

bool Executable(const char* path) { return access(path, X_OK) == 0; }

std::string ScratchDir(const char* name) {
  std::string dir = absl::StrCat(::testing::TempDir(), "/", name, "_XXXXXX");
  return mkdtemp(dir.data()) != nullptr ? dir : "";
}

// RendersOk reads renders_total{code="OK"} from an instance's /metrics; -1 when it cannot.
int64_t RendersOk(int port) {
  httplib::Client http("127.0.0.1", port);
  httplib::Result res = http.Get("/metrics");
  if (!res) return -1;
  std::smatch match;
  static const std::regex ok(R"re(web_render_renders_total\{code="OK"\} (\d+))re");
  if (!std::regex_search(res->body, match, ok)) return 0;
  int64_t n = 0;
  return absl::SimpleAtoi(match[1].str(), &n) ? n : -1;
}

// StartInstances starts three services with `args` (and --allow-private-networks: the pages are
// on 127.0.0.1) and tells whether all three came up.
bool StartInstances(std::vector<std::string> args,
                    std::vector<std::unique_ptr<ServeProcess>>& instances,
                    std::vector<int>& ports) {
  args.push_back("--allow-private-networks");
  for (int i = 0; i < 3; ++i) {
    instances.push_back(std::make_unique<ServeProcess>(args));
    if (!instances.back()->started()) {
      ADD_FAILURE() << instances.back()->log();
      return false;
    }
    ports.push_back(instances.back()->port());
  }
  return true;
}

// Nginx runs /usr/sbin/nginx in the foreground on deploy/nginx/web-render.conf, with the
// instances' ports and its own listening port put in place of the file's, and every path of its
// own (pid, logs, temporary files) in a scratch folder.
class Nginx {
 public:
  Nginx(const std::vector<int>& upstreams, int port) : port_(port) {
    prefix_ = ScratchDir("nginx");
    std::string site = ReadFile(K27_DEPLOY_DIR "/nginx/web-render.conf");
    const char* shipped[] = {"127.0.0.1:8081", "127.0.0.1:8082", "127.0.0.1:8083"};
    for (size_t i = 0; i < 3; ++i) {
      site = absl::StrReplaceAll(site, {{shipped[i], absl::StrCat("127.0.0.1:", upstreams[i])}});
    }
    site =
        absl::StrReplaceAll(site, {{"listen 8080;", absl::StrCat("listen 127.0.0.1:", port, ";")}});
    std::ofstream(prefix_ + "/web-render.conf") << site;
    std::ofstream(prefix_ + "/nginx.conf")
        << absl::StrCat("worker_processes 1;\npid ", prefix_, "/nginx.pid;\nerror_log ", prefix_,
                        "/error.log info;\nevents { worker_connections 512; }\nhttp {\n",
                        "  log_format upstreams '$status $upstream_addr';\n  access_log ", prefix_,
                        "/access.log upstreams;\n", "  client_body_temp_path ", prefix_, "/body;\n",
                        "  proxy_temp_path ", prefix_, "/proxy;\n  fastcgi_temp_path ", prefix_,
                        "/fastcgi;\n", "  uwsgi_temp_path ", prefix_, "/uwsgi;\n  scgi_temp_path ",
                        prefix_, "/scgi;\n", "  include ", prefix_, "/web-render.conf;\n}\n");
    std::vector<std::string> args = {
        "/usr/sbin/nginx",       "-p", prefix_,      "-e", prefix_ + "/error.log", "-c",
        prefix_ + "/nginx.conf", "-g", "daemon off;"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    char* envp[] = {nullptr};
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), envp) != 0) pid_ = -1;
  }
  ~Nginx() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (!prefix_.empty()) system(absl::StrCat("rm -rf '", prefix_, "'").c_str());
  }
  bool Ready() {
    return WaitFor([&] {
             httplib::Client http("127.0.0.1", port_);
             httplib::Result res = http.Get("/healthz");
             return (res && res->status == 200) || ProcessGone(pid_);
           }) &&
           !ProcessGone(pid_);
  }
  std::string error_log() const { return ReadFile(prefix_ + "/error.log"); }
  std::string access_log() const { return ReadFile(prefix_ + "/access.log"); }
  int port() const { return port_; }

 private:
  std::string prefix_;
  pid_t pid_ = -1;
  int port_;
};

TEST(DeployTest, NginxSpreadsABurstAndRetriesWhatADeadInstanceHeld) {
  if (!Executable("/usr/sbin/nginx")) GTEST_SKIP() << "no /usr/sbin/nginx (scripts/install-deps)";
  k27::testing::TestHttpServer pages;
  pages.Serve("/page", {.body = "<h1>behind nginx</h1>"});
  std::vector<std::unique_ptr<ServeProcess>> instances;
  std::vector<int> ports;
  for (int i = 0; i < 3; ++i) {
    instances.push_back(std::make_unique<ServeProcess>(
        std::vector<std::string>{"--allow-private-networks", "-j", "2", "--queue", "16"}));
    ASSERT_TRUE(instances.back()->started()) << instances.back()->log();
    ports.push_back(instances.back()->port());
  }
  Nginx nginx(ports, k27::testing::UnusedLocalPort());
  ASSERT_TRUE(nginx.Ready()) << nginx.error_log();

  constexpr int kRenders = 36;
  constexpr int kClients = 12;
  std::atomic<int> next{0};
  std::atomic<int> answered{0};
  std::vector<int> statuses(kRenders, 0);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&] {
      for (int i = next++; i < kRenders; i = next++) {
        httplib::Client http("127.0.0.1", nginx.port());
        http.set_read_timeout(std::chrono::seconds(100));
        httplib::Result res =
            http.Get(absl::StrCat("/render.txt?settle_ms=300&url=",
                                  httplib::detail::encode_query_param(pages.Url("/page")), "%3F", i)
                         .c_str());
        statuses[i] = res ? res->status : -1;
        ++answered;
      }
    });
  }
  // A third of the way in, with renders running and queued on every instance, the middle one
  // dies without a word.
  ASSERT_TRUE(WaitFor([&] { return answered >= kRenders / 3; }));
  const std::vector<pid_t> orphans = Descendants(instances[1]->pid());
  instances[1]->Signal(SIGKILL);
  EXPECT_EQ(instances[1]->Wait(), 128 + SIGKILL);
  for (std::thread& client : clients) client.join();

  for (int i = 0; i < kRenders; ++i) EXPECT_EQ(statuses[i], 200) << i << "\n" << nginx.error_log();
  // Some answers came from a second instance: nginx sent on what the dead one held.
  const std::string access = nginx.access_log();
  EXPECT_THAT(access, ::testing::HasSubstr(absl::StrCat("127.0.0.1:", ports[1], ", 127.0.0.1:")))
      << access;
  // The load was spread: the living instances rendered, and so did the dead one before it died.
  const int64_t first = RendersOk(ports[0]);
  const int64_t third = RendersOk(ports[2]);
  const std::string dead_log = instances[1]->log();
  EXPECT_GE(first, 5);
  EXPECT_GE(third, 5);
  EXPECT_THAT(dead_log, ::testing::HasSubstr(" 200 OK "));
  // The dead instance's helpers do not live on: their parent's end closes their pipes.
  for (pid_t pid : orphans) EXPECT_TRUE(WaitFor([&] { return ProcessGone(pid); })) << pid;
}

// Every instance busy: each answers 503, nginx tries the next, and the client gets the last 503
// with the instance's Retry-After.
TEST(DeployTest, NginxPassesTheLast503WithRetryAfter) {
  if (!Executable("/usr/sbin/nginx")) GTEST_SKIP() << "no /usr/sbin/nginx (scripts/install-deps)";
  k27::testing::TestHttpServer pages;
  HeldPage gate(pages, "/held");
  std::vector<std::unique_ptr<ServeProcess>> instances;
  std::vector<int> ports;
  ASSERT_TRUE(StartInstances({"-j", "1", "--queue", "0"}, instances, ports));
  Nginx nginx(ports, k27::testing::UnusedLocalPort());
  ASSERT_TRUE(nginx.Ready()) << nginx.error_log();
  const std::string held =
      "/render.txt?settle_ms=0&url=" + httplib::detail::encode_query_param(pages.Url("/held"));
  std::vector<std::future<int>> running;
  for (int i = 0; i < 3; ++i) {
    running.push_back(std::async(std::launch::async, [&] {
      httplib::Client http("127.0.0.1", nginx.port());
      http.set_read_timeout(std::chrono::seconds(60));
      httplib::Result res = http.Get(held.c_str());
      return res ? res->status : -1;
    }));
  }
  ASSERT_TRUE(WaitFor([&] { return pages.RequestsFor("/held").size() == 3; }));
  httplib::Client http("127.0.0.1", nginx.port());
  httplib::Result full = http.Get(held.c_str());
  ASSERT_TRUE(full);
  EXPECT_EQ(full->status, 503);
  EXPECT_EQ(full->get_header_value("Retry-After"), "1");
  EXPECT_THAT(full->body, ::testing::HasSubstr("\"code\":\"UNAVAILABLE\""));
  gate.Open();
  for (std::future<int>& status : running) EXPECT_EQ(status.get(), 200);
}

TEST(DeployTest, SystemdUnitsVerify) {
  if (!Executable("/usr/bin/systemd-analyze")) GTEST_SKIP() << "no systemd-analyze";
  struct Unit {
    const char* file;
    const char* instance;
    const char* exec_start;
  };
  const Unit units[] = {
      {"web-render@.service", "web-render@8081.service",
       "ExecStart=/usr/local/bin/web-render serve"},
      {"web-render-worker@.service", "web-render-worker@1.service",
       "ExecStart=/usr/local/bin/web-render worker"},
  };
  for (const Unit& shipped : units) {
    SCOPED_TRACE(shipped.file);
    const std::string dir = ScratchDir("unit");
    ASSERT_FALSE(dir.empty());
    // The unit as shipped, with ExecStart naming this build's program, as an instance.
    std::string unit = ReadFile(absl::StrCat(K27_DEPLOY_DIR "/systemd/", shipped.file));
    ASSERT_THAT(unit, ::testing::HasSubstr(shipped.exec_start));
    unit = absl::StrReplaceAll(unit, {{"/usr/local/bin/web-render", K27_WEB_RENDER}});
    const std::string path = absl::StrCat(dir, "/", shipped.instance);
    std::ofstream(path) << unit;
    const std::string output = dir + "/verify.txt";
    const int status = system(
        absl::StrCat("/usr/bin/systemd-analyze verify '", path, "' > '", output, "' 2>&1").c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadFile(output);
    // It also warns without failing: a directive it cannot parse is ignored with a message.
    EXPECT_EQ(ReadFile(output), "");
    system(absl::StrCat("rm -rf '", dir, "'").c_str());
  }
}

}  // namespace
}  // namespace k27
