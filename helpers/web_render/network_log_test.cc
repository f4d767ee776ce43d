/*
 * Drives NetworkLog through the calls an engine makes for a page (start, response, redirect,
 * failure, end) and checks what the log keeps, mostly through ToJson and otherwise through
 * requests(). Each test builds its own log, so ids and the zero of the relative times belong to
 * that test alone. Times come from a fixed instant rather than the clock, which lets the expected
 * JSON hold exact numbers. The last test checks the MIME type guess by itself.
 */
#include "helpers/web_render/network_log.h"

#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace k27::web_render {
namespace {

// The odd 123 ms show that `started_at` keeps its milliseconds: this instant prints as
// 2025-12-18T23:20:00.123Z.
const absl::Time kT0 = absl::FromUnixMillis(1766100000123);

// The tests start their first request at At(0), so an offset given here comes back unchanged in
// the JSON: At(20) reads as an `end_ms` of 20.0.
absl::Time At(int ms) { return kT0 + absl::Milliseconds(ms); }

TEST(NetworkLog, RequestsInStartOrderWithTheirEnds) {
  NetworkLog log;
  const NetworkLog::Id page = log.Started(At(0), "http://h/page", "GET", true);
  const NetworkLog::Id css = log.Started(At(5), "http://h/a.css", "GET", false);
  const NetworkLog::Id img = log.Started(At(6), "http://h/b.png", "GET", false);
  const NetworkLog::Id ad = log.Started(At(7), "http://h/ad.js", "GET", false);
  log.Responded(page, 200, "text/html", 100);
  log.Finished(page, At(20));
  // No length is announced here, so `bytes` comes from the counts alone: 10 + 5 = 15. The page
  // above gets no counts and keeps its announced 100.
  log.Responded(css, 404, "text/css", std::nullopt);
  log.Received(css, 10);
  log.Received(css, 5);
  log.Finished(css, At(30));
  // Without a response the status stays 0, the MIME type empty and `bytes` null, and the type
  // guess falls to "other".
  log.Failed(img, At(31), "Connection refused", false);
  // The blocked flag wins over the reason: `failure` reads "blocked" and the text "ignored" is
  // dropped. At(8) lies before ends already recorded, as calls for different requests need not
  // come in time order.
  log.Failed(ad, At(8), "ignored", true);
  log.Finished(ad, At(40));  // an end already told stays

  const Json json = log.ToJson();
  EXPECT_EQ(json["started_at"], "2025-12-18T23:20:00.123Z");
  // The whole array is compared, so a member too many fails as well: ended requests carry no
  // `unfinished`, and without a body limit there is no `body`.
  const Json expected = Json::array({
      {{"url", "http://h/page"},
       {"method", "GET"},
       {"type", "document"},
       {"status", 200},
       {"mime_type", "text/html"},
       {"bytes", 100},
       {"start_ms", 0.0},
       {"end_ms", 20.0},
       {"redirect_url", ""},
       {"failure", nullptr},
       {"request_headers", Json::array()},
       {"response_headers", Json::array()}},
      {{"url", "http://h/a.css"},
       {"method", "GET"},
       {"type", "stylesheet"},
       {"status", 404},
       {"mime_type", "text/css"},
       {"bytes", 15},
       {"start_ms", 5.0},
       {"end_ms", 30.0},
       {"redirect_url", ""},
       {"failure", nullptr},
       {"request_headers", Json::array()},
       {"response_headers", Json::array()}},
      {{"url", "http://h/b.png"},
       {"method", "GET"},
       {"type", "other"},
       {"status", 0},
       {"mime_type", ""},
       {"bytes", nullptr},
       {"start_ms", 6.0},
       {"end_ms", 31.0},
       {"redirect_url", ""},
       {"failure", "Connection refused"},
       {"request_headers", Json::array()},
       {"response_headers", Json::array()}},
      {{"url", "http://h/ad.js"},
       {"method", "GET"},
       {"type", "other"},
       {"status", 0},
       {"mime_type", ""},
       {"bytes", nullptr},
       {"start_ms", 7.0},
       {"end_ms", 8.0},
       {"redirect_url", ""},
       {"failure", "blocked"},
       {"request_headers", Json::array()},
       {"response_headers", Json::array()}},
  });
  EXPECT_EQ(json["requests"], expected) << json["requests"].dump(1);
}

// What the HAR needs of the log: the headers without the request's secrets, the method of each
// hop, the type from what asked, the requests still running, the bodies and the page's events.
TEST(NetworkLog, HeadersMethodsTypesBodiesAndPageTimings) {
  NetworkLog log;
  // "tok-3141" and "c00kie-v" have 8 bytes and are hidden; "abc" has 3, below the minimum of 4,
  // and stays visible.
  log.SetSecrets({"tok-3141", "abc", "c00kie-v"});
  // Four bytes cut "hello" to "hell" and mark it truncated, while the 4-byte image body below just
  // fits and gets no `truncated` member.
  log.SetBodyLimit(4);
  const NetworkLog::Id form = log.Started(At(0), "http://h/login", "POST", true);
  // The secret is only the part after "Bearer ", yet the whole value is replaced.
  log.RequestHeaders(form,
                     {{"X-Token", "Bearer tok-3141"}, {"Accept", "text/html"}, {"X-Short", "abc"}});
  log.ResponseHeaders(form, {{"Set-Cookie", "sid=c00kie-v; Path=/"}, {"Location", "/home"}});
  const NetworkLog::Id home = log.Redirected(form, At(2), "http://h/home", "GET");
  log.Responded(home, 200, "text/html", 5);
  log.Body(home, "hello");
  log.Finished(home, At(4));
  // This request gets a response and a body but no Finished call, which is what makes it
  // `unfinished` in the JSON.
  const NetworkLog::Id missing = log.Started(At(5), "http://h/missing.png", "GET", false);
  log.SetRequestType(missing, RequestTypeFromAccept("image/webp,image/avif,*/*;q=0.5"));
  log.Responded(missing, 404, "text/html", 9);
  // The byte 0x89 cannot start a UTF-8 character, so this body is reported as base64 instead of
  // text.
  log.Body(missing, std::string("\x89PNG", 4));
  // With no response there is no MIME type to guess from, so "stylesheet" can only come from the
  // Accept header; the guess would give "other".
  const NetworkLog::Id style = log.Started(At(6), "http://h/a.css", "GET", false);
  log.SetRequestType(style, RequestTypeFromAccept("text/css,*/*;q=0.1"));
  log.PageEvent("DOMContentLoaded", At(7));
  log.PageEvent("load", At(9));
  log.PageEvent("load", At(50));  // the first one counts

  const Json json = log.ToJson();
  const Json& r = json["requests"];
  EXPECT_EQ(r[0]["method"], "POST");
  EXPECT_EQ(r[1]["method"], "GET") << "the hop after a 303 is a GET";
  EXPECT_EQ(
      r[0]["request_headers"],
      Json::parse(R"js([["X-Token", "(hidden)"], ["Accept", "text/html"], ["X-Short", "abc"]])js"))
      << "a secret's value is hidden; one too short to be one is not";
  EXPECT_EQ(r[0]["response_headers"][0], Json::parse(R"js(["Set-Cookie", "(hidden)"])js"));
  EXPECT_EQ(r[1]["body"], Json::parse(R"({"text": "hell", "truncated": true})"));
  EXPECT_EQ(r[2]["type"], "image") << "what asked for it, not the 404 page's MIME type";
  EXPECT_EQ(r[2]["body"], Json::parse(R"({"base64": "iVBORw=="})"));
  EXPECT_EQ(r[2]["unfinished"], true);
  EXPECT_FALSE(r[1].contains("unfinished"));
  EXPECT_EQ(r[3]["type"], "stylesheet");
  EXPECT_EQ(json["page_timings"], Json::parse(R"({"on_content_load_ms": 7.0, "on_load_ms": 9.0})"));
  EXPECT_EQ(RequestTypeFromAccept("*/*"), "");
  EXPECT_EQ(RequestTypeFromDestination("iframe"), "frame");
  EXPECT_EQ(RequestTypeFromDestination("empty"), "fetch");
  EXPECT_EQ(RequestTypeFromDestination("document"), "");
}

TEST(NetworkLog, ARedirectEndsItsHopAndStartsTheNext) {
  NetworkLog log;
  NetworkLog::Id id = log.Started(At(0), "http://h/old", "GET", true);
  log.Responded(id, 302, "text/html", 0);
  // One time serves as the end of the old hop and the start of the new one, here At(3). Later
  // calls must use the returned id, because the old one still addresses the ended hop.
  const NetworkLog::Id next = log.Redirected(id, At(3), "http://h/new", "GET");
  EXPECT_NE(next, id);
  log.Responded(next, 200, "text/html", 7);
  log.Finished(next, At(9));
  ASSERT_EQ(log.requests().size(), 2u);
  EXPECT_EQ(log.requests()[0].redirect_url, "http://h/new");
  EXPECT_EQ(log.requests()[0].end, At(3));
  EXPECT_EQ(log.requests()[0].status, 302);
  EXPECT_EQ(log.requests()[1].url, "http://h/new");
  // Redirected takes no main-document flag: the new hop carries on the "document" type of the one
  // it follows.
  EXPECT_EQ(log.requests()[1].type, "document");
  EXPECT_EQ(log.requests()[1].start, At(3));
}

TEST(NetworkLog, AFailedElementLoadIsABlockedRequestOnlyWhenARuleStopsIt) {
  NetworkLog log;
  // A rule pairs a URL pattern with a type, and an empty part matches anything: the first stops
  // URLs with /ads/ in them, the second stops images from any URL.
  log.SetBlockRules({{"*/ads/*", ""}, {"", "image"}});
  log.Started(At(0), "http://h/page", "GET", true);
  // This URL matches the first rule, but the log already holds a request for it, so the element's
  // failure must neither add a second entry nor turn "Connection refused" into "blocked".
  const NetworkLog::Id refused = log.Started(At(1), "http://h/ads/refused.js", "GET", false);
  log.Failed(refused, At(2), "Connection refused", false);
  log.ElementLoadFailed(At(3), "http://h/ads/refused.js", "script");  // the engine told of it
  log.ElementLoadFailed(At(4), "http://h/ads/a.js", "script");
  log.ElementLoadFailed(At(5), "http://h/b.png", "image");
  log.ElementLoadFailed(At(6), "http://h/c.css", "stylesheet");  // no rule: a failure of its own
  std::vector<std::string> seen;
  for (const NetworkRequest& r : log.requests()) {
    seen.push_back(r.url + " " + r.type + " " + r.failure.value_or("-"));
  }
  // The two spaces after refused.js enclose an empty type: requests() shows the raw field, and the
  // guess appears only in the JSON. The style sheet is absent because no rule stops it.
  EXPECT_THAT(seen, ::testing::ElementsAre(
                        "http://h/page document -", "http://h/ads/refused.js  Connection refused",
                        "http://h/ads/a.js script blocked", "http://h/b.png image blocked"));
  // A blocked request never ran, so its start and end are both the time of the element's failure.
  EXPECT_EQ(log.requests()[3].start, At(5));
  EXPECT_EQ(log.requests()[3].end, At(5));
}

// With no first request there is no zero to count from, so the times are null, while `requests`
// stays an empty array.
TEST(NetworkLog, AnEmptyLogHasNoStart) {
  EXPECT_EQ(NetworkLog().ToJson(),
            (Json{{"started_at", nullptr},
                  {"page_timings", {{"on_content_load_ms", nullptr}, {"on_load_ms", nullptr}}},
                  {"requests", Json::array()}}));
}

// The less obvious cases: upper case is accepted, "image/svg+xml" is an image despite its XML
// suffix, and "application/font-woff" is a font although it lies under application.
TEST(GuessResourceType, FromTheMimeType) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"text/html", "frame"},
      {"application/xhtml+xml", "frame"},
      {"TEXT/CSS", "stylesheet"},
      {"text/javascript", "script"},
      {"application/javascript", "script"},
      {"image/svg+xml", "image"},
      {"font/woff2", "font"},
      {"application/font-woff", "font"},
      {"video/mp4", "media"},
      {"audio/ogg", "media"},
      {"application/json", "other"},
      {"", "other"},
  };
  for (const auto& [mime, type] : cases) EXPECT_EQ(GuessResourceType(mime), type) << mime;
}

}  // namespace
}  // namespace k27::web_render
