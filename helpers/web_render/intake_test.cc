/*
 * Sends commands through the intake over a real pipe and checks what comes out: the decoded
 * options of a command that is taken, or the one error frame of a command that is refused. Request
 * builds a valid command for a case to alter, Take sends it and hands back the intake's answer,
 * and Refused and ExpectRefused reduce a refusal to its message. The tests are mostly tables, so a
 * new rule for a member means a row among the accepted values and rows among the refused ones.
 * Messages are compared in full, except those of the session members, where only the start counts.
 */
#include "helpers/web_render/intake.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "sdk/http/render/protocol.h"
#include "sdk/http/render/testing/recording_sink.h"

namespace k27::web_render {
namespace {

namespace render_protocol = ::k27::sdk::http::render_protocol;
using ::k27::sdk::http::render_protocol::RenderRequest;
using ::k27::sdk::http::render_protocol::testing::RecordingSink;
using ::testing::StartsWith;

// Request is a render command for a page on 127.0.0.1 with `members` besides.
Json Request(const Json& members) {
  // On its own this command is one the intake takes: the row with an empty Json::object() below
  // sends it as it is and expects the default options. A refusal in a test therefore comes from
  // the members that the case adds.
  Json command = {{"type", "render"}, {"url", "http://127.0.0.1/"}};
  // A member with the same key overwrites the one above, so a case that names `url` replaces the
  // address and does not send two. That is how the URL test can send even an empty one.
  command.update(members);
  return command;
}

// Take runs the intake on `command`, the one control frame of the helper's input, which then
// ends; what the intake wrote goes to `sink`.
std::optional<RenderCommand> Take(const Json& command, RecordingSink& sink) {
  int fds[2];
  // fds[0] is the end to read from and fds[1] the end to write to. O_CLOEXEC keeps both out of a
  // program the test process might start, where a leftover copy of the write end would hold back
  // the end of the input.
  EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
  // The whole frame goes into the pipe before anything reads it, on one thread. A command larger
  // than the pipe's buffer would block here for good, so the commands of these tests must stay
  // small.
  EXPECT_TRUE(render_protocol::WriteControl(fds[1], command).ok());
  // The write end is closed before the read because ReadCommand has no deadline: with it open, a
  // reader that wanted more bytes than the frame holds would wait forever, where now it meets the
  // end of the input.
  close(fds[1]);
  std::optional<RenderCommand> taken = RunIntake(fds[0], sink);
  close(fds[0]);
  return taken;
}

// Refused runs the intake on `command` and expects it refused with INVALID_ARGUMENT; it returns
// the error's message ("" when the command was taken).
std::string Refused(const Json& command) {
  // The sink is new for each call, so the count of frames below is that of this command alone.
  RecordingSink sink;
  std::optional<RenderCommand> taken = Take(command, sink);
  EXPECT_FALSE(taken.has_value());
  // An EXPECT does not end the function, and an ASSERT cannot be used in one that returns a value,
  // so this check returns by hand. Without it frames[0] would be read from an empty list when the
  // intake wrote nothing. A refusal that wrote two frames fails here too: a parent gets exactly
  // one error for a command.
  if (taken.has_value() || sink.frames.size() != 1) {
    ADD_FAILURE() << "sent " << sink.frames.size() << " frames";
    return "";
  }
  EXPECT_EQ(sink.frames[0].message["type"], "error");
  EXPECT_EQ(sink.frames[0].message["code"], "INVALID_ARGUMENT");
  return sink.frames[0].message["message"];
}

TEST(Intake, KeepsTheCommandAndTheUrlAsSent) {
  // The capitals in the scheme and the path, the query and the unknown member `other` are there to
  // show a change: a URL that was normalised, or a command rebuilt from its decoded options, would
  // differ from what was sent.
  const Json command = Request({{"url", "HTTPS://127.0.0.1/Page?q=1"}, {"other", {1, 2}}});
  RecordingSink sink;
  std::optional<RenderCommand> taken = Take(command, sink);
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->command, command) << "a member the helper does not know is left alone";
  EXPECT_EQ(taken->url, "HTTPS://127.0.0.1/Page?q=1");
  // AcceptCommand keeps the URL twice, in `url` and within the options. It copies the string
  // before it moves the options, and a move made first could leave one of the two empty.
  EXPECT_EQ(taken->options.url, taken->url);
  EXPECT_TRUE(sink.frames.empty()) << "the intake writes nothing for a command it takes";
}

// The helper takes only http and https URLs, whatever their case, by the generic syntax of a
// scheme (a letter, then letters, digits, "+", "-" or ".", then a colon).
TEST(Intake, TakesHttpAndHttpsUrlsOnly) {
  struct Case {
    std::string url;
    bool taken;
  };
  // The scheme alone decides, so "hTtP:x" is taken although it has no slashes and no host. The
  // refused rows fail for different reasons: about, ftp and "web+thing.1-2" are well-formed
  // schemes but not the ones wanted, "1http" starts with a digit, "ht tp" has a space, "://a" has
  // nothing before the colon and "http//a" has no colon.
  for (const Case& c : std::vector<Case>{{"http://a/", true},
                                         {"HTTPS://a/", true},
                                         {"hTtP:x", true},
                                         {"about:blank", false},
                                         {"web+thing.1-2:x", false},
                                         {"ftp://a/", false},
                                         {"1http://a/", false},
                                         {"://a", false},
                                         {"http//a", false},
                                         {"ht tp://a", false},
                                         {"", false}}) {
    SCOPED_TRACE(c.url);
    if (c.taken) {
      RecordingSink sink;
      EXPECT_TRUE(Take(Request({{"url", c.url}}), sink).has_value());
    } else {
      // This message stands without the "invalid render request: " that the other refusals start
      // with, so it is compared here directly and not through ExpectRefused.
      EXPECT_EQ(Refused(Request({{"url", c.url}})), "web-render requires an HTTP(S) URL");
    }
  }
}

// Numbers convert as typed access of the JSON library converts them; ranges are checked after.
TEST(Intake, ConvertsNumbersAndTakesTheEdgesOfEachRange) {
  // `members` are merged into the valid command, `check` looks at the options decoded from it, and
  // `what` names the row in a failure, where the lambda itself could not be printed.
  struct Case {
    Json members;
    std::function<bool(const RenderRequest&)> check;
    std::string what;
  };
  // Some checks below capture this by reference, so it has to be declared before the table and
  // live until the loop has run them.
  const uint64_t u64_max = std::numeric_limits<uint64_t>::max();
  // 4294967297 is 2^32 + 1 and keeps its low 32 bits, which are 1, while the double 1e12 stops at
  // the largest 32-bit value, 2147483647. For the unsigned limits -1.5 first loses its fraction,
  // and the -1 that is left becomes 18446744073709551615. That same number sent as timeout_ms
  // comes out as -1. Fractions are cut and not rounded: 390.7 gives 390 and 99.9 gives 99. Members
  // with a range have rows at its edges here; a value outside a range belongs in the refusal
  // tests.
  const std::vector<Case> cases = {
      {{{"max_redirects", 2.9}}, [](auto& o) { return o.max_redirects == 2; }, "2.9 allows 2"},
      {{{"max_redirects", -2.9}}, [](auto& o) { return o.max_redirects == -2; }, "toward zero"},
      {{{"max_redirects", true}}, [](auto& o) { return o.max_redirects == 1; }, "true is 1"},
      {{{"max_redirects", false}}, [](auto& o) { return o.max_redirects == 0; }, "false is 0"},
      {{{"max_redirects", 4294967297LL}},
       [](auto& o) { return o.max_redirects == 1; },
       "integers wrap to 32 bits"},
      {{{"max_redirects", 1e12}},
       [](auto& o) { return o.max_redirects == std::numeric_limits<int32_t>::max(); },
       "a double too large saturates"},
      {{{"image_screen_heights", true}},
       [](auto& o) { return o.image_screen_heights == 1; },
       "true is one screen"},
      {{{"max_body_bytes", -1}},
       [&](auto& o) { return o.max_body_bytes == u64_max; },
       "a negative limit never bites"},
      {{{"max_body_bytes", -1.5}},
       [&](auto& o) { return o.max_body_bytes == u64_max; },
       "-1.5 is -1"},
      {{{"max_image_bytes", 1e30}},
       [&](auto& o) { return o.max_image_bytes == u64_max; },
       "1e30 saturates"},
      {{{"max_image_bytes", 12.7}}, [](auto& o) { return o.max_image_bytes == 12; }, "12.7"},
      {{{"timeout_ms", 1.9}}, [](auto& o) { return o.timeout_ms == 1; }, "timeout 1.9"},
      {{{"timeout_ms", 18446744073709551615ULL}},
       [](auto& o) { return o.timeout_ms == -1; },
       "an unsigned timeout wraps"},
      {{{"settle_ms", 10000}}, [](auto& o) { return o.settle_ms == 10000; }, "longest settle"},
      {{{"settle_ms", 250.9}}, [](auto& o) { return o.settle_ms == 250; }, "settle 250.9"},
      // What the picture shows.
      {{{"viewport_width", 100}, {"viewport_height", 10000}},
       [](auto& o) { return o.viewport_width == 100 && o.viewport_height == 10000; },
       "smallest and largest viewport"},
      {{{"viewport_width", 390.7}}, [](auto& o) { return o.viewport_width == 390; }, "390.7"},
      {{{"device_scale_factor", 4}}, [](auto& o) { return o.device_scale_factor == 4; }, "scale 4"},
      {{{"clip", {{"x", 0}, {"y", 0.5}, {"width", 1}, {"height", 2}, {"scale", 9}}}},
       [](auto& o) { return o.clip["y"] == 0.5; },
       "a clip, other members ignored"},
      {{{"image_format", "jpeg"}, {"image_quality", 1}},
       [](auto& o) { return o.image_format == "jpeg" && o.image_quality == 1; },
       "jpeg of the lowest quality"},
      {{{"image_format", "webp"}}, [](auto& o) { return o.image_format == "webp"; }, "webp"},
      {{{"screen_wait_ms", 0}}, [](auto& o) { return o.screen_wait_ms == 0; }, "no screen wait"},
      {{{"max_screens", 3}}, [](auto& o) { return o.max_screens == 3; }, "three screens"},
      // Who the page is shown to.
      {{{"locale", "zh-Hant-TW"}}, [](auto& o) { return o.locale == "zh-Hant-TW"; }, "locale"},
      {{{"timezone", "America/Argentina/Buenos_Aires"}},
       [](auto& o) { return o.timezone == "America/Argentina/Buenos_Aires"; },
       "a zone three deep"},
      {{{"timezone", "UTC"}}, [](auto& o) { return o.timezone == "UTC"; }, "UTC"},
      {{{"color_scheme", "light"}, {"media", "screen"}, {"reduced_motion", true}},
       [](auto& o) { return o.color_scheme == "light" && o.media == "screen" && o.reduced_motion; },
       "preferences and medium"},
      {{{"transparent", true}, {"image_format", "webp"}},
       [](auto& o) { return o.transparent && o.image_format == "webp"; },
       "a transparent WebP"},
      {{{"wait_until", "domcontentloaded"}},
       [](auto& o) { return o.wait_until == "domcontentloaded"; },
       "domcontentloaded"},
      {{{"screen_wait_ms", 10000}},
       [](auto& o) { return o.screen_wait_ms == 10000; },
       "longest screen wait"},
      // When the page is read.
      {{{"delay_ms", 600000}}, [](auto& o) { return o.delay_ms == 600000; }, "longest delay"},
      {{{"delay_ms", 99.9}}, [](auto& o) { return o.delay_ms == 99; }, "delay 99.9"},
      {{{"scripts", Json::array()}}, [](auto& o) { return o.scripts.empty(); }, "no scripts"},
      {{{"block", Json::array({{{"url", "*/ads/*"}, {"type", "script"}}, {{"type", "font"}}})}},
       [](auto& o) { return o.block.size() == 2; },
       "block rules of a glob and a type"},
      // What the page may take of the machine.
      {{{"max_memory_mb", 128}, {"sandbox", false}},
       [](auto& o) { return o.max_memory_mb == 128 && !o.sandbox; },
       "the smallest memory cap, no sandbox"},
      {{{"max_memory_mb", 1048576}},
       [](auto& o) { return o.max_memory_mb == 1048576; },
       "the largest memory cap"},
      {Json::object(), [](auto& o) { return o.max_memory_mb == 2048 && o.sandbox; },
       "2 GiB and the sandbox unless asked otherwise"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingSink sink;
    std::optional<RenderCommand> taken = Take(Request(c.members), sink);
    // The options are read on the next line, so a refused command has to end the test here. The
    // message after << is evaluated only on a failure, when the intake has written its error
    // frame; back() then exists and says which rule refused the row.
    ASSERT_TRUE(taken.has_value()) << sink.frames.back().message.dump();
    EXPECT_TRUE(c.check(taken->options));
  }
}

// Only well-formed, safe [name, value] pairs become header fields, repeated names merged; a
// `headers` that is not an array adds none.
TEST(Intake, KeepsOnlyWellFormedSafeHeaders) {
  struct Case {
    std::string name;
    Json headers;
    render_protocol::HeaderFields expected;
  };
  // In the first row the pairs with one part, three parts or a number as value are dropped, as are
  // the bare string and the object, and the two good pairs around them stay. Merging ignores case
  // and keeps the first spelling: X-A with 1 and x-a with 2 become X-A with "1,2". An empty value
  // is kept, an empty name is not. A line break or a NUL drops the whole field and is not cut out
  // of it, while a tab may stay. The NUL row gives its length of 3 because a plain literal would
  // end at "a".
  const std::vector<Case> cases = {
      {"shapes",
       Json::array({Json::array({"X-A", "1"}), Json::array({"X-B"}), "X-C", Json::array({"X-D", 4}),
                    Json::array({"x-e", "2"}), Json::array({"X-F", "1", "2"}),
                    Json::object({{"X-G", "1"}})}),
       {{"X-A", "1"}, {"x-e", "2"}}},
      {"an object adds nothing", Json::object({{"X-A", "1"}}), {}},
      {"a string adds nothing", "X-A: 1", {}},
      {"repeated names merge",
       Json::array({{"X-A", "1"}, {"x-a", "2"}, {"X-B", ""}}),
       {{"X-A", "1,2"}, {"X-B", ""}}},
      {"injection through the value",
       Json::array({{"X-A", "1\r\nX-Injected: yes"},
                    {"X-B", "a\nb"},
                    {"X-C", std::string("a\0b", 3)},
                    {"X-D", "tab\tis fine"}}),
       {{"X-D", "tab\tis fine"}}},
      {"names that are not tokens",
       Json::array({{"X A", "1"},
                    {"X:A", "1"},
                    {"", "1"},
                    {"X-A\r\nY", "1"},
                    {"Ünï", "1"},
                    {"X_a!#$%&'*+-.^`|~9", "ok"}}),
       {{"X_a!#$%&'*+-.^`|~9", "ok"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingSink sink;
    std::optional<RenderCommand> taken = Take(Request({{"headers", c.headers}}), sink);
    // Unlike the other members, `headers` never cause a refusal in these rows: a bad pair, or a
    // value that is no array, is left out and the command is still taken.
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(taken->options.headers, c.expected);
  }
}

// A refusal: members of a type or a value their option does not take, and what they must be.
struct Refusal {
  // The members of one row go into one command together, which a rule over two members needs, such
  // as `transparent` with a jpeg picture. The message leaves out the words that ExpectRefused puts
  // in front.
  Json members;
  std::string message;
};

void ExpectRefused(const std::vector<Refusal>& cases) {
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.members.dump());
    // The message is compared whole, so a change to the decoder's wording or to a limit named in
    // it has to be made in these tables too.
    EXPECT_EQ(Refused(Request(c.members)), "invalid render request: " + c.message);
  }
}

// A member of a type or a value its option does not take is refused, with what it must be.
TEST(Intake, RefusesMembersOfTheWrongTypeOrRange) {
  // The wording shows which types a member takes: max_redirects and image_screen_heights also
  // accept a boolean, whereas settle_ms and timeout_ms refuse one. A null counts as a value of the
  // wrong type, not as a member left out. For render_id the rows lie one step outside each end of
  // the range, at -1 and at 9007199254740993, and the upper one is told from its neighbour only if
  // it is compared as an integer, since a double cannot hold it.
  ExpectRefused({
      {{{"max_redirects", "5"}}, "max_redirects must be a number or a boolean"},
      {{{"max_body_bytes", true}}, "max_body_bytes must be a number"},
      {{{"max_body_bytes", Json::array()}}, "max_body_bytes must be a number"},
      {{{"include_image", nullptr}}, "include_image must be a boolean"},
      {{{"image_screen_heights", Json::object()}},
       "image_screen_heights must be a number or a boolean"},
      {{{"max_image_bytes", "1"}}, "max_image_bytes must be a number"},
      {{{"user_agent", 7}}, "user_agent must be a string"},
      {{{"user_agent", nullptr}}, "user_agent must be a string"},
      {{{"timeout_ms", false}}, "timeout_ms must be a number"},
      {{{"settle_ms", "500"}}, "settle_ms must be a number"},
      {{{"settle_ms", true}}, "settle_ms must be a number"},
      {{{"settle_ms", nullptr}}, "settle_ms must be a number"},
      // A value out of every range must not wrap or saturate into the range.
      {{{"settle_ms", 1e300}}, "settle_ms must be from 0 to 10000"},
      {{{"settle_ms", 18446744073709551615ULL}}, "settle_ms must be from 0 to 10000"},
      // A helper that renders many pages.
      {{{"keep_alive", 1}}, "keep_alive must be a boolean"},
      {{{"render_id", "7"}}, "render_id must be a number"},
      {{{"render_id", -1}}, "render_id must be from 0 to 9007199254740992"},
      {{{"render_id", 9007199254740993LL}}, "render_id must be from 0 to 9007199254740992"},
  });
}

TEST(Intake, RefusesPictureAndEmulationMembersOfTheWrongTypeOrRange) {
  // The zone has to be found in the system's database, not merely look like a name. "Europe" is a
  // directory there and no zone, and a path that starts with a slash or climbs with ".." is
  // refused with the same message.
  const std::string kTimezoneMust =
      "timezone must be a time zone of the system's database, such as \"Europe/Paris\"";
  // A `clip` that is no object is told only that it must be one; an object with a missing,
  // mistyped or out-of-range number gets this full sentence. A `y` of 1e300 is refused as well, so
  // there is an upper bound that the sentence does not name.
  const std::string kClipMust =
      "clip must be an object of numbers x and y (at least 0), width and height (above 0)";
  // 4294967396 is 2^32 + 100: cut to 32 bits it would be 100, the smallest width allowed, so the
  // range must be checked before the value is narrowed. A height of 99.9 is not rounded up into
  // the range. Names of formats and colour schemes are matched by case, so "PNG" and "Dark" are
  // refused.
  ExpectRefused({
      // What the picture shows.
      {{{"viewport_width", "390"}}, "viewport_width must be a number"},
      {{{"viewport_width", 99}}, "viewport_width must be from 100 to 10000"},
      {{{"viewport_width", 10001}}, "viewport_width must be from 100 to 10000"},
      {{{"viewport_width", 4294967396LL}}, "viewport_width must be from 100 to 10000"},
      {{{"viewport_height", nullptr}}, "viewport_height must be a number"},
      {{{"viewport_height", 99.9}}, "viewport_height must be from 100 to 10000"},
      {{{"viewport_height", 1e300}}, "viewport_height must be from 100 to 10000"},
      {{{"device_scale_factor", true}}, "device_scale_factor must be a number"},
      {{{"device_scale_factor", 0.99}}, "device_scale_factor must be from 1 to 4"},
      {{{"device_scale_factor", 4.01}}, "device_scale_factor must be from 1 to 4"},
      {{{"full_page", 1}}, "full_page must be a boolean"},
      {{{"max_screens", -1}}, "max_screens must be from 0 to 1000000"},
      {{{"max_screens", true}}, "max_screens must be a number"},
      // Who the page is shown to.
      {{{"locale", "french"}}, "locale must be a language tag such as \"fr-FR\""},
      {{{"locale", "fr_FR"}}, "locale must be a language tag such as \"fr-FR\""},
      {{{"locale", "fr-"}}, "locale must be a language tag such as \"fr-FR\""},
      {{{"locale", 7}}, "locale must be a string"},
      {{{"timezone", "Mars/Olympus_Mons"}}, kTimezoneMust},
      {{{"timezone", "../../etc/passwd"}}, kTimezoneMust},
      {{{"timezone", "/etc/localtime"}}, kTimezoneMust},
      {{{"timezone", "Europe"}}, kTimezoneMust},
      {{{"color_scheme", "Dark"}}, "color_scheme must be \"light\" or \"dark\""},
      {{{"media", "tv"}}, "media must be \"screen\" or \"print\""},
      {{{"reduced_motion", "yes"}}, "reduced_motion must be a boolean"},
      {{{"transparent", true}, {"image_format", "jpeg"}},
       "transparent must be false for a \"jpeg\" picture, which has no transparency"},
      {{{"clip", Json::array({0, 0, 10, 10})}}, "clip must be an object"},
      {{{"clip", {{"x", 0}, {"y", 0}, {"width", 10}}}}, kClipMust},
      {{{"clip", {{"x", 0}, {"y", "0"}, {"width", 10}, {"height", 10}}}}, kClipMust},
      {{{"clip", {{"x", -1}, {"y", 0}, {"width", 10}, {"height", 10}}}}, kClipMust},
      {{{"clip", {{"x", 0}, {"y", 0}, {"width", 0}, {"height", 10}}}}, kClipMust},
      {{{"clip", {{"x", 0}, {"y", 1e300}, {"width", 10}, {"height", 10}}}}, kClipMust},
      {{{"element", Json::array({"#a"})}}, "element must be a string"},
      {{{"image_format", "gif"}}, "image_format must be \"png\", \"jpeg\" or \"webp\""},
      {{{"image_format", "PNG"}}, "image_format must be \"png\", \"jpeg\" or \"webp\""},
      {{{"image_format", 1}}, "image_format must be a string"},
      {{{"image_quality", 0}}, "image_quality must be from 1 to 100"},
      {{{"image_quality", 101}}, "image_quality must be from 1 to 100"},
      {{{"image_quality", "80"}}, "image_quality must be a number"},
      {{{"screen_wait_ms", -1}}, "screen_wait_ms must be from 0 to 10000"},
      {{{"screen_wait_ms", 10001}}, "screen_wait_ms must be from 0 to 10000"},
      {{{"screen_wait_ms", "3000"}}, "screen_wait_ms must be a number"},
  });
}

TEST(Intake, RefusesPrintingAndActivityMembersOfTheWrongTypeOrRange) {
  // One sentence answers for each bad member inside `pdf_options`, so it does not say which was at
  // fault. A key the options do not know is refused too: "margin_mm" for "margins_mm" must not
  // quietly print with the default margins.
  const std::string kPdfOptionsMust =
      "pdf_options must be an object of paper (\"A4\", \"Letter\", \"Legal\", \"A3\" or "
      "\"A5\") or paper_width_mm and paper_height_mm (numbers from 50 to 2000), landscape (a "
      "boolean), print_background (a boolean), margins_mm (a number from 0 to 50), page_ranges "
      "(a string such as \"1-3,5\") and scale (a number from 0.1 to 2)";
  // A rule needs at least one of its two members, and a key besides them, such as "action",
  // refuses the whole command. An unknown member at the top level of a command is ignored instead,
  // as the test of the kept command shows.
  const std::string kBlockMust =
      "block must be an array of rules, each with a \"url\" glob of printable ASCII or a "
      "\"type\" (image, font, media, script, stylesheet or frame), or both";
  // Names count by case here as well, so "a4" and "ALL" are refused. A margin of 50.5 lies past
  // the limit of 50 and is not cut to it. Among the globs, an empty one, one with a space and one
  // with a letter outside ASCII each fail, and "images" is not the type "image".
  ExpectRefused({
      {{{"pdf", 1}}, "pdf must be a boolean"},
      {{{"pdf", nullptr}}, "pdf must be a boolean"},
      {{{"pdf_options", "A4"}}, "pdf_options must be an object"},
      {{{"pdf_options", nullptr}}, "pdf_options must be an object"},
      {{{"pdf_options", {{"paper", "B5"}}}}, kPdfOptionsMust},
      {{{"pdf_options", {{"paper", "a4"}}}}, kPdfOptionsMust},
      {{{"pdf_options", {{"landscape", "yes"}}}}, kPdfOptionsMust},
      {{{"pdf_options", {{"print_background", 1}}}}, kPdfOptionsMust},
      {{{"pdf_options", {{"margins_mm", -1}}}}, kPdfOptionsMust},
      {{{"pdf_options", {{"margins_mm", 50.5}}}}, kPdfOptionsMust},
      {{{"pdf_options", {{"margins_mm", "10"}}}}, kPdfOptionsMust},
      {{{"pdf_options", {{"margin_mm", 10}}}}, kPdfOptionsMust},
      // What the page did.
      {{{"headers_scope", true}}, "headers_scope must be a string"},
      {{{"headers_scope", "ALL"}}, "headers_scope must be \"main\" or \"all\""},
      {{{"capture_network", 1}}, "capture_network must be a boolean"},
      {{{"capture_console", "yes"}}, "capture_console must be a boolean"},
      {{{"block", Json::object()}}, "block must be an array"},
      {{{"block", Json::array({"*.png"})}}, kBlockMust},
      {{{"block", Json::array({Json::object()})}}, kBlockMust},
      {{{"block", Json::array({{{"url", ""}}})}}, kBlockMust},
      {{{"block", Json::array({{{"url", "http://h/é"}}})}}, kBlockMust},
      {{{"block", Json::array({{{"url", "a b"}}})}}, kBlockMust},
      {{{"block", Json::array({{{"type", "images"}}})}}, kBlockMust},
      {{{"block", Json::array({{{"type", "image"}, {"action", "allow"}}})}}, kBlockMust},
  });
}

// What the page may take of the machine, refused as every member is.
TEST(Intake, RefusesMachineMembersOfTheWrongTypeOrRange) {
  struct Case {
    Json members;
    std::string message;
  };
  // 127 and 1048577 lie one step outside the range whose ends, 128 and 1048576, are taken in the
  // conversion test. For `sandbox` neither 0 nor null may stand for false: only a real boolean
  // turns it off.
  for (const Case& c : std::vector<Case>{
           {{{"max_memory_mb", "2048"}}, "max_memory_mb must be a number"},
           {{{"max_memory_mb", 127}}, "max_memory_mb must be from 128 to 1048576"},
           {{{"max_memory_mb", 1048577}}, "max_memory_mb must be from 128 to 1048576"},
           {{{"max_memory_mb", 1e300}}, "max_memory_mb must be from 128 to 1048576"},
           {{{"sandbox", 0}}, "sandbox must be a boolean"},
           {{{"sandbox", nullptr}}, "sandbox must be a boolean"},
       }) {
    SCOPED_TRACE(c.members.dump());
    EXPECT_EQ(Refused(Request(c.members)), "invalid render request: " + c.message);
  }
}

// The session members are refused, as every member is, with what they must be.
TEST(Intake, RefusesMalformedSessionMembers) {
  // `must_be` is only the beginning of what follows "must be" in the message, enough to tell which
  // check refused the value.
  struct Case {
    const char* member;
    Json value;
    std::string must_be;
  };
  // Where a member has two rows or more, they reach checks of different depth: a proxy that is no
  // string, then one of a scheme not supported, then one with no host. The credentials fail for a
  // missing password and, with both strings there, for an origin that is ftp, under the same
  // words. A bypass list with an empty name is refused although it is an array of strings.
  const std::vector<Case> cases = {
      {"cookies", Json::object(), "an array"},
      {"cookies", Json::array({{{"name", "n"}}}), "an array of cookies, each an object"},
      {"return_cookies", 1, "a boolean"},
      {"http_credentials", "user:pw", "an object"},
      {"http_credentials", {{"username", "u"}}, "an object with the strings username and password"},
      {"http_credentials",
       {{"username", "u"}, {"password", "p"}, {"origin", "ftp://a"}},
       "an object with the strings username and password"},
      {"ignore_tls_errors", "yes", "a boolean"},
      {"proxy", 3128, "a string"},
      {"proxy", "ftp://127.0.0.1:21", "an http://, socks4://, socks4a:// or socks5:// URL"},
      {"proxy", "http://", "an http://, socks4://, socks4a:// or socks5:// URL"},
      {"proxy_bypass", "localhost", "an array of strings"},
      {"proxy_bypass", Json::array({""}), "an array of host names or addresses"},
  };
  for (const Case& c : cases) {
    // Several rows share a member, so the trace adds the value to tell them apart.
    SCOPED_TRACE(std::string(c.member) + " " + c.value.dump());
    // Refused returns an empty string for a command that was taken, which cannot match this start,
    // so such a row fails here as well as inside Refused.
    EXPECT_THAT(
        Refused(Request({{c.member, c.value}})),
        StartsWith("invalid render request: " + std::string(c.member) + " must be " + c.must_be));
  }
}

}  // namespace
}  // namespace k27::web_render
