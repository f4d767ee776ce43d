/*
 * Passes a page's frames on to another sink, giving four types of control frame the command's
 * render id and watching for the `complete` or `error` that ends the page. On that last frame,
 * under `keep_alive`, the way the page ended and the caller's `fit` check settle whether the
 * helper retires, and the frame says so itself. `ended_` closes the sink to later writes, and
 * `goes_on_` keeps the verdict for the caller to read afterwards.
 */
#include "helpers/web_render/page_sink.h"

#include <optional>
#include <string>

#include "sdk/http/render/messages.h"
#include "sdk/http/render_failure/failure_kind.h"
#include "sdk/http/render_failure/helper_reuse.h"

namespace k27::web_render {
namespace {

namespace render_protocol = ::k27::sdk::http::render_protocol;
namespace render_failure = ::k27::sdk::http::render_failure;

// kKindMember is the member of `error` that names the failure's kind.
constexpr std::string_view kKindMember = "kind";

// Other control frames, `artifact_end` among them, pass through as they came.
bool Stamped(std::string_view type) {
  return type == render_protocol::kResponseType || type == render_protocol::kArtifactBeginType ||
         type == render_protocol::kCompleteType || type == render_protocol::kErrorType;
}

// EndOf is how the page ended, as its last frame `message` (of `type`) tells.
render_failure::PageEnd EndOf(std::string_view type, const Json& message) {
  render_failure::PageEnd end;
  if (type == render_protocol::kCompleteType) {
    // A `complete` whose time-out member cannot be read counts as timed out, the more cautious
    // reading.
    end.timed_out = render_protocol::CompleteTimedOut(message).value_or(true);
    return end;
  }
  absl::Status carried;
  if (!render_protocol::DecodeError(message, &carried).ok()) {
    // An error frame that does not decode stands as an internal error with no kind.
    end.code = absl::StatusCode::kInternal;
    return end;
  }
  end.code = carried.code();
  if (auto kind = message.find(kKindMember); kind != message.end() && kind->is_string()) {
    end.kind = render_failure::ParseFailureKind(kind->get<std::string>());
  }
  return end;
}

}  // namespace

absl::Status PageSink::WriteControl(const Json& message) {
  if (ended_) return absl::FailedPreconditionError("the page has ended");
  const std::string type = message.is_object() ? message.value("type", "") : "";
  if (!Stamped(type)) {
    absl::Status written = out_.WriteControl(message);
    if (!written.ok()) ended_ = true;
    return written;
  }
  const bool last = type == render_protocol::kCompleteType || type == render_protocol::kErrorType;
  // The message is the caller's and const, so the id and the retiring mark go on a copy.
  Json stamped = message;
  render_protocol::StampRenderId(options_.render_id, stamped);
  bool goes_on = false;
  if (last && options_.keep_alive) {
    // `fit` is asked last, and not at all when the page's end already rules the helper out.
    goes_on = render_failure::LeavesHelperFit(EndOf(type, message)) &&
              (options_.fit == nullptr || options_.fit());
    if (!goes_on) stamped[std::string(render_protocol::kRetiringMember)] = true;
  }
  absl::Status written = out_.WriteControl(stamped);
  if (last || !written.ok()) ended_ = true;
  // A failed write overrides the verdict: a parent that did not get the last frame cannot count on
  // the helper.
  goes_on_ = last && written.ok() && goes_on;
  return written;
}

absl::Status PageSink::WriteData(std::string_view bytes) {
  if (ended_) return absl::FailedPreconditionError("the page has ended");
  absl::Status written = out_.WriteData(bytes);
  if (!written.ok()) ended_ = true;
  return written;
}

}  // namespace k27::web_render
