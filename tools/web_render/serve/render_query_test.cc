/*
 * Checks how a raw query string or a JSON body becomes a ServiceRequest, and which inputs are
 * refused with INVALID_ARGUMENT. A raw query goes through ParseQueryString first, and its decoded
 * pairs then go to RequestFromQuery with the artifact of the GET; a body goes to RequestFromBody
 * alone and names its own artifacts. The command line's parser serves as the reference: for each
 * flag in the member table, both routes must encode to the same render request and refuse an empty
 * value in the same words. The tables of cases hold the rest: the picture's extent, defaults,
 * limits, duplicates and artifacts. The tests share no state, so their order does not matter.
 */
#include "tools/web_render/serve/render_query.h"

#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "sdk/http/render/messages.h"
#include "tools/web_render/member_flags.h"
#include "tools/web_render/options.h"

namespace k27::tools::web_render {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace render_protocol = ::k27::sdk::http::render_protocol;

using Params = std::vector<std::pair<std::string, std::string>>;

// Query values arrive as text, so the member's type decides how each is read: "true" becomes 1 for
// the integer max_redirects, "1.5e3" becomes 1500 for max_body_bytes, user_agent stays a string,
// and headers is parsed as a JSON array of name and value pairs.
TEST(RequestFromQuery, ConvertsEachAliasByItsMembersType) {
  absl::StatusOr<ServiceRequest> wanted = RequestFromQuery({{"url", "https://example.com/"},
                                                            {"max_redirects", "true"},
                                                            {"settle_ms", "250"},
                                                            {"user_agent", "Bot/1"},
                                                            {"headers", R"([["X-A","1"]])"},
                                                            {"max_body_bytes", "1.5e3"}},
                                                           Artifact::kPng, {});
  // ASSERT rather than EXPECT: reading through a StatusOr that holds an error would abort the
  // whole test program.
  ASSERT_TRUE(wanted.ok()) << wanted.status() << HintOf(wanted.status());
  EXPECT_EQ(wanted->request.url, "https://example.com/");
  EXPECT_EQ(wanted->request.max_redirects, 1);
  EXPECT_EQ(wanted->request.settle_ms, 250);
  EXPECT_EQ(wanted->request.user_agent, "Bot/1");
  EXPECT_EQ(wanted->request.max_body_bytes, 1500u);
  ASSERT_EQ(wanted->request.headers.size(), 1u);
  // No parameter asked for a picture; the kPng passed as the artifact turns it on by itself.
  EXPECT_TRUE(wanted->request.include_image);
  EXPECT_THAT(wanted->artifacts, ElementsAre(Artifact::kPng));
  // No time-out was given, so this is default_timeout_ms of the `{}` limits.
  EXPECT_EQ(wanted->request.timeout_ms, 60000);
}

// A picture of screens is taken as the whole page is, fixed elements once, but for the parts of
// it and the whole page itself; the protocol's image_screen_heights alone counts as screens too.
TEST(RequestFromQuery, ScreensOfThePictureAreThoseOfTheWholePage) {
  struct Case {
    Params params;
    // Expected to be 0 wherever the picture is not measured in screens: for the whole page, and
    // for a single element or a clip, even when `screens` is given beside them. An explicit
    // max_screens wins over image_screen_heights, so 2 and 3 together give 2.
    int64_t max_screens;
    // True when no height is given, and when full-page is asked for beside `screens`. Element and
    // clip rows expect false as well as 0 screens, since neither extent describes a part of the
    // page.
    bool full_page;
  } cases[] = {
      {{{"url", "http://a/"}}, 0, true},
      {{{"url", "http://a/"}, {"screens", "3"}}, 3, false},
      {{{"url", "http://a/"}, {"image_screen_heights", "3"}}, 3, false},
      {{{"url", "http://a/"}, {"max_screens", "2"}, {"image_screen_heights", "3"}}, 2, false},
      {{{"url", "http://a/"}, {"screens", "3"}, {"full-page", "true"}}, 0, true},
      {{{"url", "http://a/"}, {"screens", "3"}, {"element", "#main"}}, 0, false},
      {{{"url", "http://a/"}, {"screens", "3"}, {"clip", "0,0,10,10"}}, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.params));
    absl::StatusOr<ServiceRequest> wanted = RequestFromQuery(c.params, Artifact::kPng, {});
    ASSERT_TRUE(wanted.ok()) << wanted.status();
    EXPECT_EQ(wanted->request.max_screens, c.max_screens);
    EXPECT_EQ(wanted->request.full_page, c.full_page);
  }
}

// Every flag of the command is a parameter of the service under its name without the dashes, and
// sets the same request from the same text: a table walked here, not restated.
TEST(RequestFromQuery, EveryFlagIsAParameterWithTheCommandsValueForm) {
  // A flag added to the table is tested here with no edit, provided its example is a value that
  // both parsers accept and that its form refuses an empty one.
  for (const FlagRef& ref : MemberFlags()) {
    // The name keeps its leading dashes here, as the command line needs them; ServiceName gives
    // the parameter's spelling further down. The copy also supplies the terminated string that
    // argv points into.
    const std::string flag(ref.flag->name);
    SCOPED_TRACE(flag);
    // A switch stands alone on the command line but still needs a value as a parameter, so it is
    // sent as "true" below.
    const bool takes_value = ref.flag->form != render_protocol::ValueForm::kSwitch;
    const std::string example(ref.flag->example);
    // A FILE flag reads its file on the command line; the service is given the content.
    std::string argument = example;
    // Stays empty for a flag that reads no file, which is how the clean-up after parsing knows
    // whether there is one to remove.
    std::string file;
    if (ReadsFile(ref.flag->form)) {
      // The process id keeps test processes running side by side from overwriting each other's
      // file. Within one process the name is reused, as each round removes its file before the
      // next begins.
      file = ::testing::TempDir() + "/flag_value_" + std::to_string(getpid());
      FILE* out = fopen(file.c_str(), "w");
      fputs(example.c_str(), out);
      fclose(out);
      argument = file;
    }
    // Some flags are settings of another, which they need beside them.
    std::string needs;
    if (!ref.flag->needs.empty()) {
      const FlagRef needed = *FindMemberFlag(ref.flag->needs);
      needs = std::string(needed.flag->name);
      // The needed flag and its value are joined with '=' into one argument, so a single string
      // serves for argv and is split again for the query.
      if (needed.flag->form != render_protocol::ValueForm::kSwitch) {
        absl::StrAppend(&needs, "=", std::string(needed.flag->example));
      }
    }
    // argv borrows pointers into flag, argument and needs, so none of these may be changed or go
    // out of scope before ParseCommandLine returns.
    std::vector<const char*> argv = {"web-render", flag.c_str()};
    if (takes_value) argv.push_back(argument.c_str());
    if (!needs.empty()) argv.push_back(needs.c_str());
    argv.push_back("http://127.0.0.1/");
    absl::StatusOr<ToolOptions> command = ParseCommandLine(argv.size(), argv.data());
    // Removed before the assertion, which would leave the test on failure and the file behind. The
    // parser must have read the content by now.
    if (!file.empty()) unlink(file.c_str());
    ASSERT_TRUE(command.ok()) << command.status();

    Params params = {{"url", "http://127.0.0.1/"},
                     {std::string(ServiceName(*ref.flag)), takes_value ? example : "true"}};
    if (!needs.empty()) {
      // Drops the two dashes, then splits at the first '=' only, so a value with '=' in it stays
      // whole. A needed switch such as `--pdf` becomes the pair "pdf" and "true".
      const std::string spelled = needs.substr(2);
      const size_t eq = spelled.find('=');
      params.push_back(
          {spelled.substr(0, eq), eq == std::string::npos ? "true" : spelled.substr(eq + 1)});
    }
    // The GET that answers with what the flag asks for.
    Artifact served = Artifact::kHtml;
    // A GET for another artifact refuses a parameter that asks for a picture or a PDF, so the
    // artifact has to follow from what the command made of the flag. The image format doubles as
    // the path's extension, and must name one for the dereference to be valid.
    if (command->request.include_image) {
      served = *ArtifactForExtension(command->request.image_format);
    } else if (command->request.pdf) {
      served = Artifact::kPdf;
    }
    absl::StatusOr<ServiceRequest> service =
        RequestFromQuery(params, served, {.default_timeout_ms = 60000});
    ASSERT_TRUE(service.ok()) << service.status();
    // Gives both requests the same URL text, so that a difference in the encodings comes from the
    // flag and not from how the command line treats its URL.
    command->request.url = "http://127.0.0.1/";
    EXPECT_EQ(render_protocol::EncodeRender(service->request),
              render_protocol::EncodeRender(command->request));

    // And a value the command refuses, the service refuses in the same words.
    if (takes_value) {
      // The empty string is an argument of its own, so the flag takes it as its value and the URL
      // after it is not consumed.
      std::vector<const char*> wrong = {"web-render", flag.c_str(), "", "http://127.0.0.1/"};
      absl::StatusOr<ToolOptions> refused = ParseCommandLine(wrong.size(), wrong.data());
      ASSERT_FALSE(refused.ok());
      // The flag it needs is left out and the artifact is kHtml even for picture flags. The
      // refusal of the value must therefore be reported ahead of those for a missing companion or
      // for a picture the answer would not hold, or the wording would not match.
      absl::StatusOr<ServiceRequest> also = RequestFromQuery(
          {{"url", "http://127.0.0.1/"}, {std::string(ServiceName(*ref.flag)), ""}},
          Artifact::kHtml, {});
      ASSERT_FALSE(also.ok());
      EXPECT_EQ(also.status().code(), absl::StatusCode::kInvalidArgument);
      std::string words(refused.status().message());
      // Relies on the command's message starting with the flag: "--settle wants ..." becomes
      // "settle wants ...". The service may put a prefix before these words, hence the substring
      // match.
      words.replace(0, flag.size(), std::string(ServiceName(*ref.flag)));
      EXPECT_THAT(std::string(also.status().message()), HasSubstr(words));
      EXPECT_FALSE(HintOf(also.status()).empty());
    }
  }
}

TEST(RequestFromQuery, TheCommandsDefaults) {
  // The picture is the whole page, as --image gives, unless its height is given in screens.
  absl::StatusOr<ServiceRequest> png = RequestFromQuery({{"url", "http://a/"}}, Artifact::kPng, {});
  ASSERT_TRUE(png.ok()) << png.status();
  EXPECT_TRUE(png->request.full_page);
  // The flag's name and the member's name must lead to the same request.
  for (const char* screens : {"screens", "image_screen_heights"}) {
    SCOPED_TRACE(screens);
    absl::StatusOr<ServiceRequest> limited =
        RequestFromQuery({{"url", "http://a/"}, {screens, "2"}}, Artifact::kPng, {});
    ASSERT_TRUE(limited.ok()) << limited.status();
    EXPECT_FALSE(limited->request.full_page);
    EXPECT_EQ(limited->request.image_screen_heights, 2);
  }
  // Without a picture's parameter, an artifact that is no picture leaves the rendering of one off.
  absl::StatusOr<ServiceRequest> text =
      RequestFromQuery({{"url", "http://a/"}}, Artifact::kText, {});
  ASSERT_TRUE(text.ok());
  EXPECT_FALSE(text->request.include_image);
  EXPECT_EQ(text->request.timeout_ms, 60000);
}

TEST(RequestFromQuery, Refusals) {
  struct Case {
    Params params;
    // A part of the message, worded for the spelling the client used: "soon" as settle_ms is not a
    // number, but as settle is not "seconds from 0 to 10". Limits follow the unit too: the default
    // 60000 ms refuses timeout_ms=90000 as well as timeout=90. The same name twice is "more than
    // once", while settle with settle_ms "set the same member".
    std::string error;
  } cases[] = {
      {{}, "requires an HTTP(S) URL"},
      {{{"url", "file:///etc/passwd"}}, "requires an HTTP(S) URL"},
      {{{"url", "http://a/"}, {"settle_ms", "soon"}}, "settle_ms must be a number"},
      {{{"url", "http://a/"}, {"settle", "soon"}}, "settle wants seconds from 0 to 10, not 'soon'"},
      {{{"url", "http://a/"}, {"include_image", "yes"}}, "include_image must be a boolean"},
      {{{"url", "http://a/"}, {"image", "yes"}}, "image wants true or false, not 'yes'"},
      {{{"url", "http://a/"}, {"settle_ms", "20000"}}, "settle_ms must be from 0 to 10000"},
      {{{"url", "http://a/"}, {"colour", "red"}}, "unknown parameter colour"},
      // The client decides which helper renders a page, and how its frames are told apart.
      {{{"url", "http://a/"}, {"keep_alive", "true"}}, "unknown parameter keep_alive"},
      {{{"url", "http://a/"}, {"render_id", "7"}}, "unknown parameter render_id"},
      {{{"url", "http://a/"}, {"settle_ms", "1"}, {"settle_ms", "2"}}, "more than once"},
      {{{"url", "http://a/"}, {"settle", "1"}, {"settle", "2"}}, "more than once"},
      {{{"url", "http://a/"}, {"settle", "1"}, {"settle_ms", "2"}}, "set the same member"},
      {{{"url", "http://a/"}, {"timeout_ms", "90000"}}, "timeout_ms must be from 1 to 60000"},
      {{{"url", "http://a/"}, {"timeout", "90"}}, "timeout wants seconds from 0.001 to 60"},
      {{{"url", "http://a/"}, {"user", "alice"}}, "user wants USER:PASSWORD"},
      {{{"url", "http://a/"}, {"paper", "Letter"}}, "are settings of pdf"},
      {{{"url", "http://a/"}, {"viewport", "390"}}, "viewport wants WIDTHxHEIGHT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.params));
    absl::StatusOr<ServiceRequest> wanted = RequestFromQuery(c.params, Artifact::kHtml, {});
    // An OK result has an OK status, so a case wrongly accepted fails here without a crash and the
    // remaining cases still run.
    EXPECT_EQ(wanted.status().code(), absl::StatusCode::kInvalidArgument);
    EXPECT_THAT(std::string(wanted.status().message()), HasSubstr(c.error));
    EXPECT_FALSE(HintOf(wanted.status()).empty());
  }
}

// Repeatable flags repeat as parameters, in order; a name that is both a flag and a member takes
// the member's JSON as well as the flag's form.
TEST(RequestFromQuery, RepeatsAndSharedNames) {
  // header and eval may each come twice because their flags are repeatable; settle given twice is
  // refused in the table above.
  absl::StatusOr<ServiceRequest> wanted = RequestFromQuery({{"url", "http://a/"},
                                                            {"header", "X-A: 1"},
                                                            {"header", "X-B: 2"},
                                                            {"eval", "a()"},
                                                            {"eval", "b()"},
                                                            {"clip", "0,0,20,10"}},
                                                           Artifact::kPng, {});
  ASSERT_TRUE(wanted.ok()) << wanted.status();
  EXPECT_EQ(wanted->request.headers.size(), 2u);
  EXPECT_THAT(wanted->request.scripts, ElementsAre("a()", "b()"));
  // The flag's form is x,y,width,height, so the third number of "0,0,20,10" is the width.
  EXPECT_EQ(wanted->request.clip["width"], 20);
  absl::StatusOr<ServiceRequest> as_json =
      RequestFromQuery({{"url", "http://a/"}, {"clip", R"({"x":0,"y":0,"width":20,"height":10})"}},
                       Artifact::kPng, {});
  ASSERT_TRUE(as_json.ok()) << as_json.status();
  // The two spellings must give equal values, not just the same width.
  EXPECT_EQ(as_json->request.clip, wanted->request.clip);
}

TEST(ParseQueryString, AUrlKeepsItsOwnQuery) {
  struct Case {
    std::string raw;
    Params params;
  } cases[] = {
      {"url=http://h/page?x=1", {{"url", "http://h/page?x=1"}}},
      {"url=http://h/page?x=1&y=2&settle=0", {{"url", "http://h/page?x=1&y=2"}, {"settle", "0"}}},
      {"settle=0&url=http%3A%2F%2Fh%2F%3Fa%3D1%26b%3D2",
       {{"settle", "0"}, {"url", "http://h/?a=1&b=2"}}},
      {"url=http://h/a+b&wait-for=%23main", {{"url", "http://h/a b"}, {"wait-for", "#main"}}},
      {"y=2&url=http://h/", {{"y", "2"}, {"url", "http://h/"}}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(ParseQueryString(c.raw), c.params);
  }
  // A piece that is no parameter and follows no URL is refused, with a word on encoding URLs.
  absl::StatusOr<ServiceRequest> wanted =
      RequestFromQuery(ParseQueryString("url=http://h/&settle=0&y=2"), Artifact::kHtml, {});
  // Here settle=0 stands between the URL and y=2, so y is not joined to the URL and reaches
  // RequestFromQuery as a parameter of its own.
  EXPECT_THAT(std::string(wanted.status().message()), HasSubstr("unknown parameter y"));
  EXPECT_THAT(HintOf(wanted.status()), HasSubstr("percent-encoded"));
}

TEST(RequestFromBody, MembersFlagsAndArtifacts) {
  absl::StatusOr<ServiceRequest> wanted = RequestFromBody(
      R"({"url":"http://a/","settle_ms":0,"artifacts":["png","text","png","json"]})", {});
  ASSERT_TRUE(wanted.ok()) << wanted.status();
  EXPECT_EQ(wanted->request.settle_ms, 0);
  EXPECT_TRUE(wanted->request.include_image);
  // The second png is dropped, json is left out because the record is always returned, and text
  // comes before png by the table's order, not the client's.
  EXPECT_THAT(wanted->artifacts, ElementsAre(Artifact::kText, Artifact::kPng));

  absl::StatusOr<ServiceRequest> printed =
      RequestFromBody(R"({"url":"http://a/","artifacts":["jpeg","pdf"]})", {});
  ASSERT_TRUE(printed.ok()) << printed.status();
  // A picture and a PDF can come from one render; it is two picture formats that conflict, as the
  // refusals below show.
  EXPECT_TRUE(printed->request.pdf);
  EXPECT_EQ(printed->request.image_format, "jpeg");

  absl::StatusOr<ServiceRequest> plain = RequestFromBody(R"({"url":"http://a/"})", {});
  ASSERT_TRUE(plain.ok()) << plain.status();
  EXPECT_FALSE(plain->request.include_image);
  // Html and text are returned when the body has no "artifacts" and no parameter asks for more.
  EXPECT_THAT(plain->artifacts, ElementsAre(Artifact::kHtml, Artifact::kText));

  // The parameters that ask for an artifact add it to the answer, by flag or by member.
  absl::StatusOr<ServiceRequest> asking = RequestFromBody(
      R"({"url":"http://a/","scale":2,"har":true,"capture_console":true,"save-cookies":true,)"
      R"("header":["A: 1","B: 2"],"artifacts":["text"]})",
      {});
  ASSERT_TRUE(asking.ok()) << asking.status();
  // Only text was listed. scale is a setting of the picture and so adds one, in PNG as no format
  // is named; har, capture_console and save-cookies each add their own artifact.
  EXPECT_THAT(asking->artifacts, ElementsAre(Artifact::kText, Artifact::kPng, Artifact::kHar,
                                             Artifact::kConsole, Artifact::kCookies));
  // The HAR needs the network captured, yet kNetwork is absent from the list above: switching the
  // capture on for har does not add the network artifact to the answer.
  EXPECT_TRUE(asking->request.capture_network);
  EXPECT_EQ(asking->request.device_scale_factor, 2);
  // A JSON object cannot sensibly repeat a key, so a repeatable flag takes an array, one entry for
  // each repeat.
  EXPECT_EQ(asking->request.headers.size(), 2u);
  // The picture that scale brought in covers the whole page, as one asked for by name does.
  EXPECT_TRUE(asking->request.full_page);
}

TEST(RequestFromBody, Refusals) {
  struct Case {
    std::string body;
    // The array in "settle":[1] is refused in the same words as a bad string, since settle is not
    // repeatable. Two picture formats are refused whether both are listed as artifacts or one
    // comes from `format`.
    std::string error;
  } cases[] = {
      {"not json", "invalid render request"},
      {"[1]", "must be a JSON object"},
      {R"({"url":"http://a/","settle_ms":"x"})", "settle_ms must be a number"},
      {R"({"url":"http://a/","settle":"x"})", "settle wants seconds from 0 to 10"},
      {R"({"url":"http://a/","settle":[1]})", "settle wants seconds from 0 to 10"},
      {R"({"url":"http://a/","type":"render"})", "unknown member type"},
      {R"({"url":"http://a/","keep_alive":true})", "unknown parameter keep_alive"},
      {R"({"url":"http://a/","render_id":7})", "unknown parameter render_id"},
      {R"({"url":"http://a/","artifacts":"png"})", "artifacts must be an array"},
      {R"({"url":"http://a/","artifacts":["gif"]})", "not one of"},
      {R"({"url":"http://a/","artifacts":["png","jpeg"]})", "a render makes one picture"},
      {R"({"url":"http://a/","format":"webp","artifacts":["png"]})",
       "a png picture was asked for, but format is \"webp\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    absl::StatusOr<ServiceRequest> wanted = RequestFromBody(c.body, {});
    EXPECT_EQ(wanted.status().code(), absl::StatusCode::kInvalidArgument);
    EXPECT_THAT(std::string(wanted.status().message()), HasSubstr(c.error));
  }
}

TEST(ArtifactForExtension, EveryPathOfTheService) {
  for (const char* extension : {"html", "txt", "png", "jpeg", "webp", "pdf", "har", "json"}) {
    SCOPED_TRACE(extension);
    std::optional<Artifact> artifact = ArtifactForExtension(extension);
    ASSERT_TRUE(artifact.has_value());
    // Goes from extension to artifact and back, so two table entries sharing an extension, or a
    // format looked up for the wrong artifact, would show. The text artifact's path ends in "txt",
    // although a body calls it "text".
    EXPECT_EQ(FormatOf(*artifact).extension, extension);
  }
  EXPECT_FALSE(ArtifactForExtension("gif").has_value());
  // Artifacts without a path have an empty extension in the table, so a plain comparison would
  // match the first of them; the empty string must find none.
  EXPECT_FALSE(ArtifactForExtension("").has_value());
}

// A picture or a PDF asked for by a parameter is never made to be dropped: a POST answers with it,
// a GET of another artifact refuses it.
TEST(RequestFromBodyAndQuery, MembersAskOnlyForWhatIsReturned) {
  // One row type serves both routes; an empty body selects the query.
  struct Case {
    std::string name;
    std::string body;  // a POST body; empty: the query below
    std::vector<std::pair<std::string, std::string>> params;
    Artifact artifact = Artifact::kJson;  // of the GET, or the one the POST must answer with
    // False only in GET rows: a GET returns one artifact and has to refuse what it cannot hold,
    // whereas a POST adds the missing one to its list. A jpeg already listed satisfies
    // include_image, so no PNG is added beside it.
    bool ok;
  };
  const std::vector<Case> cases = {
      {"POST, picture without png",
       R"({"url":"http://a/","include_image":true})",
       {},
       Artifact::kPng,
       true},
      {"POST, picture with text only",
       R"({"url":"http://a/","include_image":true,"artifacts":["text"]})",
       {},
       Artifact::kPng,
       true},
      {"POST, picture with jpeg",
       R"({"url":"http://a/","include_image":true,"artifacts":["jpeg","text"]})",
       {},
       Artifact::kJpeg,
       true},
      {"POST, PDF without pdf",
       R"({"url":"http://a/","pdf":true,"artifacts":["html"]})",
       {},
       Artifact::kPdf,
       true},
      {"POST, the flag's picture", R"({"url":"http://a/","image":true})", {}, Artifact::kPng, true},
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
      {"GET text with a picture's setting",
       "",
       {{"url", "http://a/"}, {"scale", "2"}},
       Artifact::kText,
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
      ASSERT_TRUE(wanted.ok()) << wanted.status();
      // Contains rather than an exact list, because a POST also returns the artifacts it listed,
      // or html and text by default.
      EXPECT_THAT(wanted->artifacts, ::testing::Contains(c.artifact));
    } else {
      EXPECT_EQ(wanted.status().code(), absl::StatusCode::kInvalidArgument);
      // Separates this refusal from others with the same code, so a row cannot pass because of a
      // mistake in its parameters.
      EXPECT_THAT(std::string(wanted.status().message()),
                  HasSubstr("that the answer would not hold"));
    }
  }
}

}  // namespace
}  // namespace k27::tools::web_render
