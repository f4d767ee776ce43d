#include "tests/support/names_page.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "k27/logging.h"
#include "tests/support/test_util.h"

namespace k27::testing {
namespace {

constexpr char kNames[] =
    "192.0.2.8 page.test\n"
    "127.0.0.1 loop.test\n"
    "::1 loop6.test\n"
    "192.0.2.9 mixed.test\n"
    "127.0.0.2 mixed.test\n";
constexpr char kRebindFirst[] = "192.0.2.7 rebind.test\n";
constexpr char kRebindThen[] = "127.0.0.1 rebind.test\n";

// Line is how an arrival is named in the record.
std::string Line(const RecordedRequest& request) {
  return absl::StrCat(request.method, " ", request.path);
}

}  // namespace

PrivateHosts::PrivateHosts() {
  std::string dir = (std::filesystem::temp_directory_path() / "k27-hosts-XXXXXX").string();
  CHECK(mkdtemp(dir.data()) != nullptr) << "cannot make a folder for a hosts file";
  dir_ = dir;
  hosts_ = dir_ + "/hosts";
  nsswitch_ = dir_ + "/nsswitch.conf";
  std::ofstream(nsswitch_) << "hosts: files\n";
  Write("");
}

PrivateHosts::~PrivateHosts() {
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

// A lookup may read the file while it is rewritten (the rebinding happens while a page loads), so
// the text goes over the old one in one write, never through an empty file as a truncation and a
// second write would leave it: a reader sees either text whole when both are the same length, as
// the rebinding's are.
void PrivateHosts::Write(const std::string& text) const {
  const int fd = open(hosts_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  CHECK(fd >= 0) << "cannot open " << hosts_;
  CHECK(pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()))
      << "cannot write " << hosts_;
  CHECK(ftruncate(fd, static_cast<off_t>(text.size())) == 0) << "cannot cut " << hosts_;
  close(fd);
}

std::optional<std::vector<std::string>> PrivateHosts::Launcher() const {
  std::vector<std::string> command = {"/usr/bin/unshare", "-m", "--propagation", "private"};
  // Root may mount in a mount namespace of its own; anyone else needs a user namespace too.
  if (geteuid() != 0) command.insert(command.begin() + 1, "-r");
  command.insert(command.end(),
                 {"/bin/sh", "-c",
                  "mount --bind \"$1\" /etc/hosts && mount --bind \"$2\" /etc/nsswitch.conf && "
                  "shift 2 && exec \"$@\"",
                  "sh", hosts_, nsswitch_});
  if (!std::filesystem::exists(command[0])) return std::nullopt;
  std::vector<std::string> probe = command;
  probe.push_back("/bin/true");
  const pid_t pid = StartProgram(probe, {}, "", "");
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    return std::nullopt;
  }
  return command;
}

NamesPage::NamesPage(TestHttpServer& server, const PrivateHosts& hosts) : server_(server) {
  hosts.Write(absl::StrCat(kNames, kRebindFirst));
  const std::string port = absl::StrCat(server.port());
  // The second image of rebind.test is asked for once the first has come, by which time the
  // name answers loopback.
  const std::string page = absl::StrCat(
      "<p>names</p>\n"
      "<img src='http://loop.test:",
      port, "/inside/name-image'>\n<img src='http://mixed.test:", port,
      "/inside/mixed-image'>\n<img src='https://loop6.test:", port,
      "/inside/tls-image'>\n<iframe src='http://loop6.test:", port,
      "/inside/frame'></iframe>\n"
      "<img src='http://nowhere.test/inside/unresolved-image'>\n"
      "<img id=first src='http://rebind.test/outside/rebind-1'>\n"
      "<script>\n"
      "const pending = [fetch('http://nowhere.test/inside/fetch').catch(() => {}),\n"
      "  new Promise((done) => { const s = new WebSocket('ws://loop.test:",
      port,
      "/inside/ws'); s.onerror = s.onclose = done; }),\n"
      "  new Promise((done) => { const first = document.getElementById('first');\n"
      "    first.onload = first.onerror = done; }).then(() => new Promise((done) => {\n"
      "    const second = new Image(); second.onload = second.onerror = done;\n"
      "    second.src = 'http://rebind.test/outside/rebind-2'; }))];\n"
      "Promise.all(pending).then(() => { window.settled = true; });\n"
      "</script>");
  Reply html;
  html.body = page;
  // By the egress point's address, or by name when nothing resolves it before the proxy.
  server.Serve("http://192.0.2.8/outside/names", html);
  server.Serve(url(), html);
  Reply image;
  image.body = "GIF89a";
  image.content_type = "image/gif";
  for (const char* host : {"192.0.2.7", "rebind.test"}) {
    server.Handle(absl::StrCat("http://", host, "/outside/rebind-1"),
                  [&hosts, image](const RecordedRequest&) {
                    hosts.Write(absl::StrCat(kNames, kRebindThen));
                    return image;
                  });
    server.Serve(absl::StrCat("http://", host, "/outside/rebind-2"), image);
  }
}

std::string NamesPage::url() const { return "http://page.test/outside/names"; }

std::string NamesPage::InsideUrl() const {
  return absl::StrCat("http://loop.test:", server_.port(), "/inside/page");
}

std::vector<std::string> NamesPage::Reached() const {
  std::vector<std::string> reached;
  for (const RecordedRequest& request : server_.Arrivals()) {
    if (request.method == "CONNECT" || absl::StrContains(request.path, "/inside/")) {
      reached.push_back(Line(request));
    }
  }
  return reached;
}

bool NamesPage::RebindingLedToTheFirstAnswer() const {
  int found = 0;
  for (const RecordedRequest& request : server_.Arrivals()) {
    for (const char* path : {"/outside/rebind-1", "/outside/rebind-2"}) {
      if (request.path == absl::StrCat("http://192.0.2.7", path) &&
          request.Header("Host") == "rebind.test") {
        ++found;
      }
    }
  }
  return found == 2;
}

std::vector<std::string> NamesPage::Missing() const {
  const std::string port = absl::StrCat(server_.port());
  std::vector<std::string> missing;
  const std::vector<std::string> reached = Reached();
  for (const std::string& wanted : {
           absl::StrCat("GET http://loop.test:", port, "/inside/name-image"),
           absl::StrCat("GET http://mixed.test:", port, "/inside/mixed-image"),
           absl::StrCat("CONNECT loop6.test:", port),
           absl::StrCat("GET http://loop6.test:", port, "/inside/frame"),
           std::string("GET http://nowhere.test/inside/unresolved-image"),
           std::string("GET http://nowhere.test/inside/fetch"),
           absl::StrCat("GET ws://loop.test:", port, "/inside/ws"),
       }) {
    if (std::find(reached.begin(), reached.end(), wanted) == reached.end()) {
      missing.push_back(wanted);
    }
  }
  return missing;
}

}  // namespace k27::testing
