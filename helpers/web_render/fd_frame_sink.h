// The `FrameSink` of the program: frames written straight to a descriptor with the render
// protocol's writers, one system call for the header and one for the payload, no buffering.
//
//   FdFrameSink out(1);
//   out.WriteControl({{"type", "complete"}}).IgnoreError();
//
// Thread-safety: none; one thread writes all frames of a descriptor.

#ifndef HELPERS_WEB_RENDER_FD_FRAME_SINK_H_
#define HELPERS_WEB_RENDER_FD_FRAME_SINK_H_

#include <string_view>

#include "helpers/web_render/output.h"

namespace k27::web_render {

class FdFrameSink : public FrameSink {
 public:
  // `fd` must stay open while the sink is used; the sink does not close it.
  explicit FdFrameSink(int fd) : fd_(fd) {}
  absl::Status WriteControl(const Json& message) override;
  absl::Status WriteData(std::string_view bytes) override;

 private:
  int fd_;
};

}  // namespace k27::web_render

#endif  // HELPERS_WEB_RENDER_FD_FRAME_SINK_H_
