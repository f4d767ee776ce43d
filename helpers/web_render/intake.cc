#include "helpers/web_render/intake.h"

#include <utility>

#include "absl/time/clock.h"
#include "k27/status_macros.h"
#include "sdk/http/render/protocol.h"

namespace k27::web_render {

namespace render_protocol = ::k27::sdk::http::render_protocol;

absl::StatusOr<Json> ReadCommand(int fd) {
  ASSIGN_OR_RETURN(render_protocol::Frame frame,
                   render_protocol::ReadFrame(fd, absl::InfiniteFuture()));
  return render_protocol::ParseControl(frame);
}

std::optional<RenderCommand> RunIntake(int fd, FrameSink& out) {
  absl::StatusOr<Json> command = ReadCommand(fd);
  if (!command.ok()) {
    WriteError(out, "INVALID_ARGUMENT", std::string(command.status().message()));
    return std::nullopt;
  }
  if (!command->is_object()) {
    WriteError(out, "INVALID_ARGUMENT", "invalid render request");
    return std::nullopt;
  }
  const auto type = command->find("type");
  if (type == command->end() || !type->is_string() ||
      type->get_ref<const std::string&>() != "render") {
    WriteError(out, "INVALID_ARGUMENT", "invalid render request");
    return std::nullopt;
  }
  const auto url = command->find("url");
  const std::string scheme = url != command->end() && url->is_string()
                                 ? UrlScheme(url->get_ref<const std::string&>())
                                 : "";
  if (scheme != "http" && scheme != "https") {
    WriteError(out, "INVALID_ARGUMENT", "web-render requires an HTTP(S) URL");
    return std::nullopt;
  }
  absl::StatusOr<RenderOptions> options = ReadRenderOptions(*command);
  if (!options.ok()) {
    WriteError(out, "INVALID_ARGUMENT", std::string(options.status().message()));
    return std::nullopt;
  }
  RenderCommand accepted{.command = std::move(*command), .url = "", .options = std::move(*options)};
  accepted.url = accepted.command["url"].get<std::string>();
  return accepted;
}

}  // namespace k27::web_render
