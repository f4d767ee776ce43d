#include "helpers/web_render/output.h"

#include <algorithm>
#include <string>

#include "k27/status_macros.h"
#include "k27/utf8.h"

namespace k27::web_render {

absl::Status SendArtifact(FrameSink& out, std::string_view role, std::string_view mimetype,
                          std::string_view data, const Json& metadata) {
  Json begin = {
      {"type", "artifact_begin"},
      {"role", std::string(role)},
      {"mimetype", std::string(mimetype)},
      {"size", static_cast<uint64_t>(data.size())},
  };
  if (metadata.is_object()) {
    for (const auto& [key, value] : metadata.items()) begin[key] = value;
  }
  RETURN_IF_ERROR(out.WriteControl(begin));
  for (size_t offset = 0; offset < data.size(); offset += kArtifactPieceBytes) {
    RETURN_IF_ERROR(out.WriteData(data.substr(offset, kArtifactPieceBytes)));
  }
  return out.WriteControl({{"type", "artifact_end"}, {"role", std::string(role)}});
}

void WriteError(FrameSink& out, std::string_view code, std::string_view message) {
  // A message may quote outside bytes (the codec quotes the command it could not parse); JSON
  // cannot carry them, and an `error` that fails to print would leave the parent with nothing.
  Json error = {
      {"type", "error"}, {"code", std::string(code)}, {"message", ReplaceInvalidUtf8(message)}};
  out.WriteControl(error).IgnoreError();
}

}  // namespace k27::web_render
