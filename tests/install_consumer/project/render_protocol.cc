/*
 * Sends one control frame and one data frame through a pipe, reads them back in the same order and
 * then expects the end of the stream.
 */
#include <unistd.h>

#include "checks.h"
#include "sdk/http/render/protocol.h"

namespace render_protocol = k27::sdk::http::render_protocol;

int CheckRenderProtocol() {
  int failures = 0;
  int fds[2];
  if (pipe(fds) != 0) return Expect(false, "pipe");
  const k27::Json hello = {{"type", "hello"}, {"protocol", render_protocol::kVersion}};
  // Both writes finish before the first read on this same thread, so the frames together must fit
  // in the pipe's buffer.
  failures += Expect(render_protocol::WriteControl(fds[1], hello).ok(), "WriteControl");
  failures += Expect(render_protocol::WriteData(fds[1], "abc").ok(), "WriteData");
  // The last read depends on this close: while a write end is open the pipe never ends, and that
  // read has no deadline.
  close(fds[1]);
  absl::StatusOr<render_protocol::Frame> control =
      render_protocol::ReadFrame(fds[0], absl::Now() + absl::Seconds(30));
  failures += Expect(control.ok() && control->kind == render_protocol::FrameKind::kControl,
                     "ReadFrame of the control frame");
  if (control.ok()) {
    absl::StatusOr<k27::Json> message = render_protocol::ParseControl(*control);
    failures += Expect(message.ok() && *message == hello, "ParseControl");
  }
  absl::StatusOr<render_protocol::Frame> data =
      render_protocol::ReadFrame(fds[0], absl::InfiniteFuture());
  failures += Expect(data.ok() && data->payload == "abc", "ReadFrame of the data frame");
  absl::StatusOr<render_protocol::Frame> end =
      render_protocol::ReadFrame(fds[0], absl::InfiniteFuture());
  failures += Expect(end.status().code() == absl::StatusCode::kUnavailable, "end of stream");
  close(fds[0]);
  return failures;
}
