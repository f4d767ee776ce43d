/*
 * Keeps frames written to the sink in memory, so that a test can look at them afterwards. Both
 * write calls append to one ordered list and share one write counter, which decides when writes
 * start to fail. The readers walk that list from the front and change nothing.
 */
#include "helpers/web_render/testing/recording_sink.h"

#include "absl/status/status.h"
#include "k27/status_macros.h"

namespace k27::web_render::testing {

absl::Status RecordingSink::WriteControl(const Json& message) {
  // Failed and refused calls count too. With `writes` at 0 and `fail_from` at 2, two calls get
  // past this check and every later one fails.
  if (writes++ >= fail_from)
    return absl::InternalError("cannot write web-render helper input: test");
  // A message that cannot be dumped as JSON is refused here and leaves no frame behind.
  RETURN_IF_ERROR(k27::DumpJson(message, "a web-render control frame").status());
  frames.push_back({.control = true, .message = message, .data = {}});
  return absl::OkStatus();
}

absl::Status RecordingSink::WriteData(std::string_view bytes) {
  if (writes++ >= fail_from)
    return absl::InternalError("cannot write web-render helper input: test");
  if (bytes.size() > kArtifactPieceBytes) {
    return absl::ResourceExhaustedError("web-render helper frame is too large");
  }
  frames.push_back({.control = false, .message = {}, .data = std::string(bytes)});
  return absl::OkStatus();
}

std::vector<std::string> RecordingSink::Types() const {
  std::vector<std::string> types;
  for (const Frame& frame : frames) {
    types.push_back(frame.control ? frame.message.value("type", std::string("?")) : "data");
  }
  return types;
}

std::string RecordingSink::Artifact(const std::string& role) const {
  std::string bytes;
  bool inside = false;
  for (const Frame& frame : frames) {
    if (!frame.control) {
      if (inside) bytes += frame.data;
      continue;
    }
    const std::string type = frame.message.value("type", std::string());
    // A second begin for the same role keeps collecting; any other control frame after the first
    // begin ends the artifact.
    if (type == "artifact_begin" && frame.message.value("role", std::string()) == role) {
      inside = true;
    } else if (inside) {
      return bytes;
    }
  }
  return bytes;
}

const Json* RecordingSink::Find(const std::string& type) const {
  for (const Frame& frame : frames) {
    if (frame.control && frame.message.value("type", std::string()) == type) return &frame.message;
  }
  return nullptr;
}

}  // namespace k27::web_render::testing
