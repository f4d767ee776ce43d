#include "helpers/web_render/output.h"

#include <algorithm>
#include <string>

#include "k27/status_macros.h"
#include "k27/utf8.h"
#include "sdk/http/render/messages.h"
#include "sdk/http/render_failure/failure_kind.h"

namespace k27::web_render {

namespace render_protocol = ::k27::sdk::http::render_protocol;

absl::Status SendArtifact(FrameSink& out, std::string_view role, std::string_view mimetype,
                          std::string_view data, const Json& metadata) {
  RETURN_IF_ERROR(out.WriteControl(
      render_protocol::EncodeArtifactBegin(role, mimetype, data.size(), metadata)));
  for (size_t offset = 0; offset < data.size(); offset += kArtifactPieceBytes) {
    RETURN_IF_ERROR(out.WriteData(data.substr(offset, kArtifactPieceBytes)));
  }
  return out.WriteControl(render_protocol::EncodeArtifactEnd(role));
}

std::string ReplaceNuls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\0') {
      out += "\xEF\xBF\xBD";
    } else {
      out += c;
    }
  }
  return out;
}

void WriteError(FrameSink& out, const absl::Status& status, FailureKind kind) {
  namespace render_failure = ::k27::sdk::http::render_failure;
  // A message may quote outside bytes (the codec quotes the command it could not parse); JSON
  // cannot carry them, and an `error` that fails to print would leave the parent with nothing.
  const absl::Status printable(status.code(), ReplaceInvalidUtf8(std::string(status.message())));
  Json message = render_protocol::EncodeError(printable);
  if (kind != FailureKind::kNone) {
    message[std::string(render_failure::kErrorKindMember)] =
        std::string(render_failure::FailureKindName(kind));
  }
  out.WriteControl(message).IgnoreError();
}

}  // namespace k27::web_render
