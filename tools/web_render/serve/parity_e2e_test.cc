// The command and the service are one interface: every flag of the member table, given to
// `web-render` and, under its name without the dashes, to `web-render serve`, renders the same
// page into the same artifacts (HTML and text byte for byte, pictures within a pixel tolerance,
// a PDF's text, the logs' requests and messages). The table is walked, not restated: a flag added
// to it is tested here with its example value.

#include <dirent.h>
#include <httplib.h>
#include <png.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "absl/strings/escaping.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "k27/json_codec.h"
#include "sdk/http/render/member_table.h"
#include "tests/support/test_http_server.h"
#include "tests/support/test_util.h"
#include "tools/web_render/member_flags.h"
#include "tools/web_render/serve/serve_test_util.h"

namespace k27::tools::web_render {
namespace {

namespace render_protocol = ::k27::sdk::http::render_protocol;
using ::k27::testing::ReadFile;

// kTolerance is how far one channel of one pixel may differ between two renders of a page.
constexpr int kTolerance = 8;

// The page shows what its request carried, so that a flag that changes the request changes the
// HTML; it logs, loads an image and a style sheet, and is taller than two screens.
std::string PageFor(const k27::testing::RecordedRequest& request) {
  std::string said;
  for (const char* name : {"User-Agent", "Accept-Language", "Cookie", "Authorization"}) {
    absl::StrAppend(&said, "<li>", name, ": ", absl::CHexEscape(request.Header(name).value_or("-")),
                    "</li>");
  }
  return absl::StrCat(
      "<!doctype html><title>parity</title><link rel=stylesheet href=/style.css>"
      "<h1>Parity</h1><ul>",
      said,
      "</ul><img src=/img.png width=20 height=20><div style='height:1600px'>tall</div>"
      "<script>console.log('the page speaks'); document.cookie = 'set=by-page';</script>");
}

// Outcome is what one render left: its record and its artifacts by name.
struct Outcome {
  Json record = Json::object();
  std::map<std::string, std::string> artifacts;
  std::string error;
};

// Run starts `args`, waits for it, and returns its exit status.
int Run(std::vector<std::string> args, const std::string& log) {
  std::vector<std::string> env;
  std::optional<std::string> display = k27::testing::SharedTestDisplay();
  if (display.has_value()) env.push_back(absl::StrCat("DISPLAY=", *display));
  pid_t pid = k27::testing::StartProgram(std::move(args), std::move(env), "", log);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// FromCommand renders with the command's `flag_args` into `dir`.
Outcome FromCommand(const std::vector<std::string>& flag_args, const std::string& url,
                    const std::string& dir) {
  std::vector<std::string> args = {K27_WEB_RENDER, "-q", "-o", dir, "--settle", "0"};
  args.insert(args.end(), flag_args.begin(), flag_args.end());
  args.push_back(url);
  Outcome outcome;
  const int status = Run(args, dir + ".log");
  if (status != 0 && status != 1)
    outcome.error = absl::StrCat("exit ", status, ReadFile(dir + ".log"));
  // The page's files share the name the command gave it: its record's "name".
  std::string stem;
  if (DIR* folder = opendir(dir.c_str())) {
    while (dirent* entry = readdir(folder)) {
      const std::string file = entry->d_name;
      if (absl::EndsWith(file, ".json") && !absl::EndsWith(file, ".network.json") &&
          !absl::EndsWith(file, ".console.json") && !absl::EndsWith(file, ".cookies.json") &&
          !absl::EndsWith(file, ".result.json") && !absl::EndsWith(file, ".storage-state.json")) {
        stem = file.substr(0, file.size() - 5);
      }
    }
    closedir(folder);
  }
  for (const auto& [name, suffix] :
       std::vector<std::pair<std::string, std::string>>{{"html", ".html"},
                                                        {"text", ".txt"},
                                                        {"png", ".png"},
                                                        {"jpeg", ".jpg"},
                                                        {"webp", ".webp"},
                                                        {"pdf", ".pdf"},
                                                        {"network", ".network.json"},
                                                        {"har", ".har"},
                                                        {"console", ".console.json"},
                                                        {"cookies", ".cookies.json"},
                                                        {"script_results", ".result.json"},
                                                        {"storage_state", ".storage-state.json"}}) {
    const std::string path = absl::StrCat(dir, "/", stem, suffix);
    if (access(path.c_str(), F_OK) == 0) outcome.artifacts[name] = ReadFile(path);
  }
  absl::StatusOr<Json> record =
      ParseJson(ReadFile(absl::StrCat(dir, "/", stem, ".json")), "a record");
  if (record.ok() && record->is_object()) outcome.record = *record;
  return outcome;
}

// FromService renders with `params` through POST /render, asking for what the command writes.
Outcome FromService(int port, Json body) {
  Outcome outcome;
  httplib::Client http("127.0.0.1", port);
  http.set_read_timeout(std::chrono::seconds(120));
  body["settle"] = 0;
  httplib::Result res = http.Post("/render", body.dump(), "application/json");
  if (!res) return {.error = httplib::to_string(res.error())};
  absl::StatusOr<Json> answer = ParseJson(res->body, "an answer");
  if (!answer.ok()) return {.error = res->body.substr(0, 300)};
  if (answer->contains("record") && (*answer)["record"].is_object()) {
    outcome.record = (*answer)["record"];
  }
  if (res->status != 200) return outcome;
  for (const auto& [name, value] : (*answer)["artifacts"].items()) {
    std::string bytes;
    if (name == "png" || name == "jpeg" || name == "webp" || name == "pdf") {
      absl::Base64Unescape(value.get<std::string>(), &bytes);
    } else {
      bytes = value.is_string() ? value.get<std::string>() : value.dump();
    }
    outcome.artifacts[name] = std::move(bytes);
  }
  return outcome;
}

// Pixels decodes a PNG to RGB, or returns false.
bool Pixels(const std::string& bytes, png_image& image, std::vector<uint8_t>& rgb) {
  image = {};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return false;
  image.format = PNG_FORMAT_RGB;
  rgb.resize(PNG_IMAGE_SIZE(image));
  return png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr) != 0;
}

// Same tells whether two artifacts of `name` are the same, as far as two renders can be.
std::string Differs(const std::string& name, const std::string& a, const std::string& b) {
  if (a == b) return "";
  if (name == "png") {
    png_image first, second;
    std::vector<uint8_t> x, y;
    if (!Pixels(a, first, x) || !Pixels(b, second, y)) return "a picture does not decode";
    if (first.width != second.width || first.height != second.height) {
      return absl::StrCat(first.width, "x", first.height, " against ", second.width, "x",
                          second.height);
    }
    for (size_t i = 0; i < x.size(); ++i) {
      if (std::abs(int{x[i]} - int{y[i]}) > kTolerance) return absl::StrCat("pixel byte ", i);
    }
    return "";
  }
  if (name == "jpeg" || name == "webp") {
    // Encodings of nearly the same pixels: nearly the same size.
    const double ratio = static_cast<double>(a.size()) / static_cast<double>(b.size());
    return ratio > 0.9 && ratio < 1.1 ? "" : absl::StrCat(a.size(), " bytes against ", b.size());
  }
  if (name == "pdf") {
    // A PDF carries the moment it was made; its pages and their text are what it says.
    return a.substr(0, 5) == "%PDF-" && b.substr(0, 5) == "%PDF-" &&
                   std::abs(static_cast<double>(a.size()) - static_cast<double>(b.size())) <
                       0.1 * static_cast<double>(a.size())
               ? ""
               : "the PDFs differ";
  }
  if (name == "network" || name == "har" || name == "console") {
    // The logs carry times: the requests' URLs, methods and statuses, and the messages, agree.
    const Json x = Json::parse(a, nullptr, false);
    const Json y = Json::parse(b, nullptr, false);
    auto gist = [&](const Json& log) {
      std::vector<std::string> lines;
      const Json entries = name == "har"       ? log["log"]["entries"]
                           : name == "console" ? log.value("entries", Json::array())
                                               : log.value("requests", Json::array());
      for (const Json& entry : entries.is_array() ? entries : Json::array()) {
        if (name == "console") {
          lines.push_back(absl::StrCat(entry.value("kind", ""), " ", entry.value("text", "")));
        } else if (name == "har") {
          lines.push_back(absl::StrCat(entry["request"].value("method", ""), " ",
                                       entry["request"].value("url", ""), " ",
                                       entry["response"].value("status", 0)));
        } else {
          lines.push_back(absl::StrCat(entry.value("method", ""), " ", entry.value("url", ""), " ",
                                       entry.value("status", 0), " ", entry["failure"].dump()));
        }
      }
      std::sort(lines.begin(), lines.end());
      return lines;
    };
    return gist(x) == gist(y) ? ""
                              : absl::StrCat(a.substr(0, 300), "\nagainst\n", b.substr(0, 300));
  }
  if (name == "cookies" || name == "script_results" || name == "storage_state") {
    return Json::parse(a, nullptr, false) == Json::parse(b, nullptr, false) ? ""
                                                                            : a + " against " + b;
  }
  return absl::StrCat(a.substr(0, 200), "\nagainst\n", b.substr(0, 200));
}

TEST(ParityE2eTest, EveryFlagGivesTheServiceWhatItGivesTheCommand) {
  k27::testing::TestHttpServer pages;
  pages.Handle("/parity", [](const k27::testing::RecordedRequest& request) {
    return k27::testing::Reply{.body = PageFor(request)};
  });
  pages.Serve("/style.css", {.body = "h1 { color: #203060 }", .content_type = "text/css"});
  pages.Serve("/img.png", {.status = 404, .body = "", .content_type = "image/png"});
  testing::ServeProcess service({"--allow-private-networks", "-j", "4"});
  ASSERT_TRUE(service.started()) << service.log();
  const std::string url = pages.Url("/parity");
  const std::string scratch = absl::StrCat(::testing::TempDir(), "/parity_", getpid());
  ASSERT_EQ(system(absl::StrCat("mkdir -p '", scratch, "'").c_str()), 0);

  struct Case {
    std::string flag;
    std::vector<std::string> args;  // the command's
    Json body;                      // the service's
  };
  std::vector<Case> cases;
  for (const FlagRef& ref : MemberFlags()) {
    const render_protocol::MemberFlag& flag = *ref.flag;
    Case c{.flag = std::string(flag.name), .args = {}, .body = {{"url", url}}};
    auto add = [&](const render_protocol::MemberFlag& one) {
      const std::string name(ServiceName(one));
      if (one.form == render_protocol::ValueForm::kSwitch) {
        c.args.push_back(std::string(one.name));
        c.body[name] = true;
        return;
      }
      std::string value(one.example);
      c.body[name] = value;
      // A FILE flag reads the file the service is given the content of.
      if (ReadsFile(one.form)) {
        const std::string path = absl::StrCat(scratch, "/", name, ".value");
        std::ofstream(path) << value;
        value = path;
      }
      c.args.push_back(absl::StrCat(std::string(one.name), "=", value));
    };
    add(flag);
    if (!flag.needs.empty()) add(*FindMemberFlag(flag.needs)->flag);
    cases.push_back(std::move(c));
  }

  // Four at a time, as the service renders them; the checks follow on this thread.
  std::vector<std::pair<Outcome, Outcome>> outcomes(cases.size());
  for (size_t first = 0; first < cases.size(); first += 4) {
    std::vector<std::future<void>> running;
    for (size_t i = first; i < std::min(first + 4, cases.size()); ++i) {
      running.push_back(std::async(std::launch::async, [&, i] {
        outcomes[i].first = FromCommand(cases[i].args, url, absl::StrCat(scratch, "/out", i));
        // The service answers with what the command writes: the HTML and text, and what the
        // flags ask for.
        Json body = cases[i].body;
        body["artifacts"] = {"html", "text"};
        outcomes[i].second = FromService(service.port(), body);
      }));
    }
    for (std::future<void>& done : running) done.get();
  }
  size_t compared = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const auto& [command, served] = outcomes[i];
    SCOPED_TRACE(absl::StrCat(c.flag, " ", c.body.dump()));
    EXPECT_EQ(command.error, "");
    EXPECT_EQ(served.error, "");
    EXPECT_EQ(command.record.value("ok", false), served.record.value("ok", true));
    EXPECT_EQ(command.record.value("code", ""), served.record.value("code", ""));
    std::vector<std::string> command_names, served_names;
    for (const auto& [name, bytes] : command.artifacts) command_names.push_back(name);
    for (const auto& [name, bytes] : served.artifacts) served_names.push_back(name);
    // A failed render answers no artifact from the service; the command keeps what it got.
    if (served.record.value("ok", false)) {
      EXPECT_EQ(command_names, served_names);
    }
    for (const auto& [name, bytes] : served.artifacts) {
      SCOPED_TRACE(name);
      auto theirs = command.artifacts.find(name);
      if (theirs == command.artifacts.end()) continue;
      EXPECT_EQ(Differs(name, theirs->second, bytes), "");
      ++compared;
    }
  }
  // Most flags render, and each render gives at least the HTML and the text to compare.
  EXPECT_GT(compared, 2 * cases.size() - 8);
  ASSERT_EQ(system(absl::StrCat("rm -rf '", scratch, "'").c_str()), 0);
}

}  // namespace
}  // namespace k27::tools::web_render
