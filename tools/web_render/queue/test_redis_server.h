// A redis-server of a test's own on a free loopback port, in a scratch folder, with AOF on
// demand (appendfsync always, so that a stop and a start lose nothing acknowledged), stopped with
// the fixture. Redis cannot take port 0, so a port is found by binding and released; a clash
// with another process that took it meanwhile starts again on another.
//
//   TestRedisServer redis(dir, /*aof=*/true);
//   ASSERT_TRUE(redis.Start());
//   ... "redis://127.0.0.1:" + port ...
//   redis.Stop(); ASSERT_TRUE(redis.Restart());   // same port, same data
//
// Thread-safety: one test thread.

#ifndef TOOLS_WEB_RENDER_QUEUE_TEST_REDIS_SERVER_H_
#define TOOLS_WEB_RENDER_QUEUE_TEST_REDIS_SERVER_H_

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "tests/support/test_http_server.h"
#include "tests/support/test_util.h"
#include "tools/web_render/queue/redis_connection.h"

namespace k27::tools::web_render::queue::testing {

inline constexpr char kRedisServer[] = "/usr/bin/redis-server";

class TestRedisServer {
 public:
  TestRedisServer(std::string dir, bool aof) : dir_(std::move(dir)), aof_(aof) {}
  ~TestRedisServer() { Stop(); }
  TestRedisServer(const TestRedisServer&) = delete;
  TestRedisServer& operator=(const TestRedisServer&) = delete;

  // Start starts the server on a free port and waits until it answers PING.
  bool Start() {
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = ::k27::testing::UnusedLocalPort();
      if (Launch()) return true;
    }
    return false;
  }

  // Stop ends the server with SIGTERM, which makes it write and sync its AOF, and reaps it.
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  // Restart starts the server again on the same port over the same folder.
  bool Restart() {
    for (int attempt = 0; attempt < 50; ++attempt) {
      if (Launch()) return true;
    }
    return false;
  }

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  std::string url() const { return absl::StrCat("redis://127.0.0.1:", port_, "/0"); }
  RedisTarget target() const {
    RedisTarget target;
    target.port = port_;
    return target;
  }

 private:
  bool Launch() {
    pid_ = ::k27::testing::StartProgram(
        {kRedisServer, "--port", absl::StrCat(port_), "--bind", "127.0.0.1", "--dir", dir_,
         "--save", "", "--appendonly", aof_ ? "yes" : "no", "--appendfsync", "always",
         "--daemonize", "no", "--protected-mode", "no", "--loglevel", "warning"},
        {}, "", absl::StrCat(dir_, "/redis-", port_, ".log"));
    if (pid_ <= 0) return false;
    RedisConnection probe(target(), absl::Seconds(2));
    const bool up = ::k27::testing::WaitFor([&] {
      if (::k27::testing::ProcessGone(pid_)) return true;
      return probe.Command({"PING"}).ok();
    });
    if (up && !::k27::testing::ProcessGone(pid_)) return true;
    Stop();
    return false;
  }

  const std::string dir_;
  const bool aof_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace k27::tools::web_render::queue::testing

#endif  // TOOLS_WEB_RENDER_QUEUE_TEST_REDIS_SERVER_H_
