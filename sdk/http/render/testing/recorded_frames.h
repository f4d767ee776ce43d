// Views over a recorded stream of protocol frames, for the tests of both ends: the types of the
// messages in order, the first message of a type, the bytes of an artifact.
//
//   std::vector<RecordedFrame> frames = ...;      // a RecordingSink's, or read from a helper
//   EXPECT_THAT(FrameTypes(frames), ElementsAre("hello", "response", "artifact_begin", "data",
//   ...)); EXPECT_EQ(ArtifactBytes(frames, "html"), "<html>...");
//
// Thread-safety: plain functions over values.

#ifndef SDK_HTTP_RENDER_TESTING_RECORDED_FRAMES_H_
#define SDK_HTTP_RENDER_TESTING_RECORDED_FRAMES_H_

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "k27/json_codec.h"
#include "sdk/http/render/protocol.h"

namespace k27::sdk::http::render_protocol::testing {

// RecordedFrame is one frame as a test keeps it: a parsed control message or the data bytes.
struct RecordedFrame {
  bool control = false;
  Json message;      // control frames
  std::string data;  // data frames
};

// Record turns a frame read off the wire into a RecordedFrame; a control frame that is not JSON
// keeps the parser's status.
absl::StatusOr<RecordedFrame> Record(Frame frame);

// FrameTypes lists the `type` of every control frame ("?" for one without), "data" for each data
// frame.
std::vector<std::string> FrameTypes(std::span<const RecordedFrame> frames);

// FindMessage returns the first control message of `type`, or null.
const Json* FindMessage(std::span<const RecordedFrame> frames, std::string_view type);

// FindArtifactBegin returns the `artifact_begin` of `role`, or null.
const Json* FindArtifactBegin(std::span<const RecordedFrame> frames, std::string_view role);

// ArtifactBytes returns the data frames that follow the `artifact_begin` of `role`, up to the next
// control message, joined; nullopt when there is no such artifact.
std::optional<std::string> ArtifactBytes(std::span<const RecordedFrame> frames,
                                         std::string_view role);

}  // namespace k27::sdk::http::render_protocol::testing

#endif  // SDK_HTTP_RENDER_TESTING_RECORDED_FRAMES_H_
