// Where a writer of the frame protocol sends its frames, as an interface, so that a writer (the
// helper's render) is the same code whether its frames go to a descriptor or into a test's
// memory; and the descriptor implementation.
//
//   FdFrameSink out(1);
//   RETURN_IF_ERROR(out.WriteControl(CompleteMessage()));
//
// Thread-safety: a sink is used by one thread at a time; `FdFrameSink` keeps no state beyond its
// descriptor, and two sinks on one descriptor may interleave their frames.

#ifndef SDK_HTTP_RENDER_FRAME_SINK_H_
#define SDK_HTTP_RENDER_FRAME_SINK_H_

#include <string_view>

#include "absl/status/status.h"
#include "k27/json_codec.h"

namespace k27::sdk::http::render_protocol {

// FrameSink writes whole frames of the render protocol.
class FrameSink {
 public:
  virtual ~FrameSink() = default;
  // WriteControl writes `message` as one control frame.
  virtual absl::Status WriteControl(const Json& message) = 0;
  // WriteData writes `bytes` (at most `kMaxDataPayload`) as one data frame.
  virtual absl::Status WriteData(std::string_view bytes) = 0;
};

// FdFrameSink writes straight to a descriptor with the protocol's writers (protocol.h), one system
// call for the header and one for the payload, no buffering, so that the reader sees every frame
// as soon as it is complete.
class FdFrameSink : public FrameSink {
 public:
  // `fd` must stay open while the sink is used; the sink does not close it.
  explicit FdFrameSink(int fd) : fd_(fd) {}
  absl::Status WriteControl(const Json& message) override;
  absl::Status WriteData(std::string_view bytes) override;

 private:
  int fd_;
};

}  // namespace k27::sdk::http::render_protocol

#endif  // SDK_HTTP_RENDER_FRAME_SINK_H_
