/*
 * Checks that the encoders and decoders of the render protocol undo each other, and that both
 * follow `kRenderMembers`. Requests come from two builders, one at the defaults but for the URL
 * and one far from them. They are encoded, decoded and encoded again, so requests are compared by
 * their JSON. Expected keys and features are rebuilt from the table, while default values, error
 * messages and frame bytes are written out as literals, so a change to the wire form fails here.
 * Single members are then broken in otherwise good messages to see that each reader refuses them.
 */
#include "sdk/http/render/messages.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "sdk/http/render/pdf_options.h"
#include "sdk/http/render/protocol.h"

namespace k27::sdk::http::render_protocol {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// The baseline of the default checks: it sets nothing but the URL, so whatever else `EncodeRender`
// gives for it comes from the initializers of `RenderRequest`.
RenderRequest WithUrl(std::string url) {
  RenderRequest request;
  request.url = std::move(url);
  return request;
}

// Unlike() sets every member away from its default, so that a member the encoder or the decoder
// skips shows up as a difference.
RenderRequest Unlike() {
  // A new row of `kRenderMembers` needs a line here. If it is marked `omitted_at_default` and left
  // alone, the encoder drops it and the key comparison of the round trip fails; a member that is
  // sent regardless would go untested in silence.
  RenderRequest request;
  request.url = "https://127.0.0.1:8080/page?q=1";
  request.max_redirects = 2;
  request.max_body_bytes = 12345;
  request.include_image = true;
  request.image_screen_heights = 3;
  request.max_image_bytes = 678;
  request.user_agent = "Agent/1.0";
  request.headers = {{"Accept-Language", "fr"}, {"X-Two", "b"}};
  request.timeout_ms = 1500;
  // Zero is the unusual value here, as the default is 500.
  request.settle_ms = 0;
  // What the picture shows.
  request.viewport_width = 390;
  request.viewport_height = 844;
  request.device_scale_factor = 2.5;
  request.full_page = true;
  request.max_screens = 4;
  request.clip = {{"x", 0}, {"y", 10.5}, {"width", 100}, {"height", 50}};
  request.element = "main > h1";
  request.image_format = "webp";
  request.image_quality = 55;
  request.screen_wait_ms = 0;
  // When the page is read.
  request.wait_until = "networkidle";
  request.wait_for_selector = "#main";
  request.wait_for_function = "window.ready";
  request.delay_ms = 250;
  request.scripts = {"a()", "b()"};
  request.style = "p { color: red }";
  request.on_timeout = "capture";
  request.scroll_through = true;
  request.pdf = true;
  request.pdf_options = EncodePdfOptions({.paper = Paper::kLetter, .margins_mm = 0});
  request.headers_scope = "all";
  request.capture_network = true;
  request.capture_console = true;
  request.network_body_bytes = 4096;
  // The call makes the list and the inner braces make one object, giving `[{"type": "image"}]`.
  request.block = Json::array({{{"type", "image"}}});
  request.cookies = Json::array({{{"name", "a"}, {"value", "1"}}});
  request.return_cookies = true;
  request.http_credentials = {{"username", "u"}, {"password", "p"}};
  request.ignore_tls_errors = true;
  request.proxy = "http://127.0.0.1:3128";
  request.proxy_bypass = {"localhost"};
  request.block_private_networks = true;
  // Acting on the page, and the storage state.
  request.steps = Json::parse(R"([{"action": "click", "selector": "#ok", "timeout_ms": 500}])");
  request.return_script_results = true;
  request.storage_state = Json::parse(R"({"cookies": [], "origins": []})");
  request.return_storage_state = true;
  request.locale = "fr-FR";
  request.timezone = "Europe/Paris";
  request.color_scheme = "dark";
  request.media = "print";
  request.reduced_motion = true;
  request.transparent = true;
  // What the page may take of the machine.
  request.max_memory_mb = 512;
  // The one boolean set to false in this function: here false is the value away from the default.
  request.sandbox = false;
  // A helper that renders many pages.
  request.keep_alive = true;
  // Must not be 0, which stands for no id.
  request.render_id = 77;
  return request;
}

TEST(RenderMessage, EveryMemberOfTheTableGoesOutAndComesBack) {
  const RenderRequest request = Unlike();
  const Json command = EncodeRender(request);
  // `type` names the message and is no row of the table, so it is added by hand.
  std::vector<std::string> names = {"type"};
  for (const RenderMember& member : kRenderMembers) names.emplace_back(member.name);
  std::vector<std::string> keys;
  for (const auto& [key, value] : command.items()) keys.push_back(key);
  // Compared without order, since the JSON object's key order need not be the table's. A missing,
  // extra or repeated name still fails.
  EXPECT_THAT(keys, ::testing::UnorderedElementsAreArray(names));

  absl::StatusOr<RenderRequest> decoded = DecodeRender(command);
  ASSERT_TRUE(decoded.ok()) << decoded.status();
  // Encoding again compares every member, whatever its type.
  EXPECT_EQ(EncodeRender(*decoded), command);
  // A member at its default does not come back as the value it differs from.
  EXPECT_NE(EncodeRender(WithUrl(request.url)), command);
}

TEST(RenderMessage, NewerMembersAtTheirDefaultsAreNotSent) {
  // An older helper must read the same bytes it always has when no newer member is used.
  RenderRequest request = WithUrl("http://127.0.0.1/");
  std::string v1 = DumpJson(EncodeRender(request), "a request").value();
  // An exact text, so a renamed key, another number format or a newly sent member fails. It holds
  // `type` and the members that are sent even at their defaults; 8388608 is 8 * 1024 * 1024.
  EXPECT_EQ(v1, R"({"headers":[],"image_screen_heights":1,"include_image":false,"max_body_bytes":)"
                R"(8388608,"max_image_bytes":8388608,"max_redirects":5,"timeout_ms":60000,)"
                R"("type":"render","url":"http://127.0.0.1/","user_agent":""})");
  for (const RenderMember& member : kRenderMembers) {
    SCOPED_TRACE(member.name);
    // Holds in both directions: a member with a feature of its own must be left out at its
    // default, and one without a feature must be sent every time.
    EXPECT_EQ(member.omitted_at_default, !member.feature.empty())
        << "a member a helper may not know is sent only when it is used";
  }
  // A member is left out for equalling its default, not for being zero or empty: 0 differs from
  // 500, so it must be sent.
  request.settle_ms = 0;
  EXPECT_EQ(EncodeRender(request)["settle_ms"], 0);
}

TEST(RenderMessage, LeftOutMembersTakeTheDefaults) {
  absl::StatusOr<RenderRequest> decoded =
      DecodeRender({{"type", "render"}, {"url", "http://127.0.0.1/"}});
  ASSERT_TRUE(decoded.ok()) << decoded.status();
  EXPECT_EQ(EncodeRender(*decoded), EncodeRender(WithUrl("http://127.0.0.1/")));
  // The comparison above would still pass if a default changed, because both sides would change
  // together. These literals pin the values themselves.
  EXPECT_EQ(decoded->max_redirects, 5);
  EXPECT_EQ(decoded->max_body_bytes, 8388608u);
  EXPECT_EQ(decoded->timeout_ms, 60000);
  EXPECT_EQ(decoded->settle_ms, 500);
}

TEST(RenderMessage, RefusalsNameTheFirstWrongThingInTableOrder) {
  struct Case {
    const char* name;
    Json command;
    std::string message;
  };
  // The last case also shows that an upper-case scheme is accepted, that null counts as a wrong
  // type and not as absent, and that `max_redirects` is reported although `timeout_ms` is written
  // first.
  const std::vector<Case> cases = {
      {"not an object", Json::array({1}), "invalid render request"},
      {"another type", {{"type", "hello"}, {"url", "http://a/"}}, "invalid render request"},
      {"no url", {{"type", "render"}}, "web-render requires an HTTP(S) URL"},
      {"a file url",
       {{"type", "render"}, {"url", "file:///etc"}},
       "web-render requires an HTTP(S) URL"},
      // The URL is checked before any option, the options in the order of the table.
      {"url before options",
       {{"type", "render"}, {"url", 7}, {"timeout_ms", "x"}},
       "web-render requires an HTTP(S) URL"},
      {"first of two wrong options",
       {{"type", "render"}, {"url", "HTTPS://a/"}, {"timeout_ms", "x"}, {"max_redirects", nullptr}},
       "invalid render request: max_redirects must be a number or a boolean"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<RenderRequest> decoded = DecodeRender(c.command);
    // `status()` may be read on success too, where it is OK, so a command accepted by mistake
    // fails the check without ending the run.
    EXPECT_EQ(decoded.status().code(), absl::StatusCode::kInvalidArgument);
    EXPECT_EQ(decoded.status().message(), c.message);
  }
}

TEST(HelloMessage, AnnouncesTheProtocolAndTheFeaturesOfTheTable) {
  const Hello hello = HelloFrom("engine", "1.2");
  EXPECT_EQ(hello.protocol, kVersion);
  std::vector<std::string> features(std::begin(kBaseFeatures), std::end(kBaseFeatures));
  for (const RenderMember& member : kRenderMembers) {
    // Skips members without a feature and features already listed. The linear search keeps the
    // order of first appearance, which the ordered comparison below depends on.
    if (!member.feature.empty() &&
        std::find(features.begin(), features.end(), member.feature) == features.end()) {
      features.emplace_back(member.feature);
    }
  }
  features.insert(features.end(), std::begin(kValueFeatures), std::end(kValueFeatures));
  EXPECT_THAT(hello.features, ElementsAreArray(features));

  absl::StatusOr<Hello> decoded = DecodeHello(EncodeHello(hello));
  ASSERT_TRUE(decoded.ok()) << decoded.status();
  EXPECT_EQ(decoded->implementation, "engine");
  EXPECT_EQ(decoded->engine_version, "1.2");
  EXPECT_EQ(decoded->features, hello.features);

  // Only the protocol differs, so the code must come from that check. FAILED_PRECONDITION lets a
  // caller tell another protocol from a malformed message.
  Hello other = hello;
  other.protocol = "k27.web-render-helper/v0";
  EXPECT_EQ(DecodeHello(EncodeHello(other)).status().code(), absl::StatusCode::kFailedPrecondition);
}

TEST(ResponseMessage, GoesOutAndComesBack) {
  // The empty value of `x` checks that a header without content is kept.
  const Response response{.final_url = "http://127.0.0.1/b",
                          .status_code = 404,
                          .headers = {{"content-type", "text/html"}, {"x", ""}},
                          .redirect_count = 2};
  absl::StatusOr<Response> decoded = DecodeResponse(EncodeResponse(response));
  ASSERT_TRUE(decoded.ok()) << decoded.status();
  EXPECT_EQ(decoded->final_url, response.final_url);
  EXPECT_EQ(decoded->status_code, 404);
  EXPECT_EQ(decoded->headers, response.headers);
  EXPECT_EQ(decoded->redirect_count, 2);

  Json broken = EncodeResponse(response);
  // Digits in a string are refused, not converted.
  broken["status_code"] = "404";
  EXPECT_THAT(std::string(DecodeResponse(broken).status().message()),
              HasSubstr("response status_code is not an integer"));
}

TEST(ErrorMessage, EveryCodeGoesByItsNameAndComesBack) {
  // 1 to 16 are the error codes of absl, from kCancelled to kUnauthenticated; 0 is OK, which no
  // `error` may carry.
  for (int i = 1; i <= 16; ++i) {
    const absl::Status status(static_cast<absl::StatusCode>(i), "what happened");
    SCOPED_TRACE(status.ToString());
    const Json error = EncodeError(status);
    EXPECT_EQ(error["code"], absl::StatusCodeToString(status.code()));
    absl::Status carried;
    ASSERT_TRUE(DecodeError(error, &carried).ok());
    EXPECT_EQ(carried, status);
  }
  // The loop takes its expected names from absl itself; this literal pins one spelling as it goes
  // over the wire.
  EXPECT_EQ(EncodeError(absl::DeadlineExceededError("t"))["code"], "DEADLINE_EXCEEDED");
  // Only the names of error codes, spelt as the encoder spells them, come back as a status.
  for (const char* name : {"OK", "invalid_argument", "TEAPOT"}) {
    SCOPED_TRACE(name);
    // Starts as OK so that the last check shows a refused message leaves it untouched.
    absl::Status carried = absl::OkStatus();
    const absl::Status decoded =
        DecodeError({{"type", "error"}, {"code", name}, {"message", "m"}}, &carried);
    EXPECT_TRUE(absl::IsInvalidArgument(decoded)) << decoded;
    EXPECT_THAT(std::string(decoded.message()),
                HasSubstr(absl::StrCat("unknown code \"", name, "\"")));
    EXPECT_TRUE(carried.ok()) << carried;
  }
}

// The members that tie a helper's frames to the command of their page, as a parent reads them.
TEST(PageMembers, RenderIdAndRetiringAreReadStrictly) {
  Json complete = EncodeComplete();
  StampRenderId(0, complete);
  EXPECT_FALSE(complete.contains(kRenderIdMember)) << "no id, nothing stamped";
  EXPECT_EQ(RenderIdOf(complete).value(), 0);
  // The upper bound itself is valid. It is 2^53, up to which a double holds every whole number
  // exactly.
  StampRenderId(kLargestRenderId, complete);
  EXPECT_EQ(RenderIdOf(complete).value(), kLargestRenderId);
  // An id of 0 is refused when written out, although `RenderIdOf` returns 0 for an absent one:
  // absence is the only way to say there is none.
  for (const Json& id : {Json(0), Json(-3), Json(kLargestRenderId + 1), Json(1.5), Json("7")}) {
    SCOPED_TRACE(id.dump());
    Json message = EncodeComplete();
    message[std::string(kRenderIdMember)] = id;
    EXPECT_EQ(RenderIdOf(message).status().message(),
              "complete render_id is not a whole number from 1 to 9007199254740992");
  }
  // The refusal below opens with "error" where the one above opens with "complete", as the reader
  // names the message's own `type`.
  Json error = EncodeError(absl::UnavailableError("x"));
  EXPECT_FALSE(IsRetiring(error).value());
  error[std::string(kRetiringMember)] = true;
  EXPECT_TRUE(IsRetiring(error).value());
  error[std::string(kRetiringMember)] = "yes";
  EXPECT_EQ(IsRetiring(error).status().message(), "error retiring is not a boolean");
}

TEST(FrameEncoder, HeaderIsTheLengthOfKindAndPayloadThenTheKind) {
  // The length is four bytes, highest first, and counts the kind byte: 1 for an empty payload, 3
  // for "ab". The explicit size 5 is needed because the literal begins with NULs, where a plain C
  // string would end.
  EXPECT_EQ(EncodeFrame(FrameKind::kControl, ""), std::string("\0\0\0\x01\x01", 5));
  // The literal is split because a hex escape takes every hex digit after it, so "\x02ab" would be
  // read as one character.
  EXPECT_EQ(EncodeFrame(FrameKind::kData, "ab"), std::string("\0\0\0\x03\x02"
                                                             "ab",
                                                             7));
  // Four different bytes show the byte order: 0x01020304 plus 1 for the kind is 0x01020305. Only
  // the header is built, so no payload of that size is needed.
  const auto header = EncodeFrameHeader(FrameKind::kData, 0x01020304);
  EXPECT_EQ(std::string(header.data(), header.size()), "\x01\x02\x03\x05\x02");
}

}  // namespace
}  // namespace k27::sdk::http::render_protocol
