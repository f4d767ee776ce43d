/*
 * Keeps each accepted write as a record in `frames`, in order, after checks that can refuse it.
 * Both methods advance one shared counter first, so refused writes take up an index too.
 */
#include "sdk/http/render/testing/recording_sink.h"

#include "absl/status/status.h"
#include "k27/status_macros.h"
#include "sdk/http/render/protocol.h"

namespace k27::sdk::http::render_protocol::testing {

absl::Status RecordingSink::WriteControl(const Json& message) {
  // Compares the count before the increment: with fail_from = 3, indexes 0 to 2 pass and the
  // fourth write fails.
  if (writes++ >= fail_from)
    return absl::InternalError("cannot write web-render helper input: test");
  RETURN_IF_ERROR(k27::DumpJson(message, "a web-render control frame").status());
  frames.push_back({.control = true, .message = message, .data = {}});
  return absl::OkStatus();
}

absl::Status RecordingSink::WriteData(std::string_view bytes) {
  if (writes++ >= fail_from)
    return absl::InternalError("cannot write web-render helper input: test");
  // A payload of exactly kMaxDataPayload bytes still passes.
  if (bytes.size() > kMaxDataPayload) {
    return absl::ResourceExhaustedError("web-render helper frame is too large");
  }
  frames.push_back({.control = false, .message = {}, .data = std::string(bytes)});
  return absl::OkStatus();
}

}  // namespace k27::sdk::http::render_protocol::testing
