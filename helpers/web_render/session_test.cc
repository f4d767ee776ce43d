#include "helpers/web_render/session.h"

#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "helpers/web_render/renderer.h"
#include "helpers/web_render/testing/scripted_engine.h"
#include "sdk/http/render/session_options.h"
#include "sdk/http/render/testing/recording_sink.h"

namespace k27::web_render {
namespace {

using ::k27::sdk::http::render_protocol::EncodeCookies;
using ::k27::sdk::http::render_protocol::Origin;
using ::k27::sdk::http::render_protocol::RenderRequest;
using ::k27::sdk::http::render_protocol::testing::RecordingSink;
using ::k27::web_render::testing::ScriptedEngine;
using ::testing::ElementsAre;

constexpr char kUrl[] = "http://127.0.0.1:8080/page";

SessionCookie MakeCookie(std::string name, std::string value, std::string domain) {
  SessionCookie cookie;
  cookie.name = std::move(name);
  cookie.value = std::move(value);
  cookie.domain = std::move(domain);
  return cookie;
}

// Render is one render of kUrl on the scripted engine.
struct Render {
  void Start(const RenderRequest& options) {
    renderer.ApplyOptions(options);
    engine.SetClient(&renderer);
    renderer.SetUp(kUrl, options);
  }
  // LoadAndSerialize lets the session set-up finish, then loads and serializes a page.
  void LoadAndSerialize() {
    while (!engine.loaded_request().has_value() && !renderer.done()) engine.RunLoopStep();
    ASSERT_TRUE(engine.loaded_request().has_value());
    NavigationResponse response;
    response.is_main_frame = true;
    response.is_http = true;
    response.url = kUrl;
    response.status_code = 200;
    ASSERT_TRUE(engine.client()->decidePolicyForNavigationResponse(response));
    engine.client()->didFinishNavigation();
    engine.AdvanceTime(absl::Milliseconds(500));
    engine.FinishScript(ScriptedEngine::String(R"({"html":"h","text":"t","height":720})"));
  }
  void RunToEnd() {
    for (int step = 0; step < 100 && !renderer.done(); ++step) engine.RunLoopStep();
    ASSERT_TRUE(renderer.done());
  }
  const Json& Last() const { return sink.frames.back().message; }

  ScriptedEngine engine;
  RecordingSink sink;
  // Declared last because it holds pointers to the engine and the sink: it is built after them and
  // destroyed before them.
  Renderer renderer{&engine, &sink};
};

class SessionTest : public ::testing::Test {
 protected:
  void Start(const RenderRequest& options) { render_.Start(options); }

  Render render_;
  // An alias into render_, so results scripted through it before Start are the ones the renderer
  // meets.
  ScriptedEngine& engine_ = render_.engine;
};

TEST_F(SessionTest, IsSetUpBeforeTheLoad) {
  RenderRequest options;
  options.cookies = Json::parse(
      R"([{"name": "a", "value": "1"}, {"name": "b", "value": "2", "domain": ".example.com"}])");
  options.ignore_tls_errors = true;
  options.proxy = "http://127.0.0.1:3128";
  options.proxy_bypass = {"localhost"};
  Start(options);
  EXPECT_FALSE(engine_.loaded_request().has_value());
  ASSERT_TRUE(engine_.session().has_value());
  const SessionSettings& session = *engine_.session();
  ASSERT_EQ(session.cookies.size(), 2u);
  // A cookie without a domain is the page's host's alone.
  EXPECT_EQ(session.cookies[0].domain, "127.0.0.1");
  EXPECT_EQ(session.cookies[1].domain, ".example.com");
  EXPECT_TRUE(session.ignore_tls_errors);
  EXPECT_EQ(session.proxy_url, "http://127.0.0.1:3128");
  EXPECT_THAT(session.proxy_bypass, ElementsAre("localhost"));
  // The time-out covers the set-up too.
  EXPECT_EQ(engine_.next_task_delay(), absl::Seconds(60));
  engine_.RunLoopStep();
  ASSERT_TRUE(engine_.loaded_request().has_value());
  EXPECT_EQ(engine_.loaded_request()->url, kUrl);
}

TEST_F(SessionTest, RequestWithoutSessionMembersTouchesNoStore) {
  RenderRequest options;
  options.proxy_bypass = {"localhost"};  // without a proxy, nothing to bypass
  options.http_credentials = {{"username", "u"}, {"password", "p"}};
  Start(options);
  EXPECT_FALSE(engine_.session().has_value());
  EXPECT_TRUE(engine_.loaded_request().has_value());
}

// The egress point is part of the session: the page's first request must go through it.
TEST_F(SessionTest, BlockingPrivateNetworksSetsTheNetworkUpBeforeTheLoad) {
  RenderRequest options;
  options.block_private_networks = true;
  options.proxy = "socks5://proxy.example:1080";
  options.proxy_bypass = {"intranet.example"};
  Start(options);
  EXPECT_FALSE(engine_.loaded_request().has_value());
  ASSERT_TRUE(engine_.session().has_value());
  EXPECT_TRUE(engine_.session()->block_private_networks);
  // The request's proxy goes along, for the engine to put behind its egress point.
  EXPECT_EQ(engine_.session()->proxy_url, "socks5://proxy.example:1080");
  EXPECT_THAT(engine_.session()->proxy_bypass, ElementsAre("intranet.example"));
  engine_.RunLoopStep();
  EXPECT_TRUE(engine_.loaded_request().has_value());
}

TEST_F(SessionTest, FailedSetUpFailsTheRenderWithoutLoading) {
  RenderRequest options;
  options.ignore_tls_errors = true;
  engine_.session_result = absl::InternalError("adding a cookie: no store");
  Start(options);
  render_.RunToEnd();
  EXPECT_FALSE(engine_.loaded_request().has_value());
  EXPECT_THAT(render_.sink.Types(), ElementsAre("error"));
  EXPECT_EQ(render_.Last()["message"], "adding a cookie: no store");
}

TEST_F(SessionTest, CookiesArtifactComesLastWithTheStore) {
  RenderRequest options;
  options.return_cookies = true;
  SessionCookie stored = MakeCookie("s", "1", "127.0.0.1");
  stored.http_only = true;
  stored.same_site = "Lax";
  engine_.stored_cookies = std::vector<SessionCookie>{stored};
  Start(options);
  render_.LoadAndSerialize();
  render_.RunToEnd();
  EXPECT_EQ(engine_.cookie_reads(), 1);
  EXPECT_THAT(
      render_.sink.Types(),
      ElementsAre("response", "artifact_begin", "data", "artifact_end", "artifact_begin", "data",
                  "artifact_end", "artifact_begin", "data", "artifact_end", "complete"));
  EXPECT_EQ(render_.sink.frames[7].message["role"], "cookies");
  EXPECT_EQ(render_.sink.frames[7].message["mimetype"], "application/json");
  EXPECT_EQ(Json::parse(render_.sink.Artifact("cookies")), EncodeCookies(*engine_.stored_cookies));
}

TEST_F(SessionTest, CookieFailuresEndTheRender) {
  struct Case {
    std::string name;
    absl::StatusOr<std::vector<SessionCookie>> stored;
    uint64_t max_body_bytes;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"the store cannot be read", absl::InternalError("reading the cookies: gone"), 8388608,
       "reading the cookies: gone"},
      {"larger than the body limit",
       std::vector<SessionCookie>{MakeCookie("big", std::string(64, 'x'), "a")}, 32,
       "The page's cookies exceed max_body_bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Render render;
    RenderRequest options;
    options.return_cookies = true;
    options.max_body_bytes = c.max_body_bytes;
    render.engine.stored_cookies = c.stored;
    render.Start(options);
    render.LoadAndSerialize();
    render.RunToEnd();
    EXPECT_EQ(render.Last()["type"], "error");
    EXPECT_EQ(render.Last()["message"], c.message);
  }
}

TEST_F(SessionTest, CompleteNamesIgnoredCertificateErrorsOnlyWhenAsked) {
  for (bool ignore : {false, true}) {
    SCOPED_TRACE(ignore);
    Render render;
    RenderRequest options;
    options.ignore_tls_errors = ignore;
    render.engine.tls_state.certificate_errors = {"unknown-ca", "bad-identity"};
    render.Start(options);
    render.LoadAndSerialize();
    ASSERT_TRUE(render.renderer.done());
    // Without the member the end is the first protocol's, byte for byte.
    const Json expected =
        ignore ? Json{{"type", "complete"},
                      {"certificate_errors", Json::array({"unknown-ca", "bad-identity"})}}
               : Json{{"type", "complete"}};
    EXPECT_EQ(render.Last(), expected);
  }
}

TEST(Credentials, GoOnlyToTheirOriginAndNeverToAProxyOrARetry) {
  const Origin page{"http", "127.0.0.1", 8080};
  struct Case {
    std::string name;
    AuthenticationChallenge challenge;
    std::string origin;  // of the credentials; empty: the page's
    bool answered;
  };
  const std::vector<Case> cases = {
      {"the page's origin", {.origin = page, .is_http_scheme = true}, "", true},
      {"another port", {.origin = {"http", "127.0.0.1", 8081}, .is_http_scheme = true}, "", false},
      {"another scheme",
       {.origin = {"https", "127.0.0.1", 8080}, .is_http_scheme = true},
       "",
       false},
      {"another host", {.origin = {"http", "localhost", 8080}, .is_http_scheme = true}, "", false},
      {"a proxy", {.origin = page, .is_http_scheme = true, .is_for_proxy = true}, "", false},
      {"refused before", {.origin = page, .is_http_scheme = true, .is_retry = true}, "", false},
      {"a client certificate", {.origin = page, .is_http_scheme = false}, "", false},
      {"the origin named",
       {.origin = {"https", "api.example", 443}, .is_http_scheme = true},
       "https://API.example/",
       true},
      {"not the page once another is named",
       {.origin = page, .is_http_scheme = true},
       "https://api.example",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RenderRequest options;
    options.http_credentials = {{"username", "u"}, {"password", "pw"}};
    if (!c.origin.empty()) options.http_credentials["origin"] = c.origin;
    std::optional<Credential> answer = CredentialFor(c.challenge, options, kUrl);
    EXPECT_EQ(answer.has_value(), c.answered);
    if (answer.has_value()) {
      EXPECT_EQ(answer->username, "u");
      EXPECT_EQ(answer->password, "pw");
    }
  }
  EXPECT_FALSE(CredentialFor({.origin = page, .is_http_scheme = true}, RenderRequest(), kUrl));
}

TEST_F(SessionTest, CredentialsAnswerABoundedNumberOfChallenges) {
  RenderRequest options;
  options.http_credentials = {{"username", "u"}, {"password", "pw"}};
  Start(options);
  const AuthenticationChallenge challenge{.origin = {"http", "127.0.0.1", 8080},
                                          .is_http_scheme = true};
  for (int i = 0; i < kMaxCredentialAnswers; ++i) {
    EXPECT_TRUE(engine_.client()->didReceiveAuthenticationChallenge(challenge).has_value()) << i;
  }
  EXPECT_FALSE(engine_.client()->didReceiveAuthenticationChallenge(challenge).has_value());
}

// The storage state: its cookies go into the store before the request's own, its localStorage
// into the first load's documents, and the saved state has the main page's origin as it is now.
TEST(StorageState, GoesInBeforeTheLoadAndComesBackWithThePagesOrigin) {
  RenderRequest options;
  options.storage_state = Json::parse(R"({
    "cookies": [{"name": "sid", "value": "state-cookie", "domain": "127.0.0.1"}],
    "origins": [{"origin": "http://127.0.0.1:8080",
                 "local_storage": [{"name": "consent", "value": "yes"}]},
                {"origin": "https://other.example", "local_storage": [{"name": "k", "value": "v"}]},
                {"origin": "http://empty.example", "local_storage": []}]})");
  options.cookies = Json::parse(R"([{"name": "given", "value": "v2"}])");
  const SessionSettings settings = SessionSettingsFor("http://127.0.0.1:8080/", options);
  ASSERT_EQ(settings.cookies.size(), 2u);
  EXPECT_EQ(settings.cookies[0].name, "sid");
  EXPECT_EQ(settings.cookies[1].name, "given");
  EXPECT_EQ(settings.cookies[1].domain, "127.0.0.1");

  const std::vector<sdk::http::render_protocol::OriginStorage> origins =
      sdk::http::render_protocol::ReadStorageState(options.storage_state)->origins;
  const std::string seed = LocalStorageSeedScript(origins);
  EXPECT_THAT(seed, ::testing::HasSubstr(R"("http://127.0.0.1:8080":[["consent","yes"]])"));
  EXPECT_THAT(seed, ::testing::Not(::testing::HasSubstr("empty.example")));
  EXPECT_EQ(LocalStorageSeedScript({}), "") << "nothing to put in, no script";

  const sdk::http::render_protocol::StorageState after = StorageStateAfter(
      options, settings.cookies,
      Json::parse(
          R"({"origin": "http://127.0.0.1:8080", "items": [["consent", "no"], ["n", "1"]]})"));
  ASSERT_EQ(after.origins.size(), 3u);
  EXPECT_EQ(after.origins[0].origin, "https://other.example") << "as the request gave it";
  EXPECT_EQ(after.origins.back().origin, "http://127.0.0.1:8080");
  EXPECT_EQ(after.origins.back().local_storage,
            (std::vector<std::pair<std::string, std::string>>{{"consent", "no"}, {"n", "1"}}));
  EXPECT_EQ(after.cookies.size(), 2u);
  // A page whose storage cannot be read (an opaque origin) leaves the given state as it was.
  EXPECT_EQ(StorageStateAfter(options, {}, Json::parse(R"({"origin": "null", "items": null})"))
                .origins.size(),
            3u);
}

TEST(Secrets, AreTheRequestsHeadersCookiesAndPasswords) {
  RenderRequest options;
  options.headers = {{"X-Token", "t0ken"}};
  options.cookies = Json::parse(R"([{"name": "a", "value": "c00kie"}])");
  options.storage_state =
      Json::parse(R"({"cookies": [{"name": "b", "value": "st4te", "domain": "h"}]})");
  options.http_credentials = {{"username", "ada"}, {"password", "pa55"}};
  options.proxy = "http://p:pr0xy@127.0.0.1:3128";
  EXPECT_THAT(SecretsOf(options), ::testing::UnorderedElementsAre("t0ken", "c00kie", "st4te",
                                                                  "pa55", "YWRhOnBhNTU=", "pr0xy"));
  EXPECT_THAT(SecretsOf(RenderRequest()), ::testing::IsEmpty());
}

}  // namespace
}  // namespace k27::web_render
