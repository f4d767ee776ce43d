// A `FrameSink` that keeps every frame in memory, for tests, and can be told to fail.
//
//   RecordingSink sink;
//   sink.fail_from = 3;                 // the fourth write and all after it fail
//   ...
//   EXPECT_THAT(sink.Types(), ElementsAre("response", "artifact_begin", "artifact_end"));
//
// Control messages go through the codec, as on the wire, so a message that could not be printed
// fails here too; a data frame over the protocol's limit fails as the descriptor writer's does.
//
// Thread-safety: none.

#ifndef SDK_HTTP_RENDER_TESTING_RECORDING_SINK_H_
#define SDK_HTTP_RENDER_TESTING_RECORDING_SINK_H_

#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include "k27/json_codec.h"
#include "sdk/http/render/frame_sink.h"
#include "sdk/http/render/testing/recorded_frames.h"

namespace k27::sdk::http::render_protocol::testing {

class RecordingSink : public FrameSink {
 public:
  using Frame = RecordedFrame;

  absl::Status WriteControl(const Json& message) override;
  absl::Status WriteData(std::string_view bytes) override;

  // Types lists the `type` of every control frame, with "data" for each data frame.
  std::vector<std::string> Types() const { return FrameTypes(frames); }
  // Artifact returns the bytes of the artifact of `role` as the frames carry them; empty when
  // there is none.
  std::string Artifact(const std::string& role) const {
    return ArtifactBytes(frames, role).value_or("");
  }
  // Find returns the first control message of `type`, or null.
  const Json* Find(const std::string& type) const { return FindMessage(frames, type); }

  std::vector<Frame> frames;
  // writes counts every write attempted, failed ones included.
  size_t writes = 0;
  // fail_from: the write with this index (counting from 0) and every later one fail.
  size_t fail_from = std::numeric_limits<size_t>::max();
};

}  // namespace k27::sdk::http::render_protocol::testing

#endif  // SDK_HTTP_RENDER_TESTING_RECORDING_SINK_H_
