// A `web-render serve` process for end-to-end tests: started on a port of 127.0.0.1 the system
// chooses, on the test run's shared display, with its standard error in a file; the port is read
// from its first line. Signals, the exit status and the log are the test's to look at.
//
//   ServeProcess service({"--allow-private-networks", "-j", "2"});
//   ASSERT_TRUE(service.started()) << service.log();
//   httplib::Client http("127.0.0.1", service.port());
//
// Thread-safety: one object per test, used by the test's thread.

#ifndef TOOLS_WEB_RENDER_SERVE_SERVE_TEST_UTIL_H_
#define TOOLS_WEB_RENDER_SERVE_SERVE_TEST_UTIL_H_

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"
#include "tests/support/test_http_server.h"
#include "tests/support/test_util.h"

namespace k27::tools::web_render::testing {

// Gate holds the answers of a page until it is opened: a render that stays in flight for as long
// as a test needs it to.
class Gate {
 public:
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }
  void Open() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// HeldPage makes `path` of a page server answer only once it is opened, or destroyed: a render
// that stays in flight for as long as a test needs it to. Declare it after the server, so that it
// opens before the server waits for its answers.
class HeldPage {
 public:
  HeldPage(::k27::testing::TestHttpServer& pages, const std::string& path)
      : gate_(std::make_shared<Gate>()) {
    pages.Handle(path, [gate = gate_](const ::k27::testing::RecordedRequest&) {
      gate->Wait();
      return ::k27::testing::Reply{.body = "<p>released</p>"};
    });
  }
  HeldPage(const HeldPage&) = delete;
  HeldPage& operator=(const HeldPage&) = delete;
  ~HeldPage() { gate_->Open(); }
  void Open() { gate_->Open(); }

 private:
  std::shared_ptr<Gate> gate_;
};

class ServeProcess {
 public:
  // Starts K27_WEB_RENDER serve --listen 127.0.0.1:0 `args`, with `env` (NAME=VALUE) added to
  // its environment, and waits for its port. With `own_display` the environment names no display
  // and the service starts its own. A `launcher` runs the service, which it must exec.
  explicit ServeProcess(std::vector<std::string> args, std::vector<std::string> extra_env = {},
                        bool own_display = false, const std::vector<std::string>& launcher = {}) {
    static int serial = 0;
    log_path_ = absl::StrCat(::testing::TempDir(), "/serve_", getpid(), "_", ++serial, ".log");
    args.insert(args.begin(), {K27_WEB_RENDER, "serve", "--listen", "127.0.0.1:0"});
    args.insert(args.begin(), launcher.begin(), launcher.end());
    std::vector<std::string> env = std::move(extra_env);
    std::optional<std::string> display = ::k27::testing::SharedTestDisplay();
    if (!display.has_value() && getenv("DISPLAY") != nullptr) display = getenv("DISPLAY");
    if (display.has_value() && !own_display) env.push_back(absl::StrCat("DISPLAY=", *display));
    pid_ = ::k27::testing::StartProgram(std::move(args), std::move(env), "", log_path_);
    if (pid_ < 0) return;
    ::k27::testing::WaitFor([&] {
      const std::string text = log();
      const size_t at = text.find("listening on http://127.0.0.1:");
      if (at == std::string::npos) return ::k27::testing::ProcessGone(pid_);
      const size_t start = at + sizeof("listening on http://127.0.0.1:") - 1;
      return absl::SimpleAtoi(text.substr(start, text.find('/', start) - start), &port_);
    });
  }
  ServeProcess(const ServeProcess&) = delete;
  ServeProcess& operator=(const ServeProcess&) = delete;
  ~ServeProcess() {
    if (pid_ > 0 && !waited_) {
      kill(pid_, SIGKILL);
      Wait();
    }
    unlink(log_path_.c_str());
  }

  bool started() const { return pid_ > 0 && port_ > 0; }
  pid_t pid() const { return pid_; }
  int port() const { return port_; }
  std::string log() const { return ::k27::testing::ReadFile(log_path_); }

  // Signal sends `signal` to the service.
  void Signal(int signal) { kill(pid_, signal); }
  // Wait returns the exit status, or 128 + the signal that ended the service.
  int Wait() {
    int status = 0;
    waited_ = true;
    if (waitpid(pid_, &status, 0) != pid_) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  std::string log_path_;
  pid_t pid_ = -1;
  int port_ = 0;
  bool waited_ = false;
};

}  // namespace k27::tools::web_render::testing

#endif  // TOOLS_WEB_RENDER_SERVE_SERVE_TEST_UTIL_H_
