#include "tools/web_render/serve/render_query.h"

#include <string>
#include <utility>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "sdk/http/render/messages.h"

namespace k27::tools::web_render {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace render_protocol = ::k27::sdk::http::render_protocol;

bool HasMember(std::string_view name) {
  for (const render_protocol::RenderMember& member : render_protocol::kRenderMembers) {
    if (member.name == name) return true;
  }
  return false;
}

TEST(RequestFromQuery, ConvertsEachParameterByItsMembersType) {
  absl::StatusOr<ServiceRequest> wanted = RequestFromQuery({{"url", "https://example.com/"},
                                                            {"max_redirects", "true"},
                                                            {"settle_ms", "250"},
                                                            {"user_agent", "Bot/1"},
                                                            {"headers", R"([["X-A","1"]])"},
                                                            {"max_body_bytes", "1.5e3"}},
                                                           Artifact::kPng, {});
  ASSERT_TRUE(wanted.ok()) << wanted.status();
  EXPECT_EQ(wanted->request.url, "https://example.com/");
  EXPECT_EQ(wanted->request.max_redirects, 1);
  EXPECT_EQ(wanted->request.settle_ms, 250);
  EXPECT_EQ(wanted->request.user_agent, "Bot/1");
  EXPECT_EQ(wanted->request.max_body_bytes, 1500u);
  ASSERT_EQ(wanted->request.headers.size(), 1u);
  EXPECT_TRUE(wanted->request.include_image);
  EXPECT_THAT(wanted->artifacts, ElementsAre(Artifact::kPng));
  EXPECT_EQ(wanted->request.timeout_ms, 60000);
}

// A picture of screens is taken as the whole page is, fixed elements once, but for the parts of
// it and the whole page itself.
TEST(RequestFromQuery, ScreensOfThePictureAreThoseOfTheWholePage) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> params;
    int64_t max_screens;
  } cases[] = {
      {{{"url", "http://a/"}}, 1},
      {{{"url", "http://a/"}, {"image_screen_heights", "3"}}, 3},
      {{{"url", "http://a/"}, {"max_screens", "2"}, {"image_screen_heights", "3"}}, 2},
      {{{"url", "http://a/"}, {"full_page", "true"}}, 0},
      {{{"url", "http://a/"}, {"element", "#main"}}, 0},
      {{{"url", "http://a/"}, {"clip", R"({"x":0,"y":0,"width":10,"height":10})"}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.params));
    absl::StatusOr<ServiceRequest> wanted = RequestFromQuery(c.params, Artifact::kPng, {});
    ASSERT_TRUE(wanted.ok()) << wanted.status();
    EXPECT_EQ(wanted->request.max_screens, c.max_screens);
  }
  absl::StatusOr<ServiceRequest> html =
      RequestFromQuery({{"url", "http://a/"}}, Artifact::kHtml, {});
  ASSERT_TRUE(html.ok());
  EXPECT_EQ(html->request.max_screens, 0);
}

TEST(RequestFromQuery, Refusals) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> params;
    std::string error;
  } cases[] = {
      {{}, "requires an HTTP(S) URL"},
      {{{"url", "file:///etc/passwd"}}, "requires an HTTP(S) URL"},
      {{{"url", "http://a/"}, {"settle_ms", "soon"}}, "settle_ms must be a number"},
      {{{"url", "http://a/"}, {"include_image", "yes"}}, "include_image must be a boolean"},
      {{{"url", "http://a/"}, {"settle_ms", "20000"}}, "settle_ms must be from 0 to 10000"},
      {{{"url", "http://a/"}, {"colour", "red"}}, "unknown parameter colour"},
      {{{"url", "http://a/"}, {"settle_ms", "1"}, {"settle_ms", "2"}}, "more than once"},
      {{{"url", "http://a/"}, {"timeout_ms", "90000"}}, "timeout_ms must be from 1 to 60000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.params));
    absl::StatusOr<ServiceRequest> wanted = RequestFromQuery(c.params, Artifact::kHtml, {});
    EXPECT_EQ(wanted.status().code(), absl::StatusCode::kInvalidArgument);
    EXPECT_THAT(wanted.status().message(), HasSubstr(c.error));
  }
}

// The short aliases stand for members of the table; a table without them refuses them as it
// refuses any name it does not know.
TEST(RequestFromQuery, AliasesFollowTheTable) {
  absl::StatusOr<ServiceRequest> viewport =
      RequestFromQuery({{"url", "http://a/"}, {"viewport", "390x844"}}, Artifact::kHtml, {});
  absl::StatusOr<ServiceRequest> wait_for =
      RequestFromQuery({{"url", "http://a/"}, {"wait_for", "#main"}}, Artifact::kHtml, {});
  if (HasMember("viewport_width") && HasMember("viewport_height")) {
    EXPECT_TRUE(viewport.ok()) << viewport.status();
    EXPECT_THAT(RequestFromQuery({{"url", "http://a/"}, {"viewport", "390"}}, Artifact::kHtml, {})
                    .status()
                    .message(),
                HasSubstr("WIDTHxHEIGHT"));
  } else {
    EXPECT_THAT(viewport.status().message(), HasSubstr("unknown parameter viewport"));
  }
  if (HasMember("wait_for_selector")) {
    EXPECT_TRUE(wait_for.ok()) << wait_for.status();
  } else {
    EXPECT_THAT(wait_for.status().message(), HasSubstr("unknown parameter wait_for"));
  }
}

TEST(RequestFromBody, MembersAndArtifacts) {
  absl::StatusOr<ServiceRequest> wanted = RequestFromBody(
      R"({"url":"http://a/","settle_ms":0,"artifacts":["png","text","png","json"]})", {});
  ASSERT_TRUE(wanted.ok()) << wanted.status();
  EXPECT_EQ(wanted->request.settle_ms, 0);
  EXPECT_TRUE(wanted->request.include_image);
  EXPECT_THAT(wanted->artifacts, ElementsAre(Artifact::kPng, Artifact::kText));

  absl::StatusOr<ServiceRequest> printed =
      RequestFromBody(R"({"url":"http://a/","artifacts":["jpeg","pdf"]})", {});
  ASSERT_TRUE(printed.ok()) << printed.status();
  EXPECT_TRUE(printed->request.pdf);
  EXPECT_EQ(printed->request.image_format, "jpeg");

  absl::StatusOr<ServiceRequest> plain = RequestFromBody(R"({"url":"http://a/"})", {});
  ASSERT_TRUE(plain.ok()) << plain.status();
  EXPECT_FALSE(plain->request.include_image);
  EXPECT_THAT(plain->artifacts, ElementsAre(Artifact::kHtml, Artifact::kText));
}

TEST(RequestFromBody, Refusals) {
  struct Case {
    std::string body;
    absl::StatusCode code;
    std::string error;
  } cases[] = {
      {"not json", absl::StatusCode::kInvalidArgument, "invalid render request"},
      {"[1]", absl::StatusCode::kInvalidArgument, "must be a JSON object"},
      {R"({"url":"http://a/","settle_ms":"x"})", absl::StatusCode::kInvalidArgument,
       "settle_ms must be a number"},
      {R"({"url":"http://a/","type":"render"})", absl::StatusCode::kInvalidArgument,
       "unknown member type"},
      {R"({"url":"http://a/","artifacts":"png"})", absl::StatusCode::kInvalidArgument,
       "artifacts must be an array"},
      {R"({"url":"http://a/","artifacts":["gif"]})", absl::StatusCode::kInvalidArgument,
       "not one of"},
      {R"({"url":"http://a/","artifacts":["png","jpeg"]})", absl::StatusCode::kInvalidArgument,
       "a jpeg picture was asked for, but image_format is \"png\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    absl::StatusOr<ServiceRequest> wanted = RequestFromBody(c.body, {});
    EXPECT_EQ(wanted.status().code(), c.code);
    EXPECT_THAT(wanted.status().message(), HasSubstr(c.error));
  }
}

TEST(ArtifactForExtension, EveryPathOfTheService) {
  for (const char* extension : {"html", "txt", "png", "jpeg", "pdf", "json"}) {
    SCOPED_TRACE(extension);
    std::optional<Artifact> artifact = ArtifactForExtension(extension);
    ASSERT_TRUE(artifact.has_value());
    EXPECT_EQ(FormatOf(*artifact).extension, extension);
  }
  EXPECT_FALSE(ArtifactForExtension("gif").has_value());
}

// A picture or a PDF asked for with a member must be among the artifacts, or the render would
// make it for nothing.
TEST(RequestFromBodyAndQuery, MembersAskOnlyForWhatIsReturned) {
  struct Case {
    std::string name;
    std::string body;  // a POST body; empty: the query below
    std::vector<std::pair<std::string, std::string>> params;
    Artifact artifact = Artifact::kJson;  // of the GET
    bool ok;
  };
  const std::vector<Case> cases = {
      {"POST, picture without png", R"({"url":"http://a/","include_image":true})", {}, {}, false},
      {"POST, picture with text only",
       R"({"url":"http://a/","include_image":true,"artifacts":["text"]})",
       {},
       {},
       false},
      {"POST, picture with png",
       R"({"url":"http://a/","include_image":true,"artifacts":["png"]})",
       {},
       {},
       true},
      {"POST, picture with jpeg",
       R"({"url":"http://a/","include_image":true,"artifacts":["jpeg","text"]})",
       {},
       {},
       true},
      {"POST, no picture", R"({"url":"http://a/","include_image":false})", {}, {}, true},
      {"POST, PDF without pdf",
       R"({"url":"http://a/","pdf":true,"artifacts":["html"]})",
       {},
       {},
       false},
      {"POST, PDF with pdf", R"({"url":"http://a/","pdf":true,"artifacts":["pdf"]})", {}, {}, true},
      {"GET html with a picture",
       "",
       {{"url", "http://a/"}, {"include_image", "1"}},
       Artifact::kHtml,
       false},
      {"GET json with a picture",
       "",
       {{"url", "http://a/"}, {"include_image", "true"}},
       Artifact::kJson,
       false},
      {"GET png with a picture",
       "",
       {{"url", "http://a/"}, {"include_image", "1"}},
       Artifact::kPng,
       true},
      {"GET text with a PDF", "", {{"url", "http://a/"}, {"pdf", "1"}}, Artifact::kText, false},
      {"GET pdf with a PDF", "", {{"url", "http://a/"}, {"pdf", "1"}}, Artifact::kPdf, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<ServiceRequest> wanted =
        c.body.empty() ? RequestFromQuery(c.params, c.artifact, {}) : RequestFromBody(c.body, {});
    if (c.ok) {
      EXPECT_TRUE(wanted.ok()) << wanted.status();
    } else {
      EXPECT_EQ(wanted.status().code(), absl::StatusCode::kInvalidArgument);
      EXPECT_THAT(wanted.status().message(), HasSubstr("that the answer would not hold"));
    }
  }
}

}  // namespace
}  // namespace k27::tools::web_render
