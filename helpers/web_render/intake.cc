/*
 * Takes one command from a descriptor and either returns it decoded or writes one error frame and
 * returns nothing. RunIntake chains ReadCommand, which reads and parses the frame, and
 * AcceptCommand, which decodes it; TagsOf looks at the same parsed JSON without rejecting it.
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
  return AcceptCommand(ReadCommand(fd), out);
}

CommandTags TagsOf(const absl::StatusOr<Json>& command) {
  CommandTags tags;
  // A command that could not be read, or is no object, has no members to look up, so it gets the
  // defaults, 0 and false.
  if (!command.ok() || !command->is_object()) return tags;
  tags.render_id = render_protocol::RenderIdOf(*command).value_or(0);
  auto keep_alive = command->find("keep_alive");
  tags.keep_alive =
      keep_alive != command->end() && keep_alive->is_boolean() && keep_alive->get<bool>();
  return tags;
}

std::optional<RenderCommand> AcceptCommand(const absl::StatusOr<Json>& command, FrameSink& out) {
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
  // The URL is copied here because the next line moves the request away.
  std::string url = request->url;
  return RenderCommand{.command = *command, .url = std::move(url), .options = *std::move(request)};
}

}  // namespace k27::web_render
