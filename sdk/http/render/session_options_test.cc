/*
 * Feeds literal JSON and URLs to the session readers and checks both sides of each rule: accepted
 * input is compared field by field or written out again, refused input has to give nullopt or
 * false. Tables of cases run in loops that attach the current case to a failure, so a failing
 * entry names itself. The last test takes the members through a whole render message with
 * DecodeRender and EncodeRender. No state is shared between the tests.
 */
#include "sdk/http/render/session_options.h"

#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "sdk/http/render/messages.h"

namespace k27::sdk::http::render_protocol {
namespace {

TEST(Cookies, FullAndMinimalCookiesGoOutAndComeBack) {
  const Json cookies = Json::parse(R"([
    {"name": "sid", "value": "a b=c", "domain": ".example.com", "path": "/app", "secure": true,
     "http_only": true, "expires": 1798761600.9, "same_site": "lax"},
    {"name": "plain", "value": ""}
  ])");
  std::optional<std::vector<Cookie>> read = ReadCookies(cookies);
  // Stops the test here, since the lines below dereference the optional and index into the vector.
  ASSERT_TRUE(read.has_value());
  ASSERT_EQ(read->size(), 2u);
  const Cookie& full = (*read)[0];
  // A space and "=" are allowed in a value, though either of them in a name makes the whole list
  // unreadable.
  EXPECT_EQ(full.value, "a b=c");
  EXPECT_EQ(full.domain, ".example.com");
  EXPECT_EQ(full.path, "/app");
  EXPECT_TRUE(full.secure && full.http_only);
  // The input is 1798761600.9: a fractional time is accepted and cut to the whole second, not
  // rounded up to 1798761601.
  EXPECT_EQ(full.expires, 1798761600);
  EXPECT_EQ(full.same_site, "Lax");
  const Cookie& minimal = (*read)[1];
  EXPECT_EQ(minimal.path, "/");
  EXPECT_EQ(minimal.domain, "");
  EXPECT_EQ(minimal.expires, std::nullopt);

  // What is written reads back the same: a saved file can be fed back.
  const Json written = EncodeCookies(*read);
  // The whole object is compared, so an extra key fails too. The path and the two flags are
  // written although the input left them out, while the unset domain, expires and same_site do not
  // appear.
  EXPECT_EQ(written[1], (Json{{"name", "plain"},
                              {"value", ""},
                              {"path", "/"},
                              {"secure", false},
                              {"http_only", false}}));
  // The second round starts from `written`, not from `cookies`: the first reading already changed
  // 1798761600.9 and "lax" and filled in defaults, so only the written form is stable.
  EXPECT_EQ(EncodeCookies(*ReadCookies(written)), written);
}

TEST(Cookies, RefusesWhatCouldSplitACookieHeader) {
  // Each entry has one fault and is otherwise well formed, so a refusal can be put down to that
  // fault. One bad cookie refuses the list as a whole.
  const std::vector<Json> bad = {
      Json::object(),
      Json::array({1}),
      Json::array({{{"value", "v"}}}),
      Json::array({{{"name", "n"}}}),
      Json::array({{{"name", ""}, {"value", "v"}}}),
      Json::array({{{"name", "a=b"}, {"value", "v"}}}),
      Json::array({{{"name", "a b"}, {"value", "v"}}}),
      Json::array({{{"name", "n"}, {"value", "v; Domain=evil"}}}),
      Json::array({{{"name", "n"}, {"value", "v\r\nX: y"}}}),
      Json::array({{{"name", "n"}, {"value", "v"}, {"domain", "a;b"}}}),
      Json::array({{{"name", "n"}, {"value", "v"}, {"path", "app"}}}),
      Json::array({{{"name", "n"}, {"value", "v"}, {"secure", "yes"}}}),
      Json::array({{{"name", "n"}, {"value", "v"}, {"expires", "tomorrow"}}}),
      Json::array({{{"name", "n"}, {"value", "v"}, {"expires", -5}}}),
      Json::array({{{"name", "n"}, {"value", "v"}, {"same_site", "Sometimes"}}}),
  };
  for (const Json& cookies : bad) {
    SCOPED_TRACE(cookies.dump());
    EXPECT_EQ(ReadCookies(cookies), std::nullopt);
  }
  // A null `expires` reads like an absent one, where -5 and "tomorrow" above are refused.
  EXPECT_TRUE(ReadCookies(Json::array({{{"name", "n"}, {"value", "v"}, {"expires", nullptr}}})));
}

TEST(Origins, ReadSchemeHostAndPort) {
  struct Case {
    std::string url;
    std::optional<Origin> origin;
  };
  // The host ends at "/", "#" or the end of the text, and a missing port becomes 80 or 443. Ports
  // 0 and 99999 lie on either side of the range 1 to 65535, and "8x" shows that a port is not read
  // as 8 with the rest dropped.
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8080/a?b", Origin{"http", "127.0.0.1", 8080}},
      {"HTTPS://Example.COM", Origin{"https", "example.com", 443}},
      {"http://example.com#x", Origin{"http", "example.com", 80}},
      {"http://[::1]:9/", Origin{"http", "[::1]", 9}},
      {"ftp://example.com/", std::nullopt},
      {"http://user:pw@example.com/", std::nullopt},
      {"http:///path", std::nullopt},
      {"http://example.com:0/", std::nullopt},
      {"http://example.com:99999/", std::nullopt},
      {"http://example.com:8x/", std::nullopt},
      {"example.com", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // Comparing optionals covers both outcomes: nullopt equals only nullopt, and two origins are
    // equal when scheme, host and port all are.
    EXPECT_EQ(ParseOrigin(c.url), c.origin);
  }
}

TEST(Proxies, TakeAHostOfTheSchemesTheEngineSpeaks) {
  for (const char* url : {"http://127.0.0.1:3128", "socks5://proxy.internal", "socks4a://p:1080/",
                          "HTTP://user:pw@proxy:8080", "http://[::1]:3128"}) {
    EXPECT_TRUE(IsProxyUrl(url)) << url;
  }
  for (const char* url : {"https://proxy:443", "ftp://p", "http://", "http://:3128", "http://u@",
                          "http://[::1", "http://a b:1", "socks5:/p", "proxy:3128"}) {
    EXPECT_FALSE(IsProxyUrl(url)) << url;
  }
}

TEST(SessionMembers, AcceptedValuesReadBack) {
  const Json command = {
      {"type", "render"},
      {"url", "http://127.0.0.1/"},
      {"cookies", Json::array({{{"name", "n"}, {"value", "v"}}})},
      {"http_credentials",
       {{"username", "u"}, {"password", "p"}, {"origin", "https://example.com:8443"}}},
      {"proxy", "socks5://127.0.0.1:1080"},
      {"proxy_bypass", Json::array({"localhost", "*.internal", "10.0.0.0/8"})},
  };
  absl::StatusOr<RenderRequest> decoded = DecodeRender(command);
  ASSERT_TRUE(decoded.ok()) << decoded.status();
  std::optional<HttpCredentials> credentials = ReadHttpCredentials(decoded->http_credentials);
  ASSERT_TRUE(credentials.has_value());
  EXPECT_EQ(credentials->origin, "https://example.com:8443");
  EXPECT_EQ(decoded->proxy_bypass.size(), 3u);
  // Encoded again, each member is what came in; the first protocol's members are spelled out.
  const Json encoded = EncodeRender(*decoded);
  // Walks the keys of `command`, not of `encoded`, because the encoder may write members that the
  // input did not have.
  for (const auto& [key, value] : command.items()) EXPECT_EQ(encoded[key], value) << key;
}

}  // namespace
}  // namespace k27::sdk::http::render_protocol
