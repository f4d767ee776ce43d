/*
 * Forwards each frame, with the sink's descriptor, to the protocol's function of the same name and
 * returns its status.
 */
#include "sdk/http/render/frame_sink.h"

#include "sdk/http/render/protocol.h"

namespace k27::sdk::http::render_protocol {

absl::Status FdFrameSink::WriteControl(const Json& message) {
  return render_protocol::WriteControl(fd_, message);
}

absl::Status FdFrameSink::WriteData(std::string_view bytes) {
  return render_protocol::WriteData(fd_, bytes);
}

}  // namespace k27::sdk::http::render_protocol
