/*
 * Checks SendArtifact and WriteError frame by frame against a RecordingSink, which keeps the
 * frames written and can be told to fail from a given write on. Control frames are compared as
 * JSON messages, data frames by size and content. The failure tests rely on `writes` counting the
 * failed attempt too, while `frames` holds only those that succeeded.
 */
#include "helpers/web_render/output.h"

#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "sdk/http/render/testing/recording_sink.h"

namespace k27::web_render {
namespace {

using ::k27::sdk::http::render_protocol::testing::RecordingSink;
using ::testing::ElementsAreArray;

TEST(SendArtifact, CutsDataIntoPieces) {
  struct Case {
    size_t size;
    std::vector<size_t> pieces;
  };
  // The sizes sit around the 65536-byte piece limit: empty data sends no data frame, an exact
  // multiple leaves no empty frame at the end, and 100000 splits into 65536 + 34464.
  for (const Case& c : std::vector<Case>{{0, {}},
                                         {1, {1}},
                                         {65536, {65536}},
                                         {65537, {65536, 1}},
                                         {100000, {65536, 34464}},
                                         {196608, {65536, 65536, 65536}}}) {
    SCOPED_TRACE(c.size);
    RecordingSink sink;
    std::string data(c.size, '\0');
    // The i / 7 term keeps the pieces distinct. i * 31 alone repeats every 256 bytes, so swapped
    // or repeated full pieces would still join to the same data.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + i / 7);
    ASSERT_TRUE(SendArtifact(sink, "html", "text/plain", data, nullptr).ok());
    ASSERT_EQ(sink.frames.size(), c.pieces.size() + 2);
    EXPECT_EQ(sink.frames.front().message, (Json{{"type", "artifact_begin"},
                                                 {"role", "html"},
                                                 {"mimetype", "text/plain"},
                                                 {"size", c.size}}));
    std::vector<size_t> pieces;
    std::string joined;
    // The first and last frames are the begin and end messages, so the loop covers only what lies
    // between them.
    for (size_t i = 1; i + 1 < sink.frames.size(); ++i) {
      ASSERT_FALSE(sink.frames[i].control);
      pieces.push_back(sink.frames[i].data.size());
      joined += sink.frames[i].data;
    }
    EXPECT_THAT(pieces, ElementsAreArray(c.pieces));
    EXPECT_EQ(joined, data);
    EXPECT_EQ(sink.frames.back().message, (Json{{"type", "artifact_end"}, {"role", "html"}}));
  }
}

TEST(SendArtifact, MetadataIsCopiedOverTheBase) {
  struct Case {
    Json metadata;
    Json begin;
  };
  // New members are added, members named like a base one replace it, even `type` and `size`, and
  // metadata that is not an object, such as an array, is ignored.
  const std::vector<Case> cases = {
      {{{"width", 1280}, {"pixel_scale", 1}},
       {{"type", "artifact_begin"},
        {"role", "snapshot"},
        {"mimetype", "image/png"},
        {"size", 3},
        {"width", 1280},
        {"pixel_scale", 1}}},
      {{{"size", "big"}, {"type", "other"}},
       {{"type", "other"}, {"role", "snapshot"}, {"mimetype", "image/png"}, {"size", "big"}}},
      {Json::array({1, 2}),
       {{"type", "artifact_begin"}, {"role", "snapshot"}, {"mimetype", "image/png"}, {"size", 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.metadata.dump());
    RecordingSink sink;
    ASSERT_TRUE(SendArtifact(sink, "snapshot", "image/png", "png", c.metadata).ok());
    EXPECT_EQ(sink.frames.front().message, c.begin);
    EXPECT_EQ(sink.frames.back().message["role"], "snapshot");
  }
}

TEST(SendArtifact, StopsAtTheFirstFailedWrite) {
  // begin, three pieces, end: fail each write in turn.
  for (size_t fail_from = 0; fail_from < 5; ++fail_from) {
    SCOPED_TRACE(fail_from);
    RecordingSink sink;
    sink.fail_from = fail_from;
    absl::Status status =
        SendArtifact(sink, "html", "text/plain", std::string(150000, 'x'), nullptr);
    EXPECT_EQ(status.code(), absl::StatusCode::kInternal);
    EXPECT_EQ(sink.writes, fail_from + 1);
    EXPECT_EQ(sink.frames.size(), fail_from);
  }
}

TEST(WriteError, MessageThatIsNotUtf8StillGoesOut) {
  RecordingSink sink;
  // 0xFF, 0xC0 and 0x80 are each ill-formed on their own, so three bytes become three U+FFFD.
  WriteError(sink, absl::InvalidArgumentError("Failed to parse: last read: '\"\xFF\xC0\x80'"));
  ASSERT_EQ(sink.frames.size(), 1u);
  EXPECT_EQ(
      sink.frames[0].message,
      (Json{{"type", "error"},
            {"code", "INVALID_ARGUMENT"},
            {"message", "Failed to parse: last read: '\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD'"}}));
}

// The kind goes beside the code, so that a parent can tell a crash from the memory cap or a
// refusal; an error of no particular kind is the message it always was.
TEST(WriteError, NamesTheKindOfFailure) {
  RecordingSink sink;
  WriteError(sink, absl::ResourceExhaustedError("cap"), FailureKind::kOutOfMemory);
  WriteError(sink, absl::PermissionDeniedError("file:"), FailureKind::kPolicy);
  WriteError(sink, absl::UnavailableError("refused"));
  ASSERT_EQ(sink.frames.size(), 3u);
  EXPECT_EQ(sink.frames[0].message["kind"], "out-of-memory");
  EXPECT_EQ(sink.frames[1].message["kind"], "policy");
  // Without a kind the member is left out, not sent empty.
  EXPECT_FALSE(sink.frames[2].message.contains("kind"));
}

TEST(WriteError, FailedWriteIsDropped) {
  RecordingSink sink;
  sink.fail_from = 0;
  WriteError(sink, absl::InternalError("x"));
  // One attempt and no retry: WriteError returns nothing, so the caller cannot see the failure.
  EXPECT_EQ(sink.writes, 1u);
  EXPECT_TRUE(sink.frames.empty());
}

}  // namespace
}  // namespace k27::web_render
