// The command intake: read a command of the helper and accept it only when it is a `render`
// request with an HTTP(S) URL and options of the right types.
//
//   std::optional<RenderCommand> command = RunIntake(0, out);
//   if (!command) return 2;  // the `error` message has been written
//
// Thread-safety: called on the main thread, before each render starts.

#ifndef HELPERS_WEB_RENDER_INTAKE_H_
#define HELPERS_WEB_RENDER_INTAKE_H_

#include <optional>
#include <string>

#include "absl/status/statusor.h"
#include "helpers/web_render/output.h"
#include "k27/json_codec.h"
#include "sdk/http/render/messages.h"

namespace k27::web_render {

// RenderCommand is an accepted `render` request.
struct RenderCommand {
  Json command;
  // url is the request's URL as given; its scheme is http or https in any case.
  std::string url;
  // options are every member of the request, `url` included.
  sdk::http::render_protocol::RenderRequest options;
};

// ReadCommand reads one frame from `fd` with no deadline and parses it as a control message. Any
// JSON value is returned; failures keep the reader's or the codec's code and message.
absl::StatusOr<Json> ReadCommand(int fd);

// AcceptCommand checks `command`, as ReadCommand gave it. On a rejection it writes one `error` with
// code "INVALID_ARGUMENT" to `out` and returns nullopt.
std::optional<RenderCommand> AcceptCommand(const absl::StatusOr<Json>& command, FrameSink& out);

// RunIntake reads the command from `fd` and checks it, as AcceptCommand does. Nothing is read from
// `fd` after the first frame.
std::optional<RenderCommand> RunIntake(int fd, FrameSink& out);

// CommandTags are what a command says of the frames of its page, read before the command is
// checked, so that its refusal too carries them: its `render_id` when it is a whole number in
// range, and `keep_alive` when it is true.
struct CommandTags {
  int64_t render_id = 0;
  bool keep_alive = false;
};
CommandTags TagsOf(const absl::StatusOr<Json>& command);

}  // namespace k27::web_render

#endif  // HELPERS_WEB_RENDER_INTAKE_H_
