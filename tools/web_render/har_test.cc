/*
 * Checks the HAR conversion against tables of the members each HAR object needs. HarProblems walks
 * a finished log with these tables and returns the names of what is wrong, so an empty list means
 * that the log passed. One test runs it on a converted sample and then compares exact values, a
 * second breaks the log to prove that the checker notices, and a third feeds the converter input
 * it must refuse.
 */
#include "tools/web_render/har.h"

#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace k27::tools::web_render {
namespace {

// The members HAR 1.2 requires of each object, and their types.
enum class Type { kString, kNumber, kInteger, kArray, kObject };
struct Member {
  const char* name;
  Type type;
};
// The tables hold required members only. An optional one, such as an entry's pageref, is tested by
// hand in HarProblems, where its absence is no problem.
const std::vector<Member> kLog = {{"version", Type::kString},
                                  {"creator", Type::kObject},
                                  {"pages", Type::kArray},
                                  {"entries", Type::kArray}};
const std::vector<Member> kCreator = {{"name", Type::kString}, {"version", Type::kString}};
const std::vector<Member> kPage = {{"startedDateTime", Type::kString},
                                   {"id", Type::kString},
                                   {"title", Type::kString},
                                   {"pageTimings", Type::kObject}};
// `time` is a kNumber because it may be fractional, such as 20.5 ms; sizes and status codes in the
// tables below are kInteger.
const std::vector<Member> kEntry = {{"startedDateTime", Type::kString}, {"time", Type::kNumber},
                                    {"request", Type::kObject},         {"response", Type::kObject},
                                    {"cache", Type::kObject},           {"timings", Type::kObject}};
const std::vector<Member> kRequest = {
    {"method", Type::kString},       {"url", Type::kString},      {"httpVersion", Type::kString},
    {"cookies", Type::kArray},       {"headers", Type::kArray},   {"queryString", Type::kArray},
    {"headersSize", Type::kInteger}, {"bodySize", Type::kInteger}};
const std::vector<Member> kResponse = {
    {"status", Type::kInteger},     {"statusText", Type::kString},   {"httpVersion", Type::kString},
    {"cookies", Type::kArray},      {"headers", Type::kArray},       {"content", Type::kObject},
    {"redirectURL", Type::kString}, {"headersSize", Type::kInteger}, {"bodySize", Type::kInteger}};
const std::vector<Member> kContent = {{"size", Type::kInteger}, {"mimeType", Type::kString}};
// blocked, dns, connect and ssl are left out because HAR lets them be absent or -1. These three
// must be present and not negative.
const std::vector<Member> kTimings = {
    {"send", Type::kNumber}, {"wait", Type::kNumber}, {"receive", Type::kNumber}};
const std::vector<Member> kPair = {{"name", Type::kString}, {"value", Type::kString}};

// kNumber accepts integers as well, so a `send` of 0 passes, while kInteger refuses a
// floating-point value even when it is whole, such as 200.0.
bool HasType(const Json& value, Type type) {
  switch (type) {
    case Type::kString:
      return value.is_string();
    case Type::kNumber:
      return value.is_number();
    case Type::kInteger:
      return value.is_number_integer();
    case Type::kArray:
      return value.is_array();
    case Type::kObject:
      return value.is_object();
  }
  // Reached only by a value outside the enum, as each enumerator returns from the switch.
  return false;
}

// Check lists what `object`, found at `where`, lacks of `members`.
void Check(const Json& object, const std::string& where, const std::vector<Member>& members,
           std::vector<std::string>* problems) {
  for (const Member& m : members) {
    // The order matters: contains must hold before the [] of a const object, which may not be used
    // with an absent key. When `object` is no object at all, each member is reported. A missing
    // member and one of the wrong type give the same text, such as "entry.request.url".
    if (!object.is_object() || !object.contains(m.name) || !HasType(object[m.name], m.type)) {
      problems->push_back(absl::StrCat(where, ".", m.name));
    }
  }
}

// HarProblems is every required member of HAR 1.2 that `har` lacks or has of another type, and
// every time that is negative where the format allows no -1.
std::vector<std::string> HarProblems(const Json& har) {
  std::vector<std::string> problems;
  if (!har.is_object() || !har.contains("log")) return {"log"};
  const Json& log = har["log"];
  Check(log, "log", kLog, &problems);
  // The code below indexes creator, pages and entries without testing for them, so a log that
  // lacks one ends here.
  if (!problems.empty()) return problems;
  if (log["version"] != "1.2") problems.push_back("log.version");
  Check(log["creator"], "log.creator", kCreator, &problems);
  for (const Json& page : log["pages"]) Check(page, "log.pages[]", kPage, &problems);
  for (const Json& entry : log["entries"]) {
    const size_t before = problems.size();
    Check(entry, "entry", kEntry, &problems);
    // Compares counts instead of testing for an empty list, so that problems of earlier entries do
    // not stop the checks of this one. An entry with a missing part is skipped because its
    // request, response and timings are indexed next.
    if (problems.size() != before) continue;
    Check(entry["request"], "entry.request", kRequest, &problems);
    Check(entry["response"], "entry.response", kResponse, &problems);
    Check(entry["timings"], "entry.timings", kTimings, &problems);
    // An absent content is already reported through kResponse; the test only keeps the [] from an
    // absent key.
    if (entry["response"].contains("content")) {
      Check(entry["response"]["content"], "entry.response.content", kContent, &problems);
    }
    // The default makes an absent queryString an empty loop, so it is reported once, by the
    // kRequest check.
    for (const Json& pair : entry["request"].value("queryString", Json::array())) {
      Check(pair, "entry.request.queryString[]", kPair, &problems);
    }
    for (const char* timing : {"send", "wait", "receive"}) {
      // A missing timing counts as -1 and is then listed twice, as "entry.timings.wait" by the
      // table and as "wait" here. A present -1 passes the table's type check and is listed here
      // alone.
      if (entry["timings"].value(timing, -1.0) < 0) problems.push_back(timing);
    }
    if (entry.value("time", -1.0) < 0) problems.push_back("entry.time");
    // pageref is optional, but when present it must name the first page, the only one that the
    // converter writes.
    if (entry.contains("pageref") && entry["pageref"] != log["pages"][0]["id"]) {
      problems.push_back("entry.pageref");
    }
  }
  return problems;
}

// The first request is complete and its query has the three spellings of a parameter: with a
// value, with an empty value and without '='. The second was blocked, so its bytes and end_ms are
// null, which exercises the fallbacks.
const Json kNetwork = {{"started_at", "2026-12-18T23:40:00.123Z"},
                       {"requests", Json::array({
                                        {{"url", "http://h/page?a=1&b=&c"},
                                         {"method", "GET"},
                                         {"type", "document"},
                                         {"status", 200},
                                         {"mime_type", "text/html"},
                                         {"bytes", 100},
                                         {"start_ms", 0.0},
                                         {"end_ms", 20.5},
                                         {"redirect_url", ""},
                                         {"failure", nullptr}},
                                        {{"url", "http://h/ad.js"},
                                         {"method", "GET"},
                                         {"type", "other"},
                                         {"status", 0},
                                         {"mime_type", ""},
                                         {"bytes", nullptr},
                                         {"start_ms", 1001.5},
                                         {"end_ms", nullptr},
                                         {"redirect_url", ""},
                                         {"failure", "blocked"}},
                                    })}};

TEST(Har, IsHar12WithEveryRequest) {
  absl::StatusOr<Json> har = HarFromNetwork(kNetwork, "http://h/page?a=1&b=&c", "1.2.3");
  ASSERT_TRUE(har.ok()) << har.status();
  EXPECT_THAT(HarProblems(*har), ::testing::IsEmpty()) << har->dump(1);
  const Json& log = (*har)["log"];
  // The outer parentheses keep the macro from taking the commas inside the braces as separators of
  // its arguments.
  EXPECT_EQ(log["creator"], (Json{{"name", "web-render"}, {"version", "1.2.3"}}));
  EXPECT_EQ(log["pages"][0]["startedDateTime"], "2026-12-18T23:40:00.123Z");
  // ASSERT stops the test here, because the lines below index both entries.
  ASSERT_EQ(log["entries"].size(), 2u);
  const Json& page = log["entries"][0];
  EXPECT_EQ(page["startedDateTime"], "2026-12-18T23:40:00.123Z");
  EXPECT_EQ(page["time"], 20.5);
  EXPECT_EQ(page["response"]["status"], 200);
  EXPECT_EQ(page["response"]["content"], (Json{{"size", 100}, {"mimeType", "text/html"}}));
  // "b=" and "c" both come out with an empty value, so the difference in spelling is lost.
  EXPECT_EQ(page["request"]["queryString"], Json::array({{{"name", "a"}, {"value", "1"}},
                                                         {{"name", "b"}, {"value", ""}},
                                                         {{"name", "c"}, {"value", ""}}}));
  EXPECT_FALSE(page.contains("_error"));
  const Json& blocked = log["entries"][1];
  // 00.123 s plus 1001.5 ms is 01.1245 s, and formatting cuts it to .124 without rounding.
  EXPECT_EQ(blocked["startedDateTime"], "2026-12-18T23:40:01.124Z");
  // With no end there is no duration, so the time is 0 and not negative, which HarProblems would
  // report.
  EXPECT_EQ(blocked["time"], 0);
  EXPECT_EQ(blocked["response"]["bodySize"], -1);
  EXPECT_EQ(blocked["_error"], "blocked");
}

TEST(Har, TheCheckerFindsWhatIsMissing) {
  // The checker itself must see a broken log, or the test above proves nothing.
  Json har = *HarFromNetwork(kNetwork, "http://h/", "1");
  har["log"]["entries"][0]["request"].erase("queryString");
  // -1 is still a number, so only the sign check can find it. Each entry gets one fault, and
  // ElementsAre expects them in the order of the entries.
  har["log"]["entries"][1]["timings"]["wait"] = -1;
  EXPECT_THAT(HarProblems(har), ::testing::ElementsAre("entry.request.queryString", "wait"));
}

TEST(Har, RefusesWhatIsNoNetworkLog) {
  // Each value fails at a different test: not an object, requests not an array, a started_at that
  // does not parse, and a request that is not an object. The third has an empty but valid request
  // list, so the time alone is at fault.
  for (const Json& wrong : {Json::array(), Json{{"requests", 1}},
                            Json{{"requests", Json::array()}, {"started_at", "yesterday"}},
                            Json{{"requests", Json::array({1})}}}) {
    SCOPED_TRACE(wrong.dump());
    EXPECT_EQ(HarFromNetwork(wrong, "http://h/", "1").status().code(),
              absl::StatusCode::kInvalidArgument);
  }
}

}  // namespace
}  // namespace k27::tools::web_render
