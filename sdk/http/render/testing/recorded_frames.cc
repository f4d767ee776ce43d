/*
 * Turns wire frames into parsed records and answers questions about a recorded stream by scanning
 * it from the front. Record fills either `message` or `data` by the frame's kind, and the scans
 * look at `control` before they read a message. The finders return pointers into the caller's
 * frames, which hold only as long as those frames stay in place.
 */
#include "sdk/http/render/testing/recorded_frames.h"

#include <utility>

#include "k27/status_macros.h"
#include "sdk/http/render/messages.h"

namespace k27::sdk::http::render_protocol::testing {
namespace {

// The control test comes first because a data frame's message is a null Json, on which value()
// throws.
std::string TypeOf(const RecordedFrame& frame) {
  return frame.control ? frame.message.value("type", std::string()) : std::string();
}

}  // namespace

absl::StatusOr<RecordedFrame> Record(Frame frame) {
  RecordedFrame recorded;
  recorded.control = frame.kind == FrameKind::kControl;
  if (recorded.control) {
    ASSIGN_OR_RETURN(recorded.message, ParseControl(frame));
  } else {
    recorded.data = std::move(frame.payload);
  }
  return recorded;
}

std::vector<std::string> FrameTypes(std::span<const RecordedFrame> frames) {
  std::vector<std::string> types;
  for (const RecordedFrame& frame : frames) {
    types.push_back(frame.control ? frame.message.value("type", std::string("?")) : "data");
  }
  return types;
}

const Json* FindMessage(std::span<const RecordedFrame> frames, std::string_view type) {
  for (const RecordedFrame& frame : frames) {
    // TypeOf gives "" for a data frame as well, so without the `control` test a search for ""
    // could return a data frame's null message.
    if (frame.control && TypeOf(frame) == type) return &frame.message;
  }
  return nullptr;
}

const Json* FindArtifactBegin(std::span<const RecordedFrame> frames, std::string_view role) {
  for (const RecordedFrame& frame : frames) {
    if (TypeOf(frame) == kArtifactBeginType && frame.message.value("role", std::string()) == role) {
      return &frame.message;
    }
  }
  return nullptr;
}

std::optional<std::string> ArtifactBytes(std::span<const RecordedFrame> frames,
                                         std::string_view role) {
  // Also serves as the scan's state: nullopt until the begin is found, then a string that collects
  // data. An artifact without data thus gives "", not nullopt.
  std::optional<std::string> bytes;
  for (const RecordedFrame& frame : frames) {
    if (!frame.control) {
      if (bytes.has_value()) *bytes += frame.data;
      continue;
    }
    // The next message after the begin ends the artifact's data.
    if (bytes.has_value()) return bytes;
    if (TypeOf(frame) == kArtifactBeginType && frame.message.value("role", std::string()) == role) {
      bytes.emplace();
    }
  }
  // Reached when no begin matched, or when the recording stops inside the artifact; the bytes
  // gathered so far are then returned.
  return bytes;
}

}  // namespace k27::sdk::http::render_protocol::testing
