/*
 * Passes frames on to the render protocol's writers with the held descriptor and returns their
 * status unchanged.
 */
#include "helpers/web_render/fd_frame_sink.h"

#include "sdk/http/render/protocol.h"

namespace k27::web_render {

absl::Status FdFrameSink::WriteControl(const Json& message) {
  return ::k27::sdk::http::render_protocol::WriteControl(fd_, message);
}

absl::Status FdFrameSink::WriteData(std::string_view bytes) {
  return ::k27::sdk::http::render_protocol::WriteData(fd_, bytes);
}

}  // namespace k27::web_render
