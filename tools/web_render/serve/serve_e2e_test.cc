// `web-render serve` with the real helper, on loopback: every endpoint and error mapping through
// one service, its limits, its back-pressure, and how it stops on SIGTERM and SIGINT.

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <png.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/escaping.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/types/span.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "k27/json_codec.h"
#include "sdk/http/render_client/client_test_util.h"
#include "tests/support/memory_bomb.h"
#include "tests/support/test_http_server.h"
#include "tests/support/test_util.h"
#include "tools/web_render/serve/loopback_test_util.h"
#include "tools/web_render/serve/serve_test_util.h"

namespace k27::tools::web_render {
namespace {

using ::k27::sdk::http::render_client::testing::Descendants;
using ::k27::testing::ProcessGone;
using ::k27::testing::TestHttpServer;
using ::k27::testing::WaitFor;
using testing::Connect;
using ::testing::HasSubstr;
using testing::HeldPage;
using testing::ReadAll;
using testing::ServeProcess;

// Goes into the service's token file and into the clients' requests. The wrong token tried below
// differs only in the case of its last letter.
constexpr char kToken[] = "a-test-token-of-some-length";

// Asks once and does not wait. A failed request counts as false, so the function can be polled
// with WaitFor.
bool MetricsShow(int port, const std::vector<std::string>& lines) {
  httplib::Client http("127.0.0.1", port);
  http.set_bearer_token_auth(kToken);
  httplib::Result res = http.Get("/metrics");
  if (!res) return false;
  for (const std::string& line : lines) {
    // The newline marks the end of the value: without it, "web_render_in_flight 2" would also
    // match a value of 20.
    if (!absl::StrContains(res->body, line + "\n")) return false;
  }
  return true;
}

class ServeE2eTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pages_ = new TestHttpServer;
    pages_->Serve("/page", {.body = "<title>T</title><h1>Hello service</h1>"});
    pages_->Serve("/header",
                  {.body = "<body style='margin:0;padding-top:50px;background:#fff'><div "
                           "style='position:fixed;top:0;left:0;width:100%;height:50px;"
                           "background:#ff00ff'></div><div style='height:5000px;"
                           "background:#0000ff'></div>"});
    pages_->Serve("/tall",
                  {.body = "<body style='margin:0'><div style='height:3000px'>tall</div>"});
    // The page says what query it was asked with, so that a URL's own query shows in its text.
    pages_->Handle("/query", [](const k27::testing::RecordedRequest& request) {
      return k27::testing::Reply{.body = "<p>query " + request.query + "</p>"};
    });
    pages_->Redirect("/hop", "/page");
    pages_->Hang("/slow");
    held_ = new HeldPage(*pages_, "/held");
    token_file_ = absl::StrCat(::testing::TempDir(), "/serve_e2e_token_", getpid());
    std::ofstream(token_file_) << kToken << "\n";
    service_ = new ServeProcess({"--allow-private-networks", "-j", "2", "--queue", "1",
                                 "--token-file", token_file_, "--max-request-bytes", "4096",
                                 "--max-headers", "20", "--read-timeout", "3", "--max-connections",
                                 "6", "--log-json", "--timeout", "20"});
  }
  static void TearDownTestSuite() {
    held_->Open();
    delete service_;
    delete held_;
    delete pages_;
    unlink(token_file_.c_str());
  }
  void SetUp() override {
    ASSERT_TRUE(service_->started()) << service_->log();
    ASSERT_TRUE(WaitFor([] {
      httplib::Client http("127.0.0.1", service_->port());
      httplib::Result res = http.Get("/readyz");
      return res && res->status == 200;
    })) << service_->log();
  }

  static std::unique_ptr<httplib::Client> Http(bool with_token = true) {
    auto http = std::make_unique<httplib::Client>("127.0.0.1", service_->port());
    if (with_token) http->set_bearer_token_auth(kToken);
    // Longer than the service's own --timeout of 20 s, so that its answer arrives before the
    // client gives up.
    http->set_read_timeout(std::chrono::seconds(60));
    return http;
  }
  static std::string Page(const std::string& path) {
    // Encoded so that the whole page URL, with any ? of its own, travels as the single value of
    // the url parameter.
    return httplib::detail::encode_query_param(pages_->Url(path));
  }

  static TestHttpServer* pages_;
  static HeldPage* held_;
  static ServeProcess* service_;
  static std::string token_file_;
};

// Exchange is one request to the service and what its answer must hold.
struct Exchange {
  std::string method;
  std::string target;
  std::string body;
  int status;
  std::string content_type;
  std::string contains;
  bool token = true;
  std::string allow = "";  // the Allow field of a 405
};

// ExpectAnswers sends each exchange and checks its answer, and that every refusal has the one
// shape of the service's errors.
void ExpectAnswers(int port, absl::Span<const Exchange> cases) {
  for (const Exchange& c : cases) {
    SCOPED_TRACE(absl::StrCat(c.method, " ", c.target.substr(0, 120)));
    auto http = std::make_unique<httplib::Client>("127.0.0.1", port);
    if (c.token) http->set_bearer_token_auth(kToken);
    http->set_read_timeout(std::chrono::seconds(60));
    httplib::Result res =
        c.method == "GET"      ? http->Get(c.target.c_str())
        : c.method == "PUT"    ? http->Put(c.target.c_str(), c.body, "application/json")
        : c.method == "DELETE" ? http->Delete(c.target.c_str())
                               : http->Post(c.target.c_str(), c.body, "application/json");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, c.status) << res->body.substr(0, 500);
    EXPECT_THAT(res->get_header_value("Content-Type"), HasSubstr(c.content_type));
    EXPECT_THAT(res->body, HasSubstr(c.contains));
    EXPECT_EQ(res->get_header_value("Allow"), c.allow);
    // Every refusal has one shape: what went wrong, and what to change.
    if (res->status >= 400) {
      absl::StatusOr<Json> error = ParseJson(res->body, "an error");
      ASSERT_TRUE(error.ok()) << res->body;
      EXPECT_TRUE((*error)["code"].is_string());
      EXPECT_TRUE((*error)["message"].is_string());
      EXPECT_FALSE((*error)["hint"].get<std::string>().empty()) << res->body;
    }
  }
}

TestHttpServer* ServeE2eTest::pages_ = nullptr;
HeldPage* ServeE2eTest::held_ = nullptr;
ServeProcess* ServeE2eTest::service_ = nullptr;
std::string ServeE2eTest::token_file_;

TEST_F(ServeE2eTest, EndpointsAndErrors) {
  const std::string page = Page("/page");
  const std::string big_body(5000, ' ');
  const Exchange cases[] = {
      {"GET", "/healthz", "", 200, "text/plain", "ok", false},
      {"GET", "/readyz", "", 200, "text/plain", "ready", false},
      {"GET", "/render.html?settle_ms=0&url=" + page, "", 200, "text/html",
       "<h1>Hello service</h1>"},
      {"GET", "/render.txt?settle_ms=0&url=" + page, "", 200, "text/plain", "Hello service"},
      {"GET", "/render.png?settle_ms=0&url=" + page, "", 200, "image/png", "PNG"},
      {"GET", "/render.json?settle_ms=0&url=" + page, "", 200, "application/json",
       "\"status_code\":200"},
      {"GET", "/render.txt?url=file:///etc/passwd", "", 400, "application/json",
       "\"code\":\"INVALID_ARGUMENT\""},
      {"GET", "/render.txt?settle_ms=soon&url=" + page, "", 400, "application/json",
       "settle_ms must be a number"},
      {"GET", "/render.txt?colour=red&url=" + page, "", 400, "application/json",
       "unknown parameter colour"},
      {"GET", "/render.txt?timeout_ms=1000&url=" + Page("/slow"), "", 504, "application/json",
       "\"code\":\"DEADLINE_EXCEEDED\""},
      {"GET",
       "/render.txt?url=" + httplib::detail::encode_query_param(absl::StrCat(
                                "http://127.0.0.1:", k27::testing::UnusedLocalPort(), "/")),
       "", 502, "application/json", "\"code\":\"UNAVAILABLE\""},
      {"GET", "/render.txt?max_redirects=0&url=" + Page("/hop"), "", 422, "application/json",
       "\"code\":\"RESOURCE_EXHAUSTED\""},
      {"GET", "/render.jpeg?settle_ms=0&url=" + page, "", 200, "image/jpeg", "\xFF\xD8\xFF"},
      {"GET", "/render.pdf?settle_ms=0&url=" + page, "", 200, "application/pdf", "%PDF-"},
      {"GET", "/render.png?image_format=jpeg&url=" + page, "", 400, "application/json",
       "a png picture was asked for"},
      {"POST", "/render", big_body, 413, "application/json", "--max-request-bytes"},
      {"POST", "/render", "{\"url\": 3}", 400, "application/json", "HTTP(S) URL"},
      {"GET", "/render.txt?include_image=1&url=" + page, "", 400, "application/json",
       "ask for a picture that the answer would not hold"},
      {"GET", "/render.txt?url=" + page, "", 401, "application/json", "UNAUTHENTICATED", false},
      {"GET", "/metrics", "", 401, "application/json", "UNAUTHENTICATED", false},
      {"GET", "/metrics", "", 200, "text/plain", "web_render_renders_total{code=\"OK\"}"},
      {"GET", "/nowhere", "", 404, "application/json", "NOT_FOUND"},
  };
  ExpectAnswers(service_->port(), cases);
  // A wrong token is refused as a missing one is.
  httplib::Client wrong("127.0.0.1", service_->port());
  wrong.set_bearer_token_auth("a-test-token-of-some-lengtH");
  httplib::Result refused = wrong.Get("/metrics");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  // The scheme's name is matched in any case.
  httplib::Client lower("127.0.0.1", service_->port());
  lower.set_default_headers({{"Authorization", absl::StrCat("bearer ", kToken)}});
  httplib::Result accepted = lower.Get("/metrics");
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->status, 200);
  // The helpers' peak memory, as their exits reported it: a WebKit helper holds tens of MiB.
  httplib::Result metrics = Http()->Get("/metrics");
  ASSERT_TRUE(metrics);
  std::smatch peak;
  ASSERT_TRUE(std::regex_search(metrics->body, peak,
                                std::regex("web_render_helper_peak_rss_bytes (\\d+)")));
  EXPECT_GT(std::stoll(peak[1].str()), 20ll << 20);
  // The request log: one JSON object a line, one per render.
  bool logged = false;
  for (absl::string_view line : absl::StrSplit(service_->log(), '\n')) {
    absl::StatusOr<Json> entry = ParseJson(std::string_view(line.data(), line.size()), "log");
    if (entry.ok() && entry->value("path", "") == "/render.txt" &&
        entry->value("code", "") == "DEADLINE_EXCEEDED") {
      EXPECT_EQ((*entry)["status"], 504);
      EXPECT_GT((*entry)["ms"].get<int64_t>(), 900);
      EXPECT_GT((*entry)["bytes"].get<int64_t>(), 0);
      logged = true;
    }
  }
  EXPECT_TRUE(logged) << service_->log();
}

// A picture of screens from the top is taken as the whole page is: a fixed header appears once.
TEST_F(ServeE2eTest, PictureOfScreensShowsAFixedHeaderOnce) {
  httplib::Result res = Http()->Get(
      ("/render.png?settle_ms=0&image_screen_heights=2&url=" + Page("/header")).c_str());
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body.substr(0, 500);
  png_image image = {};
  image.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_memory(&image, res->body.data(), res->body.size()));
  image.format = PNG_FORMAT_RGB;
  std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
  ASSERT_TRUE(png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr));
  ASSERT_EQ(image.height, 1440u);
  std::vector<uint32_t> header_rows;
  for (uint32_t y = 0; y < image.height; ++y) {
    const uint8_t* p = &pixels[(static_cast<size_t>(y) * image.width + 640) * 3];
    if (p[0] == 0xff && p[1] == 0 && p[2] == 0xff) header_rows.push_back(y);
  }
  ASSERT_EQ(header_rows.size(), 50u);
  EXPECT_EQ(header_rows.front(), 0u);
  EXPECT_EQ(header_rows.back(), 49u);
}

// The command's names and value forms, the artifacts of the command, a raw URL's own query, and
// the answers of paths asked another way.
TEST_F(ServeE2eTest, TheCommandsNamesAndEveryPath) {
  const std::string page = Page("/page");
  const Exchange cases[] = {
      // The command's names and value forms.
      {"GET", "/render.txt?settle=0&viewport=390x844&wait-for=h1&url=" + page, "", 200,
       "text/plain", "Hello service"},
      {"GET", "/render.txt?settle=soon&url=" + page, "", 400, "application/json",
       "settle wants seconds from 0 to 10, not 'soon'"},
      {"GET", "/render.webp?settle=0&url=" + page, "", 200, "image/webp", "WEBP"},
      {"GET", "/render.har?settle=0&url=" + page, "", 200, "application/json", "\"entries\""},
      // A URL with a query of its own, sent raw.
      {"GET", "/render.txt?settle=0&url=" + pages_->Url("/query?x=1&y=2"), "", 200, "text/plain",
       "query x=1&y=2"},
      // A page that lacks the element asked for is no missing path.
      {"GET", "/render.png?settle=0&element=%23missing&url=" + page, "", 409, "application/json",
       "\"code\":\"ELEMENT_NOT_FOUND\""},
      {"PUT", "/render", "{}", 405, "application/json", "PUT is not a method", true, "POST"},
      {"DELETE", "/render.png", "", 405, "application/json", "DELETE is not", true, "GET, HEAD"},
      {"POST", "/render.txt", "{}", 405, "application/json", "POST is not", true, "GET, HEAD"},
      {"GET", "/render", "", 405, "application/json", "GET is not", true, "POST"},
      {"GET", "/render.gif?url=" + page, "", 404, "application/json", "/openapi.json"},
      {"GET", "/openapi.json", "", 200, "application/json", "\"openapi\": \"3.1.0\""},
  };
  ExpectAnswers(service_->port(), cases);
  // The raw URL is logged as it was asked for.
  bool logged = false;
  for (absl::string_view line : absl::StrSplit(service_->log(), '\n')) {
    absl::StatusOr<Json> entry = ParseJson(std::string_view(line.data(), line.size()), "log");
    if (entry.ok() && absl::StrContains(entry->value("url", ""), "/query?x=1&y=2")) {
      EXPECT_EQ((*entry)["status"], 200);
      logged = true;
    }
  }
  EXPECT_TRUE(logged) << service_->log();
}

// The picture of /render.png is the whole page, as the command's --image gives, unless its height
// is given in screens.
TEST_F(ServeE2eTest, PictureIsTheWholePageAsTheCommandsIs) {
  struct Case {
    std::string query;
    int64_t height;
  } cases[] = {
      {"", 3000},
      {"&screens=1", 720},
      {"&image_screen_heights=2", 1440},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    httplib::Result res =
        Http()->Get(("/render.png?settle=0&url=" + Page("/tall") + c.query).c_str());
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body.substr(0, 300);
    // A PNG's height is the big-endian word at byte 20 of its header.
    ASSERT_GT(res->body.size(), 24u);
    const auto byte = [&](size_t i) {
      return static_cast<int64_t>(static_cast<uint8_t>(res->body[i]));
    };
    EXPECT_EQ(byte(20) << 24 | byte(21) << 16 | byte(22) << 8 | byte(23), c.height);
  }
}

TEST_F(ServeE2eTest, PostAnswersTheRecordAndTheArtifacts) {
  httplib::Result res =
      Http()->Post("/render",
                   absl::StrCat(R"({"settle_ms":0,"artifacts":["png","text","html"],"url":")",
                                pages_->Url("/page"), "\"}"),
                   "application/json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  absl::StatusOr<Json> answer = ParseJson(res->body, "answer");
  ASSERT_TRUE(answer.ok()) << answer.status();
  EXPECT_EQ((*answer)["record"]["ok"], true);
  // The body names no viewport, so this is the default width.
  EXPECT_EQ((*answer)["record"]["image"]["width"], 1280);
  // The page's title is not part of the text, so the comparison can be exact.
  EXPECT_EQ((*answer)["artifacts"]["text"], "Hello service");
  EXPECT_THAT((*answer)["artifacts"]["html"].get<std::string>(), HasSubstr("<h1>"));
  std::string png;
  // JSON cannot carry raw bytes, so the picture comes as Base64.
  ASSERT_TRUE(absl::Base64Unescape((*answer)["artifacts"]["png"].get<std::string>(), &png));
  // A PNG file begins with the byte 0x89, which puts the letters at positions 1 to 3.
  EXPECT_EQ(png.substr(1, 3), "PNG");
  EXPECT_EQ(png.size(), (*answer)["record"]["image"]["bytes"].get<size_t>());
}

// Every artifact of one render, in one answer: as JSON (binaries in base64, JSON artifacts as
// JSON), and as multipart/mixed when the client asks for it.
TEST_F(ServeE2eTest, PostAnswersEveryArtifact) {
  const std::string body = absl::StrCat(
      R"({"settle":0,"cookie":"a=1","artifacts":["html","text","webp","pdf","network","har",)",
      R"x("console","cookies"],"eval":"console.log('said')","url":")x", pages_->Url("/page"),
      "\"}");
  httplib::Result json = Http()->Post("/render", body, "application/json");
  ASSERT_TRUE(json);
  ASSERT_EQ(json->status, 200) << json->body.substr(0, 500);
  absl::StatusOr<Json> answer = ParseJson(json->body, "answer");
  ASSERT_TRUE(answer.ok()) << answer.status();
  const Json& artifacts = (*answer)["artifacts"];
  EXPECT_EQ(artifacts["text"], "Hello service");
  std::string webp, pdf;
  ASSERT_TRUE(absl::Base64Unescape(artifacts["webp"].get<std::string>(), &webp));
  EXPECT_EQ(webp.substr(8, 4), "WEBP");
  ASSERT_TRUE(absl::Base64Unescape(artifacts["pdf"].get<std::string>(), &pdf));
  EXPECT_EQ(pdf.substr(0, 5), "%PDF-");
  EXPECT_FALSE(artifacts["network"]["requests"].empty()) << artifacts["network"].dump();
  EXPECT_EQ(artifacts["har"]["log"]["version"], "1.2");
  EXPECT_THAT(artifacts["console"].dump(), HasSubstr("said"));
  EXPECT_THAT(artifacts["cookies"].dump(), HasSubstr("\"name\":\"a\""));

  httplib::Headers accept = {{"Accept", "multipart/mixed"}};
  httplib::Result parts = Http()->Post("/render", accept, body, "application/json");
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->status, 200);
  const std::string type = parts->get_header_value("Content-Type");
  ASSERT_THAT(type, HasSubstr("multipart/mixed; boundary="));
  const std::string boundary = type.substr(type.find("boundary=") + 9);
  for (const char* name :
       {"record", "html", "text", "webp", "pdf", "network", "har", "console", "cookies"}) {
    SCOPED_TRACE(name);
    EXPECT_THAT(parts->body, HasSubstr(absl::StrCat("name=\"", name, "\"")));
  }
  // The picture's part holds its bytes as they are.
  EXPECT_THAT(parts->body, HasSubstr(webp));
  EXPECT_THAT(parts->body, HasSubstr("--" + boundary + "--"));
}

// Two renders run and one waits; the next request is answered 503 at once, with Retry-After.
TEST_F(ServeE2eTest, FullQueueAnswers503AtOnce) {
  std::vector<std::future<int>> held;
  for (int i = 0; i < 3; ++i) {
    // Without launch::async the call could be put off until get(), and the queue would never fill.
    held.push_back(std::async(std::launch::async, [i] {
      httplib::Result res =
          Http()->Get(("/render.txt?settle_ms=0&url=" + Page(absl::StrCat("/held?", i))).c_str());
      return res ? res->status : -1;
    }));
  }
  // Both figures have to show before the next request goes out; sent earlier, it could take a slot
  // or the place in the queue.
  ASSERT_TRUE(WaitFor([&] {
    return MetricsShow(service_->port(), {"web_render_in_flight 2", "web_render_queued 1"});
  }));
  // The held page is still closed, so no slot can come free: an answer now means that the request
  // did not wait.
  httplib::Result turned_away = Http()->Get(("/render.txt?url=" + Page("/page")).c_str());
  ASSERT_TRUE(turned_away);
  EXPECT_EQ(turned_away->status, 503);
  EXPECT_EQ(turned_away->get_header_value("Retry-After"), "1");
  EXPECT_THAT(turned_away->body, HasSubstr("\"code\":\"UNAVAILABLE\""));
  // This has to come before the futures are read, since all three renders wait for the page.
  held_->Open();
  for (std::future<int>& status : held) EXPECT_EQ(status.get(), 200);
  // The exact 1 holds only while no other test of the suite has filled the queue before.
  EXPECT_TRUE(
      MetricsShow(service_->port(), {"web_render_rejected_total{reason=\"queue_full\"} 1"}));
}

// A client that sends part of a request holds a connection for the read time-out, and a render
// slot not at all; connections beyond the limit are answered 503 at once.
TEST_F(ServeE2eTest, SlowClientsAndTooManyConnections) {
  int slow = Connect(service_->port());
  ASSERT_GE(slow, 0);
  // The header promises 100 bytes of body, but only the 7 bytes {"url": follow, so the service is
  // left waiting for the rest.
  const std::string partial = "POST /render HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                              std::string(kToken) + "\r\nContent-Length: 100\r\n\r\n{\"url\":";
  // MSG_NOSIGNAL makes a write to a closed connection return an error instead of raising SIGPIPE,
  // which would end the test program.
  ASSERT_EQ(send(slow, partial.data(), partial.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(partial.size()));
  // Asked while the partial request is still open, to show that it holds no slot.
  EXPECT_TRUE(MetricsShow(service_->port(), {"web_render_in_flight 0"}));
  // The server gives up on it: the connection ends without a render.
  EXPECT_THAT(ReadAll(slow), ::testing::Not(HasSubstr("200 OK")));
  close(slow);

  // Five idle keep-alive connections and this test's own: six, the limit.
  std::vector<int> idle;
  for (int i = 0; i < 5; ++i) {
    int fd = Connect(service_->port());
    ASSERT_GE(fd, 0);
    const std::string request = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buffer[512];
    // A connect can succeed before the service has accepted the connection. Reading the answer
    // makes sure this one is counted before the next is opened, and HTTP/1.1 then keeps it alive.
    ASSERT_GT(recv(fd, buffer, sizeof(buffer), 0), 0);
    idle.push_back(fd);
  }
  int held = Connect(service_->port());
  const std::string health = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
  send(held, health.data(), health.size(), MSG_NOSIGNAL);
  char buffer[512];
  ASSERT_GT(recv(held, buffer, sizeof(buffer), 0), 0);
  // The kernel completes the connection even beyond the limit, so the refusal comes as an HTTP
  // answer, not as a failed connect.
  int extra = Connect(service_->port());
  ASSERT_GE(extra, 0);
  send(extra, health.data(), health.size(), MSG_NOSIGNAL);
  // ReadAll returns promptly only if the service closes the connection after its 503.
  const std::string answer = ReadAll(extra);
  EXPECT_THAT(answer, HasSubstr("503 Service Unavailable"));
  EXPECT_THAT(answer, HasSubstr("Retry-After: 1"));
  EXPECT_THAT(answer, HasSubstr("too many connections"));
  for (int fd : idle) close(fd);
  close(held);
  close(extra);

  // Too many header fields. The closes above reach the service in their own time: until it has
  // seen them, a new connection is still one too many.
  httplib::Headers headers;
  for (int i = 0; i < 30; ++i) headers.emplace(absl::StrCat("X-Field-", i), "1");
  int status = 0;
  std::string body;
  // Only a 503 or a failed request is tried again. Another status ends the wait and is judged
  // below, so a wrong one fails at once.
  ASSERT_TRUE(WaitFor([&] {
    httplib::Result res = Http()->Get("/healthz", headers);
    if (!res) return false;
    status = res->status;
    body = res->body;
    return status != 503;
  }));
  EXPECT_EQ(status, 431);
  EXPECT_THAT(body, HasSubstr("--max-headers"));
}

// A page that allocates without end is ended at the service's --max-memory and answered 422 with
// a record that names the cap, the kind and one try, while the render beside it is untouched; a
// request may ask for less memory, never more, and never for a page without the sandbox. The bomb
// stops by itself at four times the cap.
TEST(ServeLimitsTest, TheMemoryCapEndsOneRenderAndNotTheOthers) {
  TestHttpServer pages;
  pages.Hang("/bomb", k27::testing::MemoryBombPage(k27::testing::MemoryBomb::kStrings,
                                                   /*yields=*/true, 2048));
  pages.Serve("/page", {.body = "<h1>Hello service</h1>"});
  ServeProcess service({"--allow-private-networks", "-j", "2", "--max-memory", "512"});
  ASSERT_TRUE(service.started()) << service.log();
  auto post = [&](const Json& body) {
    httplib::Client http("127.0.0.1", service.port());
    http.set_read_timeout(std::chrono::seconds(90));
    httplib::Result res = http.Post("/render", body.dump(), "application/json");
    return res ? std::make_pair(res->status, res->body) : std::make_pair(-1, std::string());
  };
  std::future<std::pair<int, std::string>> bomb = std::async(std::launch::async, [&] {
    return post({{"url", pages.Url("/bomb")}, {"timeout_ms", 20000}});
  });
  ASSERT_TRUE(WaitFor([&] { return pages.RequestsFor("/bomb").size() == 1; }));
  const auto [page_status, page_body] = post({{"url", pages.Url("/page")}, {"settle_ms", 0}});
  EXPECT_EQ(page_status, 200) << page_body;
  EXPECT_THAT(page_body, HasSubstr("Hello service"));

  const auto [bomb_status, bomb_body] = bomb.get();
  EXPECT_EQ(bomb_status, 422) << bomb_body;
  absl::StatusOr<Json> answer = k27::ParseJson(bomb_body, "the answer");
  ASSERT_TRUE(answer.ok()) << answer.status();
  EXPECT_EQ((*answer)["code"], "RESOURCE_EXHAUSTED");
  EXPECT_THAT((*answer)["message"].get<std::string>(), HasSubstr("memory cap of 512 MiB"));
  EXPECT_EQ((*answer)["record"]["failure"], "out-of-memory");
  EXPECT_EQ((*answer)["record"]["tries"], 1);
  EXPECT_THAT((*answer)["record"]["hint"].get<std::string>(), HasSubstr("--max-memory"));

  struct Refusal {
    Json body;
    int status;
    std::string message;
  };
  for (const Refusal& r :
       std::vector<Refusal>{{{{"url", pages.Url("/page")}, {"max_memory_mb", 513}},
                             400,
                             "max_memory_mb must be from 128 to 512"},
                            {{{"url", pages.Url("/page")}, {"sandbox", false}},
                             403,
                             "a request cannot run its page without the web process sandbox"}}) {
    SCOPED_TRACE(r.body.dump());
    const auto [status, body] = post(r.body);
    EXPECT_EQ(status, r.status) << body;
    EXPECT_THAT(body, HasSubstr(r.message));
  }
  const auto [less_status, less_body] =
      post({{"url", pages.Url("/page")}, {"max_memory_mb", 256}, {"settle_ms", 0}});
  EXPECT_EQ(less_status, 200) << less_body;
}

// SIGTERM (or SIGINT) with one render running and one queued: the queued one is answered 503 at
// once, the listener closes, the running one finishes within the grace period, or is cancelled
// when the grace period is over or a second signal comes; no process of the service outlives it.
TEST(ServeStopTest, SignalsDrainThenEnd) {
  // The running render gets 200 only if its page is released within the grace period. With a grace
  // of 1 s and no release it is cancelled with 503, yet the service still exits with 0; a second
  // signal cancels it too, but makes the exit status 1.
  struct Case {
    const char* name;
    int first_signal;
    const char* grace;
    bool release;        // the held page is answered during the grace period
    int second_signal;   // 0 for none
    int running_status;  // what the running render gets
    int exit_status;
    bool own_display;  // the service starts its own X server, which must end with it
  } cases[] = {
      {"graceful", SIGTERM, "60", true, 0, 200, 0, true},
      {"grace over", SIGINT, "1", false, 0, 503, 0, false},
      {"second signal", SIGTERM, "60", false, SIGINT, 503, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case stops its service, so each gets a new one with its own pages.
    TestHttpServer pages;
    HeldPage gate(pages, "/held");
    // With one slot and one place in the queue, the first render runs and the second waits. No
    // token file is given, so /metrics can be read without a token.
    ServeProcess service(
        {"--allow-private-networks", "-j", "1", "--queue", "1", "--grace", c.grace}, {},
        c.own_display);
    ASSERT_TRUE(service.started()) << service.log();
    auto render = [&] {
      httplib::Client http("127.0.0.1", service.port());
      http.set_read_timeout(std::chrono::seconds(60));
      httplib::Result res = http.Get(
          ("/render.txt?settle_ms=0&url=" + httplib::detail::encode_query_param(pages.Url("/held")))
              .c_str());
      return res ? res->status : -1;
    };
    std::future<int> running = std::async(std::launch::async, render);
    // The page request shows that the first render has the slot. Only then may the second start,
    // or either could end up as the queued one.
    ASSERT_TRUE(WaitFor([&] { return pages.RequestsFor("/held").size() == 1; }));
    std::future<int> queued = std::async(std::launch::async, render);
    ASSERT_TRUE(WaitFor([&] {
      httplib::Client http("127.0.0.1", service.port());
      httplib::Result res = http.Get("/metrics");
      return res && absl::StrContains(res->body, "web_render_queued 1\n");
    }));
    // Taken before the signal, because once the service is gone its descendants can no longer be
    // found through its pid.
    const std::vector<pid_t> processes = Descendants(service.pid());
    EXPECT_FALSE(processes.empty());
    if (c.own_display) {
      EXPECT_TRUE(std::any_of(processes.begin(), processes.end(), [](pid_t pid) {
        // The comm file ends with a newline, so the name is compared as a prefix.
        return absl::StartsWith(k27::testing::ReadFile(absl::StrCat("/proc/", pid, "/comm")),
                                "Xvfb");
      }));
    }

    service.Signal(c.first_signal);
    // Read before the gate opens, so the queued render must be answered while the running one
    // still holds the slot.
    EXPECT_EQ(queued.get(), 503);
    // No new connection is taken.
    EXPECT_TRUE(WaitFor([&] {
      // The listener may close a moment after the signal, so a connection that still succeeds is
      // closed and tried again.
      int fd = Connect(service.port());
      if (fd >= 0) close(fd);
      return fd < 0;
    }));
    // The page opens only after the signal, so a 200 shows that draining let a running render
    // finish.
    if (c.release) gate.Open();
    if (c.second_signal != 0) service.Signal(c.second_signal);
    EXPECT_EQ(running.get(), c.running_status);
    EXPECT_EQ(service.Wait(), c.exit_status) << service.log();
    // The helpers may vanish slightly later than the service itself, so each process from the
    // earlier list is waited for.
    for (pid_t pid : processes) EXPECT_TRUE(WaitFor([&] { return ProcessGone(pid); })) << pid;
  }
}

}  // namespace
}  // namespace k27::tools::web_render
