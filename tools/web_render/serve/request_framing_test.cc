/*
 * Checks the framing rules through two tables, one of header fields for `FramingOf` and one of
 * whole bodies for `ChunkedBodyMeter`, each row naming the status code it expects. The bodies come
 * from small builders or are spelled out where the exact bytes matter. A last test checks that the
 * meter ignores what follows a finished body.
 */
#include "tools/web_render/serve/request_framing.h"

#include <string>
#include <vector>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"

namespace k27::tools::web_render {
namespace {

// Small enough to build bodies on both sides of the limit; in hex it is 3E8.
constexpr uint64_t kMax = 1000;

TEST(FramingOf, TakesOneLengthOrChunkedAndRefusesTheRest) {
  struct Case {
    std::string name;
    httplib::Headers headers;
    absl::StatusCode code;
    bool chunked = false;
    uint64_t length = 0;
  };
  // The lower-case field names show that the lookup ignores case. The two long lengths fail
  // differently: nineteen nines are a valid number above the limit, while twenty digits are
  // refused as no number at all.
  const std::vector<Case> cases = {
      {"no body", {}, absl::StatusCode::kOk},
      {"a length", {{"Content-Length", "10"}}, absl::StatusCode::kOk, false, 10},
      {"the limit", {{"content-length", "1000"}}, absl::StatusCode::kOk, false, 1000},
      {"the same length twice",
       {{"Content-Length", "7"}, {"Content-Length", "7"}},
       absl::StatusCode::kOk,
       false,
       7},
      {"chunked", {{"Transfer-Encoding", "chunked"}}, absl::StatusCode::kOk, true},
      {"Chunked", {{"transfer-encoding", " Chunked "}}, absl::StatusCode::kOk, true},
      {"over the limit", {{"Content-Length", "1001"}}, absl::StatusCode::kResourceExhausted},
      {"far over",
       {{"Content-Length", "9999999999999999999"}},
       absl::StatusCode::kResourceExhausted},
      {"negative", {{"Content-Length", "-1"}}, absl::StatusCode::kInvalidArgument},
      {"signed", {{"Content-Length", "+5"}}, absl::StatusCode::kInvalidArgument},
      {"not a number", {{"Content-Length", "12abc"}}, absl::StatusCode::kInvalidArgument},
      {"empty", {{"Content-Length", ""}}, absl::StatusCode::kInvalidArgument},
      {"a list", {{"Content-Length", "5, 5"}}, absl::StatusCode::kInvalidArgument},
      {"beyond 64 bits",
       {{"Content-Length", "99999999999999999999"}},
       absl::StatusCode::kInvalidArgument},
      {"two lengths",
       {{"Content-Length", "5"}, {"Content-Length", "6"}},
       absl::StatusCode::kInvalidArgument},
      {"a length and chunked",
       {{"Content-Length", "5"}, {"Transfer-Encoding", "chunked"}},
       absl::StatusCode::kInvalidArgument},
      {"another encoding",
       {{"Transfer-Encoding", "gzip, chunked"}},
       absl::StatusCode::kInvalidArgument},
      {"chunked twice",
       {{"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "chunked"}},
       absl::StatusCode::kInvalidArgument},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<BodyFraming> framing = FramingOf(c.headers, kMax);
    ASSERT_EQ(framing.status().code(), c.code) << framing.status();
    // A refusal has no framing to read, so only its message is checked, and reading `framing->`
    // past this point is valid.
    if (!framing.ok()) {
      EXPECT_FALSE(framing.status().message().empty());
      continue;
    }
    EXPECT_EQ(framing->chunked, c.chunked);
    EXPECT_EQ(framing->length, c.length);
  }
}

// Chunks spells `sizes` as a chunked body of 'x' bytes, with an extension on the first chunk.
std::string Chunks(const std::vector<size_t>& sizes, const std::string& trailers = "") {
  // `Chunks({3}, "X-Sum: 1\r\n")` gives "3;name=value\r\nxxx\r\n0\r\nX-Sum: 1\r\n\r\n", and
  // `Chunks({})` gives just "0\r\n\r\n".
  std::string body;
  for (size_t i = 0; i < sizes.size(); ++i) {
    absl::StrAppend(&body, absl::Hex(sizes[i]), i == 0 ? ";name=value" : "", "\r\n",
                    std::string(sizes[i], 'x'), "\r\n");
  }
  absl::StrAppend(&body, "0\r\n", trailers, "\r\n");
  return body;
}

// LongTrailers is more trailer fields than the trailers may hold, each line of a length allowed.
std::string LongTrailers() {
  std::string trailers;
  // A line is 5 + 2048 + 2 = 2055 bytes, under kMaxFramingLine, so only the limit on the trailers
  // as a whole can refuse them. The loop ends after 32 lines, at 65760 bytes against 65536.
  while (trailers.size() <= kMaxTrailerBytes) {
    absl::StrAppend(&trailers, "X-T: ", std::string(kMaxFramingLine / 2, 't'), "\r\n");
  }
  return trailers;
}

TEST(ChunkedBodyMeter, CountsTheDataInPiecesOfAnySize) {
  struct Case {
    std::string name;
    std::string body;
    absl::StatusCode code;
    uint64_t data_bytes = 0;  // when OK
  };
  // "one byte over" fails at the third size line, when 1000 bytes are already counted. 3E9 is 1001
  // and fails with no data sent at all. The long extension has a good size, 1, so it is the line's
  // length that is refused.
  const std::vector<Case> cases = {
      {"empty", Chunks({}), absl::StatusCode::kOk, 0},
      {"up to the limit", Chunks({100, 400, 500}), absl::StatusCode::kOk, 1000},
      {"with trailers", Chunks({3}, "X-Sum: 1\r\n"), absl::StatusCode::kOk, 3},
      {"bare line ends", "5\nxxxxx\n0\n\n", absl::StatusCode::kOk, 5},
      {"upper-case hex", "3E8\r\n" + std::string(1000, 'x') + "\r\n0\r\n\r\n",
       absl::StatusCode::kOk, 1000},
      {"one byte over", Chunks({500, 500, 1}), absl::StatusCode::kResourceExhausted},
      {"an announced chunk over", "3E9\r\n", absl::StatusCode::kResourceExhausted},
      {"a huge chunk", "FFFFFFFFFFFFFFFFFF\r\n", absl::StatusCode::kInvalidArgument},
      {"no size", "\r\nxx\r\n", absl::StatusCode::kInvalidArgument},
      {"a long extension", "1;" + std::string(kMaxFramingLine, 'e') + "\r\n",
       absl::StatusCode::kInvalidArgument},
      {"long trailers", Chunks({1}, LongTrailers()), absl::StatusCode::kInvalidArgument},
  };
  for (const Case& c : cases) {
    // Whole, and cut into every size of piece from one byte up, so that no state is lost between
    // two reads.
    for (size_t piece : {c.body.size(), size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{64}}) {
      SCOPED_TRACE(absl::StrCat(c.name, ", pieces of ", piece));
      ChunkedBodyMeter meter(kMax);
      absl::Status status;
      // Stops at the first error, so the code checked below is that of the first refusal. `substr`
      // cuts the last piece short where the body's length is no multiple of `piece`.
      for (size_t at = 0; at < c.body.size() && status.ok(); at += piece) {
        status = meter.Take(absl::string_view(c.body).substr(at, piece));
      }
      ASSERT_EQ(status.code(), c.code) << status;
      // `data_bytes` is set only for the rows that end well; a refused body may stop at any count.
      if (status.ok()) {
        EXPECT_TRUE(meter.done());
        EXPECT_EQ(meter.data_bytes(), c.data_bytes);
      }
    }
  }
}

TEST(ChunkedBodyMeter, TakesNothingAfterTheEnd) {
  ChunkedBodyMeter meter(kMax);
  ASSERT_TRUE(meter.Take(Chunks({10})).ok());
  ASSERT_TRUE(meter.done());
  // The bytes after the body are the next request's, whatever they look like.
  EXPECT_TRUE(meter.Take("FFFF\r\n" + std::string(5000, 'x')).ok());
  // FFFF is 65535, far over kMax, so reading it as a chunk size would have given
  // RESOURCE_EXHAUSTED. The count stays at the first body's 10 bytes.
  EXPECT_EQ(meter.data_bytes(), 10u);
}

}  // namespace
}  // namespace k27::tools::web_render
