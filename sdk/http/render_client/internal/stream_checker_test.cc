/*
 * Feeds hand-built frame sequences to StreamChecker and checks both its verdict and what it left
 * in the RenderResult, with no helper process, pipe or real clock involved. Small builders make
 * the control and data frames, and fixed frames for hello, response and complete are spliced into
 * longer streams. Play runs such a stream up to its first refusal or its end; two tests drive the
 * checker themselves, because they need its helper_kind(), its retiring() or a hello from an
 * earlier page. Refusals are matched by status code, by a fragment of the message, or by both, so
 * rewording a message in the checker can fail these tests.
 */
#include "sdk/http/render_client/internal/stream_checker.h"

#include <optional>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "sdk/http/render_client/client.h"

namespace k27::sdk::http::render_client::internal {
namespace {

namespace protocol = ::k27::sdk::http::render_protocol;
using ::testing::HasSubstr;

// The text goes into the frame as it stands, so a caller can also pass malformed JSON, as the
// "hello not json" case does.
protocol::Frame C(std::string json) { return {protocol::FrameKind::kControl, std::move(json)}; }
// The payload is n copies of 'x': the tests that use it care about byte counts, not content.
protocol::Frame D(size_t n) { return {protocol::FrameKind::kData, std::string(n, 'x')}; }

// The features leave out `keep-alive`, so a checker that reads this hello expects no render_id,
// and the frames below can go without one. Adding the feature here could change what is expected
// of requests that set an id.
const protocol::Frame kHello =
    C(R"({"engine_version":"E","features":["html"],"implementation":"i",)"
      R"("protocol":"k27.web-render-helper/v1","type":"hello"})");
// The status code, redirect count and header are distinctive values rather than zeros or empties,
// so a member that was never copied into the result shows up in the comparisons.
const protocol::Frame kResponse =
    C(R"({"final_url":"http://a/","headers":[["x","Y"]],"redirect_count":2,"status_code":404,)"
      R"("type":"response"})");
// `role` is pasted into the JSON unescaped, so it must hold no quotes or backslashes. `size` is
// unsigned: a negative or non-numeric size needs a frame written by hand. The mimetype is
// text/plain whatever the role, which is why the tests that complete a snapshot or a PDF write
// their own begin frame.
protocol::Frame Begin(std::string role, uint64_t size) {
  return C(absl::StrCat(R"({"mimetype":"text/plain","role":")", role, R"(","size":)", size,
                        R"(,"type":"artifact_begin"})"));
}
// The end frame carries no byte count; the checker has to compare what it received with the size
// announced at the begin.
protocol::Frame End(std::string role) {
  return C(absl::StrCat(R"({"role":")", role, R"(","type":"artifact_end"})"));
}
// It has neither `timed_out`, `retiring` nor `certificate_errors`; the tests of those members
// write their own complete.
const protocol::Frame kComplete = C(R"({"type":"complete"})");

// Keeps apart two kinds of failure. A stream that breaks the protocol leaves a non-OK `accept` and
// `finished` false; a helper that properly reports its own error leaves `accept` OK, `finished`
// true and the error in `outcome`.
struct Outcome {
  absl::Status accept;  // the first failure of Accept, or OK
  bool finished = false;
  // Read it together with `finished`: a Status starts out OK, so an OK here says nothing about a
  // stream that never ended.
  absl::Status outcome;
};

// Runs one render's frames through a fresh checker. For {kHello, kHello} the first frame is
// accepted, the second sets `accept` to the error and stops the loop, and `finished` stays false.
// The default request is a temporary that lives until the caller's full expression ends, so it
// outlives the checker, which holds a reference to it. `request` is a named reference here, so the
// deleted rvalue constructor is not chosen.
Outcome Play(const std::vector<protocol::Frame>& frames, RenderResult* result,
             const RenderRequest& request = {}) {
  // Must come before the first frame, since phase times are measured from it. The epoch serves as
  // zero, which makes the expected durations exact.
  result->times.start = absl::UnixEpoch();
  StreamChecker checker(request, result);
  Outcome out;
  for (const protocol::Frame& frame : frames) {
    // Each frame is seen one second after the start, so a phase time that was recorded reads
    // exactly absl::Seconds(1).
    out.accept = checker.Accept(frame, absl::UnixEpoch() + absl::Seconds(1));
    // Accept may not be called again after an error or once finished, so frames listed after that
    // point are never looked at. A test must therefore check `finished` or `accept` to know how
    // far the stream got.
    if (!out.accept.ok() || checker.finished()) break;
  }
  out.finished = checker.finished();
  out.outcome = checker.outcome();
  return out;
}

// The full path in one stream: two artifacts split over several data frames, one empty artifact
// and a snapshot with its metadata. The status is 404 and the outcome is still OK, since the
// page's HTTP status is not a failure of the render.
TEST(StreamCheckerTest, CompleteRenderFillsTheResult) {
  RenderRequest request;
  // Without this the snapshot's begin frame would be refused as one nobody asked for.
  request.include_image = true;
  RenderResult result;
  protocol::Frame snapshot_begin =
      C(R"({"height":2160,"mimetype":"image/png","pixel_scale":1,"role":"snapshot","size":70000,)"
        R"("tile_count":3,"type":"artifact_begin","width":1280})");
  // The pieces add up to the announced sizes: 65536 + 34464 = 100000 for the html and 65536 + 4464
  // = 70000 for the snapshot. The text announces 0 bytes, so its end follows its begin with no
  // data frame between.
  Outcome out = Play(
      {kHello, kResponse, Begin("html", 100000), D(65536), D(34464), End("html"), Begin("text", 0),
       End("text"), snapshot_begin, D(65536), D(4464), End("snapshot"), kComplete},
      &result, request);
  ASSERT_TRUE(out.accept.ok()) << out.accept;
  ASSERT_TRUE(out.finished);
  EXPECT_TRUE(out.outcome.ok());
  EXPECT_EQ(result.hello->protocol, "k27.web-render-helper/v1");
  EXPECT_EQ(result.hello->engine_version, "E");
  EXPECT_EQ(result.response->status_code, 404);
  EXPECT_EQ(result.response->redirect_count, 2);
  EXPECT_EQ(result.response->headers,
            (std::vector<std::pair<std::string, std::string>>{{"x", "Y"}}));
  EXPECT_EQ(result.html->size(), 100000u);
  // An empty artifact that was sent is present and empty, which differs from one that never came.
  EXPECT_EQ(*result.text, "");
  EXPECT_EQ(result.snapshot->png.size(), 70000u);
  EXPECT_EQ(result.snapshot->height, 2160);
  EXPECT_EQ(result.snapshot->tile_count, 3);
  // The time is a duration since `times.start`: one second after the epoch minus the epoch.
  EXPECT_EQ(result.times.complete, absl::Seconds(1));
}

// An `error` may end the stream before html and text have come; the artifacts that `complete`
// insists on are not demanded here.
TEST(StreamCheckerTest, HelperErrorKeepsWhatCameBefore) {
  RenderResult result;
  Outcome out = Play({kHello, kResponse,
                      C(R"({"code":"DEADLINE_EXCEEDED","message":"web-render helper timed out",)"
                        R"("type":"error"})")},
                     &result);
  ASSERT_TRUE(out.accept.ok()) << out.accept;
  ASSERT_TRUE(out.finished);
  // Compares code and message together, so the helper's text must arrive without a prefix.
  EXPECT_EQ(out.outcome, absl::DeadlineExceededError("web-render helper timed out"));
  ASSERT_TRUE(result.response.has_value());
  EXPECT_EQ(result.response->final_url, "http://a/");
}

// The kind an `error` names is kept for the client's reading of the render's end; a kind of a
// newer helper, or one that is not a string, is no kind at all and no broken stream either.
TEST(StreamCheckerTest, HelperErrorKindIsReadWhenKnown) {
  struct Case {
    // It brings its own leading comma, because it is spliced between two other members; with ""
    // the JSON stays valid.
    std::string kind_member;  // the member as it goes on the wire, "" for none
    std::optional<FailureKind> want;
  };
  const std::vector<Case> cases = {
      {R"(,"kind":"out-of-memory")", FailureKind::kOutOfMemory},
      {R"(,"kind":"policy")", FailureKind::kPolicy},
      {R"(,"kind":"network")", FailureKind::kNetwork},
      {R"(,"kind":"cosmic-ray")", std::nullopt},
      {R"(,"kind":7)", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind_member);
    RenderResult result;
    result.times.start = absl::UnixEpoch();
    // A named object, since the checker keeps a reference and its constructor refuses a temporary.
    const RenderRequest request;
    StreamChecker checker(request, &result);
    // The error follows hello directly: a helper can fail before it has any response to report.
    ASSERT_TRUE(checker.Accept(kHello, absl::UnixEpoch()).ok());
    ASSERT_TRUE(checker
                    .Accept(C(absl::StrCat(R"({"code":"RESOURCE_EXHAUSTED","message":"m")",
                                           c.kind_member, R"(,"type":"error"})")),
                            absl::UnixEpoch())
                    .ok());
    EXPECT_TRUE(checker.finished());
    // The code is read whatever became of the kind, so an unknown or malformed kind costs only the
    // kind.
    EXPECT_EQ(checker.outcome().code(), absl::StatusCode::kResourceExhausted);
    EXPECT_EQ(checker.helper_kind(), c.want);
  }
}

// BrokenStream is a stream a conforming helper cannot send, and how the checker refuses it: at
// the first frame that breaks the rules, with `code` and a message holding `message`.
struct BrokenStream {
  // Shown by SCOPED_TRACE when the case fails, so it should tell the cases apart.
  std::string name;
  // The frames before the offending one must be valid, or the case stops early and tests another
  // rule.
  std::vector<protocol::Frame> frames;
  absl::StatusCode code;
  std::string message;
};

// Played with a default request, which asks for no snapshot, pdf or cookies but still needs html
// and text to complete. The size case announces 8388609 bytes, one over the limit of 8388608, and
// is refused at the begin frame, before any data. Where an artifact gets 11 bytes for a size of
// 10, the data frame itself is refused; with 5 of 10, only the end can show the shortfall. The
// table copies kHello, kResponse and kComplete while it is initialized, so it has to stay below
// them in this file.
const BrokenStream kBrokenStreams[] = {
    {"data before hello", {D(1)}, absl::StatusCode::kInternal, "a data frame before hello"},
    {"response before hello", {kResponse}, absl::StatusCode::kInternal, "before hello"},
    {"hello not json", {C("hello")}, absl::StatusCode::kInternal, "Failed to parse"},
    {"not an object", {C("[1]")}, absl::StatusCode::kInternal, "not an object"},
    {"no type", {C(R"({"protocol":"x"})")}, absl::StatusCode::kInternal, "without a type"},
    {"wrong protocol",
     {C(R"({"protocol":"k27.web-render-helper/v2","type":"hello"})")},
     absl::StatusCode::kFailedPrecondition,
     "speaks protocol \"k27.web-render-helper/v2\", expected \"k27.web-render-helper/v1\""},
    {"hello without protocol",
     {C(R"({"type":"hello"})")},
     absl::StatusCode::kInternal,
     "hello has no protocol"},
    {"second hello", {kHello, kHello}, absl::StatusCode::kInternal, "a second hello"},
    {"second response",
     {kHello, kResponse, kResponse},
     absl::StatusCode::kInternal,
     "a second response"},
    {"response with bad headers",
     {kHello, C(R"({"final_url":"u","headers":[["a"]],"redirect_count":0,"status_code":200,)"
                R"("type":"response"})")},
     absl::StatusCode::kInternal,
     "[name, value] pair"},
    {"status code not a number",
     {kHello, C(R"({"final_url":"u","headers":[],"redirect_count":0,"status_code":"200",)"
                R"("type":"response"})")},
     absl::StatusCode::kInternal,
     "status_code is not an integer"},
    {"data outside an artifact",
     {kHello, kResponse, D(10)},
     absl::StatusCode::kInternal,
     "a data frame after the response"},
    {"data after an artifact ended",
     {kHello, kResponse, Begin("html", 1), D(1), End("html"), D(1)},
     absl::StatusCode::kInternal,
     "a data frame after the response"},
    {"artifact shorter than its size",
     {kHello, kResponse, Begin("html", 10), D(5), End("html")},
     absl::StatusCode::kInternal,
     "the html artifact ended after 5 of 10 bytes"},
    {"artifact longer than its size",
     {kHello, kResponse, Begin("html", 10), D(11)},
     absl::StatusCode::kInternal,
     "the html artifact is longer than its size 10"},
    {"end of another role",
     {kHello, kResponse, Begin("html", 0), End("text")},
     absl::StatusCode::kInternal,
     "artifact_end of \"text\" inside the html artifact"},
    {"message inside an artifact",
     {kHello, kResponse, Begin("html", 4), kComplete},
     absl::StatusCode::kInternal,
     "\"complete\" inside the html artifact (0 of 4 bytes)"},
    {"end without begin",
     {kHello, kResponse, End("html")},
     absl::StatusCode::kInternal,
     "artifact_end without artifact_begin"},
    {"unknown role",
     {kHello, kResponse, Begin("video", 0)},
     absl::StatusCode::kInternal,
     "an unknown artifact \"video\""},
    {"second html",
     {kHello, kResponse, Begin("html", 0), End("html"), Begin("html", 0)},
     absl::StatusCode::kInternal,
     "a second html artifact"},
    {"snapshot not asked for",
     {kHello, kResponse, Begin("snapshot", 0)},
     absl::StatusCode::kInternal,
     "a snapshot nobody asked for"},
    {"pdf not asked for",
     {kHello, kResponse, Begin("pdf", 0)},
     absl::StatusCode::kInternal,
     "a pdf nobody asked for"},
    {"document url not a string",
     {kHello, kResponse,
      C(R"({"document_url":7,"mimetype":"m","role":"html","size":0,"type":"artifact_begin"})"),
      End("html")},
     absl::StatusCode::kInternal,
     "artifact_begin document_url is not a string"},
    {"navigating not a boolean",
     {kHello, kResponse,
      C(R"({"navigating":1,"mimetype":"m","role":"html","size":0,"type":"artifact_begin"})"),
      End("html")},
     absl::StatusCode::kInternal,
     "an html artifact whose navigating is not a boolean"},
    {"cookies not asked for",
     {kHello, kResponse, Begin("cookies", 2)},
     absl::StatusCode::kInternal,
     "cookies nobody asked for"},
    {"negative size",
     {kHello, kResponse, C(R"({"mimetype":"m","role":"html","size":-1,"type":"artifact_begin"})")},
     absl::StatusCode::kInternal,
     "has no valid size"},
    {"size over the request's limit",
     {kHello, kResponse, Begin("html", 8388609)},
     absl::StatusCode::kInternal,
     "exceeds the request's limit of 8388608"},
    {"response after an artifact",
     {kHello, Begin("html", 0), End("html"), kResponse},
     absl::StatusCode::kInternal,
     "a response after an artifact"},
    {"complete without response",
     {kHello, kComplete},
     absl::StatusCode::kInternal,
     "complete without a response"},
    {"complete without text",
     {kHello, kResponse, Begin("html", 0), End("html"), kComplete},
     absl::StatusCode::kInternal,
     "complete without the text artifact"},
    {"unknown message",
     {kHello, C(R"({"type":"progress"})")},
     absl::StatusCode::kInternal,
     "an unknown message \"progress\""},
    {"error with an unknown code",
     {kHello, C(R"({"code":"TEAPOT","message":"m","type":"error"})")},
     absl::StatusCode::kInternal,
     "unknown code \"TEAPOT\""},
    {"error without message",
     {kHello, C(R"({"code":"INTERNAL","type":"error"})")},
     absl::StatusCode::kInternal,
     "error has no message"},
};

TEST(StreamCheckerTest, RejectsEveryBrokenStream) {
  for (const BrokenStream& c : kBrokenStreams) {
    SCOPED_TRACE(c.name);
    RenderResult result;
    Outcome out = Play(c.frames, &result);
    // A refused stream must not also count as finished, or a client's read loop would take it for
    // a render that ended.
    EXPECT_FALSE(out.finished);
    EXPECT_EQ(out.accept.code(), c.code) << out.accept;
    EXPECT_THAT(std::string(out.accept.message()), HasSubstr(c.message));
  }
}

// A page of a helper that renders many: the frames that start or end a part carry the page's
// render_id, and the last one may say that the helper retires.
TEST(StreamCheckerTest, AKeptHelpersPageIsTiedToItsRenderId) {
  // WithId is `frame` with the members of `extra` added.
  auto with = [](const protocol::Frame& frame, const Json& extra) {
    // Works on control frames only, as the payload must parse as JSON. `update` replaces members
    // of the same name and adds the others; the frame passed in is left unchanged, so the shared
    // constants can be reused.
    Json message = Json::parse(frame.payload);
    message.update(extra);
    return C(message.dump());
  };
  const Json id = {{"render_id", 9}};
  // This hello announces `keep-alive`, which together with the request's render_id makes the
  // checker demand the id.
  protocol::Hello keeps = protocol::HelloFrom("i", "E");
  protocol::Hello older = keeps;
  // Replaces the whole feature list, so `keep-alive` is gone and everything else about the hello
  // stays the same.
  older.features = {"html", "text"};
  // Response and begin frames carry the id. The artifact_end frames go without it, and the
  // accepted cases below use the page in this form. Hello is missing, as for a page after the
  // helper's first.
  const std::vector<protocol::Frame> page = {
      with(kResponse, id), with(Begin("html", 1), id), D(1),
      End("html"),         with(Begin("text", 0), id), End("text")};
  // Appends to a copy, so each case starts from the same unfinished page.
  auto then = [&page](std::vector<protocol::Frame> last) {
    std::vector<protocol::Frame> frames = page;
    frames.insert(frames.end(), last.begin(), last.end());
    return frames;
  };
  struct Case {
    std::string name;
    // With nullopt the checker waits for a hello in the stream; with a value it starts after
    // hello, and another hello is then refused.
    std::optional<protocol::Hello> seen;  // the hello of an earlier page
    std::vector<protocol::Frame> frames;
    bool keep_alive;
    std::string broke;  // empty: the page is accepted
    // Compared only for accepted cases; in a refused one the value has no effect.
    bool retiring;
  };
  // The id is checked in both directions: missing or different (8 during 9) is refused when
  // `keep-alive` was announced, and present is refused when it was not. In the last case the ids
  // match and `retiring` is false, yet the complete is refused: with keep_alive off, the member's
  // mere presence breaks the protocol.
  const std::vector<Case> cases = {
      {"a later page", keeps, then({with(kComplete, id)}), true, "", false},
      {"its helper retires", keeps, then({with(kComplete, {{"render_id", 9}, {"retiring", true}})}),
       true, "", true},
      {"a first page, hello first", std::nullopt,
       [&] {
         std::vector<protocol::Frame> frames = {C(protocol::EncodeHello(keeps).dump())};
         for (const auto& frame : then({with(kComplete, id)})) frames.push_back(frame);
         return frames;
       }(),
       true, "", false},
      {"a frame without the id",
       keeps,
       {kResponse},
       true,
       "a response without the render_id",
       false},
      {"a frame of another page",
       keeps,
       {with(kResponse, {{"render_id", 8}})},
       true,
       "a response of render 8 during render 9",
       false},
      {"a late end of another page",
       keeps,
       {with(kComplete, {{"render_id", 8}})},
       true,
       "a complete of render 8 during render 9",
       false},
      {"hello again on a later page", keeps, {kHello}, true, "a second hello", false},
      {"an id from a helper that never announced keep-alive",
       older,
       {with(kResponse, id)},
       true,
       "a response with a render_id nobody asked for",
       false},
      {"retiring, of a page that did not ask the helper to stay", keeps,
       then({with(kComplete, {{"render_id", 9}, {"retiring", false}})}), false,
       "retiring, of a helper nobody asked to stay", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RenderRequest request;
    // Set in every case, so what varies is the helper's announcement, the frames and keep_alive.
    request.render_id = 9;
    request.keep_alive = c.keep_alive;
    RenderResult result;
    result.times.start = absl::UnixEpoch();
    // Play cannot be used here, because it has no way to pass an earlier hello or to report
    // retiring().
    StreamChecker checker(request, &result, c.seen);
    absl::Status accepted;
    for (const protocol::Frame& frame : c.frames) {
      accepted = checker.Accept(frame, absl::UnixEpoch());
      if (!accepted.ok() || checker.finished()) break;
    }
    if (c.broke.empty()) {
      ASSERT_TRUE(accepted.ok()) << accepted;
      EXPECT_TRUE(checker.finished());
      EXPECT_TRUE(checker.outcome().ok());
      EXPECT_EQ(checker.retiring(), c.retiring);
      ASSERT_TRUE(result.hello.has_value());
      // Holds for both origins of the hello: handed to the constructor for a later page, or read
      // from the stream for a first one.
      EXPECT_EQ(result.hello->features, keeps.features);
    } else {
      EXPECT_EQ(accepted.code(), absl::StatusCode::kInternal) << accepted;
      EXPECT_THAT(std::string(accepted.message()), HasSubstr(c.broke));
    }
  }
}

// What was requested is checked when `complete` arrives, as only then is it certain that no
// snapshot will follow. Html and text are both sent, so the snapshot is the one thing lacking.
TEST(StreamCheckerTest, CompleteWithoutRequestedSnapshotIsRefused) {
  RenderRequest request;
  request.include_image = true;
  RenderResult result;
  Outcome out = Play(
      {kHello, kResponse, Begin("html", 0), End("html"), Begin("text", 0), End("text"), kComplete},
      &result, request);
  EXPECT_THAT(std::string(out.accept.message()), HasSubstr("complete without the snapshot"));
}

// `timed_out` true is allowed only if the request's on_timeout is "capture"; false, or no member
// at all, is accepted either way.
TEST(StreamCheckerTest, CompleteAtTheTimeOutOnlyWhenCaptureWasAsked) {
  struct Case {
    std::string name;
    std::string on_timeout;
    std::string complete;
    std::string broke;  // empty: accepted
    bool timed_out;
  };
  // The non-boolean case asks for capture, so the type of the member is the only thing wrong with
  // it.
  const std::vector<Case> cases = {
      {"captured", "capture", R"({"timed_out":true,"type":"complete"})", "", true},
      {"capture asked, in time", "capture", R"({"type":"complete"})", "", false},
      {"said false", "error", R"({"timed_out":false,"type":"complete"})", "", false},
      {"capture not asked", "error", R"({"timed_out":true,"type":"complete"})",
       "a complete at the time-out, which the request did not ask to capture", false},
      {"not a boolean", "capture", R"({"timed_out":1,"type":"complete"})",
       "complete timed_out is not a boolean", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RenderRequest request;
    request.on_timeout = c.on_timeout;
    RenderResult result;
    Outcome out = Play({kHello, kResponse, Begin("html", 0), End("html"), Begin("text", 0),
                        End("text"), C(c.complete)},
                       &result, request);
    if (c.broke.empty()) {
      ASSERT_TRUE(out.accept.ok()) << out.accept;
      EXPECT_TRUE(out.finished);
      EXPECT_TRUE(out.outcome.ok());
    } else {
      EXPECT_EQ(out.accept.code(), absl::StatusCode::kInternal);
      EXPECT_THAT(std::string(out.accept.message()), HasSubstr(c.broke));
    }
    // Checked after refusals too: a complete that was turned down must not leave `timed_out` set
    // in the result.
    EXPECT_EQ(result.timed_out, c.timed_out);
  }
}

// Covers the optional html metadata and the pdf artifact, then reuses the request with a tighter
// limit for the refusals.
TEST(StreamCheckerTest, PdfAndDocumentUrlFillTheResult) {
  RenderRequest request;
  request.pdf = true;
  // Exactly the size of the PDF below: a size equal to the limit is still accepted.
  request.max_image_bytes = 70000;
  RenderResult result;
  // `document_url` and `navigating` travel on the html's begin frame, since they describe the
  // document the html was taken from.
  protocol::Frame html_begin =
      C(R"({"document_url":"http://a/moved","mimetype":"text/plain","navigating":true,)"
        R"("role":"html","size":3,"type":"artifact_begin"})");
  protocol::Frame pdf_begin =
      C(R"({"mimetype":"application/pdf","role":"pdf","size":70000,"type":"artifact_begin"})");
  Outcome out = Play({kHello, kResponse, html_begin, D(3), End("html"), Begin("text", 0),
                      End("text"), pdf_begin, D(65536), D(4464), End("pdf"), kComplete},
                     &result, request);
  ASSERT_TRUE(out.accept.ok()) << out.accept;
  ASSERT_TRUE(out.outcome.ok());
  EXPECT_EQ(result.document_url, "http://a/moved");
  EXPECT_TRUE(result.still_navigating);
  EXPECT_EQ(result.response->final_url, "http://a/");
  EXPECT_EQ(result.pdf->size(), 70000u);
  EXPECT_EQ(result.times.pdf, absl::Seconds(1));

  // The PDF is bounded as the image is, and must come when asked for.
  request.max_image_bytes = 69999;
  // A fresh result for each stream, so nothing filed by an earlier one can satisfy or spoil a
  // check.
  RenderResult over;
  // The begin frame alone is enough: 70000 is compared with 69999 before any PDF bytes come, and
  // html and text need not have been sent.
  EXPECT_THAT(std::string(Play({kHello, kResponse, pdf_begin}, &over, request).accept.message()),
              HasSubstr("the pdf artifact of 70000 bytes exceeds the request's limit of 69999"));
  RenderResult missing;
  EXPECT_THAT(std::string(Play({kHello, kResponse, Begin("html", 0), End("html"), Begin("text", 0),
                                End("text"), kComplete},
                               &missing, request)
                              .accept.message()),
              HasSubstr("complete without the pdf"));
  EXPECT_FALSE(missing.document_url.has_value()) << "a helper that does not say leaves it empty";
  EXPECT_FALSE(missing.still_navigating);
}

// What the page did: each artifact comes when asked for, and only then.
TEST(StreamCheckerTest, PageActivityArtifactsComeExactlyWhenAskedFor) {
  // The part every render needs. It stops short of `complete`, so that the optional artifact can
  // be inserted before it.
  const std::vector<protocol::Frame> page = {kHello,      kResponse,        Begin("html", 0),
                                             End("html"), Begin("text", 0), End("text")};
  struct Case {
    std::string role;
    bool asked;
    bool sent;
    std::string refusal;  // empty: the render completes
  };
  // Three of the four combinations for each role; neither asked for nor sent is the ordinary
  // complete render that other tests cover.
  const std::vector<Case> cases = {
      {"network", true, true, ""},
      {"network", false, true, "a network log nobody asked for"},
      {"network", true, false, "complete without the network log"},
      {"console", true, true, ""},
      {"console", false, true, "a console log nobody asked for"},
      {"console", true, false, "complete without the console log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.role + (c.asked ? " asked" : "") + (c.sent ? " sent" : ""));
    RenderRequest request;
    // Only the flag of the case's own role is set. Setting both would make `complete` fail for the
    // other log.
    request.capture_network = c.asked && c.role == "network";
    request.capture_console = c.asked && c.role == "console";
    std::vector<protocol::Frame> frames = page;
    // The announced size and the data frame must agree at 2 bytes, or the case would fail on the
    // length instead.
    if (c.sent) {
      frames.push_back(Begin(c.role, 2));
      frames.push_back(D(2));
      frames.push_back(End(c.role));
    }
    frames.push_back(kComplete);
    RenderResult result;
    Outcome out = Play(frames, &result, request);
    if (c.refusal.empty()) {
      ASSERT_TRUE(out.accept.ok()) << out.accept;
      EXPECT_TRUE(out.outcome.ok());
      // The payload "xx" is not JSON and is accepted all the same: the checker files the log's
      // bytes without parsing them.
      EXPECT_EQ(c.role == "network" ? result.network : result.console, std::string(2, 'x'));
    } else {
      EXPECT_THAT(std::string(out.accept.message()), HasSubstr(c.refusal));
    }
  }
}

// The session members: the cookies artifact when asked for, and the certificate errors that
// `complete` names when they were to be ignored.
TEST(StreamCheckerTest, SessionPartsOfTheStream) {
  const std::vector<protocol::Frame> page = {kHello,      kResponse,        Begin("html", 0),
                                             End("html"), Begin("text", 0), End("text")};
  // Unlike the lambda of the same name in the render_id test, this one adds frames after the page,
  // not members to a frame.
  auto with = [&](std::vector<protocol::Frame> tail) {
    std::vector<protocol::Frame> frames = page;
    frames.insert(frames.end(), tail.begin(), tail.end());
    return frames;
  };
  RenderRequest request;
  request.return_cookies = true;
  // Certificate errors are kept only when the request ignores them, so this flag must be on for
  // the first and third streams.
  request.ignore_tls_errors = true;
  const protocol::Frame errors = C(R"({"certificate_errors":["unknown-ca"],"type":"complete"})");

  RenderResult result;
  // Written out instead of using D, so that the content is real JSON; its 2 bytes match the size
  // in the begin frame.
  const protocol::Frame cookies = {protocol::FrameKind::kData, "[]"};
  Outcome out =
      Play(with({Begin("cookies", 2), cookies, End("cookies"), errors}), &result, request);
  ASSERT_TRUE(out.accept.ok()) << out.accept;
  EXPECT_TRUE(out.outcome.ok());
  EXPECT_EQ(result.cookies, "[]");
  EXPECT_EQ(result.certificate_errors, std::vector<std::string>{"unknown-ca"});

  RenderResult missing;
  // The same ending without the cookies artifact: the request still asks for it, so `complete` is
  // refused.
  out = Play(with({errors}), &missing, request);
  EXPECT_THAT(std::string(out.accept.message()), HasSubstr("complete without the cookies"));

  // With cookies no longer wanted, the malformed member is the only reason left to refuse the next
  // stream.
  request.return_cookies = false;
  RenderResult bad;
  // A bare string is not taken as a list of one; it breaks the protocol.
  out = Play(with({C(R"({"certificate_errors":"unknown-ca","type":"complete"})")}), &bad, request);
  EXPECT_THAT(std::string(out.accept.message()),
              HasSubstr("certificate_errors is not an array of strings"));

  // Not asked to ignore them, the client keeps no account of certificate errors.
  request.ignore_tls_errors = false;
  RenderResult plain;
  // The same frame that filled the list in the first stream is accepted here but leaves the member
  // unset, which is different from an empty list.
  out = Play(with({errors}), &plain, request);
  ASSERT_TRUE(out.accept.ok()) << out.accept;
  EXPECT_EQ(plain.certificate_errors, std::nullopt);
}

}  // namespace
}  // namespace k27::sdk::http::render_client::internal
