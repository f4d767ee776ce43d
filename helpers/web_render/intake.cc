/*
 * Reads one framed command from a descriptor, parses it as JSON and decodes it into a render
 * request. ReadCommand hands failures back unchanged; RunIntake turns either kind of failure into
 * a single error on the sink and an empty result, so its caller has nothing more to report.
 */
#include "helpers/web_render/intake.h"

#include <utility>

#include "absl/time/clock.h"
#include "k27/status_macros.h"
#include "sdk/http/render/messages.h"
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
    // Whatever the reader or the codec found, the parent sent a command the helper cannot take.
    WriteError(out, absl::InvalidArgumentError(command.status().message()));
    return std::nullopt;
  }
  absl::StatusOr<render_protocol::RenderRequest> request = render_protocol::DecodeRender(*command);
  if (!request.ok()) {
    WriteError(out, request.status());
    return std::nullopt;
  }
  // Copied rather than moved, because `options` takes over the whole request and keeps its own
  // url.
  std::string url = request->url;
  return RenderCommand{
      .command = *std::move(command), .url = std::move(url), .options = *std::move(request)};
}

}  // namespace k27::web_render
