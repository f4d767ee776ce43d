// Every parameter the service's OpenAPI document names, sent to a real service: its example is
// taken, and a value outside its schema is refused with 400, naming it, with a hint.

#include <httplib.h>

#include <string>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "k27/json_codec.h"
#include "tests/support/test_http_server.h"
#include "tools/web_render/serve/serve_test_util.h"

namespace k27::tools::web_render {
namespace {

using ::testing::HasSubstr;

// Invalid is a value `schema` refuses, or null when it takes any value of its type.
Json Invalid(const Json& schema) {
  const Json type = schema.value("type", Json());
  if (schema.contains("enum")) return "none-of-these";
  if (type == "boolean") return "maybe";
  if (type == "integer" && schema.contains("minimum")) return schema["minimum"].get<double>() - 1;
  if (type == "number" || type == "integer" || type.is_array()) return "x";
  if (type == "object" || type == "array") {
    if (type == "array" && schema.contains("items")) return Invalid(schema["items"]);
    return 7;
  }
  if (schema.contains("pattern")) return "!";
  if (schema.value("minLength", 0) > 0) return "";
  return nullptr;
}

TEST(OpenApiE2eTest, EveryParameterTakesItsExampleAndRefusesWhatItsSchemaRefuses) {
  k27::testing::TestHttpServer pages;
  pages.Serve("/page", {.body = "<title>T</title><h1>Hello</h1><p>text</p>"});
  testing::ServeProcess service({"--allow-private-networks", "-j", "4"});
  ASSERT_TRUE(service.started()) << service.log();
  httplib::Client http("127.0.0.1", service.port());
  http.set_read_timeout(std::chrono::seconds(90));
  httplib::Result document = http.Get("/openapi.json");
  ASSERT_TRUE(document);
  ASSERT_EQ(document->status, 200);
  absl::StatusOr<Json> openapi = ParseJson(document->body, "the document");
  ASSERT_TRUE(openapi.ok()) << openapi.status();
  const Json& parameters = (*openapi)["components"]["parameters"];
  ASSERT_GT(parameters.size(), 40u);
  int refused = 0;
  for (const auto& [name, parameter] : parameters.items()) {
    if (name == "url") continue;
    SCOPED_TRACE(name);
    const bool as_json = parameter.contains("content");
    const Json& schema =
        as_json ? parameter["content"]["application/json"]["schema"] : parameter["schema"];
    const Json example =
        as_json ? parameter["content"]["application/json"]["example"] : parameter["example"];
    Json body = {{"url", pages.Url("/page")}, {"artifacts", {"text"}}};
    // No settle beside those of the settle itself, which would name its member twice.
    if (parameter.value("x-k27-member", "") != "settle_ms") body["settle"] = 0;
    // A setting of another parameter comes with it.
    if (parameter.contains("x-k27-needs")) {
      const std::string needed = parameter["x-k27-needs"];
      body[needed] = parameters[needed]["example"];
    }
    const bool through_a_proxy = name == "proxy" || body.contains("proxy");
    body[name] = example;
    httplib::Result taken = http.Post("/render", body.dump(), "application/json");
    ASSERT_TRUE(taken);
    // Only a render through the example's proxy, which nothing answers, fails, and the page of
    // 127.0.0.1 of a request that asks for the refusal the service itself lifted.
    if (through_a_proxy) {
      EXPECT_EQ(taken->status, 502) << taken->body.substr(0, 400);
    } else if (name == "block-private-networks") {
      EXPECT_EQ(taken->status, 403) << taken->body.substr(0, 400);
    } else {
      EXPECT_EQ(taken->status, 200) << taken->body.substr(0, 400);
    }

    const Json wrong = Invalid(schema);
    if (wrong.is_null()) continue;
    body[name] = wrong;
    httplib::Result answer = http.Post("/render", body.dump(), "application/json");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 400) << wrong.dump() << " " << answer->body.substr(0, 400);
    absl::StatusOr<Json> error = ParseJson(answer->body, "the error");
    ASSERT_TRUE(error.ok()) << answer->body;
    const std::string member = parameter.value("x-k27-member", name);
    const std::string message = (*error)["message"];
    EXPECT_TRUE(absl::StrContains(message, name) || absl::StrContains(message, member)) << message;
    EXPECT_FALSE((*error)["hint"].get<std::string>().empty());
    ++refused;
  }
  // Most parameters have a value their schema refuses: free text is the exception.
  EXPECT_GT(refused, 30);
}

}  // namespace
}  // namespace k27::tools::web_render
