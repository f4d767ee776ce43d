// The helper's output messages: the two free functions that write a render's results,
// `SendArtifact` (one artifact as `artifact_begin`, data frames, `artifact_end`) and `WriteError`
// (one `error` message). The messages are the protocol's (sdk/http/render/messages.h).
//
//   FdFrameSink out(1);  // sdk/http/render/frame_sink.h
//   RETURN_IF_ERROR(SendArtifact(out, "html", "text/plain", html, nullptr));
//   WriteError(out, absl::UnavailableError("WebKit content process terminated"));
//
// Every frame of the helper goes through a `FrameSink`: on descriptor 1 in the program, into memory
// in tests.
//
// Thread-safety: none; the helper writes every frame from its main thread, one at a time.

#ifndef HELPERS_WEB_RENDER_OUTPUT_H_
#define HELPERS_WEB_RENDER_OUTPUT_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "k27/json_codec.h"
#include "sdk/http/render/frame_sink.h"
#include "sdk/http/render/protocol.h"
#include "sdk/http/render_failure/failure_kind.h"

namespace k27::web_render {

// kArtifactPieceBytes is the size of one data frame of an artifact (the protocol's data limit).
inline constexpr size_t kArtifactPieceBytes = ::k27::sdk::http::render_protocol::kMaxDataPayload;

using ::k27::sdk::http::render_protocol::FdFrameSink;
using ::k27::sdk::http::render_protocol::FrameSink;

// SendArtifact writes one artifact: `artifact_begin` with `role`, `mimetype`, `size` and each
// member of `metadata` (when it is an object; a member of the same name replaces a base member),
// the bytes in data frames of kArtifactPieceBytes (the last holds the rest; none for empty data),
// then `artifact_end`. Returns the first failed write's status; nothing is written after it.
absl::Status SendArtifact(FrameSink& out, std::string_view role, std::string_view mimetype,
                          std::string_view data, const Json& metadata);

using FailureKind = ::k27::sdk::http::render_failure::FailureKind;

// ReplaceNuls is `text` with each NUL replaced by U+FFFD, as the engine shows one that a script
// wrote into the page: a saved copy with the raw byte reads as the page did in no text tool or
// browser.
std::string ReplaceNuls(std::string_view text);

// WriteError writes one `error` message with the code of `status` (its name on the wire), its
// message, whose ill-formed UTF-8, if any, is replaced by U+FFFD so that the message can be
// printed, and the failure's `kind` (render_failure's kErrorKindMember) unless it is kNone. A
// failed write is dropped: there is nothing further to tell the parent. `status` is not OK.
void WriteError(FrameSink& out, const absl::Status& status, FailureKind kind = FailureKind::kNone);

}  // namespace k27::web_render

#endif  // HELPERS_WEB_RENDER_OUTPUT_H_
